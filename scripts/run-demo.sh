#!/usr/bin/env bash
# Builds the module without sanitizers and shows what was built.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-demo}
jobs=${2:-$(nproc)}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZERIN_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"
echo "Built libraries:"
find "$build" -maxdepth 3 \( -name 'libzerin_*.a' -o -name 'zerin*.so' \) -printf '  %P\n' | sort
