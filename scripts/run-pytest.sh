#!/usr/bin/env bash
# Runs the Python tests (python/tests) against the module built in the build
# directory given as $1, with Debian's interpreter. A module built with the
# sanitizers needs their runtimes loaded into the interpreter first.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)

export PYTHONPATH="$build/python:$build/python/testing${PYTHONPATH:+:$PYTHONPATH}"
if grep -q '^ZERIN_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt" 2>/dev/null; then
  preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
  export LD_PRELOAD="$preload${LD_PRELOAD:+ $LD_PRELOAD}"
  # The interpreter's own allocations outlive it on purpose: no leak report.
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
fi

status=0
/usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests || status=$?
# 5 means pytest collected nothing: a failure only when there are tests.
if [ "$status" -eq 5 ] && ! compgen -G "python/tests/test_*.py" >/dev/null; then
  status=0
fi
exit "$status"
