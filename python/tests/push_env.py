"""What the end-to-end push tests share: the local push service, the example
hosts a test starts against it, and the check that a test left no thread.

`running()` gives an `Env`; the `env` fixture (conftest.py) wraps it.  On the
way out it shuts every host down, stops the service, checks that no thread is
left and that the service saw only well-formed requests.
"""

import contextlib
import os
import queue
import sys
import threading
import time

from zerin.client.base.instrumentation import Instrumentation
from zerin.client.base.location import LogLevel
from zerin.invalidations.qmx import QmxAuthData

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))
import fake_push_service as fps  # noqa: E402
import host  # noqa: E402

TIMEOUT = 5.0
API_KEY, APP = "key", "app"


class Events:
    """The manager's callbacks, queued for the test thread."""

    def __init__(self):
        self.queue = queue.Queue()
        self.raise_on_notification = 0

    def on_connection(self, status, auth_data):
        self.queue.put(("connection", status, auth_data))

    def on_notification(self, topic, version):
        self.queue.put(("notification", topic, version))
        if self.raise_on_notification:
            self.raise_on_notification -= 1
            raise ValueError("host callback failed")

    def on_failure(self, status):
        self.queue.put(("failure", status))

    def next(self, timeout=TIMEOUT):
        return self.queue.get(timeout=timeout)

    def expect(self, kind, timeout=TIMEOUT):
        event = self.next(timeout)
        assert event[0] == kind, event
        return event[1:]

    def notifications(self, count):
        return [self.expect("notification") for _ in range(count)]

    def assert_quiet(self, seconds=0.2):
        time.sleep(seconds)
        assert self.queue.empty(), list(self.queue.queue)


def options(transport, base_uri):
    """The example host's options for `transport` against `base_uri`."""
    if transport == "stream":
        return host.stream_options(base_uri)
    return host.connection_options(base_uri, api_key=API_KEY, app=APP)


class Env:
    def __init__(self, service, provider):
        self.service = service
        self.provider = provider
        self.hosts = []
        self.errors = []

    def start(self, transport, auth_data=None, max_retries=-1, online=True,
              events=None):
        """Starts a manager on a new host; `events` (an `Events` by default)
        receives its callbacks."""
        h = host.Host(online=online, on_error=self.errors.append)
        self.hosts.append(h)
        h.create_manager(options(transport, self.service.base_uri))
        events = Events() if events is None else events
        h.call(h.manager.Start, auth_data or QmxAuthData(), max_retries,
               events.on_connection, events.on_notification, events.on_failure)
        return h, events

    def errors_logged(self, text):
        return [line for level, line in self.provider.lines
                if level == LogLevel.kError and text in line]

    def info_logged(self, text):
        return [line for level, line in self.provider.lines
                if level == LogLevel.kInfo and text in line]


class WorkerHost:
    """The example host's loop and services around another HTTP client,
    `make_http(loop)`: the hosts that show a library's habits."""

    def __init__(self, transport, base_uri, events, make_http):
        from zerin.invalidations.push_notification_manager import PushNotificationManager
        self.loop = host.EventLoop().start()
        self.executor = host.HostTaskExecutor(self.loop)
        self.network = host.HostNetworkDelegate(self.loop)
        self.metrics = host.HostMetricsDelegate()
        self.http = make_http(self.loop)
        self.manager = self.call(PushNotificationManager, options(transport, base_uri),
                                 self.network, self.metrics, self.executor, self.http)
        self.call(self.manager.Start, QmxAuthData(), -1, events.on_connection,
                  events.on_notification, events.on_failure)

    def call(self, fn, *args):
        return self.loop.call(fn, *args)

    def shutdown(self):  # the README's order
        self.loop.stop()
        self.http.shutdown()
        self.network.forget_listener()
        self.manager = None


@contextlib.contextmanager
def no_thread_left():
    """Fails unless every thread started inside has ended within 2 s."""
    threads = set(threading.enumerate())
    yield
    deadline = time.monotonic() + 2
    while set(threading.enumerate()) - threads and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not set(threading.enumerate()) - threads, "threads left running"


@contextlib.contextmanager
def running(**service_options):
    """A started service (with `service_options`) and its `Env`."""
    with no_thread_left():
        service = fps.FakePushService(api_key=API_KEY, app=APP,
                                      **service_options).start()
        provider = host.HostInstrumentationProvider()
        Instrumentation.Initialize(provider)
        env = Env(service, provider)
        try:
            yield env
        finally:
            for h in env.hosts:
                h.shutdown()
            service.stop()
            Instrumentation.Initialize(None)
    service.check()
