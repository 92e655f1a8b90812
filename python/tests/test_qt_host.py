"""The Qt host (qt_host.py) against the local push service, on both transports.

The test thread is Qt's GUI thread: it runs the Qt event loop whenever it
waits, so every wait below is a bounded run of the loop, never a blocking
call.  A modal dialog is a QMessageBox run with exec() from inside a
callback, closed by a timer once what it waits for has happened.  Each row
ends with the host shut down and checked: none of its replies, its timers
or its network access manager is left, no socket of it is open to the
service, no thread of it runs, no callback began inside another, and the
host's calls into the module raised nothing.
"""

import os
import threading
import time

import pytest

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
# Qt 5 here; test_qt6_host.py runs this file again on Qt 6, in a process of
# its own (ZERIN_TEST_QT=6).
try:
    import qt_host
    if qt_host.QT_MAJOR == 6:
        from PyQt6.QtCore import QEventLoop
        from PyQt6.QtWidgets import QApplication, QMessageBox
    else:
        from PyQt5.QtCore import QEventLoop
        from PyQt5.QtWidgets import QApplication, QMessageBox
except ImportError as error:
    pytest.skip("PyQt is not installed (scripts/install-deps.sh): %s" % error,
                allow_module_level=True)

from qt_host import QNetworkAccessManager, QNetworkRequest, QTimer, QUrl, sip  # noqa: E402

from zerin.client.proto.status_proto import Status  # noqa: E402

import push_env  # noqa: E402
from fake_push_service import Reply  # noqa: E402

TIMEOUT = 10.0       # room for a loaded machine: a bound, never a pause
QUIET = 0.3          # no callback for this long: the row has played out
MODAL_MAX_S = 3.0    # a modal waiting in vain closes after this
TRANSPORTS = ("stream", "connection")
SUCCESS, FAILED, CANCELLED = Status.SUCCESS, Status(58), Status.CANCELLED
UNAVAILABLE, AUTH_ERROR = Status.TEMPORARILY_UNAVAILABLE, Status.AUTH_ERROR


def run_until(predicate, timeout=TIMEOUT):
    """Runs the Qt loop until `predicate()` holds or `timeout` passes;
    returns whether it holds.  Safe inside a callback (a nested loop)."""
    if predicate():
        return True
    deadline = time.monotonic() + timeout
    loop = QEventLoop()

    def check():
        if predicate() or time.monotonic() >= deadline:
            loop.quit()
    timer = QTimer()
    timer.timeout.connect(check)
    timer.start(5)
    loop.exec()
    timer.stop()
    return predicate()


def modal(until, during=None):
    """A modal dialog, closed by a timer once `until()` holds (or after
    MODAL_MAX_S); `during()` runs from a timer once it is open.  Returns
    whether `until()` held when it closed."""
    box = QMessageBox(QMessageBox.Icon.Information, "zerin", "a modal dialog")
    started = time.monotonic()

    def check():
        if until() or time.monotonic() - started >= MODAL_MAX_S:
            box.done(0)
    closer = QTimer()
    closer.timeout.connect(check)
    closer.start(10)
    if during is not None:
        QTimer.singleShot(qt_host.POLL_MS, during)
    box.exec()
    closer.stop()
    return until()


def _tasks():
    """The process's threads that Python does not know: Qt's."""
    python = {t.native_id for t in threading.enumerate()}
    tasks = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % tid) as f:
                name = f.read().strip()
        except OSError:          # ended meanwhile
            continue
        if int(tid) not in python:
            tasks[int(tid)] = name
    return tasks


def _open_sockets_to(port):
    """Sockets of this process connected to `port` on 127.0.0.1 and not yet
    closed (a closed one lingers without an inode)."""
    with open("/proc/net/tcp") as f:
        rows = [line.split() for line in f.read().splitlines()[1:]]
    return [r for r in rows if r[2] == "0100007F:%04X" % port and r[9] != "0"]


@pytest.fixture(scope="module", autouse=True)
def app():
    """The process's one QApplication.  A first network access manager
    starts the threads Qt keeps for the process's life (its connectivity
    source, a D-Bus connection), so that each row sees only its own."""
    application = QApplication.instance() or QApplication([])
    nam = QNetworkAccessManager()
    reply = nam.get(QNetworkRequest(QUrl("http://127.0.0.1:9/")))
    run_until(reply.isFinished)
    nam.deleteLater()
    run_until(lambda: sip.isdeleted(nam))
    return application


class Heard:
    """The callbacks the GUI heard, in order, each with its entry and exit;
    `when()` runs an action inside the first callback it matches."""

    def __init__(self):
        self.events = []
        self.running = []        # the callbacks on the stack
        self.nested = []         # (running, beginning): one began inside another
        self.plans = []
        self.results = []        # what each plan's action returned

    def callback(self, name):
        return lambda *args: self.hear(name, args)

    def hear(self, name, args):
        event = (name, Status(args[0]) if name != "notification" else tuple(args)) + tuple(
            args[1:] if name == "connection" else ())
        if self.running:
            self.nested.append((self.running[-1], event[:2]))
        self.running.append(event[:2])
        self.events.append(event)
        try:
            for plan in self.plans:
                if not plan[2] and plan[0] == name and (plan[1] is None or plan[1] == event[1]):
                    plan[2] = True
                    self.results.append(plan[3]())
                    break
        finally:
            self.running.pop()

    def when(self, name, value=None, action=None):
        self.plans.append([name, value, False, action])

    def mark(self):
        return len(self.events)

    def since(self, mark=0, name=None):
        return [e for e in self.events[mark:] if name is None or e[0] == name]

    def statuses(self, mark=0):
        return [e[1] for e in self.since(mark, "connection")]

    def wait(self, name, value=None, count=1, mark=0):
        def found():
            return [e for e in self.since(mark, name) if value is None or e[1] == value]
        assert run_until(lambda: len(found()) >= count), (
            "no %d %s %s heard; heard %r" % (count, name, value, self.since(mark)))
        return found()[count - 1]

    def settle(self):
        """Runs the loop until nothing has been heard for QUIET seconds."""
        count, quiet_from = len(self.events), time.monotonic()
        deadline = quiet_from + TIMEOUT
        while time.monotonic() - quiet_from < QUIET and time.monotonic() < deadline:
            run_until(lambda: False, 0.02)
            if len(self.events) != count:
                count, quiet_from = len(self.events), time.monotonic()


class Harness:
    def __init__(self, service):
        self.service = service
        self.threads = _tasks()
        self.hosts = []          # (QtHost or WorkerThreadHost, Heard)

    def options(self, transport):
        return push_env.options(transport, self.service.base_uri)

    def start(self, transport, cancel_reflex=False):
        """A host on the GUI thread, its manager started."""
        h, heard = qt_host.QtHost(cancel_reflex=cancel_reflex), Heard()
        self.hosts.append((h, heard))
        h.create_manager(self.options(transport))
        h.start(heard.callback("connection"), heard.callback("notification"),
                heard.callback("failure"))
        return h, heard

    def start_on_worker(self, transport, in_worker=None):
        heard = Heard()
        wh = qt_host.WorkerThreadHost(self.options(transport), heard.hear, in_worker)
        self.hosts.append((wh, heard))
        return wh, heard

    def connect(self, transport, cancel_reflex=False):
        """A started host whose first stream is open at the service."""
        count = len(self.service.streams)
        h, heard = self.start(transport, cancel_reflex)
        heard.wait("connection", SUCCESS)
        return h, heard, self.stream(count)

    def stream(self, index):
        assert run_until(lambda: len(self.service.streams) > index), "no stream %d" % index
        return self.service.streams[index]

    def open_streams(self):
        return [s for s in self.service.streams if not s.closed]

    def finish(self, h, heard):
        """Shuts `h` down and checks that nothing of it is left."""
        h.shutdown()
        if isinstance(h, qt_host.WorkerThreadHost):
            assert run_until(h.finished), "the worker thread did not end"
            assert not h.errors, h.errors
            thread, h.thread = h.thread, None
            thread.deleteLater()
            h = h.host
        assert run_until(lambda: not h.left()), "left: %r" % h.left()
        assert not h.exchanges and not h.timers
        port = self.service.port
        assert run_until(lambda: not _open_sockets_to(port)), _open_sockets_to(port)
        assert run_until(lambda: _tasks().keys() <= self.threads.keys()), (
            "threads left: %r" % {t: n for t, n in _tasks().items() if t not in self.threads})
        assert heard.nested == [], "a callback began inside another: %r" % heard.nested
        assert not h.errors and not h.metrics.assertions, (h.errors, h.metrics.assertions)


@pytest.fixture
def qt(env):
    harness = Harness(env.service)
    yield harness
    for h, heard in harness.hosts:
        harness.finish(h, heard)
    # The service's streams see the client's close before it stops.
    assert run_until(lambda: not harness.open_streams()), harness.open_streams()


def stream_route(transport):
    return "bind" if transport == "stream" else "downstream"


def ack_route(transport):
    return "ack" if transport == "stream" else "connection_ack"


def registrations(service):
    """Registration requests so far (a deletion is not one)."""
    return (len(service.requests_for("subscribe")) + len(service.requests_for("checkin"))
            + len([r for r in service.requests_for("register") if not r.fields.get("delete")]))


BURST = (("m1", "Orvel", 41), ("m2", "Orvel", 42), ("m3", "Orvel", 43))
HEARD_BURST = [("notification", ("Orvel", v)) for v in (42, 44, 43)]


# ---------------------------------------------------------------------------
# The host on the GUI thread.

@pytest.mark.parametrize("transport", TRANSPORTS)
def test_reconnection_goes_out_during_a_modal_after_a_503(qt, transport):
    # QNetworkAccessManager reports the 503 as an error of its own; the
    # host hands it on as an answer, which the module judges.
    route = stream_route(transport)
    qt.service.script(route, Reply(503, b"busy"))
    h, heard = qt.start(transport)
    heard.when("connection", UNAVAILABLE,
               lambda: modal(lambda: len(qt.service.requests_for(route)) >= 2))
    heard.wait("connection", SUCCESS)
    heard.settle()
    assert heard.results == [True], "the reconnection waited for the modal to end"
    assert heard.statuses() == [UNAVAILABLE, SUCCESS]
    assert qt.open_streams() == [qt.service.streams[0]]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_message_is_read_during_a_modal_in_on_connection(qt, transport):
    # on_connection(SUCCESS) is heard inside the stream's code call: a modal
    # there must not hold the stream's body back. A message sent while it is
    # up is read and acknowledged meanwhile, and heard once it has closed.
    ack = ack_route(transport)
    h, heard = qt.start(transport)
    heard.when("connection", SUCCESS, lambda: modal(
        lambda: len(qt.service.requests_for(ack)) == 1,
        during=lambda: qt.stream(0).send_notifications(BURST[0])))
    heard.wait("notification")
    heard.settle()
    assert heard.results == [True], "the message waited for the modal to close"
    assert [e[:2] for e in heard.events] == [("connection", SUCCESS), HEARD_BURST[0]]


def burst_in_a_modal(qt, heard, stream, transport, held_back):
    """Sends a burst; the first notification runs a modal until the service
    has every acknowledgement, and the rest are heard after it, in order."""
    ack = ack_route(transport)
    heard.when("notification", action=lambda: modal(
        lambda: len(qt.service.requests_for(ack)) == 3 and not qt.service.unacknowledged()))
    mark = heard.mark()
    stream.send_notifications(*BURST)
    heard.wait("notification", count=3, mark=mark)
    heard.settle()
    assert heard.results == [True], held_back
    assert [e[:2] for e in heard.since(mark)] == HEARD_BURST


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_burst_is_acknowledged_during_a_notification_modal(qt, transport):
    h, heard, stream = qt.connect(transport)
    burst_in_a_modal(qt, heard, stream, transport,
                     "the next acknowledgements waited for the modal")
    assert not stream.closed


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_fresh_registration_goes_out_during_a_modal_after_an_ack_refused_401(qt, transport):
    # A 401 that the host took for a failed exchange would have the module
    # reconnect instead of registering afresh.
    qt.service.script(ack_route(transport), Reply(401, b"no"))
    h, heard, stream = qt.connect(transport)
    before = registrations(qt.service)
    heard.when("connection", AUTH_ERROR,
               lambda: modal(lambda: registrations(qt.service) > before))
    stream.send_notifications(BURST[0])
    heard.wait("connection", SUCCESS, count=2)
    heard.settle()
    assert heard.results == [True], "the fresh registration waited for the modal"
    assert [e[:2] for e in heard.events] == [
        ("connection", SUCCESS), HEARD_BURST[0], ("connection", AUTH_ERROR),
        ("connection", SUCCESS)]
    assert heard.events[-1][2] != heard.events[0][2]
    assert qt.open_streams() == [qt.service.streams[1]]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_restart_from_inside_a_modal(qt, transport):
    """The first SUCCESS is heard inside the stream reply's own slot; a
    Restart from a timer of its modal has the host abort that reply, and
    the new stream open, while the slot is still on the stack."""
    h, heard = qt.start(transport)
    heard.when("connection", SUCCESS, lambda: modal(
        lambda: len(qt.service.streams) == 2 and qt.service.streams[0].closed,
        during=lambda: h.call(h.manager.Restart)))
    heard.wait("connection", SUCCESS, count=2)
    heard.settle()
    assert heard.results == [True], "the Restart's stream did not open during the modal"
    assert heard.statuses() == [SUCCESS, SUCCESS]
    assert heard.events[1][2] != heard.events[0][2]
    assert qt.service.streams[0].closed_by == "client"
    assert qt.open_streams() == [qt.service.streams[1]]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_shutdown_from_inside_a_modal(qt, transport):
    """The first notification of a burst is heard inside the acknowledgement
    reply's slot; the host shuts down from a timer of its modal: the rest
    of the burst is silent, and nothing of the host is left (the fixture)."""
    h, heard, stream = qt.connect(transport)
    heard.when("notification", action=lambda: modal(lambda: h.closed and stream.closed,
                                                    during=h.shutdown))
    mark = heard.mark()
    stream.send_notifications(*BURST)
    heard.wait("notification", mark=mark)
    heard.settle()
    assert heard.results == [True]
    assert [e[:2] for e in heard.since(mark)] == HEARD_BURST[:1]
    assert stream.closed_by == "client" and h.manager is None


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("cuts", [1, 2])
def test_an_acknowledgement_cut_before_any_byte_is_sent_again_by_qt_once(qt, transport, cuts):
    """Qt sends a request whose connection closed before any byte of its
    answer once more by itself.  One cut is never seen by the host: the
    service takes the second try.  Two are a transport failure: heard,
    and the stream replaced after the backoff delay."""
    ack = ack_route(transport)
    qt.service.script(ack, *[Reply(0)] * cuts)
    h, heard, stream = qt.connect(transport)
    mark = heard.mark()
    stream.send_notifications(BURST[0])
    heard.wait("notification", mark=mark)
    if cuts == 2:
        qt.stream(1)
    heard.settle()
    assert [e[:2] for e in heard.since(mark)] == HEARD_BURST[:1] + (
        [("connection", SUCCESS)] if cuts == 2 else [])
    assert [r.cut for r in qt.service.requests_for(ack)] == [True] * cuts + [False]
    assert qt.service.unacknowledged() == []
    assert h.failures == ([] if cuts == 1 else [("POST", qt.service.requests_for(ack)[0].path,
                                                 "QNetworkReply error 2")])
    assert len(qt.service.streams) == cuts


REFLEX = pytest.mark.parametrize("cancel_reflex", [False, True], ids=["note", "reflex"])


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("late", ["stream head", "acknowledgement"])
@REFLEX
def test_host_timers_fail_a_late_request(qt, transport, late, cancel_reflex, monkeypatch):
    """The host's own timers, shortened: a stream whose head does not come
    within the connect timeout, a one-shot request not answered within its
    timeout.  The host aborts either: a transport failure, and the manager
    replaces the stream.  The reflex host completes its own abort from
    `finished` as CANCELLED: the manager takes that for an end it wanted and
    opens no new stream."""
    monkeypatch.setattr(qt_host, "CONNECT_TIMEOUT_S", 0.3)
    monkeypatch.setattr(qt_host, "ONE_SHOT_TIMEOUT_S", 0.3)
    if late == "stream head":
        qt.service.script(stream_route(transport), Reply(200, delay=2.0))
        h, heard = qt.start(transport, cancel_reflex)
        if cancel_reflex:
            heard.wait("connection", CANCELLED)
        else:
            heard.wait("connection", SUCCESS)
            assert heard.statuses() == [FAILED, SUCCESS]
            assert [(m, what) for m, _, what in h.failures] == [("GET", "timed out")]
    else:
        qt.service.script(ack_route(transport), Reply(200, delay=2.0))
        h, heard, stream = qt.connect(transport, cancel_reflex)
        mark = heard.mark()
        stream.send_notifications(BURST[0])
        # No whole answer: heard all the same.
        heard.wait("notification", mark=mark)
        if not cancel_reflex:
            qt.stream(1)     # a failed acknowledgement: the stream is replaced
            assert [(m, what) for m, _, what in h.failures] == [("POST", "timed out")]
    if cancel_reflex:
        # Past the 2 s the late answer took, and a backoff's delay.
        assert not run_until(lambda: len(qt.service.streams) > 1, 3.0), "a new stream opened"


@pytest.mark.parametrize("transport", TRANSPORTS)
@REFLEX
def test_a_quiet_stream_past_its_transfer_timeout_reconnects(qt, transport, cancel_reflex,
                                                            monkeypatch):
    """Qt's transfer timeout, the stream's idle clock (every stream gets one
    here), ends a quiet stream with OperationCanceledError, the error
    abort() gives: a transport failure, and the manager reconnects.  The
    reflex host takes it for CANCELLED, and the manager stays without a
    stream."""
    monkeypatch.setattr(qt_host, "STREAM_IDLE_S", 0.5)
    h, heard, stream = qt.connect(transport, cancel_reflex)
    if cancel_reflex:
        heard.wait("connection", CANCELLED)
        assert not run_until(lambda: len(qt.service.streams) > 1, 2.0), "a new stream opened"
        assert h.failures == []
        return
    heard.wait("connection", SUCCESS, count=2)
    assert heard.statuses()[:3] == [SUCCESS, FAILED, SUCCESS]
    assert h.failures[0] == ("GET", stream.request.path, "transfer timeout")
    assert stream.wait_closed(TIMEOUT) and stream.closed_by == "client"


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("where", ["reading the body", "waiting for the head"])
@REFLEX
def test_a_restart_aborts_the_stream(qt, transport, where, cancel_reflex):
    """An abort the module asked for (a Restart): CANCELLED is a right
    completion of it, so the reflex host passes too; the note's host
    completes it itself before abort() and ignores the `finished` inside."""
    answer = None
    if where == "waiting for the head":
        answer = Reply(200, hold=threading.Event())     # let go at the end
        qt.service.script(stream_route(transport), answer)
        h, heard = qt.start(transport, cancel_reflex)
        assert run_until(lambda: qt.service.requests_for(stream_route(transport)))
    else:
        h, heard, stream = qt.connect(transport, cancel_reflex)
    h.call(h.manager.Restart)
    heard.wait("connection", SUCCESS, count=1 if answer else 2)
    new = qt.stream(0 if answer else 1)     # a held answer opens no stream
    if answer is None:
        assert stream.wait_closed(TIMEOUT) and stream.closed_by == "client"
    assert run_until(lambda: qt.open_streams() == [new]), (qt.service.streams, new)
    assert [e.stream for e in h.exchanges] == [True], h.exchanges  # the aborted one is done
    assert h.failures == []
    if answer is not None:
        answer.hold.set()


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_cut_between_chunks_is_a_transport_failure(qt, transport):
    """The reply has its 200 and ends with RemoteHostClosedError: a code on
    a reply does not make it a completed exchange."""
    h, heard, stream = qt.connect(transport)
    mark = heard.mark()
    stream.send_notifications(BURST[0])
    heard.wait("notification", mark=mark)
    stream.abort()
    heard.wait("connection", SUCCESS, count=2)
    assert heard.statuses() == [SUCCESS, FAILED, SUCCESS]
    assert h.failures == [("GET", stream.request.path, "QNetworkReply error 2")]


# ---------------------------------------------------------------------------
# The manager and its network access manager on a worker thread.

@pytest.mark.parametrize("transport", TRANSPORTS)
def test_worker_hands_a_burst_over_one_at_a_time_past_a_gui_modal(qt, transport):
    """The GUI's modal in the first notification holds back only the GUI:
    the worker acknowledges the rest meanwhile, and the GUI takes them
    after the modal, one at a time."""
    wh, heard = qt.start_on_worker(transport)
    heard.wait("connection", SUCCESS)
    burst_in_a_modal(qt, heard, qt.stream(0), transport,
                     "the worker waited for the GUI's modal")


class Held:
    """Holds the worker inside its first callback named `name` until the
    GUI, having taken that callback, has asked for what it asks."""

    def __init__(self, name):
        self.name = name
        self.inside = threading.Event()
        self.released = threading.Event()
        self.held = None         # whether the GUI let it go in time

    def in_worker(self, name, args):
        if name == self.name and not self.inside.is_set():
            self.inside.set()
            self.held = self.released.wait(TIMEOUT)

    def gui(self, ask):
        """A GUI action: asks while the worker is held, then lets it go."""
        def action():
            self.inside.wait(TIMEOUT)    # handed over just before it holds
            ask()
            self.released.set()
        return action


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_restart_asked_from_the_gui_while_the_worker_is_inside_a_callback(qt, transport):
    held = Held("notification")
    wh, heard = qt.start_on_worker(transport, held.in_worker)
    heard.wait("connection", SUCCESS)
    heard.when("notification", action=held.gui(wh.restart))
    qt.stream(0).send_notifications(BURST[0])
    heard.wait("connection", SUCCESS, count=2)
    heard.settle()
    assert held.held, "the worker was let go before the GUI asked"
    assert [e[:2] for e in heard.events] == [("connection", SUCCESS), HEARD_BURST[0],
                                             ("connection", SUCCESS)]
    assert heard.events[2][2] != heard.events[0][2]
    assert qt.open_streams() == [qt.service.streams[1]]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_shutdown_asked_from_the_gui_while_the_worker_is_inside_a_callback(qt, transport):
    held = Held("connection")
    wh, heard = qt.start_on_worker(transport, held.in_worker)
    heard.when("connection", SUCCESS, held.gui(wh.shutdown))
    heard.wait("connection", SUCCESS)
    assert run_until(wh.finished), "the worker thread did not end"
    heard.settle()
    assert held.held, "the worker was let go before the GUI asked"
    assert heard.statuses() == [SUCCESS]
    assert qt.service.streams[0].wait_closed(TIMEOUT)
    assert qt.service.streams[0].closed_by == "client" and wh.host.manager is None
