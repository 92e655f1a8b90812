#!/usr/bin/env bash
# Builds the Python module without sanitizers and runs its main job: a small
# host (python/examples/host.py) drives the push notification manager against
# a local push service on 127.0.0.1, with both transports.
#   scripts/run-demo.sh [build dir] [jobs] [-v]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-demo}
jobs=${2:-$(nproc)}
shift $(( $# < 2 ? $# : 2 ))

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZERIN_PYTHON=ON \
      -DZERIN_SANITIZE=OFF -DZERIN_TSAN=OFF -DZERIN_BENCH=OFF >/dev/null
# Only the module and what it links; without a module target yet, everything.
targets=$(cmake --build "$build" --target help)
if grep -qE '^\.\.\. zerin( |$)' <<<"$targets"; then
  cmake --build "$build" -j "$jobs" --target zerin
else
  cmake --build "$build" -j "$jobs"
fi

echo "Built:"
find "$build" -maxdepth 3 \( -name 'libzerin_*.a' -o -name 'zerin*.so' \) -printf '  %P\n' | sort
echo

# The build directory may be given relative to the repository or absolute.
export PYTHONPATH="$(cd "$build" && pwd)/python${PYTHONPATH:+:$PYTHONPATH}"
exec /usr/bin/python3 python/examples/demo.py "$@"
