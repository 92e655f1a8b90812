"""What the test hosts on an event loop (glib_host.py, qt_host.py,
tornado_host.py, pycurl_host.py, httpx_host.py) share: the services they
hand the manager, the host's own calls into it, the end of an exchange, and
(`call_on`) a call from the test thread into a loop run by a thread of its
own.  Only the loop and the HTTP library differ.

    class MyHost(loop_host.LoopHost):
        def later(self, delay_ms, closure): ...        # a timer of the loop
        def execute(self, request_context, delegate):  # a request of the library
            MyExchange(self, request_context, delegate).start()

    class MyExchange(loop_host.ExchangeEnd):
        def _stop(self): ...       # stops the I/O, then `_mark_done()`
        def _mark_done(self): ...  # `done`, out of `host.exchanges`, no poll

On a loop whose timers' handles have `cancel()`, `loop_host.TimerHost`
gives `later` (the host gives `_call_later(delay_s, fn)`) and
`loop_host.PolledExchange` the exchange's poll and `_mark_done` (it calls
`_start_polling()` as it starts).

Not a test file: the hosts import it.
"""

import concurrent.futures
import time

from zerin.client.base.task_executor import TaskExecutor
from zerin.client.common.http_client import HttpClient
from zerin.client.common.metrics_delegate import MetricsDelegate
from zerin.client.proto.status_proto import Status
from zerin.invalidations.push_notification_manager import PushNotificationManager
from zerin.invalidations.qmx import NetworkDelegate

TRANSPORT_FAILURE = Status(58)
POLL_S = 0.05   # a TimerHost's exchanges: the cancellation poll and the host's clock


def call_on(post, fn, *args, timeout=5.0):
    """Runs `fn(*args)` on a loop's thread, through `post(closure)`, which
    hands a closure to that loop from any thread, and returns what it
    returned (or raises what it raised) within `timeout` seconds.  Never from
    the loop's own thread."""
    done = concurrent.futures.Future()

    def run():
        try:
            done.set_result(fn(*args))
        except BaseException as error:  # handed to the caller
            done.set_exception(error)
    post(run)
    return done.result(timeout)


class Executor(TaskExecutor):
    def __init__(self, host):
        super().__init__()
        self.host = host

    def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        self.host.later(delay_ms, schedule_work_closure)


class Network(NetworkDelegate):
    """Connectivity as the host reports it (`LoopHost.set_online`)."""

    def __init__(self, online=True):
        super().__init__()
        self.online = online
        self.listener = None
        self.http_errors = []

    def IsOnline(self):
        return self.online

    def RecordQuaselHttpError(self, qmx_implementation_type, http_code):
        self.http_errors.append(http_code)

    def ListenForNetworkStatusChange(self, callback):
        self.listener = callback
        callback(self.online)


class Metrics(MetricsDelegate):
    def __init__(self):
        super().__init__()
        self.assertions = []     # where each soft assertion was raised

    def RecordAssertion(self, location):
        self.assertions.append(location.ToString())


class Client(HttpClient):
    def __init__(self, host):
        super().__init__()
        self.host = host

    def Execute(self, request_context, delegate):
        self.host.execute(request_context, delegate)


class LoopHost:
    """The services and the host's own calls; a subclass adds the loop
    (`later`), the requests (`execute`) and the shutdown."""

    def __init__(self, online=True):
        self.network = Network(online)
        self.metrics = Metrics()
        self.executor = Executor(self)
        self.client = Client(self)
        self.manager = None
        self.exchanges = set()   # requests not completed yet
        self.errors = []         # what the host's calls into the module raised
        self.failures = []       # (method, path, error): never the URL's query
        self.closed = False

    def create_manager(self, opts):
        self.manager = PushNotificationManager(
            opts, self.network, self.metrics, self.executor, self.client)
        return self.manager

    def call(self, fn, *args):
        """One call into the module; what it raises is kept, and the host
        goes on as if it had returned."""
        try:
            return fn(*args)
        except Exception as error:
            self.errors.append(error)
            return None

    def set_online(self, online):
        self.network.online = online
        if self.network.listener is not None and not self.closed:
            self.call(self.network.listener, online)


class TimerHost(LoopHost):
    """A LoopHost whose loop times closures with `call_later(delay_s, fn)`,
    whose handles have `cancel()` (asyncio's loop, Tornado's IOLoop, the curl
    host's own), reached through `_call_later`: the executor's closures are
    timers of that loop, and `_shut_down` takes the steps every shutdown of such
    a host begins with."""

    def __init__(self, online=True):
        super().__init__(online)
        self.handles = set()     # executor closures not run yet

    def _call_later(self, delay_s, fn):
        raise NotImplementedError

    def later(self, delay_ms, closure):
        if self.closed:
            return

        def run():
            self.handles.discard(handle)
            if not self.closed:
                self.call(closure)
        handle = self._call_later(delay_ms / 1000, run)
        self.handles.add(handle)

    def _shut_down(self):
        """The README's steps, at once: no event reaches the manager from
        here on, its timers go, every open request is aborted and let go of
        without a completion, the listener is forgotten and the manager
        dropped.  False when the host was closed already."""
        if self.closed:
            return False
        self.closed = True
        for handle in self.handles:
            handle.cancel()
        self.handles.clear()
        for exchange in list(self.exchanges):
            exchange.let_go()
        self.network.listener = None
        self.manager = None
        return True


class ExchangeEnd:
    """How one request of a loop host ends, whatever its library: `host`,
    `delegate` (None once let go of), `method`, `path`, `stream`, `idle_s`,
    `deadline` and `done` are the exchange's."""

    def _heard(self):
        """A byte came: the idle clock starts over (a one-shot request's
        clock runs on)."""
        if self.stream:
            self.deadline = None if self.idle_s is None else time.monotonic() + self.idle_s

    def _abort(self, status=TRANSPORT_FAILURE):
        """The manager asked for it, or the host timed the request out."""
        self._stop()
        self._finish(status)

    def let_go(self):
        """Shutdown: the I/O stops, the delegate goes without a completion."""
        self.delegate = None
        self._stop()

    def _finish(self, status):
        """Completes the request, once, unless the host let go of it."""
        delegate = self.delegate
        self.delegate = None
        self._mark_done()
        if delegate is not None and not self.host.closed:
            self.host.call(delegate.OnResponseComplete, status)

    def _failure_status(self):
        return TRANSPORT_FAILURE if self.host.network.online else Status.UNAVAILABLE_WHILE_OFFLINE

    def _call(self, name, *args):
        if self.done or self.delegate is None or self.host.closed:
            return None
        return self.host.call(getattr(self.delegate, name), *args)

    # The response's headers not handed on yet, for an exchange whose code's
    # call may run a nested loop that reads the body on (a list of its own).
    response_headers = ()

    def _hand_on_headers(self):
        """The headers not handed on yet, in order, before any piece of the
        body (a nested loop inside the code's call may read one first)."""
        while self.response_headers and not self.done:
            name, value = self.response_headers.pop(0)
            self._call("OnResponseHeaderReceived", name, value)


class PolledExchange(ExchangeEnd):
    """An exchange of a `TimerHost`: every POLL_S, on the host's timers, it
    asks the delegate whether to cancel and checks the host's own clock
    (`deadline`; none unless the exchange sets one), from `_start_polling`
    until `_mark_done`."""

    deadline = None
    poller = None

    def _start_polling(self):
        self.poller = self.host._call_later(POLL_S, self._poll)

    def _poll(self):
        self.poller = None
        if self.done:
            return
        if self._call("ShouldCancelRequest"):
            if not self.done:
                self._abort()
            return
        if self.deadline is not None and time.monotonic() >= self.deadline:
            self.host.failures.append((self.method, self.path, "timed out"))
            self._abort(self._failure_status())
            return
        if not self.done:
            self._start_polling()

    def _mark_done(self):
        self.done = True
        self.host.exchanges.discard(self)
        if self.poller is not None:
            self.poller.cancel()
            self.poller = None
