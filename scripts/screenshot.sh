#!/usr/bin/env bash
# Makes the README pictures from the real program's screen: builds kostep,
# bbsfile and the e2e harness, compiles tools/screenshot against them, fills
# a demo folder in a temp dir from data/sample.csv, captures the browse
# screen (bar on a row) and the update form at 80x25 under libvterm, and
# renders both dumps to docs/browse.png and docs/form.png.
#
# Needs libvterm-dev, python3-pil and fonts-dejavu-core.
# BUILD_DIR (default build-shot) picks the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build-shot}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target kostep bbsfile e2e_test_support

g++ -std=c++20 -O2 -I src -I . tools/screenshot/screenshot.cc \
  "$build/tests/e2e/libe2e_test_support.a" \
  "$build/src/terminal/libkostep_terminal.a" \
  "$build/src/screen/libkostep_screen.a" \
  "$build/src/platform/libkostep_platform.a" \
  -lvterm -lutil -o "$build/bin/screenshot"

# A python3 that has Pillow (the Debian one, when another comes first).
python=
for p in python3 /usr/bin/python3; do
  if command -v "$p" >/dev/null && "$p" -c 'import PIL' 2>/dev/null; then python=$p; break; fi
done
if [[ -z $python ]]; then
  echo "screenshot.sh: no python3 with Pillow; apt-get install -y python3-pil fonts-dejavu-core" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kostep-shot-XXXXXX")
trap 'rm -rf "$work"' EXIT
export KOSTEP_OWNER=sample   # the demo list's owner string, for this run only
"$build/bin/bbsfile" -C "$work" create >/dev/null
"$build/bin/bbsfile" -C "$work" import data/sample.csv >/dev/null

shot() {  # NAME KEY...
  local name=$1
  shift
  "$build/bin/screenshot" --kostep "$root/$build/bin/kostep" --dir "$work" \
    --out "$work/$name.txt" "$@" >/dev/null
  "$python" scripts/render_screen.py "$work/$name.txt" "docs/$name.png"
  echo "docs/$name.png"
}

shot browse PgDn Down
shot form PgDn Down Enter
