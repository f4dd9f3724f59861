#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs them.
#   scripts/fuzz.sh --smoke           every target ~5 s from a copy of its corpus
#   scripts/fuzz.sh TARGET SECONDS    one target for longer; its growing corpus
#                                     stays in build/fuzz/work/TARGET
#   scripts/fuzz.sh --corpus          writes the seed corpus fuzz/corpus/ anew
# Fails (exit 1) when a target crashes; the input is left in build/fuzz/artifacts.
# JOBS sets the build's parallel jobs; KOSTEP_WERROR=ON treats warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(fuzz_open_data fuzz_key_walk fuzz_ops fuzz_check fuzz_import)
build=build/fuzz
jobs=${JOBS:-$(nproc)}

usage() {
  sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
}

build_targets() {
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DKOSTEP_FUZZ=ON -DKOSTEP_TESTS=OFF \
    -DKOSTEP_WERROR="${KOSTEP_WERROR:-OFF}" >/dev/null
  cmake --build "$build" -j "$jobs" --target "${targets[@]}" fuzz_make_corpus
}

# run TARGET SECONDS CORPUS_DIR: 0 when the target ran clean.
run() {
  local target=$1 seconds=$2 corpus=$3 status=0
  mkdir -p "$build/artifacts"
  echo "== $target: ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
    "$corpus" >"$build/$target.log" 2>&1 || status=$?
  grep -aE '^(stat::number_of_executed_units|SUMMARY|fuzz invariant|Done )|ERROR|runtime error' \
    "$build/$target.log" || true
  return $status
}

case "${1:-}" in
  --smoke)
    build_targets
    status=0
    for t in "${targets[@]}"; do
      work=$(mktemp -d)
      cp -r "fuzz/corpus/$t/." "$work/"
      if ! run "$t" 5 "$work"; then
        echo "FAILED: $t (see $build/artifacts)"
        status=1
      fi
      rm -rf "$work"
    done
    exit $status
    ;;
  --corpus)
    build_targets
    rm -rf fuzz/corpus
    "$build/bin/fuzz_make_corpus" fuzz/corpus
    du -sh fuzz/corpus
    ;;
  fuzz_*)
    [[ $# -eq 2 ]] || usage
    build_targets
    work="$build/work/$1"
    mkdir -p "$work"
    cp -rn "fuzz/corpus/$1/." "$work/" 2>/dev/null || true
    run "$1" "$2" "$work"
    ;;
  *)
    usage
    ;;
esac
