"""The GLib host (glib_host.py) against the local push service, on both transports.

The test thread is the host's event thread: it runs the default GLib main
context whenever it waits, so every wait below is a bounded run of the loop,
never a blocking call.  Each row ends with the host shut down and checked:
none of its GLib sources and none of its Soup messages is left.
"""

import os
import sys
import time

import pytest

pytest.importorskip("gi", reason="python3-gi is not installed (scripts/install-deps.sh)")
try:
    import glib_host
except (ImportError, ValueError) as error:  # gi without the Soup 3 typelib
    pytest.skip("gir1.2-soup-3.0 is missing: %s" % error, allow_module_level=True)

from gi.repository import GLib  # noqa: E402

from zerin.client.proto.status_proto import Status  # noqa: E402
from zerin.invalidations.qmx import QmxAuthData  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))
from fake_push_service import Reply  # noqa: E402
import push_env  # noqa: E402

TIMEOUT = 5.0
QUIET = 0.3          # no callback for this long: the row has played out
START_MS = 20        # the first backoff delay
TRANSPORTS = ("stream", "connection")
SUCCESS, FAILED = int(Status.SUCCESS), 58


def run_until(predicate, timeout=TIMEOUT):
    """Runs the loop until `predicate()` holds or `timeout` passes; returns
    whether it holds.  Safe to call from inside a callback (a nested loop)."""
    if predicate():
        return True
    deadline = time.monotonic() + timeout
    loop = GLib.MainLoop()

    def check():
        if predicate() or time.monotonic() >= deadline:
            loop.quit()
            return False
        return True
    GLib.timeout_add(5, check)
    loop.run()
    return predicate()


def run_for(seconds):
    end = time.monotonic() + seconds
    run_until(lambda: time.monotonic() >= end, seconds + 1)


class Heard:
    """What the manager's callbacks heard, in order."""

    def __init__(self):
        self.events = []
        self.on_connection_hook = self.on_notification_hook = None

    def on_connection(self, status, auth_data):
        self.events.append(("connection", int(status), auth_data))
        if self.on_connection_hook:
            self.on_connection_hook(int(status))

    def on_notification(self, topic, version):
        self.events.append(("notification", topic, version))
        if self.on_notification_hook:
            self.on_notification_hook()

    def on_failure(self, status):
        self.events.append(("failure", int(status)))

    def mark(self):
        return len(self.events)

    def since(self, mark, kind=None):
        return [e for e in self.events[mark:] if kind is None or e[0] == kind]

    def statuses(self, mark):
        return [e[1] for e in self.since(mark, "connection")]

    def wait(self, mark, kind, value=None):
        def found():
            return [e for e in self.since(mark, kind) if value is None or e[1] == value]
        assert run_until(found), "no %s %s heard; heard %r" % (kind, value, self.since(mark))
        return found()[0]

    def settle(self):
        """Runs the loop until nothing has been heard for QUIET seconds."""
        count, quiet_from = len(self.events), time.monotonic()
        deadline = quiet_from + TIMEOUT
        while time.monotonic() - quiet_from < QUIET and time.monotonic() < deadline:
            run_for(0.02)
            if len(self.events) != count:
                count, quiet_from = len(self.events), time.monotonic()


class Harness:
    def __init__(self, service):
        self.service = service
        self.hosts = []

    def start(self, transport, **backoff):
        h = glib_host.GLibHost()
        self.hosts.append(h)
        heard = Heard()
        backoff.setdefault("start_ms", START_MS)
        h.create_manager(glib_host.options(self.service.base_uri, transport,
                                           push_env.API_KEY, push_env.APP, **backoff))
        h.call(h.manager.Start, QmxAuthData(), -1,
               heard.on_connection, heard.on_notification, heard.on_failure)
        return h, heard

    def connect(self, transport, **backoff):
        """A started host whose first stream is open at the service."""
        count = len(self.service.streams)
        h, heard = self.start(transport, **backoff)
        heard.wait(0, "connection", SUCCESS)
        return h, heard, self.stream(count)

    def stream(self, index):
        assert run_until(lambda: len(self.service.streams) > index), "no stream %d" % index
        return self.service.streams[index]

    def open_streams(self):
        return [s for s in self.service.streams if not s.closed]

    def stream_route(self, transport):
        return "bind" if transport == "stream" else "downstream"

    def finish(self, h):
        """Shuts `h` down and checks that nothing of it is left on the loop."""
        h.shutdown()
        assert run_until(lambda: not h.messages), "Soup messages left open: %r" % h.messages
        assert not h.sources.live and h.sources.added == h.sources.removed, (
            h.sources.live, h.sources.added, h.sources.removed)
        context = GLib.MainContext.default()
        assert all(context.find_source_by_id(i) is None for i in h.sources.history)
        assert not h.exchanges


@pytest.fixture
def glib(env):
    harness = Harness(env.service)
    yield harness
    for h in harness.hosts:
        harness.finish(h)
        assert not h.errors and not h.metrics.assertions, (h.errors, h.metrics.assertions)
    # The service's streams see the client's close before it stops.
    assert run_until(lambda: not harness.open_streams()), harness.open_streams()


# ---------------------------------------------------------------------------
# The rows.

@pytest.mark.parametrize("transport", TRANSPORTS)
def test_start_and_burst_heard_once_each(glib, transport):
    h, heard, stream = glib.connect(transport)
    assert heard.events[0][2] != QmxAuthData(), "SUCCESS without the new data"
    mark = heard.mark()
    stream.send_notifications(("m1", "Orvel", 41), ("m2", "Orvel", 42), ("m3", "Orvel", 43))
    assert run_until(lambda: len(heard.since(mark)) >= 3)
    heard.settle()
    # The first, then the newest waiting: each once, the stream still open.
    assert heard.since(mark) == [("notification", "Orvel", v) for v in (42, 44, 43)]
    assert not stream.closed and glib.service.unacknowledged() == []


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_new_stream_ack_does_not_wait_for_a_slow_one(glib, transport):
    """Three requests at once, to one origin: the new stream, the drained
    stream's slow acknowledgement and the new stream's own."""
    ack = "ack" if transport == "stream" else "connection_ack"
    slow = 1.0
    glib.service.script(ack, Reply(200, delay=slow))
    h, heard, stream = glib.connect(transport)
    mark = heard.mark()
    stream.send_notifications(("m1", "Orvel", 41))
    assert run_until(lambda: glib.service.requests_for(ack))
    stream.drain()
    glib.stream(1).send_notifications(("m2", "Orvel", 51))
    assert run_until(lambda: len(glib.service.requests_for(ack)) == 2)
    first, second = glib.service.requests_for(ack)
    assert second.time - first.time < slow, "the new acknowledgement waited for a connection"
    assert run_until(lambda: len(heard.since(mark, "notification")) == 2)
    assert sorted(e[2] for e in heard.since(mark, "notification")) == [42, 52]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_old_drain_is_reopened_unheard(glib, transport):
    h, heard, stream = glib.connect(transport)
    run_for(3 * START_MS / 1000.0)
    mark = heard.mark()
    stream.drain()
    glib.stream(1)
    heard.settle()
    assert heard.since(mark) == []
    assert glib.open_streams() == [glib.service.streams[1]]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_cut_stream_before_its_head_is_a_transport_failure(glib, transport):
    # Closed before any byte of the head, until the host has reported it:
    # Soup itself sends the request again while it has a kept-alive
    # connection to try, so only a cut on a fresh one reaches the host.
    route = glib.stream_route(transport)
    glib.service.always(route, Reply(0))
    h, heard = glib.start(transport)
    heard.wait(0, "connection", FAILED)
    glib.service.always(route)
    glib.stream(0)
    heard.settle()
    statuses = heard.statuses(0)
    assert statuses[:1] == [FAILED] and statuses[-1:] == [SUCCESS], statuses
    assert set(statuses[:-1]) == {FAILED}, statuses
    assert {method for method, _, _ in h.failures} == {"GET"}, h.failures


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("delivered", [False, True], ids=["fresh", "young"])
def test_cut_stream_between_chunks_is_heard_as_a_drain(glib, transport, delivered):
    # libsoup 3.2 reads a chunked body cut between chunks as its end:
    # read_bytes_async gives an empty end and close succeeds, so the host
    # completes the stream SUCCESS and the manager takes the cut for the
    # service's clean end, heard as the README's drain rows say: a stream
    # that delivered nothing is reopened at once, unheard; one cut soon
    # after it delivered a notification is a young drain. Nothing is lost.
    h, heard, stream = glib.connect(transport, start_ms=1000, limit_ms=2000)
    if delivered:
        stream.send_notifications(("m1", "Orvel", 41))
        heard.wait(heard.mark(), "notification")
        assert run_until(lambda: not glib.service.unacknowledged())
    mark = heard.mark()
    stream.abort()
    glib.stream(1)
    if delivered:
        heard.wait(mark, "connection", SUCCESS)
    heard.settle()
    expected = [int(Status.TEMPORARILY_UNAVAILABLE), SUCCESS] if delivered else []
    assert heard.statuses(mark) == expected
    assert heard.since(mark, "notification") == []
    assert h.failures == []
    assert glib.open_streams() == [glib.service.streams[1]]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("late", ["stream head", "acknowledgement"])
def test_host_timers_fail_a_late_request(glib, transport, late, monkeypatch):
    """The host's own timers, shortened: a stream whose head does not come
    within the connect timeout, a one-shot request not answered within its
    timeout.  Either is a transport failure."""
    monkeypatch.setattr(glib_host, "CONNECT_TIMEOUT_S", 0.2)
    monkeypatch.setattr(glib_host, "ONE_SHOT_TIMEOUT_S", 0.2)
    if late == "stream head":
        glib.service.script(glib.stream_route(transport), Reply(200, delay=2.0))
        h, heard = glib.start(transport)
        heard.wait(0, "connection", SUCCESS)
        assert heard.statuses(0) == [FAILED, SUCCESS]
        expected = ("GET", "timed out")
    else:
        ack = "ack" if transport == "stream" else "connection_ack"
        glib.service.script(ack, Reply(200, delay=2.0))
        h, heard, stream = glib.connect(transport)
        mark = heard.mark()
        stream.send_notifications(("m1", "Orvel", 41))
        # No whole answer: heard all the same; the stream is then replaced.
        heard.wait(mark, "notification")
        glib.stream(1)
        expected = ("POST", "timed out")
    assert [(method, what) for method, _, what in h.failures] == [expected]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_restart_opens_a_stream_with_new_data(glib, transport):
    h, heard, stream = glib.connect(transport)
    old = heard.events[-1][2]
    mark = heard.mark()
    h.call(h.manager.Restart)
    _, _, new = heard.wait(mark, "connection", SUCCESS)
    glib.stream(1)
    heard.settle()
    assert heard.statuses(mark) == [SUCCESS] and new != old
    assert glib.open_streams() == [glib.service.streams[1]]
    assert stream.closed_by == "client"


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_purge_closes_the_stream_for_good(glib, transport):
    h, heard, stream = glib.connect(transport)
    purged = []
    mark = heard.mark()
    h.call(h.manager.PurgeAuthData, heard.events[-1][2], lambda s: purged.append(int(s)))
    assert run_until(lambda: purged), "the purge's callback heard nothing"
    heard.settle()
    assert purged == [SUCCESS] and heard.since(mark) == []
    assert stream.closed_by == "client" and len(glib.service.streams) == 1
    if transport == "connection":
        assert glib.service.deleted_devices, "no deletion reached the service"


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_restart_from_a_modal_in_on_connection(glib, transport):
    """The user signs in again from a modal dialog that on_connection(SUCCESS)
    opened: the stream whose code call is still open must close, and the new
    one open, while the modal runs: the old request is completed from inside
    its own OnResponseCodeReceived, and nothing the host does for it after
    that call returns reaches the manager (no soft assertion, see the fixture)."""
    in_modal = []

    def modal(status):
        if not in_modal:
            in_modal.append(None)
            h.call(h.manager.Restart)
            in_modal[0] = run_until(lambda: len(glib.service.streams) == 2
                                    and glib.service.streams[0].closed)

    h, heard = glib.start(transport)
    heard.on_connection_hook = modal
    heard.wait(0, "connection", SUCCESS)
    heard.settle()
    assert in_modal == [True]
    assert heard.statuses(0) == [SUCCESS, SUCCESS] and heard.events[0][2] != heard.events[1][2]
    assert glib.open_streams() == [glib.service.streams[1]]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_message_is_read_during_a_modal_in_on_connection(glib, transport):
    """on_connection(SUCCESS) is heard inside the stream's code call: a modal
    there must not hold the stream's reads back.  A message sent while it is
    up is read and acknowledged meanwhile, and heard once it has closed."""
    ack = "ack" if transport == "stream" else "connection_ack"
    acknowledged_in_modal = []

    def modal(status):
        if status == SUCCESS and not acknowledged_in_modal:
            glib.stream(0).send_notifications(("m1", "Orvel", 41))
            acknowledged_in_modal.append(
                bool(run_until(lambda: glib.service.requests_for(ack), 2.0)))

    h, heard = glib.start(transport)
    heard.on_connection_hook = modal
    heard.wait(0, "notification")
    heard.settle()
    assert acknowledged_in_modal == [True], "the message waited for the modal to close"
    assert [e[:2] for e in heard.events] == [("connection", SUCCESS),
                                             ("notification", "Orvel")]
    assert heard.events[1] == ("notification", "Orvel", 42)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_stream_retry_goes_out_during_a_modal_in_on_connection(glib, transport):
    """A modal dialog (a nested main loop) in on_connection after a 5xx stream
    outlasts the backoff delay; the reconnection goes out meanwhile."""
    route = glib.stream_route(transport)
    glib.service.script(route, Reply(503, b"busy"))
    seen_in_modal = []

    def modal(status):
        if status == int(Status.TEMPORARILY_UNAVAILABLE) and not seen_in_modal:
            before = len(glib.service.requests_for(route))
            reached = run_until(lambda: len(glib.service.requests_for(route)) > before,
                                20 * START_MS / 1000.0)
            seen_in_modal.append(reached)

    h, heard = glib.start(transport)
    heard.on_connection_hook = modal
    heard.wait(0, "connection", SUCCESS)
    assert heard.statuses(0) == [int(Status.TEMPORARILY_UNAVAILABLE), SUCCESS]
    assert seen_in_modal == [True], "the reconnection waited for the modal to end"


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_shutdown_from_inside_on_notification(glib, transport):
    h, heard, stream = glib.connect(transport)
    mark = heard.mark()
    heard.on_notification_hook = lambda: glib.finish(h)
    stream.send_notifications(("m1", "Orvel", 41), ("m2", "Orvel", 42), ("m3", "Orvel", 43))
    assert stream.wait_closed(0) or run_until(lambda: stream.closed)
    heard.settle()
    # The rest of the burst is silent once the host let go of the manager.
    assert heard.since(mark) == [("notification", "Orvel", 42)]
    assert stream.closed_by == "client" and h.manager is None
