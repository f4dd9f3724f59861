#!/usr/bin/env bash
# Builds kostep and bbsfile (no tests) and starts KOSTEP on the bundled
# sample list in demo/, under the demo owner string "sample" for this run
# only. Installs only what the build needs (a compiler, CMake, Ninja and
# the CLI11 headers). JOBS overrides the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --demo
build=build/demo
mkdir -p "$build"
log=$build/build.log
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOSTEP_TESTS=OFF &&
       cmake --build "$build" -j "${JOBS:-$(nproc)}" --target kostep bbsfile; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "demo.sh: the build failed (whole log: $log)" >&2
  exit 1
fi
export KOSTEP_OWNER=sample   # the demo list's owner string, for this run only
if [[ ! -f demo/BBS.DAT ]]; then
  mkdir -p demo
  "$build/bin/bbsfile" -C demo create >/dev/null
  "$build/bin/bbsfile" -C demo import data/sample.csv >/dev/null
fi
cd demo
exec "../$build/bin/kostep"
