"""Three managers (three accounts) on one event thread of a worker-thread
host, and how the host tells which manager each log line is about.

The host is the example host's (python/examples/host.py) services, every
manager's on one shared event loop that a callback can run again from
inside itself (a modal dialog). The host marks each call it makes into a
manager with that manager's name: each event it delivers, each closure and
report, each call of its own, the constructor included. Its `Log` takes the
innermost mark as the line's manager.

The row, on both transports: account A hears the first notification of a
burst of three and opens a modal; while it is up, A's two other
acknowledgements are answered, B's stream is drained, C hears a
notification and restarts B from its callback, and B's callback, hearing
the new stream, shuts A down. Then it checks:
- what each manager heard: A one notification (the two behind it are
  named in A's ERROR line "2 notifications lost for good ..."), B two
  SUCCESSes with different data, C its notification; no callback of one
  manager began inside another of the same manager;
- every line was written on the event thread, inside a marked call, and
  the lines that say whose they are (a drain, the lost notifications) are
  marked with that manager;
- B and C shut down outside any call into them, C collected by the garbage
  collector on another thread, write no line.
"""

import gc
import heapq
import re
import threading
import time
import weakref

import pytest

from zerin.client.proto.status_proto import Status
from zerin.invalidations.push_notification_manager import PushNotificationManager
from zerin.invalidations.qmx import QmxAuthData

import push_env
import host
import fake_push_service as fps

TRANSPORTS = ("stream", "connection")
TIMEOUT = 10.0
SUCCESS = int(Status.SUCCESS)


class NestingLoop(host.EventLoop):
    """An event loop that a callback can also run from inside itself."""

    def run_nested(self, until, max_s=TIMEOUT):
        """Runs what falls due, on this thread, until `until()` holds (at
        most `max_s`); returns whether it held."""
        assert self.in_loop()
        deadline = time.monotonic() + max_s
        while not until() and time.monotonic() < deadline:
            with self._cond:
                now = time.monotonic()
                if not (self._heap and self._heap[0][0] <= now):
                    due = self._heap[0][0] if self._heap else now + 0.01
                    self._cond.wait(max(min(due, now + 0.01) - now, 0))
                    continue
                _, _, fn, args = heapq.heappop(self._heap)
            try:
                fn(*args)
            except Exception as e:  # as the loop itself does
                self.errors.append(e)
            del fn, args
        return until()

    def drop(self, owner):
        """Drops what was posted for `owner` and has not run yet."""
        with self._cond:
            dropped = [e for e in self._heap if getattr(e[2], "owner", None) is owner]
            self._heap = [e for e in self._heap if getattr(e[2], "owner", None) is not owner]
            heapq.heapify(self._heap)
        del dropped  # released here, outside the lock


class Marks:
    """The names of the managers whose calls are open, innermost last."""

    def __init__(self):
        self.stack = []

    def run(self, name, fn, *args):
        self.stack.append(name)
        try:
            return fn(*args)
        finally:
            self.stack.pop()


class View:
    """One manager's face of the shared loop: what runs for it is marked
    with its name, and once it is shut down nothing posted for it runs."""

    def __init__(self, loop, name, marks):
        self.loop, self.name, self.marks = loop, name, marks
        self.stopped = False

    def _marked(self, fn):
        def run(*args):
            if not self.stopped:
                return self.marks.run(self.name, fn, *args)
        run.owner = self
        return run

    def stop(self):
        """Nothing posted for this manager runs from here on."""
        self.stopped = True
        self.loop.drop(self)

    def call_later(self, delay_ms, fn, *args):
        return self.loop.call_later(delay_ms, self._marked(fn), *args)

    def post(self, fn, *args):
        return self.loop.post(self._marked(fn), *args)

    def call(self, fn, *args):
        return self.loop.call(self._marked(fn), *args)

    def in_loop(self):
        return self.loop.in_loop()


class Account:
    """One manager with services of its own, on the shared loop."""

    def __init__(self, name, loop, marks, options):
        self.name = name
        self.view = View(loop, name, marks)
        self.executor = host.HostTaskExecutor(self.view)
        self.network = host.HostNetworkDelegate(self.view)
        self.metrics = host.HostMetricsDelegate()
        self.http = host.HostHttpClient(self.view, self.network)
        self.heard = []           # (kind, value)
        self.running = []         # this manager's callbacks on the stack
        self.nested = []          # one began inside another of this manager
        self.on_notification_hook = self.on_connection_hook = None
        self.manager = self.view.call(PushNotificationManager, options, self.network,
                                      self.metrics, self.executor, self.http)

    def start(self):
        self.view.call(self.manager.Start, QmxAuthData(), -1, self.on_connection,
                       self.on_notification, lambda status: self._hear("failure", int(status)))

    def _hear(self, kind, value, hook=None):
        if self.running:
            self.nested.append((self.running[-1], kind))
        self.running.append(kind)
        self.heard.append((kind, value))
        try:
            if hook:
                hook(value)
        finally:
            self.running.pop()

    def on_connection(self, status, auth_data):
        data = (auth_data.token.SerializeAsString(), auth_data.credentials.SerializeAsString())
        # Whose streams the service would list: the token, or the device.
        device = fps.decode_fields(data[1]).get(1)
        self.owner = (("downstream", device.decode()) if device else
                      ("bind", auth_data.token.value()))
        self._hear("connection", (int(status), data), self.on_connection_hook)

    def on_notification(self, topic, version):
        self._hear("notification", (topic, version), self.on_notification_hook)

    def successes(self):
        return [v for k, v in self.heard if k == "connection" and v[0] == SUCCESS]

    def notifications(self):
        return [v for k, v in self.heard if k == "notification"]

    def shutdown(self):
        """Shutdown for this manager alone, on the shared loop: nothing
        posted for it runs from here on, its requests are aborted without a
        completion, its listener forgotten, and the manager dropped."""
        self.view.stop()
        self.http.abort_all()
        self.network.forget_listener()
        self.manager = None


class MarkedLog(host.HostInstrumentationProvider):
    """Keeps each line with the innermost mark and the writing thread."""

    def __init__(self, marks):
        super().__init__()
        self.marks = marks
        self.marked = []          # (manager or None, native thread id, line)

    def Log(self, log_level, line):
        self.marked.append((self.marks.stack[-1] if self.marks.stack else None,
                            threading.get_native_id(), line))


def lines_of(log, name, pattern):
    return [line for who, _, line in log.marked if who == name and re.search(pattern, line)]


@pytest.fixture
def service():
    with push_env.no_thread_left():
        with fps.FakePushService(api_key=push_env.API_KEY, app=push_env.APP) as svc:
            yield svc
    svc.check()


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_three_managers_share_one_event_thread_and_each_line_is_told_apart(
        service, transport, logger):
    marks = Marks()
    log = MarkedLog(marks)
    logger.Initialize(log)
    loop = NestingLoop(name="accounts").start()
    accounts = {}
    ack = "ack" if transport == "stream" else "connection_ack"
    try:
        streams = {}
        for name in "ABC":
            account = accounts[name] = Account(name, loop, marks,
                                               push_env.options(transport, service.base_uri))
            account.start()
            stream = service.wait_stream(len(streams))
            streams[name] = stream
            deadline = time.monotonic() + TIMEOUT
            while not account.successes() and time.monotonic() < deadline:
                time.sleep(0.005)
            assert account.successes(), "%s heard no SUCCESS" % name
        a, b, c = (accounts[n] for n in "ABC")
        # Each stream's client says whose it is, as the service's manual says.
        assert {n: s.client for n, s in streams.items()} == {
            n: accounts[n].owner for n in "ABC"}

        def acks_of(stream):
            return [r for r in service.requests_for(ack)
                    if (r.fields.get("token") if transport == "stream"
                        else r.fields.get("client_id")) == stream.client[1]]

        modal = []

        def a_modal(_):
            if modal:
                return
            modal.append("open")
            # A's two other acknowledgements are answered while it is up.
            modal.append(loop.run_nested(
                lambda: len(acks_of(streams["A"])) == 3 and a.http.in_flight() == 1))
            streams["B"].drain()
            streams["C"].send_notifications(("c1", "Orvel", 7))
            modal.append(loop.run_nested(lambda: a.manager is None))

        def c_restarts_b(_):
            b.on_connection_hook = b_shuts_a_down
            b.view.call(b.manager.Restart)

        def b_shuts_a_down(value):
            if value[0] == SUCCESS and a.manager is not None:
                a.shutdown()

        a.on_notification_hook = a_modal
        c.on_notification_hook = c_restarts_b
        streams["A"].send_notifications(("m1", "Orvel", 41), ("m2", "Orvel", 42),
                                        ("m3", "Orvel", 43))
        deadline = time.monotonic() + 2 * TIMEOUT
        while (len(modal) < 3 or len(b.successes()) < 2) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert modal == ["open", True, True], modal
        assert a.notifications() == [("Orvel", 42)]
        assert c.notifications() == [("Orvel", 8)]
        first, second = b.successes()
        assert first[1] != second[1], "B's Restart kept its data"
        for account in (a, b, c):
            assert account.nested == [], (account.name, account.nested)
            assert not account.metrics.assertions, account.metrics.assertions
        assert not loop.errors, loop.errors

        # Every line inside a marked call, on the event thread.
        loop_thread = loop._thread.native_id
        assert [m for m in log.marked if m[0] is None] == []
        assert {tid for _, tid, _ in log.marked} == {loop_thread}
        assert all(line.startswith("[%d] " % loop_thread) for _, _, line in log.marked)
        # The lines that say whose they are, marked with that manager.
        drained = [(who, line) for who, _, line in log.marked if "drained" in line]
        assert drained and {who for who, _ in drained} == {"B"}, drained
        lost = [(who, line) for who, _, line in log.marked if "lost for good" in line]
        assert len(lost) == 1 and lost[0][0] == "A", lost
        assert re.search(r"^.* 2 notifications lost for good, .*: m3, m2$", lost[0][1]), lost
        for name in "ABC":
            assert lines_of(log, name, r"QMX successfully connected\."), name

        # Dropped outside any call into them: no line. C in a cycle through
        # its network delegate, which the garbage collector takes on this
        # thread.
        before = len(log.marked)
        loop.call(b.shutdown)
        c.network.keep = c.manager
        network = weakref.ref(c.network)
        loop.call(c.shutdown)
        c.network = c.executor = c.http = None
        assert network() is not None, "C's manager went before the collection"
        gc.collect()
        assert network() is None, "the collector did not take C's manager"
        assert log.marked[before:] == []
    finally:
        for account in accounts.values():
            account.view.stopped = True
        loop.stop()
        for account in accounts.values():
            if account.http is not None:
                account.http.abort_all()
                account.network.forget_listener()
            account.manager = None
    assert service.unacknowledged() == [], "every message was acknowledged"
