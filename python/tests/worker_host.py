"""The skeleton of a host's HTTP client on worker threads, for the test
hosts built on a blocking library (urllib3, requests, urllib.request).

A worker thread per request does the I/O; every delegate call runs on the
example host's loop. The library's connection class hands the request's
socket over as the request goes out (`current().keep(sock)`), so that an
abort can shut it down: none of these libraries can cancel a request, and a
shutdown wakes a read that blocks. A subclass of `WorkerExchange` says how
its library sends the request (`send`), reads the body (`chunks`) and lets
the response go (`release`); a subclass of `WorkerClient` names it and
closes the library (`close`).
"""

import socket
import threading
import urllib.parse

from zerin.client.common.http_client import HttpClient
from zerin.client.proto.status_proto import Status

ONE_SHOT_TIMEOUT_S = 30.0
POLL_MS = 50

_worker = threading.local()  # .exchange: the request this worker thread sends


def current():
    """The exchange the calling worker thread sends, or None."""
    return getattr(_worker, "exchange", None)


class Aborted(Exception):
    """The request was aborted before its socket was handed over."""


class WorkerClient(HttpClient):
    """A worker thread per request; its delegate is called on the loop.
    A subclass names its `Exchange` and closes its library in `close`."""

    Exchange = None
    connect_timeout_s = 2.0  # also bounds the join of a worker still connecting at shutdown

    def __init__(self, loop):
        super().__init__()
        self.loop = loop
        self.failures = []  # (method, path, exception type): never the URL or its text
        self._lock = threading.Lock()
        self._exchanges = set()
        self._workers = []

    def Execute(self, rc, delegate):
        exchange = self.Exchange(self, rc, delegate)
        thread = threading.Thread(target=exchange.work, daemon=True)
        with self._lock:
            self._exchanges.add(exchange)
            self._workers = [t for t in self._workers if t.is_alive()] + [thread]
        thread.start()
        self.loop.call_later(POLL_MS, exchange.poll)

    def workers(self):
        with self._lock:
            return [t for t in self._workers if t.is_alive()]

    def shutdown(self):
        """Aborts every request without completing it and joins the workers.
        A worker still connecting has no socket to shut down: its join is
        bounded by the connect timeout."""
        with self._lock:
            exchanges, self._exchanges = list(self._exchanges), set()
            workers = list(self._workers)
        for exchange in exchanges:
            exchange.abort()
            exchange.delegate = None
        for worker in workers:
            worker.join(self.connect_timeout_s + 1)
        self.close()

    def close(self):
        pass

    def forget(self, exchange):
        with self._lock:
            self._exchanges.discard(exchange)


class WorkerExchange:
    """One request: I/O on its worker thread, delegate calls on the loop. A
    subclass sends the request in `send`, which returns the response, its
    code and its headers, reads its body in `chunks` and lets it go in
    `release`."""

    def __init__(self, client, rc, delegate):
        self.client, self.loop, self.delegate = client, client.loop, delegate
        self.method, self.url = rc.http_method.name, rc.url
        self.path = urllib.parse.urlsplit(rc.url).path
        self.headers = dict(rc.headers)  # the libraries take a mapping; the order is kept
        self.body = None
        if rc.has_body_data_sender:
            _, self.body = delegate.OnRequestDataRequested(rc.request_body_size)
        # Every read's timeout: the idle timeout (max_idle_seconds, none on
        # the bind stream); a POST's, 30 s.
        self.idle = (rc.max_idle_seconds if rc.max_idle_seconds > 0
                     else None if self.method == "GET" else ONE_SHOT_TIMEOUT_S)
        self._lock = threading.Lock()
        self._sock = None
        self._aborted = False

    # -- worker thread
    def keep(self, sock):
        """The request's socket, for its abort: a connection class of the
        library's hands it over as the request goes out."""
        with self._lock:
            if self._aborted:
                raise Aborted()
            self._sock = sock

    def let_go(self):
        """The socket went back to a pool: another request's from now on."""
        with self._lock:
            self._sock = None

    def work(self):
        _worker.exchange = self
        status, response = Status(58), None
        try:
            response, code, headers = self.send()
            self.loop.post(self.head, code, headers)
            for chunk in self.chunks(response):
                self.loop.post(self.chunk, chunk)
            status = Status.SUCCESS
        except Exception as error:  # the URL's query holds a token: the path only
            if not self._aborted:
                self.client.failures.append((self.method, self.path, type(error).__name__))
        finally:
            if response is not None:
                self.release(response)
            self.loop.post(self.complete, status)

    # -- abort: from the loop, or at shutdown
    def abort(self):
        with self._lock:
            self._aborted = True
            sock = self._sock
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)  # wakes a blocked read at once
            except OSError:
                pass

    # -- loop thread
    def poll(self):
        if self.delegate is None:
            return
        if self.delegate.ShouldCancelRequest():
            self.complete(Status(58), abort=True)
        else:
            self.loop.call_later(POLL_MS, self.poll)

    def head(self, code, headers):
        if self.delegate is not None:
            self.delegate.OnResponseCodeReceived(code)
        for name, value in headers:
            if self.delegate is None:
                return
            self.delegate.OnResponseHeaderReceived(name, value)

    def chunk(self, data):
        if self.delegate is not None and not self.delegate.OnResponseDataChunkReceived(data):
            self.complete(Status(58), abort=True)

    def complete(self, status, abort=False):
        if self.delegate is None:
            return
        delegate, self.delegate = self.delegate, None
        if abort:
            self.abort()
        self.client.forget(self)
        delegate.OnResponseComplete(status)
