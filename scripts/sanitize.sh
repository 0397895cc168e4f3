#!/usr/bin/env bash
# Runs the native tests under the sanitizers: every suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the suites that start
# threads and processes (benchmark runner, task runtime, pipeline, process
# helpers) under ThreadSanitizer.  Any report fails the run.  One line per
# stage; full logs in build/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/stage.sh
. scripts/real-llama.sh
jobs=$(nproc 2>/dev/null || echo 2)

configure() {  # configure DIR SANITIZERS
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORN_BUILD_TESTS=ON \
    -DHALVORN_BUILD_EXTENSION=OFF -DHALVORN_SANITIZE="$2"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# The real-tool suites run here too when test.sh would run them.
use_real_llama

stage "asan+ubsan build" asan-build.log \
  sh -c "$(declare -f configure); configure build/asan address,undefined && cmake --build build/asan -j $jobs"
stage "asan+ubsan tests" asan-tests.log \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600
grep -E "tests passed|tests failed" "$logs/asan-tests.log" | tail -n 1

threaded=(test_benchmark test_pipeline test_process)
stage "tsan build" tsan-build.log \
  sh -c "$(declare -f configure); configure build/tsan thread && cmake --build build/tsan -j $jobs --target ${threaded[*]}"
run_threaded() {
  for t in "${threaded[@]}"; do build/tsan/tests/native/"$t" --gtest_brief=1 || return 1; done
  # The runner's concurrency again, many times over, for the rarer orders.
  build/tsan/tests/native/test_benchmark --gtest_brief=1 --gtest_repeat=20
}
stage "tsan tests" tsan-tests.log run_threaded
