"""The asyncio + httpx host (httpx_host.py) against the local push service,
on both transports.

Each row shows one fact of the note "httpx on asyncio" in docs/libraries.md
and runs the host twice: as the note says to write it, and keeping the
httpx default the row is about (`HttpxHost(defaults=...)`), for which the
row asserts the wrong outcome; a cut between chunks is told whatever the
client keeps, and both hosts pass that row.  The quiet stream's row runs
both hosts side by side, so that its wait past httpx's 5 s is made once per
transport.
"""

import functools
import os
import socket
import sys
import time

import pytest

pytest.importorskip("httpx", reason="python3-httpx is not installed (scripts/install-deps.sh)")
import httpx  # noqa: E402

import httpx_host  # noqa: E402
from zerin.client.proto.status_proto import Status  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))
from fake_push_service import Reply  # noqa: E402
import push_env  # noqa: E402

TRANSPORTS = ("stream", "connection")
START_MS = 20             # push_env's options: the start delay
TRANSPORT_FAILURE = Status(58)
CONNECT_DELAY_S = 0.3     # a TLS handshake's time, on a stream's new connection
PROXY_VARIABLES = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")


def note_and(*habits):
    """The row's two hosts: the note's, and one that keeps httpx's defaults."""
    return push_env.note_and(*habits, kept="httpx-defaults")


class Started(push_env.OnLoopThread):
    """A manager on an HttpxHost, on a loop thread of its own; its shutdown
    is a task of the loop, waited for before the loop ends."""

    def __init__(self, env, transport, events=None, **host_args):
        thread = httpx_host.LoopThread()
        super().__init__(env, transport, thread,
                         functools.partial(httpx_host.HttpxHost, thread.loop, **host_args),
                         events)

    def open_sockets(self):
        return self.on_loop(lambda: [s for s in self.host.sockets if s.fileno() != -1])

    def shutdown(self):
        if self.thread.thread.is_alive():
            self.thread.wait(self.on_loop(self.host.shutdown))
            self.thread.stop()


@pytest.fixture
def httpx_env(env, monkeypatch):
    """The local push service, and no proxy in the environment (a row that
    wants one sets it).  No call into the module raised."""
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)
    yield env
    push_env.assert_no_host_errors(env)


stream_route, ack_route, wait_until = (push_env.stream_route, push_env.ack_route,
                                       push_env.wait_until)   # within 5 s


def wait_older_than(stream, ms):
    left = stream.request.time + ms / 1000 - time.monotonic()
    if left > 0:
        time.sleep(left)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_stream_quiet_past_5_s_stays_open(httpx_env, transport):
    env = httpx_env
    note = Started(env, transport)
    assert note.events.expect("connection")[0] == Status.SUCCESS
    note_stream = env.service.wait_stream(0)
    default = Started(env, transport, defaults={"timeout"})
    assert default.events.expect("connection")[0] == Status.SUCCESS
    default_stream = env.service.wait_stream(1)

    # httpx's Timeout(5.0) ends the quiet stream, and the manager reconnects.
    assert default.events.expect("connection", timeout=7)[0] == TRANSPORT_FAILURE
    assert time.monotonic() - default_stream.request.time > 5
    assert default_stream.wait_closed(1) and default_stream.closed_by == "client"
    assert default.events.expect("connection")[0] == Status.SUCCESS
    assert default.host.failures == [("GET", default_stream.request.path, "ReadTimeout")]

    # The stream's own timeouts: as long a silence, and the stream is open.
    assert note.events.queue.empty() and not note_stream.closed
    note_stream.send_notifications(("m1", "Orvel", 41))
    assert note.events.expect("notification") == ("Orvel", 42)
    assert note.host.failures == []


@pytest.mark.parametrize("transport", TRANSPORTS)
@note_and("connecting")
def test_a_cancelled_request_closes_its_socket_and_the_pool_is_reused(httpx_env, transport,
                                                                     keeps):
    env = httpx_env
    route = stream_route(transport)
    h = Started(env, transport, defaults=keeps, limits=httpx.Limits(max_connections=4),
                connect_delay_s=CONNECT_DELAY_S)
    assert h.events.expect("connection")[0] == Status.SUCCESS
    stream = env.service.wait_stream()

    # Cancelled reading the body, then waiting for its head: each socket is
    # closed at once, whatever the host keeps.
    env.service.script(route, Reply(200, delay=30))
    h.call(h.host.manager.Restart)
    assert stream.wait_closed() and stream.closed_by == "client"
    env.service.wait_requests(route, count=2)
    h.call(h.host.manager.Restart)
    assert h.events.expect("connection")[0] == Status.SUCCESS
    stream = env.service.wait_stream()
    wait_until(lambda: len(h.open_sockets()) == 1)  # the open stream's

    # Cancelled while httpx connects (a drained stream reopens on a new
    # connection: none is idle), four times on a pool of four. The host
    # holds each such connection between its TCP connect and its head until
    # the Restart's abort, so that the abort lands there, however slowly
    # the test's thread and the loop's take turns.
    for round in range(4):
        wait_older_than(stream, 2 * START_MS)
        h.host.hold_next_connect = True
        stream.drain()
        wait_until(lambda: h.on_loop(lambda: any(e.held for e in h.host.exchanges)))
        h.call(h.host.manager.Restart)
        if keeps and round == 3:
            break
        assert h.events.expect("connection")[0] == Status.SUCCESS
        stream = env.service.wait_stream()

    if not keeps:
        # Each abort waited for its connection: every socket but the
        # stream's is closed, and the pool serves the acknowledgement too.
        wait_until(lambda: len(h.open_sockets()) == 1)
        stream.send_notifications(("m1", "Orvel", 41))
        assert h.events.expect("notification") == ("Orvel", 42)
        assert h.host.failures == []
    else:
        # Each cancel while connecting left its connection in the pool,
        # never to be used: with four, every request waits for the pool in
        # vain, and the fresh registration fails for good.
        h.events.assert_quiet(httpx_host.CONNECT_TIMEOUT_S + 0.5)
        assert "PoolTimeout" in [failure[2] for failure in h.host.failures]


@pytest.mark.parametrize("transport", TRANSPORTS)
@note_and("cancelled")
def test_a_request_ended_by_asyncio_timeout_is_completed(httpx_env, transport, keeps):
    env = httpx_env
    ack = ack_route(transport)
    env.service.script(ack, Reply(200, delay=2))   # longer than the one-shot timeout
    h = Started(env, transport, defaults=keeps, one_shot_timeout_s=0.3)
    assert h.events.expect("connection")[0] == Status.SUCCESS
    stream = env.service.wait_stream()
    stream.send_notifications(("m1", "Orvel", 41))
    env.service.wait_requests(ack)

    if not keeps:
        # asyncio.timeout ended it in CancelledError; completed Status(58),
        # its notification is heard, and the failed acknowledgement's
        # stream is replaced: the next acknowledgement goes out there.
        assert h.events.expect("notification") == ("Orvel", 42)
        assert h.host.failures == [("POST", env.service.requests_for(ack)[0].path,
                                    "CancelledError")]
        assert h.events.expect("connection")[0] == Status.SUCCESS
        stream = env.service.wait_stream(1)
        stream.send_notifications(("m2", "Orvel", 43))
        assert h.events.expect("notification") == ("Orvel", 44)
        assert len(env.service.requests_for(ack)) == 2
    else:
        # Taken for an abort of the host's own, it is never completed: the
        # message is never heard, and the next one's acknowledgement never
        # goes out.
        stream.send_notifications(("m2", "Orvel", 43))
        h.events.assert_quiet(1.0)
        assert len(env.service.requests_for(ack)) == 1
        assert not stream.closed


@pytest.mark.parametrize("transport", TRANSPORTS)
@note_and(*sorted(httpx_host.HABITS))
def test_a_stream_cut_between_chunks_is_a_transport_failure(httpx_env, transport, keeps):
    # httpx tells the cut itself, whatever the client keeps: both hosts pass.
    push_env.assert_cut_between_chunks(httpx_env, Started(httpx_env, transport, defaults=keeps),
                                       "RemoteProtocolError")


@pytest.mark.parametrize("transport", TRANSPORTS)
@note_and("proxy")
def test_a_proxy_in_the_environment_is_not_taken(httpx_env, monkeypatch, transport, keeps):
    env = httpx_env
    with socket.socket() as unused:   # a proxy that nothing answers
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
    monkeypatch.setenv("HTTP_PROXY", "http://127.0.0.1:%d" % port)
    h = Started(env, transport, defaults=keeps)
    if not keeps:
        assert h.events.expect("connection")[0] == Status.SUCCESS
        assert h.host.failures == []
    else:
        # Even for 127.0.0.1: the registration goes to the proxy, fails,
        # and is retried silently.
        h.events.assert_quiet(0.5)
        assert env.service.requests == []
        assert h.host.failures[0][2] == "ConnectError"


class _ShutdownOnNotification(push_env.Events):
    started = None

    def on_notification(self, topic, version):
        self.closing = self.started.host.shutdown()
        super().on_notification(topic, version)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_shutdown_inside_a_callback(httpx_env, transport):
    # Its steps at once; the join and the client's close in a task of
    # their own, after the callback has returned.
    env = httpx_env
    events = _ShutdownOnNotification()
    h = events.started = Started(env, transport, events=events)
    assert events.expect("connection")[0] == Status.SUCCESS
    stream = env.service.wait_stream()
    stream.send_notifications(("m1", "Orvel", 41), ("m2", "Orvel", 42))
    assert events.expect("notification") == ("Orvel", 42)
    h.thread.wait(events.closing)
    assert h.on_loop(lambda: h.host.http.is_closed and not h.host.tasks)
    assert stream.wait_closed() and stream.closed_by == "client"
    events.assert_quiet(0.3)
    assert len(env.service.requests_for(ack_route(transport))) == 1
