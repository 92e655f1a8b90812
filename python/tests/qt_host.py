"""A host on Qt: QNetworkAccessManager for HTTP, QTimer for the rest.

`QtHost` runs everything on the Qt event loop of the thread it lives on:
each request is a QNetworkReply of the host's own QNetworkAccessManager,
its events (metaDataChanged, readyRead, finished) are pumped into the
delegate from the request's slots, each request has a 50 ms QTimer that
polls its cancellation and its deadline, and each executor closure is a
single-shot QTimer.  Delegate calls are made straight from those slots: no
posting, no locks.  Every signal goes to a pyqtSlot of a QObject of the
host, never to a plain Python callable: PyQt makes a proxy QObject for each
of those, and the tests of this host crashed now and then inside PyQt's
handling of them (lambdas on `destroyed`; closures connected on a worker
thread while the GUI thread connected its own).

`WorkerThreadHost` puts a `QtHost` and its manager on a worker QThread, so
that the GUI thread never calls into the manager: the GUI asks the worker
for a call (`ask`), and takes the manager's callbacks from the worker one at
a time (`_Handover`).

Every QObject the host makes is its child (the requests, their timers, the
executor's timers) or its network access manager's (the replies), so that
`left()` tells a test what a shutdown left behind.

The same host runs on Qt 5 (PyQt5) and Qt 6 (PyQt6): ZERIN_TEST_QT=6 in the
environment picks PyQt6.  The two cannot be loaded into one process.
"""

import collections
import os
import threading
import time
import urllib.parse

QT_MAJOR = 6 if os.environ.get("ZERIN_TEST_QT") == "6" else 5
if QT_MAJOR == 6:
    from PyQt6 import sip
    from PyQt6.QtCore import (QByteArray, QObject, QThread, QTimer, QUrl, Qt, pyqtSignal,
                              pyqtSlot)
    from PyQt6.QtNetwork import QNetworkAccessManager, QNetworkReply, QNetworkRequest
else:
    from PyQt5 import sip
    from PyQt5.QtCore import (QByteArray, QObject, QThread, QTimer, QUrl, Qt, pyqtSignal,
                              pyqtSlot)
    from PyQt5.QtNetwork import QNetworkAccessManager, QNetworkReply, QNetworkRequest

from zerin.client.proto.status_proto import Status
from zerin.invalidations.qmx import QmxAuthData

from loop_host import ExchangeEnd, LoopHost

POLL_MS = 50
CONNECT_TIMEOUT_S = 30.0   # a stream request's connect, send and response head
ONE_SHOT_TIMEOUT_S = 30.0  # a whole one-shot request (a POST)
STREAM_IDLE_S = None       # tests: every stream's idle timeout, for max_idle_seconds

# QNetworkAccessManager reports a response of 4xx or 5xx as an error of its
# own (503 as ServiceUnavailableError, 401 as AuthenticationRequiredError,
# ...), but only once that response has come whole; a transfer that broke
# reports a transport error instead.  The module judges the code itself, so
# these errors, with a code of 400 or more, are a completed exchange.
_E = QNetworkReply.NetworkError
HTTP_STATUS_ERRORS = frozenset({
    _E.ProtocolInvalidOperationError, _E.AuthenticationRequiredError, _E.ContentAccessDenied,
    _E.ContentNotFoundError, _E.ContentOperationNotPermittedError,
    _E.ProxyAuthenticationRequiredError, _E.ContentConflictError, _E.ContentGoneError,
    _E.UnknownContentError, _E.InternalServerError, _E.OperationNotImplementedError,
    _E.ServiceUnavailableError, _E.UnknownServerError})
_STATUS_CODE = QNetworkRequest.Attribute.HttpStatusCodeAttribute


def _number(error):
    """A NetworkError as a number: an int on PyQt5, an enum on PyQt6."""
    return getattr(error, "value", error)


class QtHost(QObject, LoopHost):
    """The manager's host on the Qt event loop of the thread that makes it.
    Connectivity is the host's to report (`set_online`): Qt 5's own source
    of it (QNetworkConfigurationManager, the bearer plugins) is deprecated
    and knows nothing on many systems."""

    def __init__(self, online=True, cancel_reflex=False):
        # PyQt hands the keyword it does not take on to LoopHost.
        super().__init__(online=online)
        # The reflex this host must not have (kept for the tests that show
        # what it costs): abort a reply and complete it from `finished`,
        # taking OperationCanceledError for CANCELLED.  A transfer timeout
        # ends a reply with that same error.
        self.cancel_reflex = cancel_reflex
        # Its own manager: the requests of all users of one manager share
        # its six connections per host, and one push manager may hold four
        # at once for hours (the stream among them).
        self.nam = QNetworkAccessManager(self)
        self.timers = set()      # executor timers not fired yet
        self._depth = 0          # host slots on the stack
        self._doomed = []        # QObjects to delete once none is

    def execute(self, request_context, delegate):
        _Exchange(self, request_context, delegate).start()

    def start(self, on_connection, on_notification, on_failure):
        """Starts the manager afresh (no stored data), retrying without end."""
        self.call(self.manager.Start, QmxAuthData(), -1,
                  on_connection, on_notification, on_failure)

    def later(self, delay_ms, closure):
        if not self.closed:
            self.timers.add(_Task(self, delay_ms, closure))

    def shutdown(self):
        """No event reaches the manager from here on: its timers go, every
        open request is aborted and let go of without a completion, the
        connectivity listener is forgotten and the manager dropped; the
        network access manager goes last, and its connections with it."""
        if self.closed:
            return
        self.closed = True
        for task in list(self.timers):
            task.stop()
            self._dispose(task)
        self.timers.clear()
        for exchange in list(self.exchanges):
            exchange.let_go()
        self.network.listener = None
        self.manager = None
        self._dispose(self.nam)

    # -- the host's QObjects
    def left(self):
        """The host's QObjects that Qt has not destroyed (its network access
        manager, the replies, the timers).  Asked from another thread only
        once the host's thread has ended."""
        return [] if sip.isdeleted(self) else self.findChildren(QObject)

    def in_slot(self, fn):
        """Runs `fn()` as the body of a slot of the host: no QObject of the
        host is deleted while one is on the stack (see `_dispose`).  What it
        raises is kept in `errors`: PyQt aborts the process on an exception
        that leaves a slot."""
        self._depth += 1
        try:
            fn()
        except Exception as error:
            self.errors.append(error)
        finally:
            self._depth -= 1
            if not self._depth:
                self._bury()

    def _dispose(self, obj):
        """Deletes `obj` once no slot of the host is on the stack.  A slot
        may run a modal dialog, whose nested loop runs deferred deletions:
        a reply deleted there while one of its own slots is still on the
        stack below the dialog is gone when that slot goes on (in PyQt a
        RuntimeError out of the slot, which aborts the process)."""
        self._doomed.append(obj)
        if not self._depth:
            self._bury()

    def _bury(self):
        doomed, self._doomed = self._doomed, []
        for obj in doomed:
            obj.deleteLater()


class _Task(QTimer):
    """One executor closure: a single-shot timer of the host."""

    def __init__(self, host, delay_ms, closure):
        super().__init__(host)
        self.host, self.closure = host, closure
        self.setSingleShot(True)
        self.timeout.connect(self._fire)
        self.start(max(int(delay_ms), 0))

    @pyqtSlot()
    def _fire(self):
        self.host.in_slot(self._run)

    def _run(self):
        self.host.timers.discard(self)
        self.host._dispose(self)
        closure, self.closure = self.closure, None
        if not self.host.closed:
            self.host.call(closure)


class _Exchange(QObject, ExchangeEnd):
    """One request, on the host's thread from start to end; a child of the
    host, as its poll timer is its child."""

    def __init__(self, host, rc, delegate):
        super().__init__(host)
        self.host, self.delegate = host, delegate
        self.method = rc.http_method.name
        self.url = rc.url
        self.path = urllib.parse.urlsplit(rc.url).path
        self.headers = list(rc.headers)
        # Only the two stream requests are GETs: they get an idle timeout of
        # max_idle_seconds (none at -1), Qt's transfer timeout, which each
        # byte restarts; a POST gets a timeout of the host's own over the
        # whole exchange.  The host's own clock also bounds a stream's
        # connect, request and head: it runs from here, and stops once the
        # head has come (Qt's clock goes on from there).
        self.stream = self.method == "GET"
        self.idle_s = rc.max_idle_seconds if self.stream and rc.max_idle_seconds > 0 else None
        if self.stream and STREAM_IDLE_S is not None:
            self.idle_s = STREAM_IDLE_S
        self.deadline = time.monotonic() + (CONNECT_TIMEOUT_S if self.stream
                                            else ONE_SHOT_TIMEOUT_S)
        self.body = None         # None: no body; False: the delegate's call raised
        if rc.has_body_data_sender:
            size = rc.request_body_size if rc.request_body_size >= 0 else 1 << 20
            got = host.call(delegate.OnRequestDataRequested, size)
            self.body = False if got is None else bytes(got[1])
        self.reply = None
        self.poller = None
        self.heard_code = False
        self.done = False        # completed, or let go of

    def start(self):
        if self.body is False:
            self.host.failures.append((self.method, self.path, "no body"))
            self._finish(self._failure_status())
            return
        request = QNetworkRequest(QUrl(self.url))
        for name, value in self.headers:
            request.setRawHeader(name.encode("latin-1"),
                                 value.encode("utf-8", "surrogateescape"))
        # Never an answer from a cache.
        request.setAttribute(QNetworkRequest.Attribute.CacheLoadControlAttribute,
                             QNetworkRequest.CacheLoadControl.AlwaysNetwork)
        if self.idle_s is not None:
            request.setTransferTimeout(max(1, int(self.idle_s * 1000)))
        nam = self.host.nam
        if self.method == "GET":
            self.reply = nam.get(request)
        elif self.method == "POST":
            self.reply = nam.post(request, QByteArray(self.body or b""))
        else:
            self.reply = nam.sendCustomRequest(request, self.method.encode(),
                                               QByteArray(self.body or b""))
        # A connection closed before any byte of the response came (a kept
        # one the server closed meanwhile, or a fresh one) has Qt send the
        # request once more by itself, a POST acknowledgement included: the
        # one resend a host may make.  So the host makes none of its own,
        # and hears such a cut only when it cuts the resend as well.
        self.host.exchanges.add(self)
        for signal in (self.reply.metaDataChanged, self.reply.readyRead, self.reply.finished):
            signal.connect(self._on_reply)
        # One timer per request: a QTimer does not fire while its own slot is
        # on the stack, and a completion made from a poll may run a modal
        # dialog; one timer for all would stop polling every request then.
        self.poller = QTimer(self)
        self.poller.timeout.connect(self._on_poll)
        self.poller.start(POLL_MS)

    @pyqtSlot()
    def _on_reply(self):
        self.host.in_slot(self._pump)

    @pyqtSlot()
    def _on_poll(self):
        self.host.in_slot(self._poll)

    # -- the reply's events, in order
    def _pump(self):
        """Every signal of the reply comes here, and hands on what came.  A
        delegate call may run a nested loop (a modal dialog, in a callback
        heard inside it), which delivers this reply's next signals inside
        it: what they bring is handed on there and then, so that the dialog
        holds no byte of the stream back."""
        while not self.done and self._deliver():
            pass

    def _deliver(self):
        """Hands on the next thing the reply has; True when more may wait."""
        reply = self.reply
        if not self.heard_code:
            code = reply.attribute(_STATUS_CODE)
            if code is None:
                if reply.isFinished():
                    self._finished()
                return False
            self.heard_code = True
            self.response_headers = [
                (bytes(name).decode("latin-1"), bytes(value).decode("latin-1"))
                for name, value in reply.rawHeaderPairs()]
            self._heard()
            self._call("OnResponseCodeReceived", int(code))
            self._hand_on_headers()
            return True
        self._hand_on_headers()
        data = bytes(reply.readAll())
        if data:
            self._heard()
            if self._call("OnResponseDataChunkReceived", data) is False and not self.done:
                self._abort()
                return False
            return True          # more may have come while the call ran
        if reply.isFinished():
            self._finished()
        return False

    def _finished(self):
        code = self.reply.attribute(_STATUS_CODE)
        error = self.reply.error()
        if error == _E.NoError or (
                code is not None and code >= 400 and error in HTTP_STATUS_ERRORS):
            self._finish(Status.SUCCESS)
            return
        if error == _E.OperationCanceledError:
            if self.host.cancel_reflex:
                self._finish(Status.CANCELLED)
                return
            # The host's own aborts are marked done before abort() and never
            # come here: this is Qt's transfer timeout, a transport failure.
            self.host.failures.append((self.method, self.path, "transfer timeout"))
            self._finish(self._failure_status())
            return
        # Its error code only: Qt's error text quotes the URL.
        self.host.failures.append((self.method, self.path,
                                   "QNetworkReply error %d" % _number(error)))
        self._finish(self._failure_status())

    def _poll(self):
        if self.done:
            return
        if self._call("ShouldCancelRequest"):
            self._abort()
        elif self.deadline is not None and time.monotonic() >= self.deadline:
            self.host.failures.append((self.method, self.path, "timed out"))
            self._abort(self._failure_status())

    def _heard(self):
        # Once a byte has come, Qt's transfer timeout is the stream's idle
        # clock; a POST's clock runs on.
        if self.stream:
            self.deadline = None

    # -- the end
    def _abort(self, status=None):
        if self.host.cancel_reflex and self.reply is not None and not self.done:
            self.reply.abort()   # finished, inside: completed CANCELLED
            return
        super()._abort(*(() if status is None else (status,)))

    def _stop(self):
        # Done first: abort() emits finished (and errorOccurred) before it
        # returns, and the pump must not take that for the reply's end.
        self._mark_done()
        if self.reply is not None:
            self.reply.abort()

    def _mark_done(self):
        if self.done:
            return
        self.done = True
        self.host.exchanges.discard(self)
        if self.poller is not None:
            self.poller.stop()
        if self.reply is not None:
            self.host._dispose(self.reply)
        self.host._dispose(self)     # and its poll timer



# ---------------------------------------------------------------------------
# The manager on a worker thread.

class _Worker(QObject):
    """Lives on the worker thread; runs what the GUI asks there."""

    def __init__(self, errors):
        super().__init__()
        self.errors = errors

    @pyqtSlot(object)
    def run(self, fn):
        try:
            fn()
        except Exception as error:   # PyQt would abort the process
            self.errors.append(error)


class _Asker(QObject):
    asked = pyqtSignal(object)


class _Handover(QObject):
    """The GUI's side of the callbacks: the worker puts each one here, and
    the GUI takes them one at a time, each after the one before has
    returned.  Re-emitting each as a queued signal would not do: a GUI
    callback that runs a modal dialog has the dialog's nested loop deliver
    the next signals, and callbacks would nest."""

    ready = pyqtSignal()

    def __init__(self, deliver, errors):
        super().__init__()
        self.deliver = deliver
        self.errors = errors
        self.queue = collections.deque()
        self.lock = threading.Lock()
        self.taking = False
        self.closed = False
        self.ready.connect(self._take, Qt.ConnectionType.QueuedConnection)

    def put(self, item):
        """On the worker thread."""
        with self.lock:
            if self.closed:
                return
            self.queue.append(item)
        self.ready.emit()

    def close(self):
        """Nothing more is taken; what waits is dropped."""
        with self.lock:
            self.closed = True
            self.queue.clear()

    @pyqtSlot()
    def _take(self):
        if self.taking or self.closed:
            return               # the running one's return takes the next
        with self.lock:
            if not self.queue:
                return
            item = self.queue.popleft()
        self.taking = True
        try:
            self.deliver(*item)
        except Exception as error:   # PyQt would abort the process
            self.errors.append(error)
        finally:
            self.taking = False
        with self.lock:
            more = bool(self.queue)
        if more and not self.closed:
            self.ready.emit()    # queued: the next one from the GUI's loop


class WorkerThreadHost:
    """A QtHost and its manager on a worker QThread, driven from the GUI
    thread (the one that makes this object).

    `deliver(name, args)` hears the manager's callbacks on the GUI thread,
    one at a time ("connection", "notification", "failure").  `in_worker`,
    when given, runs on the worker thread inside each callback, once the
    callback has been handed over."""

    def __init__(self, opts, deliver, in_worker=None):
        self.errors = []             # what `deliver` and the asked calls raised
        self.handover = _Handover(deliver, self.errors)
        self.in_worker = in_worker
        self.host = None             # made on the worker thread
        self.thread = QThread()
        self.thread.setObjectName("zerin-qt-worker")
        self.worker = _Worker(self.errors)
        self.worker.moveToThread(self.thread)
        self.asker = _Asker()
        self.asker.asked.connect(self.worker.run, Qt.ConnectionType.QueuedConnection)
        self.closing = False
        self.thread.start()
        self.ask(lambda: self._start(opts))

    def ask(self, fn):
        """Runs `fn()` on the worker thread, after what it runs now."""
        if not self.closing:
            self.asker.asked.emit(fn)

    def restart(self):
        self.ask(lambda: self.host.call(self.host.manager.Restart))

    def shutdown(self):
        """From the GUI: nothing more is heard; the worker shuts its host
        down, and its thread ends.  `finished()` says when it has."""
        if self.closing:
            return
        self.handover.close()
        self.ask(self._end)
        self.closing = True

    def finished(self):
        return self.thread.isFinished()

    # -- on the worker thread
    def _start(self, opts):
        self.host = QtHost()
        self.host.create_manager(opts)
        self.host.start(self._callback("connection"), self._callback("notification"),
                        self._callback("failure"))

    def _callback(self, name):
        def heard(*args):
            self.handover.put((name, args))
            if self.in_worker is not None:
                self.in_worker(name, args)
        return heard

    def _end(self):
        self.host.shutdown()
        # Deleted as the thread ends, with what the host disposed of.
        self.host.deleteLater()
        self.worker.deleteLater()
        self.thread.quit()
