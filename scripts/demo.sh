#!/usr/bin/env bash
# Builds KOSTEP and starts it on the bundled sample list, in demo/, with a
# demo owner string set for this run only.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOSTEP_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target kostep bbsfile
export KOSTEP_OWNER=sample   # the demo list's owner string, for this run only
if [[ ! -f demo/BBS.DAT ]]; then
  mkdir -p demo
  build/release/bin/bbsfile -C demo create
  build/release/bin/bbsfile -C demo import data/sample.csv
fi
cd demo
exec ../build/release/bin/kostep
