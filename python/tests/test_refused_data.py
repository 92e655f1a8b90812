"""Data the service refused as unauthorized is never used again, wherever the
refusal lands: the example host drives a PushNotificationManager against the
local push service, on both transports.

A 401 or 403 is the service's judgement on the data the request carried (the
stream token; on the connection transport the device's credentials, which
every acknowledgement names), whatever the manager then does with the
event: acts on it, or ignores it because a newer call replaced that data,
because a registration is under way, or because it has given up. In each row
an acknowledgement is refused while the manager is in such a place; then the
host calls `Start` with the refused data it still holds (stored after the
first `SUCCESS`), and the manager must register afresh: the first stream
request after that `Start` follows a fresh registration and carries fresh
data, and `on_connection` hands over that data with its `SUCCESS`, never the
refused data.

The acknowledgement's answer is held at the service (`Reply(hold=...)`) and
released at the moment the row needs it; each row then waits for the log
line that says where the refusal landed, so no row races the module.

A refusal of a stream request that a later call closed (a `Restart`, a newer
`Start`) spends its data the same way; any other answer to it spends
nothing.
"""

import threading
import time

import pytest

from zerin.client.proto.status_proto import Status
from zerin.invalidations.qmx import QmxAuthData

from push_env import TIMEOUT, client_in, client_of, stored
from fake_push_service import Reply, StreamReply
import host

TRANSPORTS = ("stream", "connection")
ACK = {"stream": "ack", "connection": "connection_ack"}
STREAM = {"stream": "bind", "connection": "downstream"}
# What a fresh registration sends before its stream: the stream transport
# asks for a token; the connection transport checks a new device in (the
# refused credentials are of no use) and registers it.
FRESH_REGISTRATION = {"stream": ["subscribe"], "connection": ["checkin", "register"]}


def registration_reply(transport, token, hold):
    """A registration's answer with `token`, held until `hold` is set."""
    if transport == "stream":
        return Reply(200, '{"token": "%s"}' % token, hold=hold)
    return Reply(200, "token=" + token, content_type="text/plain", hold=hold)


def refused_while(env, reason):
    """Waits until the refused acknowledgement is logged as ignored, and why."""
    line = "Acknowledgement (AUTH_ERROR) ignored: " + reason
    deadline = time.monotonic() + TIMEOUT
    while not env.info_logged(line):
        assert time.monotonic() < deadline, "never logged: %r" % line
        time.sleep(0.01)


class Row:
    """A manager with an open stream, whose acknowledgement of m1 the service
    refuses 403, the answer held until `release` is set; `refused` is the data
    the host stored from the first `SUCCESS`, which that acknowledgement
    carried."""

    def __init__(self, env, transport, max_retries=-1):
        self.release = threading.Event()
        env.service.script(ACK[transport], Reply(403, b"refused", hold=self.release))
        self.host, self.events = env.start(transport, max_retries=max_retries)
        status, auth = self.events.expect("connection")
        assert status == Status.SUCCESS
        self.refused = stored(auth)
        self.stream = env.service.wait_stream(0)
        self.stream.send_notifications(("m1", "Orvel", 41))
        ack, = env.service.wait_requests(ACK[transport], 1)
        assert client_in(ack) == client_of(transport, self.refused)


def acted_on(env, transport):
    """The control: the acknowledgement of the stream in use is refused 401,
    and the manager acts on it: m1 is heard, then AUTH_ERROR, and it
    registers afresh (SUCCESS with new data). Sound, and so today: the
    refused data is spent, and the Start with it registers afresh."""
    env.service.script(ACK[transport], Reply(401))
    h, events = env.start(transport)
    status, first = events.expect("connection")
    assert status == Status.SUCCESS
    env.service.wait_stream(0).send_notifications(("m1", "Orvel", 41))
    assert events.notifications(1) == [("Orvel", 42)]
    assert events.expect("connection") == (Status.AUTH_ERROR, first)
    assert events.expect("connection")[0] == Status.SUCCESS
    return h, events, stored(first)


def after_a_replacing_start(env, transport):
    """With the acknowledgement out, the host calls Start(empty) and gets
    new data; then the 403 comes, and is ignored as speaking for data
    replaced since (m1 is heard). Sound: the 403 spends the data all the
    same, and the Start with it registers afresh. Today that Start logs
    "Reusing QMX auth_data" and streams on the refused token (device)."""
    row = Row(env, transport)
    events = row.events
    row.host.call(row.host.manager.Start, QmxAuthData(), -1, events.on_connection,
                  events.on_notification, events.on_failure)
    status, second = events.expect("connection")
    assert status == Status.SUCCESS
    assert client_of(transport, second) != client_of(transport, row.refused)
    row.release.set()
    assert events.notifications(1) == [("Orvel", 42)]
    refused_while(env, "it speaks for a call, stream or data replaced since")
    return row.host, events, row.refused


def while_registering(env, transport):
    """With the acknowledgement out, the host calls Restart, and the 403
    comes while the fresh registration is out (its answer held): ignored,
    as no stream of the newest call is asked for (m1 is heard). Then that
    registration opens its stream. Sound: the 403 spends the refused data,
    and the Start with it registers afresh. Today that Start logs "Reusing
    QMX auth_data" and streams on the refused token (device)."""
    row = Row(env, transport)
    registered = threading.Event()
    route = FRESH_REGISTRATION[transport][-1]
    env.service.script(route, registration_reply(transport, "fresh", registered))
    row.host.call(row.host.manager.Restart)
    env.service.wait_requests(route, 2)
    row.release.set()
    assert row.events.notifications(1) == [("Orvel", 42)]
    refused_while(env, "no stream of the newest call is asked for")
    registered.set()
    assert row.events.expect("connection")[0] == Status.SUCCESS
    return row.host, row.events, row.refused


def after_a_give_up(env, transport):
    """max_retries 0: the stream is cut with the acknowledgement out, and
    the manager gives up (on_failure); then the 403 comes, ignored as the
    manager has given up (nothing is delivered: m1 stays with the service).
    Sound: the 403 spends the refused data, and the Start with it registers
    afresh, a new client the service does not send m1 to. Today that Start
    logs "Reusing QMX auth_data", streams on the refused token (device), and
    hears m1 there."""
    row = Row(env, transport, max_retries=0)
    row.stream.abort()
    assert row.events.expect("connection")[0] != Status.SUCCESS
    assert row.events.expect("failure")
    row.release.set()
    refused_while(env, "the manager has given up until the host calls")
    return row.host, row.events, row.refused


# Where the refusal lands, and how the manager takes it.
PLACES = {
    "acted on": acted_on,
    "after a replacing Start": after_a_replacing_start,
    "while a registration is under way": while_registering,
    "after a give-up": after_a_give_up,
}


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("place", PLACES)
def test_start_with_refused_data_registers_afresh(env, place, transport):
    """Sound, wherever the refusal landed: `Start` with the refused data
    registers afresh (a token request; on the connection transport a
    check-in of a new device and its registration) before its first stream
    request, which carries the fresh token or device; `on_connection` hears
    `SUCCESS` once, with that fresh data; the refused data goes out in no
    request from then on, and nothing is heard twice."""
    h, events, refused = PLACES[place](env, transport)
    assert_start_registers_afresh(env, transport, h, events, refused)


# The held stream request's host polls for its cancellation only this late:
# the answer to the request the manager closed reaches the module before the
# host notices the close, as it may on any host.
SLOW_POLL_MS = 5000


def restart(h, events):
    h.call(h.manager.Restart)


def newer_start(h, events):
    h.call(h.manager.Start, QmxAuthData(), -1, events.on_connection,
           events.on_notification, events.on_failure)


# The later call that closes the stream request.
CLOSERS = {"Restart": restart, "a newer Start": newer_start}


def closed_stream_request(env, monkeypatch, transport, close, code):
    """`Start(empty)` hears `SUCCESS` with data D1; the service drains the
    stream, and the manager asks for the next one with D1 at once (the
    stream was old enough), a request the service holds and its host polls
    late; `close` (a call of the host) closes it, and then the service
    answers it `code`. The closing call's registration brings new data and
    `SUCCESS`, the only news the host hears. Returns the host, its events
    and D1 as stored."""
    answer = threading.Event()
    env.service.script(STREAM[transport], StreamReply(),
                       Reply(code, b"" if code == 200 else b"refused", hold=answer))
    monkeypatch.setattr(host.HostHttpClient, "POLL_MS", SLOW_POLL_MS)
    h, events = env.start(transport)
    status, first = events.expect("connection")
    assert status == Status.SUCCESS
    d1 = stored(first)
    time.sleep(0.1)  # an old stream: its drain is reopened at once
    env.service.wait_stream(0).drain()
    held = env.service.wait_requests(STREAM[transport], 2)[1]
    assert client_in(held) == client_of(transport, d1)
    h.call(lambda: None)  # the held request's first poll is scheduled
    monkeypatch.undo()  # later requests are polled as usual
    close(h, events)
    answer.set()
    status, second = events.expect("connection")
    assert status == Status.SUCCESS, status
    assert client_of(transport, second) != client_of(transport, d1)
    return h, events, d1


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("closer", CLOSERS)
def test_a_refused_stream_request_that_a_later_call_closed_spends_its_data(
        env, monkeypatch, closer, transport):
    """The stream request's 401 comes after the later call closed it: the
    manager ignores it (it speaks for data that call replaced), and the
    refused data is spent all the same: `Start` with D1 registers afresh."""
    h, events, d1 = closed_stream_request(env, monkeypatch, transport,
                                          CLOSERS[closer], 401)
    assert_start_registers_afresh(env, transport, h, events, d1)
    assert env.info_logged(
        "Stream (AUTH_ERROR) ignored: it speaks for a call, stream or data replaced since")


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("code", (503, 200))
def test_a_closed_stream_request_answered_otherwise_spends_nothing(
        env, monkeypatch, code, transport):
    """The same, answered `code`: no refusal, nothing spent. `Start` with D1
    reuses it: its first stream request carries D1, and `on_connection`
    hears `SUCCESS` with D1."""
    h, events, d1 = closed_stream_request(env, monkeypatch, transport, restart,
                                          code)
    requests, lines = len(env.service.requests), len(env.provider.lines)
    h.call(h.manager.Start, d1, -1, events.on_connection, events.on_notification,
           events.on_failure)
    status, handed = events.expect("connection")
    assert status == Status.SUCCESS
    assert client_of(transport, handed) == client_of(transport, d1)
    after = env.service.requests[requests:]
    assert [r.route for r in after] == [STREAM[transport]]
    assert client_in(after[0]) == client_of(transport, d1)
    assert any("Reusing QMX auth_data" in line for _, line in env.provider.lines[lines:])
    events.assert_quiet(0.3)
    assert not env.errors


def assert_start_registers_afresh(env, transport, h, events, refused):
    """`Start` with `refused` registers afresh before its first stream request,
    which carries fresh data, and `on_connection` hears `SUCCESS` once, with
    that data; the refused data goes out in no request from then on."""
    refused_client = client_of(transport, refused)
    requests, lines = len(env.service.requests), len(env.provider.lines)
    h.call(h.manager.Start, refused, -1, events.on_connection, events.on_notification,
           events.on_failure)
    status, handed = events.expect("connection")
    after = env.service.requests[requests:]
    routes = [r.route for r in after]
    assert STREAM[transport] in routes, routes
    first = after[routes.index(STREAM[transport])]
    outcome = {
        "requests up to the first stream request": routes[:routes.index(STREAM[transport]) + 1],
        "the first stream request carries the refused data": client_in(first) == refused_client,
        "on_connection hears": status,
        "and is handed the refused data": client_of(transport, handed) == refused_client,
    }
    assert outcome == {
        "requests up to the first stream request": FRESH_REGISTRATION[transport] + [
            STREAM[transport]],
        "the first stream request carries the refused data": False,
        "on_connection hears": Status.SUCCESS,
        "and is handed the refused data": False,
    }, "after Start with the refused %r, the module logged: %s" % (
        refused_client, [line.split(" ", 1)[1] for _, line in env.provider.lines[lines:]
                         if "auth_data" in line or "afresh" in line])
    assert client_of(transport, handed) == client_in(first)
    assert handed.token.value() != refused.token.value()
    events.assert_quiet(0.3)  # SUCCESS once, m1 not heard again
    reused = [(r.route, client_in(r)) for r in env.service.requests[requests:]
              if client_in(r) == refused_client]
    assert not reused, "the refused data went out again: %r" % reused
    assert not env.errors
