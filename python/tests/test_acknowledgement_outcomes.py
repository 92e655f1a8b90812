"""A notification the module received is heard exactly once, whatever becomes
of its acknowledgement, on both transports, against the local push service:
whether the service took the acknowledgement or not, answered it or not, and
whether it sends the message again at the next stream or never.
"""

import threading
import time

import pytest

from zerin.client.proto.status_proto import Status

from push_env import TIMEOUT
from fake_push_service import Reply

TRANSPORTS = ("stream", "connection")


def ack_route(transport):
    return "ack" if transport == "stream" else "connection_ack"


def settle(env, events, streams):
    """Waits until the service has opened `streams` streams and keeps no
    message, then for a quiet spell; returns everything the host heard."""
    env.service.wait_stream(streams - 1)
    deadline = time.monotonic() + TIMEOUT
    while env.service.unacknowledged() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert env.service.unacknowledged() == []
    time.sleep(0.3)
    heard = []
    while not events.queue.empty():
        heard.append(events.queue.get_nowait())
    return heard


# (the acknowledgement's answer, the ids the service sends again at the next
# stream): a failed acknowledgement makes the module reconnect.
OUTCOMES = {
    "answered 200": (Reply(200), None),
    "taken, then cut unanswered": (Reply(200, cut=True), []),
    "not taken, cut unanswered": (Reply(0), ["m1"]),
    "refused 503": (Reply(503, b"busy"), ["m1"]),
    "refused 400": (Reply(400, b"bad"), ["m1"]),
}


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("outcome", OUTCOMES)
def test_each_outcome_is_heard_exactly_once(env, transport, outcome):
    reply, resent = OUTCOMES[outcome]
    env.service.script(ack_route(transport), reply)
    h, events = env.start(transport)
    assert events.expect("connection")[0] == Status.SUCCESS
    stream = env.service.wait_stream(0)
    stream.send_notifications(("m1", "Orvel", 41))
    streams = 1 if resent is None else 2
    heard = settle(env, events, streams)
    if resent is not None:
        # Reconnected after the failed acknowledgement; what the service
        # sends again is acknowledged, not heard again.
        assert env.service.streams[1].resent == resent
        assert ("connection", Status.SUCCESS) in [e[:2] for e in heard]
    notifications = [e[1:] for e in heard if e[0] == "notification"]
    assert notifications == [("Orvel", 42)]
    assert len(env.service.streams) == streams
    assert not env.errors and not h.metrics.assertions


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_refusal_as_unauthorized_hands_on_what_waits_behind_it(env, transport):
    # The service keeps both messages for the refused registration, which
    # the module replaces: they would never come again.
    env.service.script(ack_route(transport), Reply(401))
    h, events = env.start(transport)
    _, first = events.expect("connection")
    stream = env.service.wait_stream(0)
    stream.send_notifications(("m1", "Orvel", 41), ("m2", "team-orvel-7", 7))
    assert events.notifications(2) == [("Orvel", 42), ("team-orvel-7", 8)]
    assert events.expect("connection") == (Status.AUTH_ERROR, first)
    status, second = events.expect("connection")
    assert status == Status.SUCCESS and second != first
    env.service.wait_stream(1).send_notifications(("m3", "Orvel", 50))
    assert events.notifications(1) == [("Orvel", 51)]
    events.assert_quiet(0.3)
    assert not env.errors and not h.metrics.assertions


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_slow_acknowledgements_and_repeated_drains_keep_the_requests_out_bounded(
        env, transport):
    # Each acknowledgement is answered after a while, and the service drains
    # each stream as soon as its acknowledgement arrives: every stream ends
    # with its acknowledgement out. The host needs no more workers than the
    # README says: the stream and one acknowledgement each of the open
    # stream and of a closed one (no topic request here).
    env.service.always(ack_route(transport), Reply(200, delay=0.6))
    h, events = env.start(transport)
    assert events.expect("connection")[0] == Status.SUCCESS
    most, stop = [0], []

    def sample():
        while not stop:
            most[0] = max(most[0], h.http.in_flight())
            time.sleep(0.002)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        for i in range(1, 5):
            stream = env.service.wait_stream(i - 1)
            time.sleep(0.05)  # older than the start delay: reopened at once
            stream.send_notifications(("m%d" % i, "Orvel", 10 * i))
            env.service.wait_requests(ack_route(transport), count=i)
            stream.drain()
        env.service.wait_stream(4)
        assert sorted(events.notifications(4)) == [
            ("Orvel", 11), ("Orvel", 21), ("Orvel", 31), ("Orvel", 41)]
    finally:
        stop.append(True)
        sampler.join()
    assert most[0] <= 3, "%d requests out at once" % most[0]
    events.assert_quiet(0.3)
    assert not env.errors and not h.metrics.assertions


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_stream_never_waits_for_slow_acknowledgements_of_drained_ones(env, transport):
    # Acknowledgements are answered after 3 s, and two streams are drained in
    # a row, each once its acknowledgement went out: the third stream lets
    # the older acknowledgement go (the host aborts it at its next poll) and
    # opens at once, not when an answer comes. The host hears nothing of it,
    # and every notification once.
    env.service.always(ack_route(transport), Reply(200, delay=3.0))
    h, events = env.start(transport)
    assert events.expect("connection")[0] == Status.SUCCESS
    for i in (1, 2):
        stream = env.service.wait_stream(i - 1)
        time.sleep(0.05)  # older than the start delay: reopened at once
        stream.send_notifications(("m%d" % i, "Orvel", 10 * i))
        env.service.wait_requests(ack_route(transport), count=i)
        stream.drain()
    env.service.wait_stream(2, timeout=1.5)
    assert sorted(events.notifications(2)) == [("Orvel", 11), ("Orvel", 21)]
    events.assert_quiet(0.3)
    assert not env.errors and not h.metrics.assertions
