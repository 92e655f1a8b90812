"""A host whose HTTP client is a bare urllib3 (urllib3_host.py), against the
local push service, on both transports.

Each row shows a fact of the note "urllib3" in docs/libraries.md on the
host as the note says to write it and, where urllib3's default or reflex
breaks the rule, on one that keeps it (`Urllib3Client(keeps=...)`), for
which the row asserts the wrong outcome.  The rest of the host (event
loop, executor, connectivity) is the example host's.
"""

import functools
import os
import queue
import sys
import threading

import pytest

urllib3 = pytest.importorskip("urllib3", reason="python3-urllib3 is not installed")

import urllib3_host  # noqa: E402
from zerin.client.proto.status_proto import Status  # noqa: E402

import push_env  # noqa: E402  (puts the examples on the path)
sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))
from fake_push_service import Reply  # noqa: E402

TRANSPORTS = ("stream", "connection")
SUCCESS, FAILED = Status.SUCCESS, Status(58)
LIMIT = 10.0      # a generous bound on any wait for an event
note_and = push_env.note_and
stream_route = push_env.stream_route


def start(env, transport, keeps=()):
    events = push_env.Events()
    h = push_env.WorkerHost(transport, env.service.base_uri, events,
                            functools.partial(urllib3_host.Urllib3Client, keeps=keeps))
    env.hosts.append(h)
    return h, events


@pytest.mark.parametrize("transport", TRANSPORTS)
@note_and("retries")
def test_stream_requests_closed_without_an_answer_are_transport_failures(env, transport,
                                                                        keeps):
    """Two stream requests in a row closed before any byte of an answer.
    With retries=False each cut is heard (58), and the manager reconnects
    after its backoff.  urllib3's default retries send the request again
    at once, more than the one resend a host may make, and the module hears
    SUCCESS where it should hear 58 twice."""
    route = stream_route(transport)
    env.service.script(route, Reply(0), Reply(0))
    h, events = start(env, transport, keeps)
    first = events.expect("connection", LIMIT)
    cuts = [r.cut for r in env.service.requests_for(route)]
    if keeps:
        assert first[0] == SUCCESS and cuts == [True, True, False]
        assert h.http.failures == []
    else:
        assert first[0] == FAILED
        assert events.expect("connection", LIMIT)[0] == FAILED
        assert events.expect("connection", LIMIT)[0] == SUCCESS
        paths = [r.path for r in env.service.requests_for(route)[:2]]
        assert h.http.failures == [("GET", path, "ProtocolError") for path in paths]


@pytest.mark.parametrize("transport", TRANSPORTS)
@note_and("read(amt)")
def test_a_notification_is_heard_while_its_stream_stays_open(env, transport, keeps):
    """`stream()` hands on each chunk as it comes; `read(amt)` waits for amt
    bytes, and a notification of a few hundred bytes is never heard while
    the stream stays open."""
    h, events = start(env, transport, keeps)
    assert events.expect("connection", LIMIT)[0] == SUCCESS
    stream = env.service.wait_stream(0, LIMIT)
    stream.send_notifications(("m1", "Orvel", 41))
    if keeps:
        with pytest.raises(queue.Empty):
            events.next(2.0)
        assert not stream.closed
    else:
        assert events.expect("notification", LIMIT) == ("Orvel", 42)
        stream.abort()               # a cut between chunks: a transport failure
        assert events.expect("connection", LIMIT)[0] == FAILED
        assert h.http.failures == [("GET", stream.request.path, "ProtocolError")]
        assert events.expect("connection", LIMIT)[0] == SUCCESS


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("where", ["reading the body", "waiting for the head"])
def test_an_abort_shuts_the_kept_socket_down(env, transport, where):
    """No cancel in urllib3: a Restart's abort shuts the socket the
    connection subclass kept, and the worker ends at once, in its read of
    the body or while it waits for the head."""
    route = stream_route(transport)
    held = None
    if where == "waiting for the head":
        held = Reply(200, hold=threading.Event())   # never let go: the abort ends it
        env.service.script(route, held)
    h, events = start(env, transport)
    if held is not None:
        env.service.wait_requests(route, timeout=LIMIT)
    else:
        assert events.expect("connection", LIMIT)[0] == SUCCESS
        old = env.service.wait_stream(0, LIMIT)
    workers = h.http.workers()
    h.call(h.manager.Restart)
    assert events.expect("connection", LIMIT)[0] == SUCCESS
    new = env.service.wait_stream(None, LIMIT)
    if held is None:
        assert old.wait_closed(LIMIT) and old.closed_by == "client"
    push_env.wait_until(lambda: not [t for t in workers if t.is_alive()], LIMIT)
    assert not new.closed and h.http.failures == []
