"""A host whose HTTP client is urllib.request, against the local push service.

The standard library's client differs from http.client where its note in
docs/libraries.md says: it raises HTTPError for every answer of 400 or more, its
`timeout=` is the connect timeout and every read's, it hides its socket, and
its default opener takes proxies from the environment.  This host follows
the notes: an HTTPError is the answer, handed on and completed SUCCESS; the
socket's timeout is set once connected (the idle timeout, none on the bind
stream); the socket is kept by a connection class of its own handler, where
an abort finds it; the opener has no proxies.  A worker thread per request
(worker_host.py), on the example host's event loop, executor and
connectivity.

Each row shows one of these on both transports and fails for a host that
does what urllib does by default.  To see that, name the habits to take in
the environment, comma-separated, or "all":

    URLLIB_HOST_DEFAULTS=errors,timeout,socket,proxy  pytest test_urllib_host.py

errors   an HTTPError taken for a transport failure, completed Status(58)
timeout  the connect timeout given as `timeout=`, and so every read's
socket  no socket kept: an abort cannot reach a blocked read
proxy    the opener's proxies taken from the environment (http_proxy)
"""

import http.client
import os
import socket
import sys
import time
import urllib.error
import urllib.request

import pytest

from zerin.client.proto.status_proto import Status

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))
from fake_push_service import Reply  # noqa: E402
import push_env  # noqa: E402
import worker_host  # noqa: E402

HABITS = {"errors", "timeout", "socket", "proxy"}
_named = os.environ.get("URLLIB_HOST_DEFAULTS", "")
DEFAULTS = HABITS if _named == "all" else set(filter(None, _named.split(",")))
assert DEFAULTS <= HABITS, "URLLIB_HOST_DEFAULTS names no such habit: %r" % _named

CONNECT_TIMEOUT_S = 0.5  # short, so that a row outlasts it; it bounds a shutdown's join
TRANSPORTS = ("stream", "connection")


class _KeptSocketConnection(http.client.HTTPConnection):
    """Sets the idle timeout once connected and hands the socket to the
    worker's exchange: urllib shows neither the connection nor its socket,
    and closes its own reference to the socket once the head is in (the
    response's file keeps it open, and a shutdown still wakes its read)."""

    def connect(self):
        super().connect()  # under `timeout=`: the connect timeout
        exchange = worker_host.current()
        if "timeout" not in DEFAULTS:
            self.sock.settimeout(exchange.idle)
        if "socket" not in DEFAULTS:
            exchange.keep(self.sock)  # raises if the request was aborted meanwhile


class _KeptSocketHandler(urllib.request.HTTPHandler):
    def http_open(self, req):
        return self.do_open(_KeptSocketConnection, req)


def make_opener():
    # Without ProxyHandler({}) the opener reads http_proxy and its kin.
    handlers = [_KeptSocketHandler]
    if "proxy" not in DEFAULTS:
        handlers.insert(0, urllib.request.ProxyHandler({}))
    return urllib.request.build_opener(*handlers)


class _Exchange(worker_host.WorkerExchange):
    def __init__(self, client, rc, delegate):
        super().__init__(client, rc, delegate)
        self.request = urllib.request.Request(self.url, data=self.body, method=self.method,
                                              headers=self.headers)

    def send(self):
        try:
            response = self.client.opener.open(self.request, timeout=CONNECT_TIMEOUT_S)
        except urllib.error.HTTPError as answer:  # 400 or more: the answer itself
            if "errors" in DEFAULTS:
                raise
            response = answer
        return response, response.status, list(response.headers.items())

    def chunks(self, response):
        return iter(lambda: response.read1(65536), b"")

    def release(self, response):
        response.close()


class UrllibClient(worker_host.WorkerClient):
    """urllib.request on worker threads; every delegate call on the loop."""

    Exchange = _Exchange
    connect_timeout_s = CONNECT_TIMEOUT_S

    def __init__(self, loop):
        super().__init__(loop)
        self.opener = make_opener()


@pytest.fixture
def urllib_env(env, monkeypatch):
    """The local push service, and a proxy in the environment that nothing
    answers: a host that takes it reaches no service."""
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
    for name in ("no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("http_proxy", "http://127.0.0.1:%d" % port)
    return env


def start(env, transport):
    events = push_env.Events()
    h = push_env.WorkerHost(transport, env.service.base_uri, events, UrllibClient)
    env.hosts.append(h)
    return h, events


def stream_route(transport):
    return "bind" if transport == "stream" else "downstream"


def ack_route(transport):
    return "ack" if transport == "stream" else "connection_ack"


def setup_requests(service):
    return sum(len(service.requests_for(r)) for r in ("subscribe", "checkin", "register"))


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_stream_answered_503_is_heard_temporarily_unavailable(urllib_env, transport):
    env = urllib_env
    env.service.script(stream_route(transport), Reply(503, b"busy"))
    h, events = start(env, transport)
    assert events.expect("connection")[0] == Status.TEMPORARILY_UNAVAILABLE
    assert events.expect("connection")[0] == Status.SUCCESS
    assert h.http.failures == []


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_an_acknowledgement_refused_401_registers_afresh(urllib_env, transport):
    env = urllib_env
    env.service.script(ack_route(transport), Reply(401))
    h, events = start(env, transport)
    status, first = events.expect("connection")
    assert status == Status.SUCCESS
    setups = setup_requests(env.service)
    env.service.wait_stream().send_notifications(("m1", "Orvel", 41))
    assert events.expect("notification") == ("Orvel", 42)
    assert events.expect("connection") == (Status.AUTH_ERROR, first)
    status, fresh = events.expect("connection")
    assert status == Status.SUCCESS and fresh != first
    assert setup_requests(env.service) > setups
    assert h.http.failures == []


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_stream_quiet_for_longer_than_the_connect_timeout_stays_open(urllib_env, transport):
    env = urllib_env
    h, events = start(env, transport)
    assert events.expect("connection")[0] == Status.SUCCESS
    stream = env.service.wait_stream()
    events.assert_quiet(3 * CONNECT_TIMEOUT_S)
    assert not stream.closed and len(env.service.streams) == 1
    stream.send_notifications(("m1", "Orvel", 41))
    assert events.expect("notification") == ("Orvel", 42)
    assert h.http.failures == []


# Far below the 30 s a held-back head takes, and far above what a loaded
# machine needs to wake a worker the abort unblocked.
BLOCKED_BOUND_S = 15.0


def wait_blocked_in_read(worker):
    """Waits until `worker` is blocked reading from its socket."""
    deadline = time.monotonic() + BLOCKED_BOUND_S
    while True:
        frame = sys._current_frames().get(worker.ident)
        names = set()
        while frame is not None:
            names.add(frame.f_code.co_name)
            frame = frame.f_back
        if names & {"readinto", "recv_into", "readline", "_read_status"}:
            return
        assert time.monotonic() < deadline, "the worker never blocked in a read"
        time.sleep(0.01)


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("blocked", ["reading the body", "waiting for the head"])
def test_an_abort_wakes_a_blocked_read(urllib_env, transport, blocked):
    # Restart closes the stream through the cancellation poll: the host
    # aborts the request while its worker is blocked in a read.
    env = urllib_env
    if blocked == "waiting for the head":
        env.service.script(stream_route(transport), Reply(200, delay=30))
    h, events = start(env, transport)
    if blocked == "reading the body":
        assert events.expect("connection")[0] == Status.SUCCESS
        stream = env.service.wait_stream()
    else:
        env.service.wait_requests(stream_route(transport))
    workers = h.http.workers()
    for worker in workers:
        wait_blocked_in_read(worker)
    h.call(h.manager.Restart)
    started = time.monotonic()
    for worker in workers:
        worker.join(BLOCKED_BOUND_S)
    assert not [w for w in workers if w.is_alive()], "a worker is still blocked"
    if blocked == "reading the body":
        assert stream.wait_closed(1) and stream.closed_by == "client"
    # Woken by the abort, not by the head held back for 30 s.
    assert time.monotonic() - started < BLOCKED_BOUND_S
    assert events.expect("connection")[0] == Status.SUCCESS
    assert h.http.failures == []
