"""The README's table "What the host hears", checked row by row.

Each row of the table names an event, what the connection callback hears of
it (and the failure callback, where it hears anything) and whether a stream
is open once the row has played out.  For every row there is a scenario
below, keyed by the row's bold words, that makes the event happen to the
example host (python/examples/host.py) against the local push service and
records what the host heard; the test compares that with the row as the
README states it.  A row without a scenario, or a scenario without a row,
fails too, so the two change together: to change what a row says, change its
cells and, where the new behaviour needs it, what its scenario waits for;
the bold words tie the two.

Each scenario waits for what it needs (a callback, a request at the service,
the start delay since a stream opened), never for a guessed time; the only
fixed wait is the quiet spell after the last callback that shows nothing
more comes.
"""

import pathlib
import queue
import re
import sys
import threading
import time

import pytest

from zerin.client.proto.status_proto import Status
from zerin.invalidations.qmx import QmxAuthData

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python" / "examples"))
import fake_push_service as fps  # noqa: E402
import host  # noqa: E402
from fake_push_service import Reply  # noqa: E402
import push_env  # noqa: E402

TIMEOUT = 10.0
QUIET = 0.3          # no callback for this long: the row has played out
START_MS = 20        # host.py's start delay, the first backoff delay
LONG_START_MS = 1000  # where a stream must still count as young when drained
TRANSPORTS = ("stream", "connection")
HEADING = "\n## What the host hears\n"


# ---------------------------------------------------------------------------
# The table, as the README states it.

class Row:
    def __init__(self, event, hears, is_open):
        self.event, self.hears_text, self.open_text = event, hears, is_open
        bold = re.search(r"\*\*(.+?)\*\*", event)
        assert bold, "row %r has no bold key" % event
        self.key = bold.group(1).replace("`", "")
        self.transports = ("stream",) if "(stream transport)" in event else TRANSPORTS
        connection, _, failure = hears.partition("failure callback")
        self.hears = _statuses(connection)
        self.failure = _statuses(failure)
        word = is_open.strip().split()[0].strip(",.:;").lower()
        assert word in ("yes", "no"), "row %r: the stream column starts %r" % (self.key, word)
        self.open = word == "yes"


def _statuses(text):
    """The statuses a cell names, in order: `NAME` or `Status(n)` in backticks.

    A remark in parentheses after a blank ("nothing (its own callback hears
    `SUCCESS`)") is not read.
    """
    kept, depth = [], 0
    for i, c in enumerate(text):
        if c == "(" and (depth or i == 0 or text[i - 1].isspace()):
            depth += 1
        elif c == ")" and depth:
            depth -= 1
        elif not depth:
            kept.append(c)
    text = "".join(kept)
    found = []
    for number, name in re.findall(r"`(?:Status\((\d+)\)|([A-Z][A-Z_]+))`", text):
        if number:
            found.append(int(number))
        else:
            assert hasattr(Status, name), "no status %r in %r" % (name, text)
            found.append(int(getattr(Status, name)))
    return found


def readme_rows():
    text = (ROOT / "README.md").read_text()
    assert HEADING in text, "the README has no section %r" % HEADING.strip()
    lines = text[text.index(HEADING) + len(HEADING):].split("\n")
    table = []
    for line in lines:
        if line.startswith("|"):
            table.append(line)
        elif table:
            break
    assert len(table) > 2, "no table under %r" % HEADING.strip()
    rows = []
    for line in table[2:]:
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        assert len(cells) == 3, "row %r does not have three cells" % line
        rows.append(Row(*cells))
    keys = [row.key for row in rows]
    assert len(set(keys)) == len(keys), "two rows share a key: %r" % keys
    return rows


# ---------------------------------------------------------------------------
# One scenario's host, service and record of what the host heard.

class Run:
    def __init__(self, service, transport):
        self.service = service
        self.transport = transport
        self.hosts = []
        self.errors = []
        self.heard = []              # (time, "connection" | "failure" | "notification", value)
        self._cond = threading.Condition()

    # -- the host
    def start(self, auth_data=None, max_retries=-1, start_ms=START_MS, online=True):
        self._record("own", "Start")
        h = host.Host(online=online, on_error=self.errors.append)
        self.hosts.append(h)
        options = push_env.options(self.transport, self.service.base_uri)
        options.exponential_backoff_start_ms = start_ms
        h.create_manager(options)
        h.call(h.manager.Start, auth_data or QmxAuthData(), max_retries,
               self._on_connection, self._on_notification, self._on_failure)
        return h

    def _record(self, kind, value):
        with self._cond:
            self.heard.append((time.monotonic(), kind, value))
            self._cond.notify_all()

    def _on_connection(self, status, auth_data):
        self._record("connection", (int(status), auth_data))

    def _on_notification(self, topic, version):
        self._record("notification", (topic, version))

    def _on_failure(self, status):
        self._record("failure", int(status))

    # -- waiting
    def mark(self):
        with self._cond:
            return len(self.heard)

    def wait_heard(self, kind, since, value=None):
        """Waits for a callback of `kind` (with status `value`) after mark `since`."""
        def found():
            for t, k, v in self.heard[since:]:
                if k == kind and (value is None or (v[0] if kind == "connection" else v) == value):
                    return t, v
            return None
        with self._cond:
            assert self._cond.wait_for(found, TIMEOUT), (
                "no %s %s heard; heard %r" % (kind, value, self.heard[since:]))
            return found()

    def own(self, h, name, *args):
        """The host's own call that closes any stream it has (Restart, PurgeAuthData)."""
        self._record("own", name)
        return h.call(getattr(h.manager, name), *args)

    def shutdown(self, h):
        self._record("own", "shutdown")
        h.shutdown()

    def host_view(self):
        """Whether a stream is open, as a host derives it from what it heard:
        from a SUCCESS until any other status or the failure callback, or
        until its own Start, Restart, PurgeAuthData or shutdown."""
        view = False
        for _, kind, value in self.heard:
            if kind == "connection":
                view = value[0] == int(Status.SUCCESS)
            elif kind in ("own", "failure"):
                view = False
        return view

    def notifications(self, since):
        with self._cond:
            return [v for _, k, v in self.heard[since:] if k == "notification"]

    def wait_for(self, predicate, what):
        deadline = time.monotonic() + TIMEOUT
        while not predicate():
            assert time.monotonic() < deadline, "waited in vain for " + what
            time.sleep(0.005)

    def wait_until(self, moment):
        time.sleep(max(moment - time.monotonic(), 0))

    def settle(self):
        """Waits until no callback has come for QUIET seconds."""
        while True:
            with self._cond:
                last = self.heard[-1][0] if self.heard else 0.0
            if time.monotonic() - last >= QUIET:
                return
            time.sleep(QUIET - (time.monotonic() - last) + 0.01)

    def wait_stream(self, index):
        """Waits for the service's stream number `index` (0 is the first)."""
        return self.service.wait_stream(index, timeout=TIMEOUT)

    def connect(self, **start):
        """Starts a host and waits for its first stream; returns (host, stream,
        when SUCCESS was heard) and keeps the authentication data in `auth_data`."""
        since, index = self.mark(), len(self.service.streams)
        h = self.start(**start)
        heard_at, (_, auth_data) = self.wait_heard("connection", since, int(Status.SUCCESS))
        self.auth_data = auth_data
        # The service lists a stream once its headers are out: the host may
        # hear SUCCESS first.
        return h, self.wait_stream(index), heard_at

    def deliver(self, stream, version=41):
        since = self.mark()
        stream.send_notifications(("m%d" % version, "Orvel", version))
        self.wait_heard("notification", since)

    def open_streams(self):
        return [s for s in self.service.streams if not s.closed]

    # -- what the row observed, from mark `since` on
    def observed(self, since):
        self.settle()
        heard = self.heard[since:]
        is_open = bool(self.open_streams())
        assert self.host_view() == is_open, "the host's view of the stream is wrong"
        return ([v[0] for _, k, v in heard if k == "connection"],
                [v for _, k, v in heard if k == "failure"], is_open)


# ---------------------------------------------------------------------------
# The scenarios, one per row: each makes its row's event happen and returns
# the mark from which the row's callbacks count.

SCENARIOS = {}


def scenario(key, transports=TRANSPORTS):
    def register(fn):
        SCENARIOS[key] = (fn, transports)
        return fn
    return register


@scenario("Start with empty data")
def _start_empty(run):
    since = run.mark()
    run.start()
    run.wait_heard("connection", since)
    return since


@scenario("Start with stored data")
def _start_stored(run):
    h, _, _ = run.connect()
    auth_data = run.auth_data  # what the first run keeps
    run.shutdown(h)
    setups = _setup_requests(run.service)
    since = run.mark()
    run.start(auth_data=_stored(auth_data))
    run.wait_heard("connection", since)
    assert _setup_requests(run.service) == setups, "the stored data was not reused"
    return since


@scenario("registration fails")
def _registration_fails(run):
    route = "subscribe" if run.transport == "stream" else "register"
    run.service.script(route, Reply(503, b"busy"), Reply(503, b"busy"))
    since = run.mark()
    run.start()
    run.wait_heard("connection", since)
    assert len(run.service.requests_for(route)) == 3
    return since


@scenario("stream refused 401 or 403")
def _stream_refused(run):
    route = "bind" if run.transport == "stream" else "downstream"
    run.service.script(route, Reply(401))
    since = run.mark()
    run.start()
    run.wait_for(lambda: run.service.streams, "the stream after the fresh registration")
    run.wait_heard("connection", since, int(Status.SUCCESS))
    return since


@scenario("stream answered 5xx")
def _stream_5xx(run):
    route = "bind" if run.transport == "stream" else "downstream"
    run.service.script(route, Reply(503, b"busy"))
    since = run.mark()
    run.start()
    run.wait_heard("connection", since, int(Status.SUCCESS))
    return since


@scenario("stream cut")
def _stream_cut(run):
    _, stream, _ = run.connect()
    since = run.mark()
    stream.abort()
    run.wait_stream(1)
    run.wait_heard("connection", since, int(Status.SUCCESS))
    return since


@scenario("young drain")
def _young_drain(run):
    # The stream delivers, and the service drains it well within the start
    # delay since it opened: the reopening waits for the rest of that delay.
    _, stream, opened = run.connect(start_ms=LONG_START_MS)
    run.deliver(stream)
    assert time.monotonic() - opened < LONG_START_MS / 1000.0, "too slow to drain it young"
    since = run.mark()
    stream.drain()
    run.wait_stream(1)
    run.wait_heard("connection", since, int(Status.SUCCESS))
    return since


@scenario("old drain")
def _old_drain(run):
    _, stream, opened = run.connect()
    run.deliver(stream)
    run.wait_until(opened + 3 * START_MS / 1000.0)
    since = run.mark()
    stream.drain()
    run.wait_stream(1)
    return since


@scenario("repeated drain")
def _repeated_drain(run):
    # A service that drains every stream as it opens: the first reopening
    # goes at once, the next waits, as no stream has proved itself between.
    _, stream, _ = run.connect(start_ms=LONG_START_MS)
    since = run.mark()
    stream.drain()
    run.wait_stream(1).drain()
    run.wait_stream(2)
    run.wait_heard("connection", since, int(Status.SUCCESS))
    return since


@scenario("kill message", transports=("stream",))
def _kill(run):
    _, stream, _ = run.connect()
    since = run.mark()
    stream.kill()
    run.wait_stream(1)
    run.wait_heard("connection", since, int(Status.SUCCESS))
    return since


@scenario("acknowledgement fails")
def _ack_fails(run):
    route = "ack" if run.transport == "stream" else "connection_ack"
    run.service.script(route, Reply(500, b"busy"))
    _, stream, _ = run.connect()
    since = run.mark()
    stream.send_notifications(("m1", "Orvel", 41))
    run.wait_stream(1)
    run.wait_heard("connection", since, int(Status.SUCCESS))
    assert stream.wait_closed(TIMEOUT)
    return since


@scenario("acknowledgement refused 401 or 403")
def _ack_refused(run):
    route = "ack" if run.transport == "stream" else "connection_ack"
    run.service.script(route, Reply(401))
    _, stream, _ = run.connect()
    setups = _setup_requests(run.service)
    since = run.mark()
    stream.send_notifications(("m1", "Orvel", 41))
    run.wait_stream(1)
    run.wait_heard("connection", since, int(Status.SUCCESS))
    assert _setup_requests(run.service) > setups, "no fresh registration"
    # The refused message is heard, before the stream closes: the service
    # keeps it for the refused data, which the new registration replaces.
    heard = [(k, v) for _, k, v in run.heard[since:] if k != "own"]
    assert heard[0] == ("notification", ("Orvel", 42)), heard
    return since


@scenario("offline")
def _offline(run):
    h, stream, _ = run.connect()
    since = run.mark()
    h.network.set_online(False)
    h.call(lambda: None)  # the report has been delivered
    return since


@scenario("stream fails while offline")
def _fails_offline(run):
    h, stream, _ = run.connect()
    h.network.set_online(False)
    since = run.mark()
    stream.abort()
    run.wait_heard("connection", since)
    return since


@scenario("online")
def _online(run):
    h, stream, _ = run.connect()
    h.network.set_online(False)
    mark = run.mark()
    stream.abort()
    run.wait_heard("connection", mark)
    run.settle()
    assert len(run.service.streams) == 1, "reconnected while offline"
    since = run.mark()
    h.network.set_online(True)
    run.wait_heard("connection", since, int(Status.SUCCESS))
    return since


@scenario("give-up")
def _give_up(run):
    route = "bind" if run.transport == "stream" else "downstream"
    run.service.always(route, Reply(503, b"busy"))
    since = run.mark()
    run.start(max_retries=1)
    run.wait_heard("failure", since)
    return since


@scenario("give-up through acknowledgements")
def _give_up_through_acks(run):
    route = "ack" if run.transport == "stream" else "connection_ack"
    run.service.always(route, Reply(503, b"busy"))
    _, stream, _ = run.connect(max_retries=0)
    since = run.mark()
    stream.send_notifications(("m1", "Orvel", 41))
    run.wait_heard("failure", since)
    # The manager closes the stream and opens none.
    assert stream.wait_closed(TIMEOUT) and stream.closed_by == "client"
    return since


@scenario("Restart")
def _restart(run):
    h, stream, _ = run.connect()
    since = run.mark()
    run.own(h, "Restart")
    run.wait_heard("connection", since)
    assert stream.wait_closed(TIMEOUT)
    return since


@scenario("PurgeAuthData")
def _purge(run):
    h, stream, _ = run.connect()
    auth_data = run.auth_data
    results = queue.Queue()
    since = run.mark()
    run.own(h, "PurgeAuthData", auth_data, results.put)
    assert results.get(timeout=TIMEOUT) == Status.SUCCESS
    assert stream.wait_closed(TIMEOUT)
    return since


@scenario("PurgeAuthData then Restart")
def _purge_then_restart(run):
    h, stream, _ = run.connect()
    results = queue.Queue()
    since = run.mark()
    run.own(h, "PurgeAuthData", run.auth_data, results.put)
    run.own(h, "Restart")  # the next event: the stream has not closed yet
    # The deletion is sent and answered all the same, then the Restart runs.
    assert results.get(timeout=TIMEOUT) == Status.SUCCESS
    run.wait_heard("connection", since, int(Status.SUCCESS))
    assert stream.wait_closed(TIMEOUT)
    return since


@scenario("shutdown")
def _shutdown(run):
    h, stream, _ = run.connect()
    since = run.mark()
    run.shutdown(h)
    assert stream.wait_closed(TIMEOUT) and stream.closed_by == "client"
    return since


def _setup_requests(service):
    return sum(len(service.requests_for(r)) for r in ("subscribe", "checkin", "register"))


def _stored(auth_data):
    copy = QmxAuthData()
    copy.credentials.ParseFromString(auth_data.credentials.SerializeAsString())
    copy.token.ParseFromString(auth_data.token.SerializeAsString())
    return copy


# ---------------------------------------------------------------------------
# The tests.

ROWS = readme_rows()
CASES = [(row, transport) for row in ROWS for transport in row.transports]


@pytest.fixture
def service():
    with push_env.no_thread_left():
        with fps.FakePushService(api_key=push_env.API_KEY, app=push_env.APP) as service:
            yield service
    service.check()


def names(statuses):
    return [Status(s).name if "?" not in Status(s).name else "Status(%d)" % s
            for s in statuses]


@pytest.mark.parametrize("row,transport", CASES,
                         ids=["%s-%s" % (r.key, t) for r, t in CASES])
def test_the_host_hears_what_the_readme_says(service, row, transport, logger):
    assert row.key in SCENARIOS, "no scenario for the row %r" % row.key
    fn, transports = SCENARIOS[row.key]
    assert transport in transports, "the row %r does not apply to %s" % (row.key, transport)
    provider = host.HostInstrumentationProvider()  # keeps the log quiet; held weakly
    logger.Initialize(provider)
    run = Run(service, transport)
    try:
        since = fn(run)
        hears, failure, is_open = run.observed(since)
        errors = list(run.errors)
    finally:
        for h in run.hosts:
            h.shutdown()
    assert (names(hears), names(failure), is_open) == (
        names(row.hears), names(row.failure), row.open), (row.key, transport)
    assert not errors
    assert not [a for h in run.hosts for a in h.metrics.assertions]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_cut_inside_a_chunk_is_heard_as_the_stream_cut_row_says(service, transport,
                                                                  logger):
    # The service cuts the stream inside the HTTP chunk of a notification:
    # http.client raises IncompleteRead, the example host completes the
    # request Status(58), and the host hears what the row "stream cut"
    # says. The message is sent again on the next stream and heard once.
    row = {r.key: r for r in ROWS}["stream cut"]
    provider = host.HostInstrumentationProvider()
    logger.Initialize(provider)
    run = Run(service, transport)
    try:
        _, stream, _ = run.connect()
        since = run.mark()
        stream.send_notifications(("m1", "Orvel", 41), cut_inside=True)
        again = run.wait_stream(1)
        run.wait_heard("connection", since, int(Status.SUCCESS))
        run.wait_heard("notification", since)
        hears, failure, is_open = run.observed(since)
        errors = list(run.errors)
    finally:
        for h in run.hosts:
            h.shutdown()
    assert stream.closed_by == "abort" and stream.chunks_sent[-1]
    assert (names(hears), names(failure), is_open) == (
        names(row.hears), names(row.failure), row.open)
    assert run.notifications(since) == [("Orvel", 42)] and again.resent == ["m1"]
    assert not errors
    assert not [a for h in run.hosts for a in h.metrics.assertions]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_burst_is_delivered_newest_first_after_the_first(service, transport, logger):
    # One acknowledgement at a time; the ones that arrive meanwhile wait, and
    # the newest waiting goes next. Each version is heard plus one.
    provider = host.HostInstrumentationProvider()
    logger.Initialize(provider)
    run = Run(service, transport)
    try:
        _, stream, _ = run.connect()
        since = run.mark()
        stream.send_notifications(("m1", "Orvel", 41), ("m2", "Orvel", 42), ("m3", "Orvel", 43))
        run.wait_for(lambda: len(run.notifications(since)) == 3, "three notifications")
        run.settle()
        heard = run.notifications(since)
    finally:
        for h in run.hosts:
            h.shutdown()
    assert heard == [("Orvel", 42), ("Orvel", 44), ("Orvel", 43)]
    route = "ack" if transport == "stream" else "connection_ack"
    assert [r.fields["message_id"] for r in service.requests_for(route)] == ["m1", "m3", "m2"]


def test_every_scenario_has_its_row():
    keys = {row.key for row in ROWS}
    assert sorted(set(SCENARIOS) - keys) == []
    for row in ROWS:
        assert set(row.transports) == set(SCENARIOS[row.key][1]), row.key
