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

The host's code also runs, with a host call open, outside the module's
calls out to it: the `sys.unraisablehook` the module reports to, and a
finalizer run as the module lets go of a reference (a callback's `__del__`,
or that of a local in the frames of an exception it reported).
A greenlet switch there is the same: whatever the other greenlet does in the
module meanwhile, and in whichever order the calls then leave, a call out
made with no host call open (while the first waits there, and once both
have left) reaches the hook.

Each row runs in a process of its own, this file run as a script, so that
a crash is a failed row.
"""

import json
import os
import subprocess
import sys

import pytest

ORDERS = ["B leaves first", "A leaves first"]
# Where A's host call runs the host's code outside a call out.
SITES = ["the unraisable hook", "a callback's finalizer", "a reported exception's finalizer"]
OUTSIDE = "a line outside any host call"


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


def play_outside(site, order):
    import greenlet

    import zerin_testing
    from zerin.client.base.instrumentation import Instrumentation

    from memory_host import MemoryHost, stream_auth
    from host import HostInstrumentationProvider

    from asan_greenlets import tell_asan_of_greenlet_switches
    tell_asan_of_greenlet_switches()

    raising_in = set()           # greenlets whose log lines raise

    class Sink(HostInstrumentationProvider):
        def Log(self, log_level, line):
            if greenlet.getcurrent() in raising_in:
                raise ValueError(OUTSIDE if OUTSIDE in line else "a log line")

    heard, switched = [], []

    def away():
        """The host's code A's call runs outside a call out: B enters its
        manager from here, once."""
        if greenlet.getcurrent() is a and not switched:
            switched.append(True)
            b.switch()

    def hook(unraisable):
        heard.append((type(unraisable.exc_value).__name__,
                      str(unraisable.exc_value), unraisable.object))
        if site == "the unraisable hook":
            away()
    sys.unraisablehook = hook

    class Callback:
        def __call__(self, *args):
            pass

        def __del__(self):
            away()

    first, second = MemoryHost(), MemoryHost()
    sink = Sink()                # the module does not keep it
    Instrumentation.Initialize(sink)
    if site != "a callback's finalizer":
        # A's Start: its log line raises, which the call holds, then its
        # Execute raises, which is reported to the hook inside the call; the
        # module then lets go of that exception, and of the frames it holds.
        def execute_a(delegate):
            doomed = Callback()  # noqa: F841 (lives as long as this frame)
            raise ValueError("from A's Execute")
        first.client.on_execute = execute_a

        def run_a():
            raising_in.add(a)
            try:
                first.start(stream_auth())
            except ValueError:
                pass
            raising_in.discard(a)
    else:
        # A's Restart: the waiting topic request's callback hears CANCELLED,
        # and the manager lets go of it, its last reference, inside the call.
        first.start(stream_auth())
        first.manager.SubscribeToMyOrvel("access", "subscriber", Callback())

        def run_a():
            first.manager.Restart()
    a = greenlet.greenlet(run_a)
    b = greenlet.greenlet(lambda: second.start(stream_auth()))

    def execute_b(delegate):
        if order == "A leaves first":
            a.switch()       # A's host code returns and A leaves; B later
    second.client.on_execute = execute_b

    def log_outside():
        raising_in.add(greenlet.getcurrent())
        try:
            zerin_testing.log(2, OUTSIDE.encode())
        finally:
            raising_in.discard(greenlet.getcurrent())

    outside = 0
    while not (a.dead and b.dead):  # each ends back here, in main
        (b if a.dead else a).switch()
        log_outside()        # one waits (until both have left)
        outside += 1
    Instrumentation.Initialize(None)
    print(json.dumps({"switched": bool(switched), "outside": outside,
                      "heard": [h for h in heard if h[1] == OUTSIDE]}))


def run_row(*args):
    env = dict(os.environ)
    if "libasan" in env.get("LD_PRELOAD", ""):
        env["ASAN_OPTIONS"] = ":".join(
            filter(None, [env.get("ASAN_OPTIONS"), "detect_stack_use_after_return=1"]))
    done = subprocess.run([sys.executable, os.path.abspath(__file__)] + list(args), env=env,
                          cwd=os.path.dirname(os.path.abspath(__file__)),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1]), done.stderr


@pytest.mark.parametrize("order", ORDERS)
def test_a_call_out_after_calls_left_in_any_order_reaches_the_unraisable_hook(order):
    result, stderr = run_row(order)
    assert result["heard"] == [["ValueError", "from the log sink",
                                "zerin InstrumentationProvider.Log"]], stderr


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("site", SITES)
def test_host_code_outside_a_call_out_that_switches_leaves_no_call_current(site, order):
    result, stderr = run_row(site, order)
    assert result["switched"], "A's host code outside a call out never ran"
    assert result["heard"] == [["ValueError", OUTSIDE, "zerin InstrumentationProvider.Log"]
                               ] * result["outside"], stderr


if __name__ == "__main__":
    if len(sys.argv) == 3:
        play_outside(*sys.argv[1:])
    else:
        play(sys.argv[1])
