#!/usr/bin/env bash
# Installs the Debian packages a task needs, when missing:
#   scripts/deps.sh [--test]   the build, the benchmarks' build and every test (the default)
#   scripts/deps.sh --demo     only what building kostep and bbsfile needs
#   scripts/deps.sh --bench    the tests' packages plus the sqlite3 shell
#   scripts/deps.sh --tidy     the tests' packages plus clang-tidy
set -euo pipefail
demo=(cmake ninja-build g++ libcli11-dev)
test=("${demo[@]}" pkg-config libgtest-dev libgmock-dev libvterm-dev clang libclang-rt-14-dev
      clang-format libbenchmark-dev libsqlite3-dev)
case "${1:---test}" in
  --demo) packages=("${demo[@]}") ;;
  --test) packages=("${test[@]}") ;;
  --bench) packages=("${test[@]}" sqlite3) ;;
  --tidy) packages=("${test[@]}" clang-tidy) ;;
  *)
    sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
