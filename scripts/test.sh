#!/usr/bin/env bash
# Builds everything and runs every test: the format check, a release build
# (GCC, the benchmarks built too but not run) and its tests, the same tests under AddressSanitizer +
# UndefinedBehaviorSanitizer (clang), then a short run of each fuzz target
# (clang). Every build treats warnings as errors, so both compilers are held
# to no warnings. Each step is quiet and logs to
# build/logs/; a step that fails shows the tail of its log. The last line
# counts every test, fuzz target and check: "N passed, M failed".
# JOBS overrides the number of parallel jobs (default: all cores).
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test || exit 1
jobs=${JOBS:-$(nproc)}
logs=build/logs
mkdir -p "$logs"
passed=0
failed=0

# fail_with LOG WHAT: one more failure, with the end of its log.
fail_with() {
  echo "---- last lines of $1 ----"
  tail -n 60 "$1"
  echo "---- $2 failed (whole log: $1)"
  failed=$((failed + 1))
}

# check NAME COMMAND...: a step that passes or fails as a whole.
check() {
  local name=$1 log=$logs/$1.log
  shift
  if "$@" >"$log" 2>&1; then
    passed=$((passed + 1))
    echo "$name: ok"
  else
    fail_with "$log" "$name"
  fi
}

# build_and_test NAME ENV... -- CMAKE_OPTIONS...: configures and builds
# build/NAME, then runs its tests under the given environment. A tree
# configured with other options (another compiler) is started afresh.
build_and_test() {
  local name=$1 dir=build/$1 log=$logs/$1-build.log env=()
  shift
  while [[ $1 != -- ]]; do env+=("$1"); shift; done
  shift
  if [[ "$(cat "$dir/.test-options" 2>/dev/null)" != "$*" ]]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    echo "$*" >"$dir/.test-options"
  fi
  if ! { cmake -S . -B "$dir" -G Ninja -DKOSTEP_TESTS=ON -DKOSTEP_WERROR=ON "$@" &&
         cmake --build "$dir" -j "$jobs"; } >"$log" 2>&1; then
    fail_with "$log" "$name build"
    return
  fi
  log=$logs/$name-test.log
  env "${env[@]}" ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 >"$log" 2>&1
  local summary total bad
  summary=$(grep -aE '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [[ -z $summary ]]; then
    fail_with "$log" "$name tests (no ctest summary)"
    return
  fi
  bad=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
  total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$summary")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  echo "$name: $((total - bad)) passed, $bad failed"
  if ((bad)); then
    sed -n '/The following tests FAILED/,$p' "$log"
    echo "---- (whole log with each failure's output: $log)"
  fi
}

check format scripts/format.sh --check

build_and_test release -- -DCMAKE_BUILD_TYPE=Release -DKOSTEP_ASAN=OFF -DKOSTEP_BENCH=ON \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++

build_and_test asan ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1 -- -DCMAKE_BUILD_TYPE=Debug -DKOSTEP_ASAN=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

# Fuzz smoke: one pass or failure per target; a build that fails is one failure.
log=$logs/fuzz.log
JOBS=$jobs KOSTEP_WERROR=ON scripts/fuzz.sh --smoke >"$log" 2>&1
status=$?
ran=$(grep -ac '^== fuzz_' "$log")
bad=$(grep -ac '^FAILED: ' "$log")
if ((status != 0 && bad == 0)); then
  fail_with "$log" "fuzz smoke"
else
  passed=$((passed + ran - bad))
  failed=$((failed + bad))
  echo "fuzz: $((ran - bad)) passed, $bad failed"
  if ((bad)); then
    grep -a -A3 '^FAILED: \|ERROR\|runtime error' "$log" | head -n 40
    echo "---- (whole log: $log)"
  fi
fi

echo "$passed passed, $failed failed"
((failed == 0))
