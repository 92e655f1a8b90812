#!/usr/bin/env bash
# Demo stage of the test run: runs the module's main job
# (python/examples/demo.py, what `make demo` shows) with the module built in
# the build directory given as $1, and fails unless the demo exits 0 and its
# output is the expected one: what the host hears, step by step on both
# transports, and the closing line. A build without the module fails, as the
# demo does. Called by scripts/run-tests.sh; callable alone:
#   scripts/run-demo-check.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)

export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
source scripts/python-env.sh
zerin_sanitizer_env "$build"

out=$(mktemp)
trap 'rm -f "$out"' EXIT
echo "== demo with the module of $build"
status=0
timeout 300 /usr/bin/python3 python/examples/demo.py >"$out" 2>&1 || status=$?

# The lines that tell the story, each matched whole by its pattern, in order
# and nothing else: a step's headings, what the host hears, the service's
# resending, each shutdown and the closing line. Versions number on from 41
# through both transports (8 messages each).
transport() {  # name, the first version sent on it
  local v=$1
  expected+=(
    "== $2 transport"
    "host hears: connection SUCCESS, with new authentication data: .*"
    "host hears: notification Orvel $((v + 1)) .*"
    "host hears: notification Orvel $((v + 3)) .*"
    "host hears: notification team-orvel-7 $((v + 2)) .*"
    "-- a drain of a young stream that delivered"
    "host hears: connection TEMPORARILY_UNAVAILABLE, with the authentication data in use"
    "host hears: connection SUCCESS, [0-9]+ ms after the drained stream was asked for"
    "-- a drain of an older stream"
    "host hears: notification Orvel $((v + 4)) .*"
    "-- an acknowledgement that fails"
    "service sends m$((v - 36)), m$((v - 35)), m$((v - 34)) again at the start of the new stream: .*"
    "host hears: connection SUCCESS"
    "host hears: notification Orvel $((v + 5)) .*"
    "host hears: notification Orvel $((v + 7)) .*"
    "host hears: notification Orvel $((v + 6)) .*"
    "clean shutdown: .*"
    "host hears: connection SUCCESS, with the stored data \(no new registration\)"
    "host hears: notification Orvel $((v + 8)) .*"
    "clean shutdown: .*"
  )
}
expected=()
transport 41 stream
transport 49 connection
expected+=("done in [0-9.]+ s: both transports delivered every notification exactly once; .*")

mapfile -t story < <(grep -E '^(== |-- |host hears: |service sends .* again |clean shutdown|done in |FAILED)' "$out")
problem=
if [ "$status" -ne 0 ]; then
  problem="the demo exited with status $status"
elif [ ${#story[@]} -eq 0 ] || [ "$(tail -n 1 "$out")" != "${story[-1]}" ]; then
  problem="the demo's last line is not its closing line"
else
  for i in "${!expected[@]}"; do
    line=${story[$i]:-<no more lines>}
    if ! [[ $line =~ ^${expected[$i]}$ ]]; then
      problem="line $((i + 1)) of the story is \"$line\", expected \"${expected[$i]}\""
      break
    fi
  done
  if [ -z "$problem" ] && [ ${#story[@]} -ne ${#expected[@]} ]; then
    problem="${#story[@]} lines in the story, expected ${#expected[@]}: \"${story[${#expected[@]}]}\""
  fi
fi

if [ -n "$problem" ]; then
  cat "$out"
  echo "run-demo-check: FAILED: $problem" >&2
  exit 1
fi
tail -n 1 "$out"
echo "run-demo-check: the demo's ${#expected[@]} key lines as expected"
