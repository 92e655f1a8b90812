"""The README's host sketch, as a host author copies it.

The README reproduces python/examples/sketch_host.py; these tests check that
the two agree and run the file, in a child process, against the local push
service on both transports: it registers, delivers notifications, stores the
authentication data and reuses it on the next run, closes its stream when the
manager asks (through `ShouldCancelRequest()` or a refused chunk), completes a
request whose worker raised something unforeseen, goes on after an event that
raised, and ends at once on Ctrl-C
even with a retry pending.
"""

import os
import pathlib
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SKETCH = ROOT / "python" / "examples" / "sketch_host.py"
sys.path.insert(0, str(SKETCH.parent))
from fake_push_service import FakePushService, Reply  # noqa: E402

# Each step waits for an event (a line, a request, a stream): this bounds
# only a step that never comes, with room for a loaded machine under the
# sanitizers, where the sketch's start alone has taken over 10 s.
TIMEOUT = 60.0
# What the sketch sets for the connection transport; the service checks both.
API_KEY, APP = "your-api-key", "org.example.app"
FIRST_REQUEST = {"stream": "subscribe", "connection": "checkin"}
SETUP_ROUTES = ("subscribe", "checkin", "register")

# Runs the sketch as a terminal's Ctrl-C finds it: with Python's own SIGINT
# handler, which Python leaves out when it starts with SIGINT ignored (as a
# test run started in the background of a shell does).
PLAIN = """
import runpy, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""

# The same, with the first call of HTTPConnection.putrequest raising what
# http.client raises for text it cannot encode (a path with a "€", say).
RAISE_ONCE = """
import http.client, runpy, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
real_putrequest = http.client.HTTPConnection.putrequest
def putrequest(self, *args, **kwargs):
    if not putrequest.raised:
        putrequest.raised = True
        raise UnicodeEncodeError("ascii", "path-\\u20ac", 5, 6, "not in ascii")
    return real_putrequest(self, *args, **kwargs)
putrequest.raised = False
http.client.HTTPConnection.putrequest = putrequest
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""

# The same, with the first store of the authentication data failing, which
# the connection callback raises out of the event that reported the code.
STORE_FAILS_ONCE = """
import json, runpy, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
real_dump = json.dump
def dump(*args, **kwargs):
    if not dump.raised:
        dump.raised = True
        raise OSError("disk full")
    return real_dump(*args, **kwargs)
dump.raised = False
json.dump = dump
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""

# The same, with the connection transport's idle limit (7200 s) cut to 1 s.
IDLE_IN_A_SECOND = """
import runpy, signal, socket, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
real_settimeout = socket.socket.settimeout
def settimeout(self, timeout):
    real_settimeout(self, 1 if timeout == 7200 else timeout)
socket.socket.settimeout = settimeout
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def readme_sketch() -> str:
    """The README's python block that follows the sketch's introduction."""
    text = (ROOT / "README.md").read_text()
    start = text.index("```python\n", text.index("A short host")) + len("```python\n")
    return text[start:text.index("```\n", start)]


def test_readme_shows_the_sketch_file():
    assert readme_sketch() == SKETCH.read_text()


class Sketch:
    """The sketch in a child process; its output lines arrive in `lines`."""

    def __init__(self, cwd, origin, transport, raise_once=False, wrapper=None):
        argv = [str(SKETCH), origin] + (["connection"] if transport == "connection" else [])
        argv = ["-c", wrapper or (RAISE_ONCE if raise_once else PLAIN)] + argv
        env = dict(os.environ, PYTHONUNBUFFERED="1")
        self.process = subprocess.Popen([sys.executable] + argv, cwd=cwd, env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.lines = queue.Queue()
        self.stderr = []             # the module's log lines among them
        self.readers = [threading.Thread(target=self._read, args=(self.process.stdout, self.lines.put)),
                        threading.Thread(target=self._read, args=(self.process.stderr, self.stderr.append))]
        for reader in self.readers:
            reader.start()

    @staticmethod
    def _read(stream, put):
        for line in stream:
            put(line.rstrip("\n"))

    def expect(self, prefix):
        deadline = time.monotonic() + TIMEOUT
        seen = []
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(deadline - time.monotonic(), 0.01))
            except queue.Empty:
                break
            if line.startswith(prefix):
                return line
            seen.append(line)
        pytest.fail("no line %r; got %r; stderr %r" % (prefix, seen, self.stderr))

    def wait_logged(self, text, count):
        deadline = time.monotonic() + TIMEOUT
        while sum(text in line for line in list(self.stderr)) < count:
            assert time.monotonic() < deadline, ("%d lines %r expected" % (count, text), self.stderr)
            time.sleep(0.02)

    def interrupt(self) -> float:
        """Ctrl-C; returns how long the process took to end. It must end with 0."""
        start = time.monotonic()
        self.process.send_signal(signal.SIGINT)
        try:
            status = self.process.wait(TIMEOUT)
        finally:
            self.kill()
        ended = time.monotonic() - start
        assert status == 0, (status, self.stderr)
        assert not [line for line in self.stderr if "Traceback" in line], self.stderr
        return ended

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for reader in self.readers:
            reader.join()


@pytest.fixture
def service():
    with FakePushService(api_key=API_KEY, app=APP) as service:
        yield service
        service.check()


@pytest.mark.parametrize("transport", ["stream", "connection"])
def test_sketch_delivers_and_reuses_its_stored_authentication_data(
        service, transport, tmp_path):
    first = Sketch(tmp_path, service.base_uri, transport)
    try:
        assert first.expect("connection:") == "connection: 1 SUCCESS"
        stream = service.wait_stream(timeout=TIMEOUT)
        stream.send_notifications(("m1", "Orvel", 41), ("m2", "team-orvel-7", 7))
        assert {first.expect("notification:"), first.expect("notification:")} == {
            "notification: Orvel 42", "notification: team-orvel-7 8"}
        service.wait_requests("ack" if transport == "stream" else "connection_ack", count=2)
        first.interrupt()
    finally:
        first.kill()
    assert (tmp_path / "push-auth.json").exists()
    registrations = sum(len(service.requests_for(route)) for route in SETUP_ROUTES)

    second = Sketch(tmp_path, service.base_uri, transport)
    try:
        assert second.expect("connection:") == "connection: 1 SUCCESS"
        service.wait_stream(timeout=TIMEOUT).send_notifications(("m3", "Orvel", 43))
        assert second.expect("notification:") == "notification: Orvel 44"
        second.interrupt()
    finally:
        second.kill()
    assert sum(len(service.requests_for(route)) for route in SETUP_ROUTES) == registrations


@pytest.mark.parametrize("transport", ["stream", "connection"])
def test_the_sketch_closes_its_stream_when_the_manager_asks(service, transport, tmp_path):
    # An acknowledgement refused 401: the manager registers afresh, and only
    # once the old stream has ended, which it asks for through
    # ShouldCancelRequest(). A host that does not poll keeps that stream open
    # and never registers again.
    service.script("ack" if transport == "stream" else "connection_ack", Reply(401))
    sketch = Sketch(tmp_path, service.base_uri, transport)
    try:
        assert sketch.expect("connection:") == "connection: 1 SUCCESS"
        first = service.wait_stream(0, timeout=TIMEOUT)
        first.send_notifications(("m1", "Orvel", 41))
        assert sketch.expect("connection:") == "connection: 4 AUTH_ERROR"
        assert sketch.expect("connection:") == "connection: 1 SUCCESS"
        assert first.wait_closed(TIMEOUT) and first.closed_by == "client"
        assert not service.wait_stream(1, timeout=TIMEOUT).closed
        sketch.interrupt()
    finally:
        sketch.kill()


def test_the_sketch_aborts_a_stream_whose_chunk_was_refused(service, tmp_path):
    # The message that sends a stream away: the chunk call answers False, the
    # sketch aborts the request, and the manager reconnects after its delay.
    sketch = Sketch(tmp_path, service.base_uri, "stream")
    try:
        assert sketch.expect("connection:") == "connection: 1 SUCCESS"
        first = service.wait_stream(0, timeout=TIMEOUT)
        first.kill()
        assert sketch.expect("connection:") == "connection: 10 TEMPORARILY_UNAVAILABLE"
        assert first.wait_closed(TIMEOUT) and first.closed_by == "client"
        assert sketch.expect("connection:") == "connection: 1 SUCCESS"
        sketch.interrupt()
    finally:
        sketch.kill()


@pytest.mark.parametrize("transport", ["stream", "connection"])
def test_a_worker_that_raises_anything_still_completes_its_request(
        service, transport, tmp_path):
    # Had the worker died with the exception, its request would be let go of
    # with no host call to come: the manager would never hear of it.
    sketch = Sketch(tmp_path, service.base_uri, transport, raise_once=True)
    try:
        # Heard as a transport error (which the log names), retried after the
        # backoff, and connected.
        assert sketch.expect("connection:") == "connection: 1 SUCCESS"
        assert len(service.requests_for(FIRST_REQUEST[transport])) == 1
        sketch.interrupt()
    finally:
        sketch.kill()
    assert any("NETWORK_TRANSPORT_ERROR, schedule retry" in line for line in sketch.stderr)


def test_an_event_that_raises_is_reported_and_the_stream_goes_on(service, tmp_path):
    # The call that raised was made in full: the stream is open, and the
    # event loop goes on delivering its events.
    sketch = Sketch(tmp_path, service.base_uri, "stream", wrapper=STORE_FAILS_ONCE)
    try:
        assert sketch.expect("connection:") == "connection: 1 SUCCESS"
        assert sketch.expect("event failed:") == "event failed: OSError('disk full')"
        service.wait_stream(timeout=TIMEOUT).send_notifications(("m1", "Orvel", 41))
        assert sketch.expect("notification:") == "notification: Orvel 42"
        sketch.interrupt()
    finally:
        sketch.kill()


@pytest.mark.parametrize("transport", ["stream", "connection"])
def test_ctrl_c_ends_the_sketch_at_once_with_a_retry_pending(service, transport, tmp_path):
    route = FIRST_REQUEST[transport]
    service.always(route, Reply(503))
    sketch = Sketch(tmp_path, service.base_uri, transport)
    try:
        # Retried after 1 s, then 2 s; the next retry waits 4 s.
        sketch.wait_logged("schedule retry", count=3)
        sketch.interrupt()
    finally:
        sketch.kill()
    # A sketch that waited for the pending retry would have sent it first.
    assert len(service.requests_for(route)) == 3
    assert not service.requests_for("bind") and not service.requests_for("downstream")


def test_a_silent_downstream_times_out_after_its_idle_limit(service, tmp_path):
    # The connection transport's downstream allows max_idle_seconds of
    # silence (cut to 1 s here); past it the stream is dead: the sketch fails
    # the request, and the manager reconnects.
    sketch = Sketch(tmp_path, service.base_uri, "connection", wrapper=IDLE_IN_A_SECOND)
    try:
        assert sketch.expect("connection:") == "connection: 1 SUCCESS"
        service.wait_requests("downstream", count=2, timeout=TIMEOUT)
        sketch.interrupt()
    finally:
        sketch.kill()
    assert any("NETWORK_TRANSPORT_ERROR" in line for line in sketch.stderr)
