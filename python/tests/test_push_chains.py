"""Which registration and which stream count, from Python: the example host
drives a PushNotificationManager against the local push service while the
host restarts during a registration, or the service refuses an
acknowledgement and then fails the registration that follows.
"""

import json
import os
import queue
import sys
import threading
import time

import pytest

from zerin.client.base.instrumentation import Instrumentation
from zerin.client.proto.status_proto import Status
from zerin.invalidations.qmx import QmxAuthData

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))
import fake_push_service as fps  # noqa: E402
import host  # noqa: E402
from fake_push_service import Reply  # noqa: E402

TIMEOUT = 5.0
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


@pytest.fixture
def service():
    threads = set(threading.enumerate())
    svc = fps.FakePushService(api_key="key", app="app").start()
    provider = host.HostInstrumentationProvider()
    Instrumentation.Initialize(provider)
    hosts = []
    svc.hosts = hosts
    try:
        yield svc
    finally:
        for h in hosts:
            h.shutdown()
        svc.stop()
        Instrumentation.Initialize(None)
    deadline = time.monotonic() + 2
    while set(threading.enumerate()) - threads and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not set(threading.enumerate()) - threads, "threads left running"
    svc.check()


def start(service, transport, errors):
    h = host.Host(on_error=errors.append)
    service.hosts.append(h)
    opts = (host.stream_options(service.base_uri) if transport == "stream" else
            host.connection_options(service.base_uri, api_key="key", app="app"))
    h.create_manager(opts)
    connections = Connections()
    h.call(h.manager.Start, QmxAuthData(), -1, connections.on_connection,
           connections.on_notification, connections.on_failure)
    return h, connections


def slow_registration_reply(transport, token, delay):
    if transport == "stream":
        return Reply(200, json.dumps({"token": token}), delay=delay)
    return Reply(200, "token=" + token, delay=delay, content_type="text/plain")


@pytest.mark.parametrize("transport", ["stream", "connection"])
def test_restart_during_the_first_registration_opens_one_stream(service, transport):
    # The first registration's reply takes 50 ms; the host restarts 10 ms in.
    route = REGISTRATION[transport]
    service.script(route, slow_registration_reply(transport, "first", 0.05))
    errors = []
    h, connections = start(service, transport, errors)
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
    assert not h.metrics.assertions and not errors
    assert not [o for o in connections.other if o[0] == "failure"]


@pytest.mark.parametrize("transport", ["stream", "connection"])
def test_refused_acknowledgement_is_news_until_the_new_stream_opens(service, transport):
    errors = []
    h, connections = start(service, transport, errors)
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
    assert not h.metrics.assertions and not errors
    assert not [o for o in connections.other if o[0] == "failure"]
