#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cc) with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer in build-fuzz/, then runs
# each for a bounded time on its seed corpus (fuzz/corpus/<target>/).
# Exits non-zero when a target crashes, leaks, times out or runs out of
# memory; the crashing input is left in build-fuzz/artifacts/.
#
#   scripts/run-fuzz.sh [jobs]           # ZERIN_FUZZ_SECONDS overrides 30
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
seconds=${ZERIN_FUZZ_SECONDS:-30}
build=${ZERIN_FUZZ_BUILD:-build-fuzz}

targets=()
for src in fuzz/*_fuzz.cc; do
  [ -e "$src" ] || continue
  targets+=("$(basename "$src" .cc)")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-fuzz: no fuzz targets"
  exit 0
fi

sanitizers="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZERIN_FUZZ=ON -DZERIN_PYTHON=OFF -DZERIN_BENCH=OFF \
  -DCMAKE_C_FLAGS="$sanitizers" -DCMAKE_CXX_FLAGS="$sanitizers" >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
  seeds="fuzz/corpus/$target"
  # New inputs go to a scratch corpus in the build directory, never into the
  # committed seeds.
  work="$build/corpus/$target"
  mkdir -p "$work" "$seeds"
  echo "== fuzzing $target for ${seconds}s"
  # libFuzzer reports every new input; keep that in a log and show only its
  # final statistics, or the end of the log when the target fails.
  log="$build/$target.log"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -malloc_limit_mb=512 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$target-" "$work" "$seeds" >"$log" 2>&1; then
    tail -n 200 "$log"
    echo "run-fuzz: $target failed; the input is in $build/artifacts/" >&2
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
done
