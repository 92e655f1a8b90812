"""The module's main job from Python: the example host drives a
PushNotificationManager against the local push service over loopback.

Each test gets its own service and hosts (event loop, http.client workers)
from the `env` fixture (push_env.py), which shuts them down and checks that
no thread is left and that the service saw only well-formed requests.
"""

import queue
import time

import pytest

from zerin.client.proto.status_proto import Status
from zerin.invalidations.qmx import QmxAuthData

from push_env import TIMEOUT
import fake_push_service as fps
from fake_push_service import Reply

SETUP_ROUTES = ("subscribe", "checkin", "register")


def setup_requests(service):
    return sum(len(service.requests_for(route)) for route in SETUP_ROUTES)


# The functions the module posts its waits from, as the host sees them in
# each posting's location ("basename:line:function"); the retries after a
# failure come from HandleStatus.
POSTING_FUNCTIONS = ("HandleStatus", "ActAtOnceOrWait")


def retry_delays(host):
    """The delays of the retries `host`'s executor was given, in order.

    Fails on a posting from any other function, so that a renamed one shows
    here instead of leaving the list empty."""
    delays = []
    for delay, location in host.executor.posted:
        function = location.rsplit(":", 1)[-1]
        assert function in POSTING_FUNCTIONS, f"a posting from {location!r}"
        if function == "HandleStatus":
            delays.append(delay)
    return delays


def stored(auth_data):
    """The authentication data as a host stores it and reads it back."""
    copy = QmxAuthData()
    assert copy.credentials.ParseFromString(auth_data.credentials.SerializeAsString())
    assert copy.token.ParseFromString(auth_data.token.SerializeAsString())
    return copy


@pytest.mark.parametrize("transport", ["stream", "connection"])
def test_fresh_start_notifications_drain_and_stored_restart(env, transport):
    h, events = env.start(transport)
    status, auth = events.expect("connection")
    assert status == Status.SUCCESS and auth.token.value()
    stream = env.service.wait_stream()
    ack_route = "ack" if transport == "stream" else "connection_ack"
    if transport == "stream":
        assert [r.route for r in env.service.requests] == ["subscribe", "bind"]
    else:
        assert [r.route for r in env.service.requests] == ["checkin", "register", "downstream"]
        assert auth.credentials.SerializeAsString() == fps.credentials_record("1111", "2222", "v1")

    # Several frames in one chunk; each is delivered after its acknowledgement,
    # with the change-log version plus one.
    stream.send_notifications(("m1", "Orvel", 41), ("m2", "team-orvel-7", 7), ("m3", "Orvel", 1))
    got = events.notifications(3)
    assert sorted(got) == [("Orvel", 2), ("Orvel", 42), ("team-orvel-7", 8)]
    acks = env.service.requests_for(ack_route)
    assert sorted(a.fields["message_id"] for a in acks) == ["m1", "m2", "m3"]

    # The service drains the stream: the host reconnects at once and hears
    # nothing of it. (A stream proved only by its deliveries, drained within
    # the 20 ms start delay after it opened, would be reopened once that
    # delay is over, and the host would hear of the wait: let it pass first.)
    time.sleep(0.03)
    stream.drain()
    assert stream.wait_closed(TIMEOUT) and stream.closed_by == "end"
    stream = env.service.wait_stream()
    stream.send_notifications(("m4", "Orvel", 42))
    assert events.notifications(1) == [("Orvel", 43)]
    events.assert_quiet(0.05)  # no second connection callback after the drain
    h.shutdown()
    assert stream.wait_closed(TIMEOUT) and stream.closed_by == "client"

    # The stored data is reused: no new registration.
    before = setup_requests(env.service)
    h2, events2 = env.start(transport, stored(auth))
    status, used = events2.expect("connection")
    assert status == Status.SUCCESS and used == auth
    env.service.wait_stream().send_notifications(("m5", "Orvel", 9))
    assert events2.notifications(1) == [("Orvel", 10)]
    assert setup_requests(env.service) == before
    assert not env.errors and not h.metrics.assertions and not h2.metrics.assertions


def test_restart_while_connected_registers_afresh(env):
    h, events = env.start("stream")
    _, first = events.expect("connection")
    stream = env.service.wait_stream()
    h.call(h.manager.Restart)
    # The open stream is closed through the host's cancellation poll first.
    assert stream.wait_closed(TIMEOUT) and stream.closed_by == "client"
    status, second = events.expect("connection")
    assert status == Status.SUCCESS and second.token.value() != first.token.value()
    new_stream = env.service.wait_stream()
    assert [r.route for r in env.service.requests] == ["subscribe", "bind", "subscribe", "bind"]
    new_stream.send_notifications(("m1", "Orvel", 5))
    assert events.notifications(1) == [("Orvel", 6)]


@pytest.mark.parametrize("cancel_status", [Status.CANCELLED, Status(58)],
                         ids=["CANCELLED", "58"])
def test_the_kill_message_reconnects_whatever_the_host_completes_it_with(
        env, cancel_status):
    h, events = env.start("stream")
    assert events.expect("connection")[0] == Status.SUCCESS
    # The host aborts the refused stream and completes it with this status.
    h.http.cancel_status = cancel_status
    stream = env.service.wait_stream()
    stream.kill()
    assert stream.wait_closed(TIMEOUT) and stream.closed_by == "client"
    assert events.expect("connection")[0] == Status.TEMPORARILY_UNAVAILABLE
    assert env.info_logged("Got DataMessageOfDeath, cancel QMX connection request")
    # Reconnected after the backoff delay, the same stored token.
    assert events.expect("connection")[0] == Status.SUCCESS
    assert retry_delays(h) == [20]
    env.service.wait_stream().send_notifications(("m1", "Orvel", 1))
    assert events.notifications(1) == [("Orvel", 2)]
    assert [r.route for r in env.service.requests][:3] == ["subscribe", "bind", "bind"]


# A service that never sends a message again: what the module alone does.
@pytest.mark.parametrize("env", [dict(resend_unacknowledged=False)], indirect=True,
                         ids=["send_once"])
def test_ack_failure_reconnects_after_backoff_without_delivery(env):
    env.service.script("ack", Reply(500, b"busy"))
    h, events = env.start("stream")
    events.expect("connection")
    stream = env.service.wait_stream()
    stream.send_notifications(("m1", "Orvel", 1))
    second = env.service.wait_stream()
    assert stream.wait_closed(TIMEOUT) and stream.closed_by == "client"
    assert env.errors_logged("Ack failure TEMPORARILY_UNAVAILABLE busy")
    assert retry_delays(h) == [20]
    assert h.network.http_errors == [(1, 500)]
    # The message was not delivered; the new stream is reported, then the next
    # message is delivered.
    assert events.expect("connection")[0] == Status.SUCCESS
    second.send_notifications(("m2", "Orvel", 2))
    assert events.notifications(1) == [("Orvel", 3)]
    events.assert_quiet(0.05)


@pytest.mark.parametrize("transport", ["stream", "connection"])
def test_a_burst_whose_first_ack_fails_is_sent_again_and_delivered_once(env, transport):
    ack_route = "ack" if transport == "stream" else "connection_ack"
    env.service.script(ack_route, Reply(500, b"busy"))
    h, events = env.start(transport)
    assert events.expect("connection")[0] == Status.SUCCESS
    stream = env.service.wait_stream()
    burst = [("m1", "Orvel", 41), ("m2", "team-orvel-7", 7), ("m3", "Orvel", 42)]
    stream.send_notifications(*burst)
    # The failed acknowledgement drops the two waiting behind it: the module
    # closes the stream and reconnects after the backoff, and the service
    # sends all three again at the start of the new stream.
    second = env.service.wait_stream()
    assert stream.wait_closed(TIMEOUT) and stream.closed_by == "client"
    assert second.resent == ["m1", "m2", "m3"]
    assert events.expect("connection")[0] == Status.SUCCESS
    # Each exactly once: the first at once, then the newest waiting first.
    assert events.notifications(3) == [("Orvel", 42), ("Orvel", 43), ("team-orvel-7", 8)]
    assert [r.fields["message_id"] for r in env.service.requests_for(ack_route)] == [
        "m1", "m1", "m3", "m2"]
    assert env.service.unacknowledged() == []
    events.assert_quiet(0.2)
    assert len(env.service.streams) == 2
    assert not env.errors and not h.metrics.assertions


def test_auth_error_on_ack_registers_again(env):
    env.service.script("connection_ack", Reply(401))
    h, events = env.start("connection")
    _, first = events.expect("connection")
    stream = env.service.wait_stream()
    stream.send_notifications(("m1", "Orvel", 1))
    # The refused message is heard (the service keeps it for the refused
    # data); the module closes the stream for the registration: news to the
    # host.
    assert events.expect("notification") == ("Orvel", 2)
    assert events.expect("connection") == (Status.AUTH_ERROR, first)
    status, auth = events.expect("connection")
    assert status == Status.SUCCESS
    env.service.wait_stream()
    assert [r.route for r in env.service.requests] == [
        "checkin", "register", "downstream", "connection_ack", "checkin", "register",
        "downstream"]
    assert stream.wait_closed(TIMEOUT) and stream.closed_by == "client"
    assert auth != first  # a new device and token
    assert h.network.http_errors == [(2, 401)]
    assert env.errors_logged("Ack failure AUTH_ERROR")


def test_offline_failure_waits_for_the_network(env):
    env.service.script("subscribe", Reply(0))  # the connection drops without a reply
    h, events = env.start("stream", online=False)
    env.service.wait_requests("subscribe", 1)
    events.assert_quiet(0.3)
    assert len(env.service.requests_for("subscribe")) == 1  # parked, not retried
    h.network.set_online(True)
    status, _ = events.expect("connection")
    assert status == Status.SUCCESS
    assert len(env.service.requests_for("subscribe")) == 2


def test_give_up_calls_the_failure_callback(env):
    env.service.always("subscribe", Reply(500, b"down"))
    h, events = env.start("stream", max_retries=2)
    assert events.expect("failure") == (Status.INVALID_ARGUMENT,)
    assert len(env.service.requests_for("subscribe")) == 3
    assert env.errors_logged("exceeded maximum number of retries (2), stop")
    delays = retry_delays(h)
    assert delays[0] == 20 and len(delays) == 2
    events.assert_quiet(0.1)


def test_subscription_to_the_users_topic(env):
    h, events = env.start("stream")
    events.expect("connection")
    results = queue.Queue()
    started = time.monotonic()
    h.call(h.manager.SubscribeToMyOrvel, "access-1", "sub-1", results.put)
    assert results.get(timeout=15) == Status.SUCCESS
    request, = env.service.requests_for("topic_subscribe")
    assert request.time - started > 5  # paced by the token bucket
    assert request.query == "subscriber_token=sub-1"
    assert request.module_headers == [("Content-Type", "application/json"),
                                      ("Authorization", "OAuth access-1")]
    assert request.body == b"{'public_topic_name': 'Orvel'}"


def test_exception_in_notification_callback_does_not_stop_delivery(env):
    h, events = env.start("stream")
    events.expect("connection")
    events.raise_on_notification = 1
    stream = env.service.wait_stream()
    stream.send_notifications(("m1", "Orvel", 1))
    assert events.notifications(1) == [("Orvel", 2)]
    deadline = time.monotonic() + TIMEOUT
    while not env.errors and time.monotonic() < deadline:
        time.sleep(0.01)
    assert [str(e) for e in env.errors] == ["host callback failed"]
    stream.send_notifications(("m2", "Orvel", 2), ("m3", "Orvel", 3))
    assert sorted(events.notifications(2)) == [("Orvel", 3), ("Orvel", 4)]
    env.errors.clear()


def test_dropping_the_manager_with_an_open_stream(env):
    h, events = env.start("connection")
    events.expect("connection")
    stream = env.service.wait_stream()
    # A careless host: it drops the manager but keeps delivering events.
    h.call(setattr, h, "manager", None)
    stream.send_notifications(("m1", "Orvel", 1))
    stream.push(fps.NOOP)
    # The orphaned request asks to be cancelled; nothing reaches the callbacks.
    assert stream.wait_closed(TIMEOUT) and stream.closed_by == "client"
    events.assert_quiet(0.2)
    assert not env.service.requests_for("connection_ack")
    assert h.http.in_flight() == 0 and not env.errors


@pytest.mark.parametrize("transport", ["stream", "connection"])
def test_purge_while_connected_closes_the_stream_and_deletes_the_registration(env, transport):
    h, events = env.start(transport)
    _, auth = events.expect("connection")
    stream = env.service.wait_stream()
    results = queue.Queue()
    h.call(h.manager.PurgeAuthData, auth, results.put)
    assert results.get(timeout=TIMEOUT) == Status.SUCCESS
    assert stream.wait_closed(TIMEOUT) and stream.closed_by == "client"
    assert env.info_logged("QMX auth data successfully purged.")
    if transport == "connection":
        deletion = env.service.requests_for("register")[-1]
        assert deletion.body.endswith(b"&X-scope=*&delete=1")
        assert env.service.deleted_devices == ["1111"]
    events.assert_quiet(0.2)  # no reconnection afterwards
    assert len(env.service.streams) == 1


def test_start_with_data_whose_deletion_was_answered_registers_afresh(env):
    # Sign-out, then sign-in with the old data still at hand. The manager
    # that purged it never uses it again: it registers afresh at once. A
    # new manager (a later run) does not know: the service refuses the
    # deleted device's stream as unauthorized, and that manager registers
    # afresh then.
    h, events = env.start("connection")
    _, auth = events.expect("connection")
    env.service.wait_stream()
    results = queue.Queue()
    h.call(h.manager.PurgeAuthData, auth, results.put)
    assert results.get(timeout=TIMEOUT) == Status.SUCCESS
    h.call(h.manager.Start, auth, -1, events.on_connection, events.on_notification,
           events.on_failure)
    status, fresh = events.expect("connection")
    assert status == Status.SUCCESS
    assert fresh.credentials.SerializeAsString() != auth.credentials.SerializeAsString()
    env.service.wait_stream(1).send_notifications(("m1", "Orvel", 1))
    assert events.notifications(1) == [("Orvel", 2)]
    assert not env.service.unauthorized and env.service.deleted_devices == ["1111"]
    h.metrics.assertions.clear()  # the second Start's two, for its callbacks

    later, later_events = env.start("connection", auth_data=auth)
    assert later_events.expect("connection") == (Status.AUTH_ERROR, auth)
    status, renewed = later_events.expect("connection")
    assert status == Status.SUCCESS
    assert renewed.credentials.SerializeAsString() != auth.credentials.SerializeAsString()
    assert env.service.unauthorized


# Bytes the transport cannot read end the stream at once, as a failure; the
# manager reconnects after the backoff delay and the service sends the
# message behind them again on the new stream, where it is heard once. The
# connection transport held such bytes, and every message behind them, until
# 10,000 bytes had come.
@pytest.mark.parametrize("transport, garbage, logged", [
    ("stream", b"[[", "Invalid frame length, cancel connection request"),
    ("connection", b"\x0e", "Unreadable stream body, cancel connection request: "
                            "field 1 (messages): wire type 6 in field 1"),
])
def test_unreadable_bytes_end_the_stream_and_the_message_behind_them_comes_again(
        env, transport, garbage, logged):
    h, events = env.start(transport)
    assert events.expect("connection")[0] == Status.SUCCESS
    stream = env.service.wait_stream()
    started = time.monotonic()
    stream.push(garbage)
    stream.send_notifications(("m1", "Orvel", 41))
    assert events.expect("connection")[0] == Status.GENERIC_ERROR
    assert stream.wait_closed(TIMEOUT) and stream.closed_by == "client"
    assert events.expect("connection")[0] == Status.SUCCESS
    assert events.notifications(1) == [("Orvel", 42)]
    assert time.monotonic() - started < 1.0
    assert env.service.streams[1].resent == ["m1"]
    assert env.errors_logged(logged)
    assert env.service.unacknowledged() == []
    events.assert_quiet(0.2)  # heard once
    assert len(env.service.streams) == 2
    assert not env.errors and not h.metrics.assertions


# The service keeps a message until its acknowledgement is answered, and
# sends it again at every stream: one without an id is delivered on both
# transports, with the channel's soft assertion, and acknowledged with the
# empty id.
@pytest.mark.parametrize("transport", ["stream", "connection"])
def test_a_message_without_an_id_is_heard_with_a_soft_assertion(env, transport):
    ack_route = "ack" if transport == "stream" else "connection_ack"
    h, events = env.start(transport)
    assert events.expect("connection")[0] == Status.SUCCESS
    stream = env.service.wait_stream()
    stream.send_notifications(("", "Orvel", 41))
    assert events.notifications(1) == [("Orvel", 42)]
    assert [a.rsplit(":", 1)[-1] for a in h.metrics.assertions] == ["OnNotification"]
    assert [line for _, line in env.provider.lines
            if "Assertion failed: !message_id.empty()" in line]
    assert [r.fields["message_id"] for r in env.service.requests_for(ack_route)] == [""]
    assert env.service.unacknowledged() == []
    events.assert_quiet(0.2)
    assert len(env.service.streams) == 1 and not env.errors


def _connected(env):
    """A connection-transport manager whose stream is open, its events and
    the authentication data in use."""
    h, events = env.start("connection")
    status, auth = events.expect("connection")
    assert status == Status.SUCCESS
    env.service.wait_stream()
    return h, events, auth


def _deletions(service):
    return [r for r in service.requests_for("register") if r.fields.get("delete")]


# A deletion that no repeat can change ends the purge: the callback hears
# once, and nothing more is sent. 404 and 410: there is no such
# registration, nothing to delete. 400 (as any other 4xx but 408 and 429):
# the service refuses the deletion for good, as it refuses unusable
# credentials (AUTH_ERROR); whether it keeps the registration cannot be told.
# These were retried without end, and the callback never ran.
@pytest.mark.parametrize("code, heard", [
    (404, Status.SUCCESS), (410, Status.SUCCESS), (400, Status.AUTH_ERROR),
])
def test_a_deletion_no_repeat_can_change_ends_the_purge(env, code, heard):
    h, events, auth = _connected(env)
    env.service.always("register", Reply(code, b"refused", content_type="text/plain"))
    results = queue.Queue()
    h.call(h.manager.PurgeAuthData, auth, results.put)
    assert results.get(timeout=TIMEOUT) == heard
    time.sleep(0.5)  # more than the backoff limit (200 ms)
    assert results.empty()
    assert len(_deletions(env.service)) == 1
    events.assert_quiet(0)
    assert len(env.service.streams) == 1
    if heard == Status.SUCCESS:
        assert env.info_logged("QMX registration to delete not found (error code %d)" % code)
        assert env.info_logged("QMX auth data successfully purged.")
    else:
        assert env.errors_logged("Failed to delete QMX registration with error code 400")
        assert env.errors_logged("QMX auth data purging failure: AUTH_ERROR")


# A refusal that a repeat may change, and a failed exchange, are retried
# after the purge's backoff delay until the service answers.
@pytest.mark.parametrize("first", [Reply(503), Reply(429), Reply(408), Reply(0)],
                         ids=["503", "429", "408", "no reply"])
def test_a_deletion_that_may_pass_later_is_retried(env, first):
    h, events, auth = _connected(env)
    env.service.script("register", first)
    results = queue.Queue()
    h.call(h.manager.PurgeAuthData, auth, results.put)
    assert results.get(timeout=TIMEOUT) == Status.SUCCESS
    time.sleep(0.3)
    assert results.empty()
    assert [r.status for r in _deletions(env.service)] == [first.status, 200]
    assert env.service.deleted_devices == ["1111"]
