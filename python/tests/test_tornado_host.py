"""The Tornado host (tornado_host.py) against the local push service, on
both transports.

Each row shows one fact of the note "Tornado" in docs/libraries.md and runs
the host as the note says to write it and, where Tornado has a default or
invites a reflex that breaks the rule, keeping it
(`TornadoHost(defaults=...)`), for which the row asserts the wrong outcome.
An acknowledgement started from inside a chunk and a cut between chunks
need nothing of the host beyond the note's own form: they run that host
only.  The quiet stream's row runs both hosts side by side, with the
clients' default `request_timeout` (20 s) shrunk to 3 s so that the row
does not wait 20 s.
"""

import asyncio
import functools
import os
import signal
import sys
import threading
import time

import pytest

pytest.importorskip("tornado", reason="python3-tornado is not installed (scripts/install-deps.sh)")
from tornado.httpclient import AsyncHTTPClient  # noqa: E402

import tornado_host  # noqa: E402
from zerin.client.proto.status_proto import Status  # noqa: E402
from zerin.invalidations.qmx import QmxAuthData  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))
from fake_push_service import Reply  # noqa: E402
import push_env  # noqa: E402

TRANSPORTS = ("stream", "connection")
TRANSPORT_FAILURE = Status(58)
SHRUNK_REQUEST_TIMEOUT_S = 3.0   # room for a start and a message on a loaded machine
LIMIT = 15.0              # a generous bound on any wait for an event


note_and = push_env.note_and


class Started(push_env.OnLoopThread):
    """A manager on a TornadoHost, on a loop thread of its own."""

    def __init__(self, env, transport, events=None, **host_args):
        super().__init__(env, transport, tornado_host.LoopThread(),
                         functools.partial(tornado_host.TornadoHost, **host_args), events)

    def open_iostreams(self):
        return self.on_loop(lambda: [s for s in self.host.iostreams if not s.closed()])


@pytest.fixture
def tornado_env(env):
    """The local push service; no call into the module raised."""
    yield env
    push_env.assert_no_host_errors(env)


stream_route, ack_route = push_env.stream_route, push_env.ack_route
wait_until = functools.partial(push_env.wait_until, timeout=LIMIT)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_stream_past_the_default_request_timeout_stays_open(tornado_env, monkeypatch,
                                                              transport):
    """request_timeout is the whole exchange's, not an idle timeout: it ends
    a stream that is still delivering; the stream with none (0) and the
    host's own clock stays open past it."""
    assert AsyncHTTPClient(force_instance=True).defaults["request_timeout"] == 20.0
    monkeypatch.setattr(tornado_host, "CLIENT_DEFAULTS",
                        {"request_timeout": SHRUNK_REQUEST_TIMEOUT_S})
    push_env.assert_whole_exchange_timeout(
        tornado_env, functools.partial(Started, tornado_env, transport),
        SHRUNK_REQUEST_TIMEOUT_S, "HTTPTimeoutError", LIMIT)


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("where", ["reading the body", "waiting for the head"])
@note_and("cancel")
def test_an_abort_closes_the_connection(tornado_env, transport, where, keeps):
    env = tornado_env
    route = stream_route(transport)
    answer = None
    if where == "waiting for the head":
        answer = Reply(200, hold=threading.Event())  # answered at the end
        env.service.script(route, answer)
    h = Started(env, transport, defaults=keeps)
    if where == "waiting for the head":
        env.service.wait_requests(route, timeout=LIMIT)
        wait_until(lambda: len(h.open_iostreams()) == 1)
        old = h.open_iostreams()[0]
    else:
        assert h.events.expect("connection", LIMIT)[0] == Status.SUCCESS
        stream = env.service.wait_stream(0, LIMIT)
        old = h.open_iostreams()[0]
    h.call(h.host.manager.Restart)
    assert h.events.expect("connection", LIMIT)[0] == Status.SUCCESS
    new_stream = env.service.wait_stream(None, LIMIT)
    if not keeps:
        # The stream the request's client opened is closed: at the service
        # too, once it has a stream there.
        wait_until(old.closed)
        assert len(h.open_iostreams()) == 1   # the new stream's
        if where == "reading the body":
            assert stream.wait_closed(LIMIT) and stream.closed_by == "client"
    else:
        # The fetch's future is cancelled, its connection left as it was:
        # open, and at the service a stream nobody reads.
        assert not old.closed()
        if where == "reading the body":
            assert not stream.wait_closed(0.5)
    assert not new_stream.closed
    if answer is not None:
        answer.hold.set()


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_an_acknowledgement_from_inside_a_chunk_goes_out(tornado_env, transport):
    # Execute runs inside streaming_callback: fetch only starts a request,
    # so the acknowledgement goes out from there, and the stream stays.
    env = tornado_env
    h = Started(env, transport)
    assert h.events.expect("connection", LIMIT)[0] == Status.SUCCESS
    stream = env.service.wait_stream(0, LIMIT)
    for n in range(3):
        stream.send_notifications(("m%d" % n, "Orvel", 41 + 10 * n))
        assert h.events.expect("notification", LIMIT) == ("Orvel", 42 + 10 * n)
        env.service.wait_requests(ack_route(transport), count=n + 1, timeout=LIMIT)
    wait_until(lambda: env.service.unacknowledged() == [])
    assert not stream.closed and len(env.service.streams) == 1
    assert h.host.failures == []


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_cut_between_chunks_is_a_transport_failure(tornado_env, transport):
    # The fetch ends in HTTPStreamClosedError (599), whatever the client keeps.
    push_env.assert_cut_between_chunks(tornado_env, Started(tornado_env, transport),
                                       "HTTPStreamClosedError", LIMIT)


@pytest.mark.parametrize("transport", TRANSPORTS)
@note_and("raise_error")
def test_a_5xx_is_an_answer(tornado_env, transport, keeps):
    env = tornado_env
    env.service.script(stream_route(transport), Reply(503, b"busy"))
    h = Started(env, transport, defaults=keeps)
    first = h.events.expect("connection", LIMIT)[0]
    if not keeps:
        assert first == Status.TEMPORARILY_UNAVAILABLE and h.host.failures == []
    else:
        # raise_error=True: the 503 raises HTTPClientError, taken for a cut.
        assert first == TRANSPORT_FAILURE
        assert [f[2] for f in h.host.failures] == ["HTTPClientError"]
    assert h.events.expect("connection", LIMIT)[0] == Status.SUCCESS


@pytest.mark.parametrize("transport", TRANSPORTS)
@note_and("signal")
def test_a_shutdown_posted_from_a_signal_handler(tornado_env, transport, keeps):
    """The loop runs on the main thread, where the signal handler runs; the
    signal lands inside the acknowledgement's Execute, heard inside the
    stream's streaming_callback.  The handler that posts the shutdown lets
    Execute return first, and the shutdown lets go of that request: nothing
    goes out after it.  One that shuts down where it landed has dropped the
    manager before Execute starts its request, which then goes out."""
    env = tornado_env
    ack = ack_route(transport)
    events = push_env.Events()
    loop = asyncio.new_event_loop()
    seen = {}

    async def run():
        h = tornado_host.TornadoHost(defaults=keeps)
        h.on_execute = push_env.sigterm_in_ack(h, events, seen)
        previous = signal.signal(signal.SIGTERM, h.on_signal)
        try:
            h.create_manager(push_env.options(transport, env.service.base_uri))
            h.call(h.manager.Start, QmxAuthData(), -1, events.on_connection,
                   events.on_notification, events.on_failure)
            deadline = time.monotonic() + LIMIT
            while not env.service.streams:
                assert time.monotonic() < deadline, "no stream"
                await asyncio.sleep(0.01)
            env.service.streams[0].send_notifications(("m1", "Orvel", 41))
            while not h.closed or h.fetches:
                assert time.monotonic() < deadline, "no shutdown"
                await asyncio.sleep(0.01)
            while len(asyncio.all_tasks()) > 1:   # the fetches' own tasks
                assert time.monotonic() < deadline, "tasks left"
                await asyncio.sleep(0.01)
        finally:
            signal.signal(signal.SIGTERM, previous)
        await loop.shutdown_default_executor()

    try:
        loop.run_until_complete(run())
    finally:
        loop.close()
    push_env.assert_signal_shutdown(env, events, seen, keeps, ack, LIMIT)
