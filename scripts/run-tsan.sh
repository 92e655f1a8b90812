#!/usr/bin/env bash
# ThreadSanitizer stage of the test run: builds only the native thread
# executor's test with -fsanitize=thread in its own build directory and runs
# it through CTest. Called by scripts/run-tests.sh with the job count as $1.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
build=${ZERIN_TSAN_BUILD:-build-tsan}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
      -DZERIN_TSAN=ON -DZERIN_SANITIZE=OFF -DZERIN_PYTHON=OFF -DZERIN_BENCH=OFF \
      -DZERIN_FUZZ=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target thread_executor_test

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300 \
                      -R '^ThreadExecutorTest\.')
