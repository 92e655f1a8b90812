"""A signal handler shuts the example host down, wherever the signal lands.

A handler runs on the main thread between any two lines of what that thread
was doing.  Each row installs the example host's handler form,
`signal.signal(signal.SIGTERM, host.post_shutdown)`, and raises SIGTERM at
every line of the example host's own code (python/examples/host.py) that
one call of the row runs on the main thread, one host per line, against the
local push service:

  inside Execute   the event loop runs on the main thread (as the sketch's
                   does), and the signal lands inside the stream request's
                   Execute, called from the registration's completion;
  inside a post    the loop runs on its own thread (as host.Host's does),
                   and the signal lands while the main thread posts to it.

After each signal the host must shut down: nothing heard and no request
executed after the shutdown, every stream closed by the client, and no
thread of the host left.  A handler that runs the shutdown where it landed
waits for ever on a lock the interrupted code holds (or leaves a request
going out after it); the rows run in a child process with a timeout, so
that a hang fails the row instead of the test run.

Ctrl-C has no handler of the host's: its KeyboardInterrupt comes out where it
lands.  With the loop on the main thread and a worker waiting in
`EventLoop.call()`, a row lands SIGINT on every line the posted call runs
(the loop's wrapper and the posted function): the interrupt must end the
loop it landed in, on the main thread, and the worker must hear a
RuntimeError (or the result, when the function had returned), never the
interrupt nor a wait to its timeout; later calls are refused at once.  A
SystemExit from a call posted to a loop on its own thread ends that loop
the same way.
"""

import ast
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import push_env
import host
from fake_push_service import FakePushService

HOST_FILE = host.__file__
TRANSPORTS = ("stream", "connection")
WHERE = ("inside Execute", "inside a post")
CHILD_TIMEOUT = 240
# The example host's functions each row's call runs on the main thread: the
# request's and the loop's locks are held in Execute, _worker_started and
# call_later.
SWEPT = {"inside Execute": {"Execute", "__init__", "start", "_worker_started", "call_later"},
         "inside a post": {"set_online", "post", "call_later"}}


class MainThreadLoop(host.EventLoop):
    """The example host's loop, run by the thread that builds it (the main
    thread) instead of one of its own."""

    def start(self):
        self._thread = threading.current_thread()
        return self

    def run(self):
        self._run()


class Sweep:
    """Raises SIGTERM at line number `target` of the example host's code
    that runs on the main thread while `armed` (counted from 1)."""

    def __init__(self, target):
        self.target, self.lines, self.armed, self.fired = target, 0, False, False
        self.at = None

    def trace(self, frame, event, arg):
        return self.line if frame.f_code.co_filename == HOST_FILE else None

    def line(self, frame, event, arg):
        if event == "line" and self.armed and not self.fired:
            self.lines += 1
            if self.lines == self.target:
                self.fired = True
                self.at = "%s:%d" % (frame.f_code.co_name, frame.f_lineno)
                signal.raise_signal(signal.SIGTERM)
        return self.line


def one_signal(service, transport, where, target):
    """One host, one signal at line `target` of the row's call; what it saw."""
    on_main = where == "inside Execute"
    heard, after = [], []

    class Host(host.Host):
        loop_class = MainThreadLoop if on_main else host.EventLoop

        def shutdown(self):
            super().shutdown()
            after.append((len(heard), len(self.http.executed)))

    class Client(host.HostHttpClient):
        def Execute(self, request_context, delegate):
            # Armed for the stream request only: the registration's is sent
            # from inside Start, the stream's from an event of the loop.
            sweep.armed = on_main and request_context.http_method.name == "GET"
            try:
                super().Execute(request_context, delegate)
            finally:
                past_the_last_line = sweep.armed and not sweep.fired
                sweep.armed = False
                if past_the_last_line:
                    self.loop.post(h.shutdown)

    threads, streams = set(threading.enumerate()), len(service.streams)
    sweep = Sweep(target)
    h = Host()
    h.http = Client(h.loop, h.network)
    signal.signal(signal.SIGTERM, h.post_shutdown)
    sys.settrace(sweep.trace)
    try:
        h.create_manager(push_env.options(transport, service.base_uri))
        h.call(h.manager.Start, host.QmxAuthData(), -1,
               lambda status, _: heard.append(("connection", int(status))),
               lambda topic, version: heard.append(("notification", topic, version)),
               lambda status: heard.append(("failure", int(status))))
        if on_main:
            h.loop.run()          # until the shutdown the handler posted stops it
        else:
            service.wait_stream(streams, timeout=push_env.TIMEOUT)
            sweep.armed = True
            h.network.set_online(True)   # a post from the main thread
            sweep.armed = False
            if sweep.fired:
                h.loop._thread.join(push_env.TIMEOUT)
    finally:
        sys.settrace(None)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
    if not sweep.fired:
        h.shutdown()
        return None
    time.sleep(0.1)               # what a late worker or timer would do shows now
    deadline = time.monotonic() + 2
    while set(threading.enumerate()) - threads and time.monotonic() < deadline:
        time.sleep(0.02)
    left = [t.name for t in set(threading.enumerate()) - threads]
    open_streams = [s.request.route for s in service.streams[streams:]
                    if not s.wait_closed(2) or s.closed_by != "client"]
    return {"at": sweep.at, "shutdowns": len(after), "heard": heard,
            "heard after": heard[after[0][0]:] if after else None,
            "executed after": h.http.executed[after[0][1]:] if after else None,
            "open streams": open_streams, "threads left": left}


def child_main(transport, where):
    """Sweeps every line until one past the last; prints a result per line."""
    with FakePushService(api_key=push_env.API_KEY, app=push_env.APP) as service:
        target = 1
        while True:
            result = one_signal(service, transport, where, target)
            print(repr(result), flush=True)
            if result is None:
                break
            target += 1
        service.check()


CHILD = """
import sys
sys.path.insert(0, {tests!r})
from test_host_signal_shutdown import child_main
child_main({transport!r}, {where!r})
"""


@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_signal_handler_shuts_the_host_down_wherever_it_lands(transport, where):
    script = CHILD.format(tests=os.path.dirname(os.path.abspath(__file__)),
                          transport=transport, where=where)
    try:
        done = subprocess.run([sys.executable, "-c", script], capture_output=True,
                              text=True, timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        lines = out.splitlines()
        pytest.fail("hung at the signal on swept line %d (the line before: %s)"
                    % (len(lines) + 1, lines[-1] if lines else "none"))
    assert done.returncode == 0, done.stderr[-4000:]
    results = [ast.literal_eval(line) for line in done.stdout.splitlines()]
    assert results[-1] is None, results
    # Every function of the example host the row's call runs was swept.
    swept = {result["at"].split(":")[0] for result in results[:-1]}
    assert swept >= SWEPT[where], sorted(swept)
    for result in results[:-1]:
        assert result["shutdowns"] == 1, result
        assert result["heard after"] == [], result
        assert result["executed after"] == [], result
        assert result["open streams"] == [] and result["threads left"] == [], result


# ---------------------------------------------------------------------------
# Ctrl-C inside a call posted from a worker.

CALL_TIMEOUT_S = 60.0        # far beyond the row: a worker that waits it out hung


def posted(x):
    y = x + 1
    return y * 2


class CallSweep:
    """Raises SIGINT at the `target`th line run on the main thread inside
    the loop's wrapper of a posted call or inside the posted function,
    while `armed` (the first call)."""

    def __init__(self, target):
        self.target, self.lines, self.at, self.armed = target, 0, None, True

    def trace(self, frame, event, arg):
        code = frame.f_code
        inside = code is posted.__code__ or (
            code.co_filename == HOST_FILE and code.co_name == "run")
        return self.line if inside else None

    def line(self, frame, event, arg):
        if event == "line" and self.armed and self.at is None:
            self.lines += 1
            if self.lines == self.target:
                self.at = "%s:%d" % (frame.f_code.co_name, frame.f_lineno)
                signal.raise_signal(signal.SIGINT)
        return self.line


def one_interrupt(target):
    """The loop on the main thread, a worker's call, SIGINT at line `target`."""
    loop = MainThreadLoop().start()
    heard = {}

    def worker():
        begun = time.monotonic()
        try:
            heard["first"] = ("result", loop.call(posted, 20, timeout=CALL_TIMEOUT_S))
        except BaseException as e:
            heard["first"] = (type(e).__name__, str(e))
        heard["waited"] = time.monotonic() - begun
        sweep.armed = False
        try:
            heard["later"] = ("result", loop.call(posted, 1, timeout=CALL_TIMEOUT_S))
        except BaseException as e:
            heard["later"] = (type(e).__name__, str(e))
        # Past the last line: the loop is stopped from inside itself.
        loop.post(loop.stop)

    thread = threading.Thread(target=worker)
    sweep = CallSweep(target)
    sys.settrace(sweep.trace)
    thread.start()
    try:
        loop.run()
        ended = None
    except KeyboardInterrupt:
        ended = "KeyboardInterrupt"
    finally:
        sys.settrace(None)
    thread.join(CALL_TIMEOUT_S)
    return {"at": sweep.at, "loop ended by": ended, "thread left": thread.is_alive(), **heard}


def interrupt_main():
    signal.signal(signal.SIGINT, signal.default_int_handler)
    target = 1
    while True:
        result = one_interrupt(target)
        print(repr(result), flush=True)
        if result["at"] is None:
            break
        target += 1


INTERRUPT_CHILD = """
import sys
sys.path.insert(0, {tests!r})
from test_host_signal_shutdown import interrupt_main
interrupt_main()
"""


def test_a_ctrl_c_inside_a_posted_call_ends_the_loop_and_the_caller_hears_it():
    script = INTERRUPT_CHILD.format(tests=os.path.dirname(os.path.abspath(__file__)))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT)
    assert done.returncode == 0, done.stderr[-4000:]
    results = [ast.literal_eval(line) for line in done.stdout.splitlines()]
    # Past the last line nothing lands: the call is answered, and so is the next.
    assert results[-1]["loop ended by"] is None and results[-1]["first"] == ("result", 42)
    assert results[-1]["later"] == ("result", 4), results[-1]
    landed = results[:-1]
    assert {r["at"].split(":")[0] for r in landed} == {"run", "posted"}, landed
    for r in landed:
        assert r["loop ended by"] == "KeyboardInterrupt", r
        assert not r["thread left"] and r["waited"] < CALL_TIMEOUT_S / 2, r
        kind, text = r["first"]
        if r["at"].startswith("posted") or kind != "result":
            assert kind == "RuntimeError" and "event loop ended" in text, r
        assert r["later"] == ("RuntimeError", "event loop stopped"), r


# The SystemExit goes on up the loop's thread, where Python ends the thread
# without a word; pytest reports it all the same.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_an_exit_inside_a_posted_call_ends_the_loop_and_the_caller_hears_it():
    loop = host.EventLoop().start()
    with pytest.raises(RuntimeError, match="event loop ended by SystemExit"):
        loop.call(sys.exit, 3)
    loop._thread.join(push_env.TIMEOUT)
    assert not loop._thread.is_alive()
    begun = time.monotonic()
    with pytest.raises(RuntimeError, match="event loop stopped"):
        loop.call(posted, 1)
    assert time.monotonic() - begun < 1.0
    assert not loop.post(posted, 1)
