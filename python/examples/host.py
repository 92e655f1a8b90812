"""An example host for the zerin push notification module.

The module opens no socket and starts no thread on the push path: the host
gives it an HTTP client, a task executor, a connectivity delegate, a metrics
sink and a log sink, and feeds it their events.  This file implements all five
with the standard library, in a form a real host can copy:

  EventLoop                    ONE thread that makes every call into the module
                               (HTTP delegate events, executor closures,
                               connectivity changes and the host's own calls
                               such as Start), one at a time.  The module takes
                               no locks, so this is what keeps it consistent.
  HostHttpClient               http.client; one worker thread per request does
                               only socket I/O and posts each event to the loop.
  HostTaskExecutor             runs posted closures on the loop after their delay.
  HostNetworkDelegate          reports connectivity and HTTP errors.
  HostMetricsDelegate          collects assertion reports.
  HostInstrumentationProvider  collects (and optionally prints) log lines.
  Host                         all of the above for one PushNotificationManager,
                               with an orderly shutdown.

demo.py (`make demo`) drives a manager through this host against the local
push service of fake_push_service.py, with the stream transport and then the
connection transport, and says at each step what the host heard and why.

The pure-Python parts (EventLoop, the HTTP exchange) do not need the module:
without it the interface base classes are plain `object`, so they can be
exercised with stand-in delegates.
"""

import enum
import heapq
import http.client
import itertools
import socket
import ssl
import threading
import time
import traceback
import urllib.parse

try:
    from zerin.client.base.instrumentation import Instrumentation, InstrumentationProvider
    from zerin.client.base.location import LogLevel
    from zerin.client.base.task_executor import TaskExecutor
    from zerin.client.common.http_client import HttpClient
    from zerin.client.common.metrics_delegate import MetricsDelegate
    from zerin.client.proto.invalidations_proto import QmxImplementationType
    from zerin.client.proto.status_proto import Status
    from zerin.invalidations.push_notification_manager import (
        PushNotificationManager, PushNotificationManagerOptions)
    from zerin.invalidations.qmx import NetworkDelegate, QmxAuthData
    ZERIN_IMPORT_ERROR = None
except ImportError as error:  # the module, or its push-service bindings, are not built
    ZERIN_IMPORT_ERROR = error
    InstrumentationProvider = TaskExecutor = HttpClient = object
    MetricsDelegate = NetworkDelegate = object
    Instrumentation = LogLevel = QmxImplementationType = None
    PushNotificationManager = PushNotificationManagerOptions = QmxAuthData = None

    class Status(enum.IntEnum):
        """The status codes the host itself reports, for use without the module."""
        SUCCESS = 1
        UNAVAILABLE_WHILE_OFFLINE = 2
        GENERIC_ERROR = 3
        AUTH_ERROR = 4
        CANCELLED = 8
        TEMPORARILY_UNAVAILABLE = 10
        INVALID_ARGUMENT = 14
        UNKNOWN_STATUS = 22
        NETWORK_TRANSPORT_ERROR = 58

# A failed or cancelled exchange is reported with this code (a transport
# error).  For a request the module asked to cancel, CANCELLED gives the same
# result; for an abort of the host's own (an idle timeout, say) only a
# failure status will do, so one code serves both.
NETWORK_TRANSPORT_ERROR = 58


def status_name(status) -> str:
    name = getattr(status, "name", None)
    return name if name and "?" not in name else "status %d" % int(status)


# ---------------------------------------------------------------------------
# The event loop.

class EventLoop:
    """One thread running callbacks in due order (FIFO for equal due times).

    `post()` and `call_later()` may be used from any thread.  An exception
    raised by a callback is kept in `errors` (and printed, unless `on_error`
    is given) and the loop goes on: with this module that is how an exception
    raised by a host callback surfaces.  A KeyboardInterrupt or SystemExit (a
    Ctrl-C that lands in a callback of a loop run on the main thread, an
    exit) ends the loop: it goes on up the loop's thread, nothing more runs
    on the loop, and a `call()` still waiting raises RuntimeError.
    """

    def __init__(self, name="zerin-events", on_error=None):
        self.errors = []
        self.on_error = on_error
        self._heap = []
        self._seq = itertools.count()
        # Re-entrant: a signal handler's post (see Host.post_shutdown) may
        # land while this thread holds it, inside a post or the loop itself.
        self._cond = threading.Condition(threading.RLock())
        self._stopped = False
        # The events that call()s wait on: each is set when its call has
        # run, and all of them when the loop ends.
        self._waiting = set()
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def call_later(self, delay_ms, fn, *args) -> bool:
        """Runs fn(*args) on the loop after delay_ms; False once stopped."""
        due = time.monotonic() + max(delay_ms, 0) / 1000.0
        with self._cond:
            if self._stopped:
                return False
            heapq.heappush(self._heap, (due, next(self._seq), fn, args))
            self._cond.notify()
        return True

    def post(self, fn, *args) -> bool:
        """Runs fn(*args) on the loop; safe from a signal handler."""
        return self.call_later(0, fn, *args)

    def call(self, fn, *args, timeout=10.0):
        """Runs fn(*args) on the loop, waits for it and returns its result.

        What fn raises is raised here, but for a KeyboardInterrupt or
        SystemExit: that one ends the loop it landed in (see the class), and
        the caller gets a RuntimeError, as for a call the loop ended before
        running."""
        if self.in_loop():
            return fn(*args)
        box, done = {}, threading.Event()

        def run():
            try:
                box["result"] = fn(*args)
            except Exception as e:  # handed to the caller
                box["error"] = e
            except BaseException as e:  # goes on up the loop's thread
                box["ended_by"] = type(e).__name__
                raise
            finally:
                done.set()
        self._waiting.add(done)
        try:
            if not self.post(run):
                raise RuntimeError("event loop stopped")
            if not done.wait(timeout):
                raise TimeoutError("event loop did not run the call within %.1f s" % timeout)
        finally:
            self._waiting.discard(done)
        if "error" in box:
            raise box["error"]
        if "result" in box:
            return box["result"]
        raise RuntimeError("event loop ended%s before the call returned" % (
            " by " + box["ended_by"] if "ended_by" in box else ""))

    def in_loop(self) -> bool:
        return threading.current_thread() is self._thread

    def stop(self):
        """Stops the loop; callbacks not yet run are dropped, never run."""
        with self._cond:
            self._stopped = True
            dropped, self._heap = self._heap, []
            self._cond.notify()
        if not self.in_loop() and self._thread.is_alive():
            self._thread.join()
        del dropped  # destroyed here, outside the lock

    def _run(self):
        try:
            self._turns()
        finally:
            # However the loop ends (stop(), or what a callback raised that
            # is no Exception), nothing runs on it any more, and a call()
            # still waiting hears so.
            with self._cond:
                self._stopped = True
                dropped, self._heap = self._heap, []
            for done in list(self._waiting):
                done.set()
            del dropped

    def _turns(self):
        while True:
            with self._cond:
                while True:
                    if self._stopped:
                        return
                    now = time.monotonic()
                    if self._heap and self._heap[0][0] <= now:
                        _, _, fn, args = heapq.heappop(self._heap)
                        break
                    self._cond.wait(self._heap[0][0] - now if self._heap else None)
            try:
                fn(*args)
            except Exception as e:
                self.errors.append(e)
                if self.on_error:
                    self.on_error(e)
                else:
                    traceback.print_exc()
            del fn, args


# ---------------------------------------------------------------------------
# The service objects.

class HostTaskExecutor(TaskExecutor):
    """Runs each posted closure once, on the event loop, after its delay."""

    def __init__(self, loop: EventLoop):
        super().__init__()
        self.loop = loop
        self.posted = []  # (delay_ms, location text) of every posting

    def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        self.posted.append((delay_ms, location.ToString()))
        self.loop.call_later(delay_ms, schedule_work_closure)


class HostNetworkDelegate(NetworkDelegate):
    """Connectivity as the host knows it; `set_online()` reports a change."""

    def __init__(self, loop: EventLoop, online=True):
        super().__init__()
        self.loop = loop
        self.online = online
        self.http_errors = []  # (transport type, HTTP code)
        self._listener = None

    def IsOnline(self):
        return self.online

    def RecordQuaselHttpError(self, qmx_implementation_type, http_code):
        self.http_errors.append((int(qmx_implementation_type), http_code))

    def ListenForNetworkStatusChange(self, callback):
        self._listener = callback
        callback(self.online)  # the current state at once, as the listener expects

    def set_online(self, online: bool):
        self.loop.post(self._report, online)

    def forget_listener(self):
        self._listener = None

    def _report(self, online):
        self.online = online
        if self._listener is not None:
            self._listener(online)


class HostMetricsDelegate(MetricsDelegate):
    """Keeps the site of every failed assertion the module reports."""

    def __init__(self):
        super().__init__()
        self.assertions = []

    def RecordAssertion(self, location):
        self.assertions.append(location.ToString())


class HostInstrumentationProvider(InstrumentationProvider):
    """Keeps the module's log lines; `echo(level, line)` also shows them."""

    def __init__(self, echo=None):
        super().__init__()
        self.lines = []
        self.echo = echo

    def RecordTraceEvent(self, event):
        pass

    def BeginFieldEvent(self, event, id):
        pass

    def EndFieldEvent(self, event, cancelled, id):
        pass

    def Log(self, log_level, line):
        self.lines.append((log_level, line))
        if self.echo:
            self.echo(log_level, line)


# ---------------------------------------------------------------------------
# The HTTP client.

class HostHttpClient(HttpClient):
    """http.client with a worker thread per request; events go to the loop.

    Per request: the body is pulled once on the calling (loop) thread, the
    worker connects, sends and reads, and posts the status code, each header,
    each piece of the body as it arrives and finally the completion.  While a
    request runs the loop polls its delegate's ShouldCancelRequest every
    POLL_MS; a cancellation, or a delegate that refuses a chunk, aborts the
    socket and completes the request at once with `cancel_status`.
    """

    POLL_MS = 50
    READ_SIZE = 64 * 1024
    CONNECT_TIMEOUT_S = 30.0
    ONE_SHOT_TIMEOUT_S = 30.0  # for requests without an idle limit of their own

    def __init__(self, loop: EventLoop, network: HostNetworkDelegate = None,
                 cancel_status=None, ssl_context=None):
        super().__init__()
        self.loop = loop
        self.network = network
        self.cancel_status = cancel_status if cancel_status is not None else \
            Status(NETWORK_TRANSPORT_ERROR)
        self.ssl_context = ssl_context
        self.executed = []  # (method, path) of every request
        self._lock = threading.Lock()
        self._exchanges = set()   # requests not yet completed
        self._workers = set()     # worker threads, pruned of finished ones now and then

    def Execute(self, request_context, delegate):
        exchange = _Exchange(self, request_context, delegate)
        # The path only: queries and headers may carry tokens.
        self.executed.append((exchange.method, urllib.parse.urlsplit(exchange.url).path))
        with self._lock:
            self._exchanges.add(exchange)
        exchange.start()

    def in_flight(self) -> int:
        with self._lock:
            return len(self._exchanges)

    def abort_all(self, join_timeout=5.0):
        """Aborts every request without calling its delegate, then joins every worker.

        For shutdown: call it after the event loop has stopped (or on the loop).
        """
        with self._lock:
            exchanges, self._exchanges = list(self._exchanges), set()
        for exchange in exchanges:
            exchange.abandon()
        with self._lock:
            workers = list(self._workers)
        for worker in workers:
            if worker is not threading.current_thread():
                worker.join(join_timeout)

    def _forget(self, exchange):
        with self._lock:
            self._exchanges.discard(exchange)

    def _worker_started(self, thread):
        with self._lock:
            self._workers = {t for t in self._workers if t.is_alive()}
            self._workers.add(thread)


class _Aborted(Exception):
    pass


class _Exchange:
    """One request: worker-thread I/O, loop-thread delegate calls."""

    def __init__(self, client: HostHttpClient, rc, delegate):
        self.client = client
        self.loop = client.loop
        self.method = rc.http_method.name
        self.url = rc.url
        self.headers = list(rc.headers)
        self.max_idle_seconds = rc.max_idle_seconds
        self.delegate = delegate      # kept until the completion: dropping it destroys it
        self.body = None
        self.setup_error = None
        if rc.has_body_data_sender:
            size = rc.request_body_size if rc.request_body_size >= 0 else 1 << 20
            try:
                n, data = delegate.OnRequestDataRequested(size)
                if isinstance(data, str):
                    data = data.encode("utf-8", "surrogateescape")
                self.body = bytes(data[:n])
            except Exception as e:  # the request fails; the delegate still completes
                self.setup_error = e
        self.done = False             # read and written on the loop thread
        self._sock = None
        self._sock_lock = threading.Lock()
        self._abandoned = False
        self._thread = threading.Thread(target=self._work, daemon=True,
                                        name="http %s" % self.method)

    def start(self):
        if self.setup_error is not None:
            self.loop.post(self._fail_setup)
            return
        try:
            self._thread.start()
        except BaseException:
            # No thread: nothing to join and no request to abort.
            self.client._forget(self)
            raise
        self.client._worker_started(self._thread)
        self.loop.call_later(HostHttpClient.POLL_MS, self._poll)

    def _fail_setup(self):
        if not self.done:
            self._finish(Status(NETWORK_TRANSPORT_ERROR))
        raise self.setup_error  # kept in the loop's errors like any other host error

    def abandon(self):
        """Host shutdown: stop the I/O and drop the delegate without a call."""
        self.done = True
        self._abort_socket()
        self.delegate = None

    # -- worker thread
    def _work(self):
        post = self.loop.post
        conn = None
        try:
            parts = urllib.parse.urlsplit(self.url)
            target = self.url[len("%s://%s" % (parts.scheme, parts.netloc)):] or "/"
            if self.max_idle_seconds > 0:
                timeout = self.max_idle_seconds
            else:
                timeout = None if self.method == "GET" else HostHttpClient.ONE_SHOT_TIMEOUT_S
            connect_timeout = HostHttpClient.CONNECT_TIMEOUT_S
            if parts.scheme == "http":
                conn = http.client.HTTPConnection(parts.hostname, parts.port,
                                                  timeout=connect_timeout)
            elif parts.scheme == "https":
                conn = http.client.HTTPSConnection(
                    parts.hostname, parts.port, timeout=connect_timeout,
                    context=self.client.ssl_context or ssl.create_default_context())
            else:
                raise ValueError("unsupported URL scheme %r" % parts.scheme)
            conn.connect()
            conn.sock.settimeout(timeout)
            with self._sock_lock:
                if self._abandoned:
                    raise _Aborted()
                self._sock = conn.sock
            conn.putrequest(self.method, target, skip_accept_encoding=True)
            for name, value in self.headers:
                conn.putheader(name, value)
            if self.body is not None:
                conn.putheader("Content-Length", str(len(self.body)))
            conn.endheaders(self.body)
            response = conn.getresponse()
            post(self._on_code, response.status)
            for name, value in response.getheaders():
                post(self._on_header, name, value)
            while True:
                data = response.read1(HostHttpClient.READ_SIZE)
                if not data:
                    break
                post(self._on_chunk, data)
            post(self._on_complete, None)
        except Exception as e:  # any failure of the exchange, reported as such
            post(self._on_complete, e)
        finally:
            if conn is not None:
                conn.close()

    def _abort_socket(self):
        with self._sock_lock:
            self._abandoned = True
            sock = self._sock
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    # -- loop thread
    def _on_code(self, code):
        if not self.done:
            self.delegate.OnResponseCodeReceived(code)

    def _on_header(self, name, value):
        if not self.done:
            self.delegate.OnResponseHeaderReceived(name, value)

    def _on_chunk(self, data):
        if self.done:
            return
        accepted = self.delegate.OnResponseDataChunkReceived(data)
        # The call may have ended the request itself: a shutdown from the log
        # sink on a line logged inside it, or a nested loop's poll. Only a
        # request still open is completed.
        if not accepted and not self.done:
            self._finish(self.client.cancel_status, abort=True)

    def _on_complete(self, error):
        if self.done:
            return
        if error is None:
            self._finish(Status.SUCCESS)
        elif self.client.network is not None and not self.client.network.online:
            self._finish(Status.UNAVAILABLE_WHILE_OFFLINE)
        else:
            self._finish(Status(NETWORK_TRANSPORT_ERROR))

    def _poll(self):
        if self.done:
            return
        if self.delegate.ShouldCancelRequest():
            self._finish(self.client.cancel_status, abort=True)
        else:
            self.loop.call_later(HostHttpClient.POLL_MS, self._poll)

    def _finish(self, status, abort=False):
        self.done = True
        if abort:
            self._abort_socket()
        delegate, self.delegate = self.delegate, None
        self.client._forget(self)
        delegate.OnResponseComplete(status)  # may Execute the next request


# ---------------------------------------------------------------------------
# One manager and its services.

class Host:
    """The services of one PushNotificationManager, on one event loop.

    Every call into the manager goes through `call()`, which runs it on the
    loop.  `shutdown()` follows the README's shutdown recipe, so nothing ever
    calls into a manager that is gone.
    """

    # The event loop's class: a host whose callbacks run the loop again from
    # inside themselves (a modal dialog) gives one that can.
    loop_class = EventLoop

    def __init__(self, online=True, on_error=None):
        self.loop = self.loop_class(on_error=on_error).start()
        self.executor = HostTaskExecutor(self.loop)
        self.network = HostNetworkDelegate(self.loop, online)
        self.metrics = HostMetricsDelegate()
        self.http = HostHttpClient(self.loop, self.network)
        self.manager = None

    def create_manager(self, options):
        self.manager = self.loop.call(PushNotificationManager, options, self.network,
                                      self.metrics, self.executor, self.http)
        return self.manager

    def call(self, fn, *args, timeout=10.0):
        return self.loop.call(fn, *args, timeout=timeout)

    def shutdown(self):
        """Shuts the manager down; its callbacks hear nothing of it.

        The manager has no stop call and cancels nothing when dropped, so:
        1. stop the event loop: no delegate event, executor closure or
           connectivity report reaches the manager any more, and closures
           not run yet are dropped unrun;
        2. abort every request's I/O, join the workers and let go of the
           delegates without completing them: a completion, CANCELLED
           included, would be an event the manager acts on (a stream heard
           as ended, a notification delivered unconfirmed);
        3. forget the connectivity listener;
        4. drop the manager (the service objects go with the Host, after it).

        Never from a signal handler: see post_shutdown().
        """
        self.loop.stop()
        self.http.abort_all()
        self.network.forget_listener()
        self.manager = None

    def post_shutdown(self, *signal_args):
        """Has the event loop run shutdown() once the call it runs returns.

        The form for a signal handler: `signal.signal(signal.SIGTERM,
        host.post_shutdown)`.  A handler runs between any two lines of the
        thread it interrupts, Execute or a post to the loop included, and
        shutdown() there would wait for ever on a lock that thread holds,
        or miss a request Execute has not recorded yet, which then goes out
        after it.  Posting takes only the loop's re-entrant lock.
        """
        self.loop.post(self.shutdown)


def stream_options(base_uri: str):
    """Options for the stream transport against a service at base_uri."""
    options = PushNotificationManagerOptions()
    options.qmx_implementation_type = QmxImplementationType.ZVT_STREAM
    _set_common(options, base_uri)
    return options


def connection_options(base_uri: str, api_key="demo-api-key", app="org.example.demo"):
    """Options for the connection transport against a service at base_uri."""
    options = PushNotificationManagerOptions()
    options.qmx_implementation_type = QmxImplementationType.ZVT_CONNECTION
    options.qmx_web_api_key = api_key
    options.app_identifier = app
    _set_common(options, base_uri)
    return options


def _set_common(options, base_uri):
    options.zvt_stream_base_uri = base_uri
    options.zvt_connection_base_uri = base_uri
    options.device_checkin_base_uri = base_uri
    options.device_registration_base_uri = base_uri
    options.velko_base_uri = base_uri
    options.exponential_backoff_start_ms = 20
    options.exponential_backoff_limit_ms = 200
    options.exponential_backoff_multiplier = 2
