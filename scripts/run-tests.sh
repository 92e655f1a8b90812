#!/usr/bin/env bash
# Builds the tree with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every C++ test (CTest), the demo and every Python test (pytest), in that
# order, so the output ends with the test runners' own summary lines.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${2:-$(nproc)}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
      -DZERIN_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300)

# Further test stages, each owned by its own script: Release build,
# ThreadSanitizer build, bounded fuzzing, the demo, then the Python tests last.
# Their build directories sit beside this run's, so that runs from different
# build directories never share one.
export ZERIN_RELEASE_BUILD="$build-release" ZERIN_TSAN_BUILD="$build-tsan"
export ZERIN_FUZZ_BUILD="$build-fuzz"
for stage in run-release run-tsan run-fuzz; do
  if [ -f "scripts/$stage.sh" ]; then bash "scripts/$stage.sh" "$jobs"; fi
done

# The module's main job, as `make demo` shows it, with this run's module.
bash scripts/run-demo-check.sh "$build"

if [ -f scripts/run-pytest.sh ] && compgen -G "python/tests/test_*.py" >/dev/null; then
  bash scripts/run-pytest.sh "$build"
fi
