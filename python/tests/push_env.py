"""What the end-to-end push tests share: the local push service, the example
hosts a test starts against it, and the check that a test left no thread.

`running()` gives an `Env`; the `env` fixture (conftest.py) wraps it.  On the
way out it shuts every host down, stops the service, checks that no thread is
left and that the service saw only well-formed requests.
"""

import contextlib
import os
import queue
import signal
import sys
import threading
import time
import urllib.parse

import pytest

from zerin.client.base.instrumentation import Instrumentation
from zerin.client.base.location import LogLevel
from zerin.client.proto.status_proto import Status
from zerin.invalidations.qmx import QmxAuthData

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))
import fake_push_service as fps  # noqa: E402
import host  # noqa: E402

TIMEOUT = 5.0
TRANSPORT_FAILURE = Status(58)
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


def note_and(*habits, kept=None):
    """A library host's row on two hosts, as `keeps`: the note's (no habit),
    and one that keeps `habits` (its id `kept`, by default their names)."""
    return pytest.mark.parametrize("keeps", [(), habits], ids=["note", kept or "+".join(habits)])


def stream_route(transport):
    """The service's route of `transport`'s stream request."""
    return "bind" if transport == "stream" else "downstream"


def ack_route(transport):
    """The service's route of `transport`'s acknowledgement."""
    return "ack" if transport == "stream" else "connection_ack"


def client_of(transport, auth):
    """Whom the service takes `auth` for: its stream token, or its device."""
    if transport == "stream":
        return auth.token.value()
    return fps.decode_fields(auth.credentials.SerializeAsString()).get(1, b"").decode()


def client_in(request):
    """The stream token or the device a request carried (None for neither)."""
    return request.fields.get("token") or request.fields.get("client_id")


def stored(auth_data):
    """The authentication data as a host stores it and reads it back."""
    copy = QmxAuthData()
    assert copy.credentials.ParseFromString(auth_data.credentials.SerializeAsString())
    assert copy.token.ParseFromString(auth_data.token.SerializeAsString())
    return copy


def wait_until(predicate, timeout=TIMEOUT):
    """Fails unless `predicate()` holds within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)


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


class OnLoopThread:
    """A manager on a library's host, on a loop thread of its own
    (`thread`, which has `call(fn, *args)` and `stop(host)`); `make_host()`
    builds the host on that thread.  The test thread reaches it through
    `call`.  `env` shuts it down at the end."""

    def __init__(self, env, transport, thread, make_host, events=None):
        self.events = events or Events()
        self.thread = thread
        self.host = self.thread.call(make_host)
        env.hosts.append(self)
        self.thread.call(self.host.create_manager, options(transport, env.service.base_uri))
        self.call(self.host.manager.Start, QmxAuthData(), -1, self.events.on_connection,
                  self.events.on_notification, self.events.on_failure)

    def call(self, fn, *args):
        """One call into the module, on the loop's thread."""
        return self.thread.call(self.host.call, fn, *args)

    def on_loop(self, fn):
        return self.thread.call(fn)

    def shutdown(self):
        if self.thread.thread.is_alive():
            self.on_loop(self.host.shutdown)
            self.thread.stop(self.host)


def assert_no_host_errors(env):
    """No call of an `OnLoopThread` host into the module raised."""
    assert [h.host.errors for h in env.hosts if h.host.errors] == []


def assert_whole_exchange_timeout(env, start, timeout_s, failure, limit):
    """Two hosts side by side: `start()` starts one that times its stream by
    its own clock only, `start(defaults={"timeout"})` one that keeps its
    library's timeout of the whole exchange, shrunk to `timeout_s`.  Bytes
    on the way do not put that timeout off: it ends the stream (a transport
    failure the host records as `failure`), and the manager connects again.
    The other stream stays open past it and still delivers."""
    note = start()
    assert note.events.expect("connection", limit)[0] == Status.SUCCESS
    note_stream = env.service.wait_stream(0, limit)
    started = time.monotonic()
    timed = start(defaults={"timeout"})
    assert timed.events.expect("connection", limit)[0] == Status.SUCCESS
    timed_stream = env.service.wait_stream(1, limit)

    for h, stream in ((note, note_stream), (timed, timed_stream)):
        stream.send_notifications(("m1", "Orvel", 41))
        assert h.events.expect("notification", limit) == ("Orvel", 42)
    assert timed.events.expect("connection", limit)[0] == TRANSPORT_FAILURE
    assert time.monotonic() - started >= timeout_s
    assert timed_stream.wait_closed(limit) and timed_stream.closed_by == "client"
    assert timed.host.failures == [("GET", timed_stream.request.path, failure)]
    assert timed.events.expect("connection", limit)[0] == Status.SUCCESS

    assert time.monotonic() - note_stream.request.time >= timeout_s
    assert note.events.queue.empty() and not note_stream.closed
    note_stream.send_notifications(("m2", "Orvel", 43))
    assert note.events.expect("notification", limit) == ("Orvel", 44)
    assert note.host.failures == []


def assert_cut_between_chunks(env, h, failure, limit=TIMEOUT):
    """`h` (an `OnLoopThread`, just started) connects and hears m1; the
    service then cuts its stream between two chunks: a transport failure
    with the data it had, which the host records as `failure`, and the
    manager connects again."""
    status, data = h.events.expect("connection", limit)
    assert status == Status.SUCCESS
    stream = env.service.wait_stream(0, limit)
    stream.send_notifications(("m1", "Orvel", 41))
    assert h.events.expect("notification", limit) == ("Orvel", 42)
    stream.abort()
    assert h.events.expect("connection", limit) == (TRANSPORT_FAILURE, data)
    assert h.host.failures == [("GET", stream.request.path, failure)]
    assert h.events.expect("connection", limit)[0] == Status.SUCCESS


def sigterm_in_ack(h, events, seen):
    """An `on_execute` for `h` that raises SIGTERM inside the first
    acknowledgement's Execute: `seen["at"]` is how many events `events` had
    heard then, `seen["closed inside Execute"]` whether `h` was closed when
    the handler returned."""
    def on_execute(request_context):
        if urllib.parse.urlsplit(request_context.url).path.endswith("ack") and "at" not in seen:
            seen["at"] = len(events.queue.queue)
            signal.raise_signal(signal.SIGTERM)
            seen["closed inside Execute"] = h.closed
    return on_execute


def assert_signal_shutdown(env, events, seen, keeps, ack, timeout):
    """The end of a row whose SIGTERM landed in an acknowledgement's Execute
    (`sigterm_in_ack`): the stream closed by the host, nothing heard after
    the signal.  A handler that posts the shutdown (no `keeps`) lets Execute
    return first, and the acknowledgement never goes out; one that shuts
    down where it landed closed the host inside Execute, and the
    acknowledgement goes out without its body, which the service refuses."""
    stream = env.service.streams[0]
    assert stream.wait_closed(timeout) and stream.closed_by == "client"
    assert list(events.queue.queue)[seen["at"]:] == []   # nothing heard after the signal
    if not keeps:
        assert seen["closed inside Execute"] is False
        assert env.service.requests_for(ack) == []
    else:
        assert seen["closed inside Execute"] is True
        # The acknowledgement went out after the shutdown, and without its
        # body: the delegate it asked was let go of already.
        sent = env.service.wait_requests(ack, timeout=timeout)
        assert [r.body for r in sent] == [b""]
        assert len(env.service.problems) == 1 and "ack" in env.service.problems[0]
        env.service.problems.clear()   # the service refused it, as it should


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
