#!/usr/bin/env bash
# Runs clang-tidy with the checked-in .clang-tidy over every source of the
# layers, the tests, the fuzz targets and the benchmarks, from the compile
# commands of a clang build tree (build/tidy, configured only). Prints each
# finding and ends with their count; fails when there is any.
#   scripts/tidy.sh [PATH...]   only the files under these paths
# JOBS overrides the number of parallel jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --tidy
build=build/tidy
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKOSTEP_TESTS=ON -DKOSTEP_FUZZ=ON -DKOSTEP_BENCH=ON >/dev/null
paths=("$@")
if ((${#paths[@]} == 0)); then paths=(src tests fuzz bench); fi
regex=()
for p in "${paths[@]}"; do regex+=("$PWD/${p%/}/"); done
log=$build/tidy.log
run-clang-tidy -quiet -p "$build" -j "${JOBS:-$(nproc)}" "${regex[@]}" 2>&1 |
  sed -r 's/\x1b\[[0-9;]*m//g' | grep -av '^clang-tidy-[0-9]* .*-quiet\|warnings generated\|^Suppressed\|^Use -header-filter\|NOLINT' >"$log" || true
findings=$(grep -acE '(warning|error): .*\[[a-z0-9.,-]+\]$' "$log" || true)
cat "$log"
echo "tidy.sh: $findings findings"
((findings == 0))
