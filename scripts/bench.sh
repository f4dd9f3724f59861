#!/usr/bin/env bash
# Builds the benchmarks in build/bench and runs the side-by-side comparison
# with SQLite: scripts/bench.sh [--n 100000|1000000|10000000] [compare options].
set -euo pipefail
cd "$(dirname "$0")/.."
n=1000000
extra=()
while (($#)); do
  case "$1" in
    --n)
      n="${2:?--n needs a value}"
      shift 2
      ;;
    --n=*)
      n="${1#--n=}"
      shift
      ;;
    *)
      extra+=("$1")
      shift
      ;;
  esac
done
case "$n" in
  100000 | 1000000 | 10000000) ;;
  *)
    echo "bench.sh: --n must be 100000, 1000000 or 10000000" >&2
    exit 2
    ;;
esac
scripts/deps.sh --bench
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOSTEP_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)" --target bbsfile compare_bench
mkdir -p build/bench/results
out="build/bench/results/compare-n$n-$(date +%Y%m%d-%H%M%S).txt"
build/bench/bench/compare_bench --n "$n" --dir build/bench/bench-data \
  --bbsfile build/bench/bin/bbsfile --out "$out" ${extra[@]+"${extra[@]}"}
echo "table written to $out" >&2
