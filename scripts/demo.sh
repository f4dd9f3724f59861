#!/usr/bin/env bash
# Builds KOSTEP and starts it on the bundled sample list, in demo/, with a
# demo owner string set for this run only.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOSTEP_TESTS=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" --target kostep bbsfile
export KOSTEP_OWNER=sample   # the demo list's owner string, for this run only
if [[ ! -f demo/BBS.DAT ]]; then
  mkdir -p demo
  build/demo/bin/bbsfile -C demo create
  build/demo/bin/bbsfile -C demo import data/sample.csv
fi
cd demo
exec ../build/demo/bin/kostep
