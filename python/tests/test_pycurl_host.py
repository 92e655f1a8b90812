"""The pycurl host (pycurl_host.py) against the local push service, on both
transports.

Each row shows one fact of the note "libcurl (pycurl)" in docs/libraries.md
and runs the host as the note says to write it and, where libcurl invites a
reflex that breaks the rule, keeping it (`CurlHost(defaults=...)`), for
which the row asserts the wrong outcome.  An abort asked from the poll
(outside curl's callbacks) and a cut between chunks need nothing of the
host beyond the note's own form: they run that host only; an abort asked
inside WRITEFUNCTION (a chunk call's False) is the stream transport's row,
the one with a message that asks it.  The quiet stream's row runs both hosts side by side, with the
one-shot requests' timeout shrunk to 3 s so that the row does not wait 30 s.
"""

import functools
import os
import signal
import sys
import threading
import time

import pytest

pytest.importorskip("pycurl", reason="python3-pycurl is not installed (scripts/install-deps.sh)")
import pycurl  # noqa: E402

import pycurl_host  # noqa: E402
from zerin.client.proto.status_proto import Status  # noqa: E402
from zerin.invalidations.qmx import QmxAuthData  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))
from fake_push_service import Reply  # noqa: E402
import push_env  # noqa: E402

TRANSPORTS = ("stream", "connection")
SHRUNK_TIMEOUT_S = 3.0   # room for a start and a message on a loaded machine
OPEN_STATES = ("01", "08")  # /proc/net/tcp: ESTABLISHED, CLOSE_WAIT
LIMIT = 15.0              # a generous bound on any wait for an event


note_and = push_env.note_and


class Started(push_env.OnLoopThread):
    """A manager on a CurlHost, on a loop thread of its own."""

    def __init__(self, env, transport, events=None, **host_args):
        thread = pycurl_host.LoopThread()
        super().__init__(env, transport, thread,
                         functools.partial(pycurl_host.CurlHost, thread.loop, **host_args),
                         events)

    def open_sockets(self, service):
        """The connections to `service` open at this end (curl keeps its
        sockets to itself; the process is the service's only client)."""
        count = 0
        with open("/proc/net/tcp") as table:
            next(table)
            for line in table:
                remote, state = line.split()[2:4]
                if int(remote.split(":")[1], 16) == service.port and state in OPEN_STATES:
                    count += 1
        return count


@pytest.fixture
def curl_env(env):
    """The local push service; no call into the module raised."""
    yield env
    push_env.assert_no_host_errors(env)


stream_route, ack_route = push_env.stream_route, push_env.ack_route
wait_until = functools.partial(push_env.wait_until, timeout=LIMIT)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_stream_past_a_transfer_timeout_stays_open(curl_env, monkeypatch, transport):
    """TIMEOUT is the whole transfer's: it ends a stream that is still
    delivering (curl's error 28); the stream with CONNECTTIMEOUT and the
    host's own clock only stays open past it."""
    monkeypatch.setattr(pycurl_host, "ONE_SHOT_TIMEOUT_S", SHRUNK_TIMEOUT_S)
    push_env.assert_whole_exchange_timeout(
        curl_env, functools.partial(Started, curl_env, transport),
        SHRUNK_TIMEOUT_S, "curl 28", LIMIT)


@pytest.mark.parametrize("transport", TRANSPORTS)
@note_and("at once")
def test_an_acknowledgement_from_inside_a_chunk_goes_out(curl_env, transport, keeps):
    env = curl_env
    ack = ack_route(transport)
    h = Started(env, transport, defaults=keeps)
    assert h.events.expect("connection", LIMIT)[0] == Status.SUCCESS
    stream = env.service.wait_stream(0, LIMIT)
    if not keeps:
        # Added on the loop's next turn: each goes out, the stream stays.
        for n in range(3):
            stream.send_notifications(("m%d" % n, "Orvel", 41 + 10 * n))
            assert h.events.expect("notification", LIMIT) == ("Orvel", 42 + 10 * n)
            env.service.wait_requests(ack, count=n + 1, timeout=LIMIT)
        wait_until(lambda: env.service.unacknowledged() == [])
        assert not stream.closed and len(env.service.streams) == 1
        assert h.host.failures == []
    else:
        # add_handle inside WRITEFUNCTION raises pycurl.error out of Execute:
        # the acknowledgement is never sent, and the stream is replaced.
        stream.send_notifications(("m1", "Orvel", 41))
        assert h.events.expect("notification", LIMIT) == ("Orvel", 42)
        assert h.events.expect("connection", LIMIT)[0] == Status.SUCCESS
        assert stream.wait_closed(LIMIT) and stream.closed_by == "client"
        env.service.wait_stream(1, LIMIT)
        assert env.service.requests_for(ack) == []
        # What Execute raised came out of the chunk call that led to it.
        assert {type(e) for e in h.on_loop(lambda: h.host.errors)} == {pycurl.error}
        h.on_loop(h.host.errors.clear)


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("where", ["reading the body", "waiting for the head"])
def test_an_abort_closes_the_connection(curl_env, transport, where):
    # Asked from the poll, a timer of the loop, outside curl's callbacks: the
    # handle is removed on the next turn, and libcurl closes a connection
    # whose transfer it did not finish.
    env = curl_env
    route = stream_route(transport)
    answer = None
    if where == "waiting for the head":
        answer = Reply(200, hold=threading.Event())   # answered at the end
        env.service.script(route, answer)
    h = Started(env, transport)
    if answer is not None:
        env.service.wait_requests(route, timeout=LIMIT)
    else:
        assert h.events.expect("connection", LIMIT)[0] == Status.SUCCESS
        stream = env.service.wait_stream(0, LIMIT)
    assert h.open_sockets(env.service) == 1
    h.call(h.host.manager.Restart)
    assert h.events.expect("connection", LIMIT)[0] == Status.SUCCESS
    new_stream = env.service.wait_stream(None, LIMIT)
    wait_until(lambda: h.open_sockets(env.service) == 1)   # the new stream's only
    if answer is None:
        assert stream.wait_closed(LIMIT) and stream.closed_by == "client"
    else:
        answer.hold.set()
    assert not new_stream.closed and h.host.failures == []


@note_and("at once")
def test_an_abort_from_inside_a_chunk_completes_the_stream(curl_env, keeps):
    # The service's kill message (the stream transport has one) makes the
    # chunk call that carries it return False: the abort comes inside
    # WRITEFUNCTION.
    env = curl_env
    h = Started(env, "stream", defaults=keeps)
    assert h.events.expect("connection", LIMIT)[0] == Status.SUCCESS
    stream = env.service.wait_stream(0, LIMIT)
    stream.kill()
    assert stream.wait_closed(LIMIT) and stream.closed_by == "client"
    if not keeps:
        # WRITEFUNCTION returns 0, the request is completed there and its
        # handle removed on the next turn: the manager reconnects.
        assert h.events.expect("connection", LIMIT)[0] == Status.TEMPORARILY_UNAVAILABLE
        assert h.events.expect("connection", LIMIT)[0] == Status.SUCCESS
        assert not env.service.wait_stream(1, LIMIT).closed
    else:
        # remove_handle raised out of WRITEFUNCTION before the completion:
        # curl ended the transfer (the callback failed), but the request is
        # never completed, and the manager waits for it for good.
        h.events.assert_quiet(1.0)
        assert len(env.service.streams) == 1


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_cut_between_chunks_is_a_transport_failure(curl_env, transport):
    push_env.assert_cut_between_chunks(curl_env, Started(curl_env, transport), "curl 18", LIMIT)


@pytest.mark.parametrize("transport", TRANSPORTS)
@note_and("signal")
def test_a_shutdown_posted_from_a_signal_handler(curl_env, transport, keeps):
    """The loop runs on the main thread, where the signal handler runs; the
    signal lands inside the acknowledgement's Execute, called inside the
    stream's WRITEFUNCTION.  The handler that posts the shutdown lets Execute
    return first, and the shutdown lets go of that request: nothing goes out
    after it.  One that shuts down where it landed has dropped the manager
    before Execute starts its request, which then goes out."""
    env = curl_env
    ack = ack_route(transport)
    events = push_env.Events()
    loop = pycurl_host.CurlLoop()
    h = pycurl_host.CurlHost(loop, defaults=keeps)
    seen = {}
    deadline = time.monotonic() + LIMIT
    h.on_execute = push_env.sigterm_in_ack(h, events, seen)

    def watch():
        if time.monotonic() > deadline:
            seen["timed out"] = True
            loop.stop()
        elif env.service.streams and "sent" not in seen:
            seen["sent"] = True
            env.service.streams[0].send_notifications(("m1", "Orvel", 41))
        elif h.closed and not loop.ended:
            loop.stop()
            return
        loop.call_later(0.01, watch)

    previous = signal.signal(signal.SIGTERM, h.on_signal)
    try:
        h.create_manager(push_env.options(transport, env.service.base_uri))
        h.call(h.manager.Start, QmxAuthData(), -1, events.on_connection,
               events.on_notification, events.on_failure)
        loop.call_later(0.01, watch)
        loop.run()
    finally:
        signal.signal(signal.SIGTERM, previous)
    assert "timed out" not in seen
    push_env.assert_signal_shutdown(env, events, seen, keeps, ack, LIMIT)
