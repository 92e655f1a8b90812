#!/usr/bin/env bash
# Release stage of the test run: the tests whose point is the code as the
# module ships it (optimised, without the sanitizers' instrumentation, which
# keeps frame pointers everywhere and brings its own allocator): builds them
# in a Release build directory of their own and runs them through CTest.
# Called by scripts/run-tests.sh with the job count as $1.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
build=${ZERIN_RELEASE_BUILD:-build-release}

# The stack dumps of a signal handler, through the unwinder and along the
# frame pointers of every library of the module; the dump's reads in processes
# made by fork and its kin; and the log's fork tests,
# once more in the build the module ships as, with the C library's allocator
# (the sanitizers' own is not fork-safe).
targets=(examine_stack_test stack_memory_test logging_test vlog_is_on_test)
tests='^(DumpStack|StackMemory|LogForkTest|VlogForkTest|LogMessageTest\.ForkedChild)'

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZERIN_SANITIZE=OFF \
      -DZERIN_TSAN=OFF -DZERIN_PYTHON=OFF -DZERIN_BENCH=OFF -DZERIN_FUZZ=OFF \
      >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300 -R "$tests")
