"""No request carries spent data: the example host drives a
PushNotificationManager against the local push service, on both transports
(README, "Spent data").

From the moment data is spent (the host asks to purge it, the service
refuses it 401) no request the module sends carries it (its token on the
stream transport, its device on the connection transport), the
acknowledgement of a message that the stream being closed still hands on
included; only the deletion a purge asks for carries what it deletes. Such a
message is heard once, unacknowledged: the service keeps it for data no
request carries again (on the connection transport a deletion drops it), so
nothing else would deliver it.

In each row the host's first cancellation poll of the stream comes late
(`SLOW_POLL_MS`): the chunk the row sends after the data is spent is handed
on before the host notices that the stream is to close, as it may be on any
host (with the example host's 50 ms poll it was, every time).
"""

import queue
import threading

import pytest

from zerin.client.proto.status_proto import Status
from zerin.invalidations.qmx import QmxAuthData

from push_env import Events, client_in, client_of, options, stored
from fake_push_service import Reply
import host

TRANSPORTS = ("stream", "connection")
ACK = {"stream": "ack", "connection": "connection_ack"}
SLOW_POLL_MS = 3000


def carrying(env, transport, spent, since, purged):
    """The requests from index `since` on that carry `spent`; the deletion of
    a purge (`purged`) carries it by right."""
    client = client_of(transport, spent)
    return [(r.route, r.fields.get("message_id")) for r in env.service.requests[since:]
            if client_in(r) == client
            and not (purged and r.route == "register" and r.fields.get("delete"))]


def start_slow(env, monkeypatch, transport, auth_data=None, on_connection=None):
    """A manager on a new host whose requests' first cancellation poll comes
    after SLOW_POLL_MS, until the test undoes `monkeypatch` (once its stream
    request is out); `on_connection` (given the host, its events, the status
    and the data) runs inside the connection callback."""
    h = host.Host(on_error=env.errors.append)
    env.hosts.append(h)
    h.create_manager(options(transport, env.service.base_uri))
    events = Events()

    def connection(status, auth):
        events.on_connection(status, auth)
        if on_connection:
            on_connection(h, events, status, auth)

    monkeypatch.setattr(host.HostHttpClient, "POLL_MS", SLOW_POLL_MS)
    h.call(h.manager.Start, auth_data or QmxAuthData(), -1, connection,
           events.on_notification, events.on_failure)
    return h, events


def connected_with_m1(env, monkeypatch, transport):
    """`start_slow` with fresh data, connected: the poll undone once its
    stream request is out, and m1 sent on that stream and heard. Returns
    the host, its events, the data (D1, as stored) and the stream."""
    h, events = start_slow(env, monkeypatch, transport)
    status, d1 = events.expect("connection")
    monkeypatch.undo()  # the stream request's first poll is scheduled
    assert status == Status.SUCCESS
    stream = env.service.wait_stream(0)
    stream.send_notifications(("m1", "Orvel", 41))
    assert events.notifications(1) == [("Orvel", 42)]
    return h, events, stored(d1), stream


def purge_callback(events):
    return lambda status: events.queue.put(("purge", status))


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_purge_inside_on_connection_and_a_resent_message(env, monkeypatch, transport):
    """A first run stores D1; the service keeps m1 for D1 (it came after that
    run ended). A new manager starts with D1, and the service resends m1 in
    its stream's first chunk; the host purges D1 inside on_connection(SUCCESS).
    m1 is heard once, and no request after the purge carries D1 but the
    deletion."""
    first, first_events = env.start(transport)
    status, d1 = first_events.expect("connection")
    assert status == Status.SUCCESS
    d1 = stored(d1)
    stream = env.service.wait_stream(0)
    first.shutdown()
    stream.send_notifications(("m1", "Orvel", 41))  # kept for D1

    mark = []

    def purge_inside(h, events, status, auth):
        if status == Status.SUCCESS and not mark:
            mark.append(len(env.service.requests))
            h.manager.PurgeAuthData(d1, purge_callback(events))

    h, events = start_slow(env, monkeypatch, transport, d1, purge_inside)
    status, handed = events.expect("connection")
    monkeypatch.undo()  # the stream request's first poll is scheduled
    assert status == Status.SUCCESS and client_of(transport, handed) == client_of(transport, d1)
    assert env.service.wait_stream(1).resent == ["m1"]
    assert events.next(SLOW_POLL_MS / 1000 + 5) == ("notification", "Orvel", 42)
    assert events.next(SLOW_POLL_MS / 1000 + 5) == ("purge", Status.SUCCESS)
    events.assert_quiet(0.3)
    assert carrying(env, transport, d1, mark[0], purged=True) == []
    assert not env.errors


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_purge_from_outside_between_two_chunks(env, monkeypatch, transport):
    """m1 is acknowledged and heard; the host purges D1; m2 comes in the next
    chunk, before the host's poll closes the stream: heard once, and no
    request after the purge carries D1 but the deletion."""
    h, events, d1, stream = connected_with_m1(env, monkeypatch, transport)
    mark = len(env.service.requests)
    h.call(h.manager.PurgeAuthData, d1, purge_callback(events))
    stream.send_notifications(("m2", "Orvel", 42))
    assert events.next(SLOW_POLL_MS / 1000 + 5) == ("notification", "Orvel", 43)
    assert events.next(SLOW_POLL_MS / 1000 + 5) == ("purge", Status.SUCCESS)
    events.assert_quiet(0.3)
    assert carrying(env, transport, d1, mark, purged=True) == []
    assert not env.errors


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_an_acknowledgement_refused_401_then_a_chunk_before_the_poll(
        env, monkeypatch, transport):
    """m1's acknowledgement is refused 401: m1 is heard, on_connection hears
    AUTH_ERROR and the manager registers afresh, closing the stream at the
    host's next poll. m2 comes on that stream before the poll: heard once,
    and no request after the refusal carries the refused data; the new
    stream opens with fresh data, which m2 is not sent to again."""
    env.service.script(ACK[transport], Reply(401, b"refused"))
    h, events, d1, stream = connected_with_m1(env, monkeypatch, transport)
    assert events.expect("connection")[0] == Status.AUTH_ERROR
    refused, = env.service.wait_requests(ACK[transport], 1)
    mark = env.service.requests.index(refused) + 1
    stream.send_notifications(("m2", "Orvel", 42))
    assert events.next(SLOW_POLL_MS / 1000 + 5) == ("notification", "Orvel", 43)
    status, fresh = events.expect("connection", SLOW_POLL_MS / 1000 + 5)
    assert status == Status.SUCCESS
    assert client_of(transport, fresh) != client_of(transport, d1)
    events.assert_quiet(0.3)
    assert carrying(env, transport, d1, mark, purged=False) == []
    assert env.service.wait_stream(1).resent == []
    assert not env.errors


class PurgingEvents(Events):
    """Events whose host purges `data` inside on_notification of the first
    notification, once `host` is set."""

    def __init__(self, data_of):
        super().__init__()
        self.host = None
        self.data_of = data_of

    def on_notification(self, topic, version):
        super().on_notification(topic, version)
        if version == 42:
            self.host.manager.PurgeAuthData(self.data_of(), purge_callback(self))


def heard_with_the_purge(events, count):
    """The versions of the notifications heard, `count` of them at most,
    and the purge's answer, whatever their order; then the module stays
    quiet."""
    versions, purged = [], None
    while purged is None or len(versions) < count:
        try:
            event = events.next(5)
        except queue.Empty:
            break
        if event[0] == "purge":
            purged = event[1]
        else:
            assert event[0] == "notification", event
            versions.append(event[2])
    events.assert_quiet(0.3)
    return versions, purged


@pytest.mark.parametrize("answer", (200, 500))
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_purge_inside_the_first_of_a_burst_with_the_newest_answer_held(
        env, transport, answer):
    """m1, m2 and m3 come in one chunk; m1 is acknowledged and heard, and m3's
    acknowledgement (the newest waiting) goes out. The host purges D1 inside
    on_notification of m1. m3's answer is held until the purged stream has
    closed: the service keeps m2 (and, answered 500, m3) for data no stream
    asks with again, so both are heard once, newest first, unacknowledged."""
    release = threading.Event()
    env.service.script(ACK[transport], Reply(200), Reply(answer, hold=release))
    d1 = []
    events = PurgingEvents(lambda: d1[0])
    h, events = env.start(transport, events=events)
    events.host = h
    status, auth = events.expect("connection")
    assert status == Status.SUCCESS
    d1.append(stored(auth))
    stream = env.service.wait_stream(0)
    stream.send_notifications(("m1", "Orvel", 41), ("m2", "Orvel", 42),
                              ("m3", "Orvel", 43))
    m3_ack = env.service.wait_requests(ACK[transport], 2)[1]
    assert m3_ack.fields.get("message_id") == "m3"
    assert stream.wait_closed()
    release.set()
    assert heard_with_the_purge(events, 3) == ([42, 44, 43], Status.SUCCESS)
    mark = env.service.requests.index(m3_ack) + 1
    assert carrying(env, transport, d1[0], mark, purged=True) == []
    assert not env.errors


@pytest.mark.parametrize("answer", (200, 500))
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_purge_from_outside_with_an_acknowledgement_out(env, transport, answer):
    """m1 and m2 come in one chunk: m1's acknowledgement is out, held, and
    m2 waits behind it. The host purges D1 from outside; m1's answer comes
    after the stream closed: m1 and m2 are heard once, whatever the
    answer."""
    release = threading.Event()
    env.service.script(ACK[transport], Reply(answer, hold=release))
    h, events = env.start(transport)
    status, auth = events.expect("connection")
    assert status == Status.SUCCESS
    d1 = stored(auth)
    stream = env.service.wait_stream(0)
    stream.send_notifications(("m1", "Orvel", 41), ("m2", "Orvel", 42))
    m1_ack, = env.service.wait_requests(ACK[transport], 1)
    h.call(h.manager.PurgeAuthData, d1, purge_callback(events))
    assert stream.wait_closed()
    release.set()
    assert heard_with_the_purge(events, 2) == ([42, 43], Status.SUCCESS)
    mark = env.service.requests.index(m1_ack) + 1
    assert carrying(env, transport, d1, mark, purged=True) == []
    assert not env.errors
