"""Which registration and which stream count, from Python: the example host
drives a PushNotificationManager against the local push service while the
host restarts during a registration, or the service refuses an
acknowledgement and then fails the registration that follows.
"""

import json
import queue
import time

import pytest

from zerin.client.proto.status_proto import Status

from push_env import TIMEOUT
from fake_push_service import Reply
# The transports' registration and acknowledgement routes.
REGISTRATION = {"stream": "subscribe", "connection": "register"}
ACK = {"stream": "ack", "connection": "connection_ack"}


class Connections:
    """The connection callback's statuses and tokens, queued for the test
    thread; notifications and failures are kept apart."""

    def __init__(self):
        self.queue = queue.Queue()
        self.other = []

    def on_connection(self, status, auth_data):
        self.queue.put((status, auth_data.token.value()))

    def on_notification(self, topic, version):
        self.other.append(("notification", topic, version))

    def on_failure(self, status):
        self.other.append(("failure", status))

    def next(self, timeout=TIMEOUT):
        return self.queue.get(timeout=timeout)

    def assert_quiet(self, seconds):
        time.sleep(seconds)
        assert self.queue.empty(), list(self.queue.queue)


def slow_registration_reply(transport, token, delay):
    if transport == "stream":
        return Reply(200, json.dumps({"token": token}), delay=delay)
    return Reply(200, "token=" + token, delay=delay, content_type="text/plain")


@pytest.mark.parametrize("transport", ["stream", "connection"])
def test_restart_during_the_first_registration_opens_one_stream(env, transport):
    service = env.service
    # The first registration's reply takes 50 ms; the host restarts 10 ms in.
    route = REGISTRATION[transport]
    service.script(route, slow_registration_reply(transport, "first", 0.05))
    h, connections = env.start(transport, events=Connections())
    first, = service.wait_requests(route, 1)
    time.sleep(0.01)
    h.call(h.manager.Restart)

    status, token = connections.next()
    assert status == Status.SUCCESS and token != "first"
    stream = service.wait_stream()
    connections.assert_quiet(0.3)  # SUCCESS once, for the one stream
    assert len(service.streams) == 1 and not stream.closed
    # One registration at a time: the second went out after the first's
    # answer came back.
    second = service.requests_for(route)[1]
    assert len(service.requests_for(route)) == 2
    assert second.time >= first.time + 0.05
    assert not h.metrics.assertions and not env.errors
    assert not [o for o in connections.other if o[0] == "failure"]


@pytest.mark.parametrize("transport", ["stream", "connection"])
def test_refused_acknowledgement_is_news_until_the_new_stream_opens(env, transport):
    service = env.service
    h, connections = env.start(transport, events=Connections())
    status, token = connections.next()
    assert status == Status.SUCCESS
    stream = service.wait_stream()

    # The acknowledgement is refused as unauthorized, and the registration
    # that follows fails for a while.
    service.script(ACK[transport], Reply(401))
    service.always(REGISTRATION[transport], Reply(500, b"down"))
    stream.send_notifications(("m1", "Orvel", 1))
    assert connections.next() == (Status.AUTH_ERROR, token)
    assert stream.wait_closed(TIMEOUT) and stream.closed_by == "client"
    # Registrations keep failing; the host, told that no stream is open,
    # hears nothing more meanwhile.
    service.wait_requests(REGISTRATION[transport], 3)
    connections.assert_quiet(0.3)
    assert len(service.streams) == 1

    service.always(REGISTRATION[transport], None)
    status, new_token = connections.next()
    assert status == Status.SUCCESS and new_token != token
    assert not service.wait_stream().closed
    assert len(service.streams) == 2
    assert not h.metrics.assertions and not env.errors
    assert not [o for o in connections.other if o[0] == "failure"]
