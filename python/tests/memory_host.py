"""An in-memory host for the Python tests: the four services a
PushNotificationManager needs, a log provider, option and authentication
helpers, and a virtual clock, all driven on the test's thread.

    host = MemoryHost()                   # services and a manager
    host.start(stream_auth())             # Start, the callbacks recorded
    bind = host.client.last(BIND)         # the test answers each request
    bind.OnResponseCodeReceived(200)
    host.executor.run_posted()            # and runs the posted work

Nothing happens by itself: the HttpClient records each request with its
delegate, the executor records each closure with its due time, and the
network delegate keeps the connectivity listener for the test to call.

Each override first asks the services' `Faults`, when one is set, whether
this call of its entry point is the one to raise; the fault-sweep test uses
that to make one chosen call of one entry point raise.

With a `VirtualClock` installed (the test-only module `zerin_testing`), the
executor runs delayed work in virtual time: advancing moves the runtime's
own clock (which paces topic requests) to each due time before the work due
then runs.

Not a test file: the tests import it.
"""

import collections
import heapq
import os
import sys

from zerin.client.base.task_executor import TaskExecutor
from zerin.client.common.http_client import HttpClient
from zerin.client.common.metrics_delegate import MetricsDelegate
from zerin.client.proto.invalidations_proto import QmxImplementationType
from zerin.invalidations.push_notification_manager import (
    PushNotificationManager, PushNotificationManagerOptions)
from zerin.invalidations.qmx import NetworkDelegate, QmxAuthData

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                os.pardir, "examples"))
import fake_push_service as fps  # noqa: E402
from host import HostInstrumentationProvider  # noqa: E402

BASE = "http://memory.invalid"
FORM = "application/x-www-form-urlencoded"

# Request paths below BASE.
SUBSCRIBE, BIND, ACK = "/zvt/connect/subscribe", "/zvt/connect/bind", "/zvt/connect/ack"
CHECKIN, REGISTER = "/checkin", "/register"
DOWNSTREAM, CONNECTION_ACK = "/v1alpha1:connectDownstream", "/v1alpha1:ack"
TOPICS = "/v1/perusertopics/"  # the prefix of every topic request


class HostFailure(Exception):
    """What the host's code raises; it must surface unchanged."""


class Unjudged:
    """What a callback or override may return: an awaitable (a remote
    object's proxy of one) whose attribute lookup raises `error`."""

    def __init__(self, error):
        self.error = error

    def __await__(self):
        return iter(())

    def __getattr__(self, name):
        raise self.error


# ---------------------------------------------------------------------------
# Faults.

class Faults:
    """Counts the calls of each host entry point, and makes one of them raise.

    `entry` and `index` name the call that raises (the index counts from 0
    per entry point); None raises nothing, which only counts. Each service
    calls `hit(name)` as its override starts.
    """

    def __init__(self, entry=None, index=None):
        self.entry = entry
        self.index = index
        self.counts = collections.Counter()
        self.raised = []       # the HostFailure raised, at most one
        self.on_raise = None   # called with the exception before it is raised

    def hit(self, entry):
        """The exception this call must raise, or None; counts the call."""
        index = self.counts[entry]
        self.counts[entry] += 1
        if entry != self.entry or index != self.index:
            return None
        error = HostFailure("%s #%d" % (entry, index))
        self.raised.append(error)
        if self.on_raise is not None:
            self.on_raise(error)
        return error

    def check(self, entry):
        """Raises when this call of `entry` is the chosen one."""
        error = self.hit(entry)
        if error is not None:
            raise error


def _check(faults, entry):
    if faults is not None:
        faults.check(entry)


# ---------------------------------------------------------------------------
# The services.

class Request:
    """One request the client received: its path (below BASE, no query),
    context, delegate (None once let go) and body (read when `read_body`).
    A test may note more of its own on it."""

    def __init__(self, path, context, delegate, body=None):
        self.path, self.context, self.delegate, self.body = path, context, delegate, body
        self.kept = False      # kept by an Execute that then raised
        self.ended = False     # the host completed it (tests that track it)

    # (path, context, delegate), for unpacking and indexing.
    def __iter__(self):
        return iter((self.path, self.context, self.delegate))

    def __getitem__(self, i):
        return (self.path, self.context, self.delegate)[i]

    def __repr__(self):
        return "<Request %s%s%s>" % (self.path, " kept" if self.kept else "",
                                     " ended" if self.ended else "")


def path_of(url):
    """The path of a request's URL below BASE, without its query."""
    return (url[len(BASE):] if url.startswith(BASE) else url).split("?", 1)[0]


class MemoryClient(HttpClient):
    """Records each request and its delegate.

    - `failing`: Execute raises without keeping the request;
    - `keep_then_fail`: Execute records the request, then raises;
    - `dropping`: paths whose delegate is let go of unanswered (recorded
      with the delegate None);
    - `on_execute(delegate)`: called instead of recording;
    - `read_body`: reads the body from the delegate inside Execute, as a
      host about to send it does (through `deliver`, when set);
    - `faults`: the "Execute" entry point; what its chosen call does is
      `fault_mode`: "raise" (without keeping the request), "keep" (keeps the
      request, then raises) or "drop" (lets go of the request unanswered and
      returns).
    """

    def __init__(self, read_body=False):
        super().__init__()
        self.requests = []
        self.failing = False
        self.keep_then_fail = False
        self.dropping = set()
        self.on_execute = None
        self.read_body = read_body
        self.faults = None
        self.fault_mode = "raise"
        self.deliver = None    # calls into the module made from Execute
        self.executing = None  # the path of the latest Execute

    def Execute(self, request_context, delegate):
        self.executing = path_of(request_context.url)
        error = self.faults.hit("Execute") if self.faults is not None else None
        if error is not None and self.fault_mode == "raise":
            raise error
        if error is not None and self.fault_mode == "drop":
            self.requests.append(Request(self.executing, request_context, None))
            return
        if self.failing:
            raise HostFailure("cannot start a thread")
        if self.on_execute is not None:
            self.on_execute(delegate)
            return
        path = path_of(request_context.url)
        if path in self.dropping:
            # Lets go of the request without ever answering it.
            self.requests.append(Request(path, request_context, None))
            return
        request = Request(path, request_context, delegate)
        self.requests.append(request)
        if self.read_body and request_context.has_body_data_sender:
            read = lambda: delegate.OnRequestDataRequested(request_context.request_body_size)
            result = self.deliver(read) if self.deliver is not None else read()
            if result is not None:
                request.body = result[1]
        if error is not None:
            request.kept = True
            raise error
        if self.keep_then_fail:
            raise HostFailure("started, then failed")

    @property
    def delegates(self):
        return [r.delegate for r in self.requests]

    def paths(self):
        return [r.path for r in self.requests]

    def with_path(self, path):
        return [r for r in self.requests if r.path == path]

    def last(self, path):
        """The delegate of the latest request to `path`."""
        return self.with_path(path)[-1].delegate


class Work:
    """One closure posted to the executor."""

    __slots__ = ("due_ms", "seq", "delay_ms", "location", "closure")

    def __init__(self, due_ms, seq, delay_ms, location, closure):
        self.due_ms, self.seq, self.delay_ms = due_ms, seq, delay_ms
        self.location, self.closure = location, closure

    def __lt__(self, other):
        return (self.due_ms, self.seq) < (other.due_ms, other.seq)

    def __repr__(self):
        return "<Work due %d (+%d) from %s>" % (self.due_ms, self.delay_ms, self.location)


class MemoryExecutor(TaskExecutor):
    """Records each posted closure as `Work`, with its due time.

    `run_posted()` runs what is posted now in posting order, whatever its
    delay. `run_next(until_ms)`, `advance(ms)` and `run_until_idle()` run in
    due order and move the time (the `clock`'s, when one is given, else a
    count of this executor's own) to each due time first. `deliver(fn)`,
    when set, makes each call of a closure. `faults`: the "ScheduleWork"
    entry point; what its chosen call does is `fault_mode`: "raise" (without
    keeping the closure) or "keep" (keeps the closure, then raises).
    """

    def __init__(self, clock=None):
        super().__init__()
        self.clock = clock
        self._own_ms = 0
        self._queue = []       # heap of Work
        self._seq = 0
        self.faults = None
        self.fault_mode = "raise"
        self.deliver = None
        self.ran = 0

    @property
    def now_ms(self):
        return self.clock.now_ms if self.clock is not None else self._own_ms

    def _move_to(self, ms):
        if ms <= self.now_ms:
            return
        if self.clock is not None:
            self.clock.advance(ms - self.now_ms)
        else:
            self._own_ms = ms

    def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        error = self.faults.hit("ScheduleWork") if self.faults is not None else None
        if error is not None and self.fault_mode == "raise":
            raise error
        self._seq += 1
        heapq.heappush(self._queue, Work(self.now_ms + delay_ms, self._seq, delay_ms,
                                         location.ToString(), schedule_work_closure))
        if error is not None:
            raise error

    @property
    def posted(self):
        """The work not run yet, in posting order."""
        return sorted(self._queue, key=lambda w: w.seq)

    def _run(self, work):
        self.ran += 1
        if self.deliver is not None:
            self.deliver(work.closure)
        else:
            work.closure()

    def run_posted(self):
        """Runs what is posted now (not what that posts in turn)."""
        posted = self.posted
        self._queue = []
        for work in posted:
            self._run(work)

    def next_due(self):
        return self._queue[0].due_ms if self._queue else None

    def run_next(self, until_ms=None):
        """Runs the earliest work due by `until_ms` (now when None), moving the
        time to its due time first; False when there is none."""
        until = self.now_ms if until_ms is None else until_ms
        if not self._queue or self._queue[0].due_ms > until:
            return False
        work = heapq.heappop(self._queue)
        self._move_to(work.due_ms)
        self._run(work)
        return True

    def advance(self, ms):
        """Runs everything due within `ms` from now, then moves to its end."""
        until = self.now_ms + ms
        while self.run_next(until):
            pass
        self._move_to(until)

    def run_until_idle(self, limit_ms=3600 * 1000, max_runs=10000):
        """Runs work in due order until none is due within `limit_ms` of the
        time it starts at; raises after `max_runs` closures (a livelock)."""
        until = self.now_ms + limit_ms
        runs = 0
        while self.run_next(until):
            runs += 1
            if runs > max_runs:
                raise AssertionError("the executor never went idle: %r" % self._queue[:5])


class MemoryNetwork(NetworkDelegate):
    """Connectivity as the test sets it; `report(online)` tells the listener."""

    def __init__(self, online=True):
        super().__init__()
        self.online = online
        self.calls = []
        self.listener = None
        self.http_errors = []
        self.faults = None

    def IsOnline(self):
        self.calls.append("IsOnline")
        _check(self.faults, "IsOnline")
        return self.online

    def RecordQuaselHttpError(self, qmx_implementation_type, http_code):
        self.http_errors.append((qmx_implementation_type, http_code))
        _check(self.faults, "RecordQuaselHttpError")

    def ListenForNetworkStatusChange(self, callback):
        self.calls.append("ListenForNetworkStatusChange")
        self.listener = callback
        _check(self.faults, "ListenForNetworkStatusChange")
        callback(self.online)

    def report(self, online):
        self.online = online
        self.listener(online)


class MemoryMetrics(MetricsDelegate):
    def __init__(self):
        super().__init__()
        self.assertions = []
        self.faults = None

    def RecordAssertion(self, location):
        self.assertions.append(location.ToString())
        _check(self.faults, "RecordAssertion")


class MemoryLog(HostInstrumentationProvider):
    """Keeps each log line (as the example host's provider does); install
    with Instrumentation.Initialize."""

    def __init__(self):
        super().__init__()
        self.faults = None

    def Log(self, log_level, line):
        super().Log(log_level, line)
        _check(self.faults, "Log")


# ---------------------------------------------------------------------------
# Virtual time.

class VirtualClock:
    """The runtime's clocks, moved only by `advance`; installed while it is
    open (a context manager), for the whole process."""

    def __init__(self):
        import zerin_testing
        self._testing = zerin_testing
        self.now_ms = zerin_testing.install_virtual_clock()

    def advance(self, ms):
        self.now_ms = self._testing.advance_clock(ms)

    def close(self):
        if self._testing is not None:
            self._testing.remove_virtual_clock()
            self._testing = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------------------
# Options and authentication data.

def options(transport=QmxImplementationType.ZVT_STREAM, backoff=True, api_key="key",
            app="app"):
    """Options with every base address at BASE and, unless `backoff` is
    False, a short backoff (20 ms doubling up to 200 ms)."""
    o = PushNotificationManagerOptions()
    o.qmx_implementation_type = transport
    o.qmx_web_api_key = api_key
    o.app_identifier = app
    for name in ("zvt_stream_base_uri", "zvt_connection_base_uri", "device_checkin_base_uri",
                 "device_registration_base_uri", "velko_base_uri"):
        setattr(o, name, BASE)
    if backoff:
        o.exponential_backoff_start_ms = 20
        o.exponential_backoff_limit_ms = 200
        o.exponential_backoff_multiplier = 2
    return o


def stream_auth(token="T1"):
    """Stored stream authentication data: Start connects at once."""
    auth = QmxAuthData()
    assert auth.token.ParseFromString(fps.token_record(token, 1))
    return auth


def connection_auth(client_id="1111", security_token="2222", token="R1"):
    """Stored connection authentication data, its token far from expiry."""
    auth = QmxAuthData()
    assert auth.credentials.ParseFromString(
        fps.credentials_record(client_id, security_token, "v1"))
    assert auth.token.ParseFromString(fps.token_record(token, 10 ** 13))
    return auth


# ---------------------------------------------------------------------------
# A manager over the services.

class MemoryHost:
    """A manager over recording services; `events` collects its callbacks.

    Each callback records (kind, *arguments) first, the connection callback
    its authentication data only with `with_auth_data`, and raises
    HostFailure(kind) while `kind` is in `raising`.
    """

    def __init__(self, opts=None, with_auth_data=False, clock=None, read_body=False):
        self.client, self.executor, self.net, self.metrics = (
            MemoryClient(read_body), MemoryExecutor(clock), MemoryNetwork(), MemoryMetrics())
        self.manager = PushNotificationManager(opts or options(), self.net, self.metrics,
                                               self.executor, self.client)
        self.with_auth_data = with_auth_data
        self.events = []
        self.raising = set()

    def record(self, kind, *args):
        self.events.append((kind,) + args)
        if kind in self.raising:
            raise HostFailure(kind)

    def start(self, auth_data=None, max_retries=-1):
        self.manager.Start(
            auth_data if auth_data is not None else QmxAuthData(), max_retries,
            lambda s, a: self.record("connection", s, *((a,) if self.with_auth_data else ())),
            lambda t, v: self.record("notification", t, v),
            lambda s: self.record("failure", s))

    def callback(self, kind):
        return lambda status: self.record(kind, status)

    def notifications(self):
        return [e for e in self.events if e[0] == "notification"]
