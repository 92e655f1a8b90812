#!/usr/bin/env bash
# Runs the Python tests (python/tests) against the module built in the build
# directory given as $1, with Debian's interpreter. A module built with the
# sanitizers needs their runtimes loaded into the interpreter first.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)

export PYTHONPATH="$build/python:$build/python/testing${PYTHONPATH:+:$PYTHONPATH}"
source scripts/python-env.sh
zerin_sanitizer_env "$build"

status=0
/usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests || status=$?
# 5 means pytest collected nothing: a failure only when there are tests.
if [ "$status" -eq 5 ] && ! compgen -G "python/tests/test_*.py" >/dev/null; then
  status=0
fi
exit "$status"
