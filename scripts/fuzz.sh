#!/usr/bin/env bash
# Fuzzes the 42 exports with libFuzzer (clang): scripts/fuzz.sh [SECONDS] (default 600).
# Every input kept in tests/fuzz/regressions is run first; a crash is written to build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# QX_WERROR=ON in the environment (the test command sets it) treats warnings as errors.
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQX_FUZZ=ON -DQX_BUILD_TESTS=OFF -DQX_BUILD_BENCH=OFF -DQX_BUILD_CONSOLE=OFF \
  -DQX_WERROR="${QX_WERROR:-OFF}" >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target quenlix-fuzz
export QUENLIX_DEVICES=
export ASAN_OPTIONS=detect_leaks=0
regressions=(tests/fuzz/regressions/*)
if [ -e "${regressions[0]}" ]; then
  # libFuzzer ends a replay with a note that it did not fuzz, which reads as if the stage did
  # nothing: say what the replay did, and show its output only when an input fails.
  echo "fuzz: replaying the saved inputs of tests/fuzz/regressions (${#regressions[@]})"
  replay_log=$(mktemp)
  if ! build-fuzz/tests/fuzz/quenlix-fuzz "${regressions[@]}" >"$replay_log" 2>&1; then
    cat "$replay_log"
    rm -f "$replay_log"
    echo "fuzz: a saved input failed" >&2
    exit 1
  fi
  rm -f "$replay_log"
  echo "fuzz: every saved input ran without a fault"
fi
echo "fuzz: fuzzing for ${1:-600} s"
mkdir -p build-fuzz/corpus
log=build-fuzz/fuzz.log
status=0
build-fuzz/tests/fuzz/quenlix-fuzz -max_total_time="${1:-600}" -timeout=60 \
  -artifact_prefix=build-fuzz/ -print_final_stats=1 build-fuzz/corpus >"$log" 2>&1 || status=$?
tail -n 30 "$log" | grep -E 'ERROR|SUMMARY|crash-|Test unit' || true
executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
echo "fuzz_executions: $executions"
echo "fuzz_executions_per_second: $(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")"
echo "fuzz_coverage: $(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2) edges"
echo "fuzz_crashes: $([ "$status" -eq 0 ] && echo 0 || echo 1)"
exit "$status"
