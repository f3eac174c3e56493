#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: a normal build, a Release build of the
# libraries and programs, the tests again (the Python package's among them) under
# AddressSanitizer and UndefinedBehaviorSanitizer, the library tests under ThreadSanitizer, and
# a short fuzzing run. Every build treats warnings as errors. A failing stage does not stop the
# ones after it: a summary of every stage comes last, and the exit status is 1 if any failed.
#
# --fast: a developer's inner loop. The normal build in build/ and the tests labelled fast
# (ctest -L fast) only: no setup, no Release, sanitizer or fuzzing stage.
set -uo pipefail
cd "$(dirname "$0")/.."
fast=0
case "${1:-}" in
  "") ;;
  --fast) fast=1 ;;
  *)
    echo "usage: scripts/test.sh [--fast]" >&2
    exit 2
    ;;
esac
jobs=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# The tests ctest runs in every stage: all of them, or in the fast lane those labelled fast.
ctest_selection=()
if [ "$fast" -eq 1 ]; then ctest_selection=(-L '^fast$'); fi

# ctest in build directory $2 for stage $1, its output kept for the summary.
run_ctest() {
  local stage=$1 dir=$2
  shift 2
  (cd "$dir" && env "$@" ctest -j "$jobs" --output-on-failure "${ctest_selection[@]}") 2>&1 |
    tee "$logs/$stage"
}

stage_setup() {
  scripts/setup.sh
}

stage_tests() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_WERROR=ON >/dev/null
  cmake --build build -j "$jobs"
  run_ctest tests build
}

# The libraries and programs as a user builds them.
stage_release() {
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQX_WERROR=ON -DQX_BUILD_TESTS=OFF \
    -DQX_BUILD_BENCH=OFF >/dev/null
  cmake --build build-release -j "$jobs"
}

stage_asan() {
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=ON -DQX_BUILD_BENCH=OFF \
    -DQX_WERROR=ON >/dev/null
  cmake --build build-asan -j "$jobs"
  run_ctest asan build-asan ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
}

# The library tests once more under ThreadSanitizer.
stage_tsan() {
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DQX_TSAN=ON -DQX_BUILD_BENCH=OFF \
    -DQX_BUILD_CONSOLE=OFF -DQX_WERROR=ON >/dev/null
  cmake --build build-tsan -j "$jobs"
  run_ctest tsan build-tsan "TSAN_OPTIONS=halt_on_error=1 history_size=7 suppressions=$PWD/tests/tsan.supp"
}

# A short fuzzing run of the exports (clang's libFuzzer); scripts/fuzz.sh SECONDS runs longer.
stage_fuzz() {
  QX_WERROR=ON bash scripts/fuzz.sh 20
}

# The Debian packages installed, used and purged in a fresh Debian 12 root (bounded; skipped
# with the reason where it cannot run).
stage_package() {
  bash scripts/package-test.sh
}

# The API reference (Doxygen and Sphinx), warnings as errors: an undocumented export,
# declaration, parameter or public Python name fails it.
stage_apidocs() {
  bash scripts/api-docs.sh build/api-docs
}

# The libusb backend against the kernel's own USB stack, in a guest (skipped, saying why, where
# qemu or the kernel package cannot be had).
stage_usb_vm() {
  bash scripts/usb-vm.sh build
}

stages=(setup tests release asan tsan fuzz usb_vm package apidocs)
if [ "$fast" -eq 1 ]; then stages=(tests); fi
failed=0
summary=()
for stage in "${stages[@]}"; do
  echo "=== test.sh: $stage"
  # A subshell of its own: with -e the stage ends at its first failing command.
  (
    set -e
    "stage_$stage"
  )
  status=$?
  line="$stage: passed"
  if [ "$status" -ne 0 ]; then
    line="$stage: failed (status $status)"
    failed=$((failed + 1))
  fi
  if [ -f "$logs/$stage" ]; then
    ran=$(grep -E '^[0-9]+% tests passed' "$logs/$stage" | tail -n 1)
    line+=" - ${ran:-ctest gave no summary}"
  fi
  summary+=("$line")
  # The failed tests as ctest lists them.
  if [ -f "$logs/$stage" ]; then
    while IFS= read -r test; do summary+=("    $test"); done < <(
      sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$logs/$stage" |
        grep -vE '^(The following tests FAILED:|Errors while running CTest)' | sed 's/^[[:space:]]*//'
    )
  fi
done

echo
echo "=== test.sh: summary"
printf '%s\n' "${summary[@]}"
if [ "$failed" -ne 0 ]; then
  echo "test.sh: $failed of ${#stages[@]} stages failed"
  exit 1
fi
echo "test.sh: all ${#stages[@]} stages passed"
