"""Host calls that end in any order leave no ended call behind.

On greenlets, host calls into the module need not end in the reverse order
of their start: greenlet A enters a manager, its Execute switches to
greenlet B, which enters another manager, whose Execute switches back; A
then leaves first, and B after it. Once both have left, no host call is
open, and a call out the module makes then (a log line outside any host
call) has no host call to raise from: what the host's code raises in it
goes to `sys.unraisablehook`, in either order of leaving. Nothing of the
ended calls may be reached (under AddressSanitizer, with each greenlet's
frames on a fake stack of its own, a touch of one is a report).

Each row runs in a process of its own, this file run as a script, so that
a crash is a failed row.
"""

import json
import os
import subprocess
import sys

import pytest

ORDERS = ["B leaves first", "A leaves first"]


def play(order):
    import greenlet  # python3-greenlet, which gevent and eventlet bring

    import zerin_testing
    from zerin.client.base.instrumentation import Instrumentation

    from memory_host import MemoryHost, stream_auth
    from host import HostInstrumentationProvider

    from asan_greenlets import tell_asan_of_greenlet_switches
    tell_asan_of_greenlet_switches()

    first, second = MemoryHost(), MemoryHost()
    a = greenlet.greenlet(lambda: first.start(stream_auth()))
    b = greenlet.greenlet(lambda: second.start(stream_auth()))

    def execute_a(delegate):
        b.switch()           # B enters its manager from inside A's Execute

    def execute_b(delegate):
        if order == "A leaves first":
            a.switch()       # A's Execute returns and A leaves; B resumes later
        # Otherwise B leaves first, and A's Execute returns afterwards.
    first.client.on_execute = execute_a
    second.client.on_execute = execute_b

    while not (a.dead and b.dead):  # each ends back here, in main
        (b if a.dead else a).switch()

    class RaisingLog(HostInstrumentationProvider):
        def Log(self, log_level, line):
            raise ValueError("from the log sink")

    heard = []
    sys.unraisablehook = lambda u: heard.append(
        (type(u.exc_value).__name__, str(u.exc_value), u.object))
    provider = RaisingLog()
    Instrumentation.Initialize(provider)
    try:
        zerin_testing.log(2, b"a line outside any host call")
    finally:
        Instrumentation.Initialize(None)
    print(json.dumps({"heard": heard}))


@pytest.mark.parametrize("order", ORDERS)
def test_a_call_out_after_calls_left_in_any_order_reaches_the_unraisable_hook(order):
    env = dict(os.environ)
    if "libasan" in env.get("LD_PRELOAD", ""):
        env["ASAN_OPTIONS"] = ":".join(
            filter(None, [env.get("ASAN_OPTIONS"), "detect_stack_use_after_return=1"]))
    done = subprocess.run([sys.executable, os.path.abspath(__file__), order], env=env,
                          cwd=os.path.dirname(os.path.abspath(__file__)),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    heard = json.loads(done.stdout.splitlines()[-1])["heard"]
    assert heard == [["ValueError", "from the log sink",
                      "zerin InstrumentationProvider.Log"]], done.stderr


if __name__ == "__main__":
    play(sys.argv[1])
