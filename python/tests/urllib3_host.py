"""An HTTP client for the example host's loop, built on a bare urllib3.

One `PoolManager` for every request, a worker thread per request that reads
the body with `stream()`, the socket kept by a connection subclass (urllib3
has no cancel, and shows no socket before the response head, nor once a
response says `Connection: close`), and `retries=False` on every request.

`keeps` names the urllib3 habits to keep instead, for the tests that show
what each costs:

retries    urllib3's default retries (Retry(3)): a stream request the
           service closed without an answer is sent again
read(amt)  the body read with `read(65536)`, which on a chunked body waits
           until that many bytes have come
"""

import socket
import threading
import urllib.parse

import urllib3

from zerin.client.common.http_client import HttpClient
from zerin.client.proto.status_proto import Status

HABITS = {"retries", "read(amt)"}
CONNECT_TIMEOUT_S = 2.0  # also bounds the join of a worker still connecting at shutdown
ONE_SHOT_TIMEOUT_S = 30.0
POLL_MS = 50
CHUNK = 65536

_worker = threading.local()  # .exchange: the request this worker thread sends


class _Aborted(Exception):
    pass


class _KeptSocketConnection(urllib3.connection.HTTPConnection):
    """Hands its socket to the worker's exchange as each request goes out,
    on a fresh or a reused connection."""

    def send(self, data):
        if self.sock is None:
            self.connect()
        _worker.exchange.keep(self.sock)  # raises if the request was aborted meanwhile
        super().send(data)


class _Pool(urllib3.HTTPConnectionPool):
    ConnectionCls = _KeptSocketConnection

    def _put_conn(self, conn):
        # Back in the pool the socket is another request's: no abort of this
        # exchange may shut it down from now on.
        exchange = getattr(_worker, "exchange", None)
        if exchange is not None:
            exchange.let_go()
        super()._put_conn(conn)


class Urllib3Client(HttpClient):
    """urllib3 on one PoolManager, a worker thread per request."""

    def __init__(self, loop, keeps=()):
        super().__init__()
        assert set(keeps) <= HABITS, keeps
        self.loop, self.keeps = loop, set(keeps)
        # Up to four requests of one manager are out at once: keep as many
        # connections (the default keeps one and drops the rest as they
        # come back, with a warning each time).
        self.pool = urllib3.PoolManager(maxsize=4)
        self.pool.pool_classes_by_scheme = {"http": _Pool}  # the local service
        self.failures = []  # (method, path, exception type): never the URL or its text
        self._lock = threading.Lock()
        self._exchanges = set()
        self._workers = []

    def Execute(self, rc, delegate):
        exchange = _Exchange(self, rc, delegate)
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
            worker.join(CONNECT_TIMEOUT_S + 1)
        self.pool.clear()

    def forget(self, exchange):
        with self._lock:
            self._exchanges.discard(exchange)


class _Exchange:
    """One request: I/O on its worker thread, delegate calls on the loop."""

    def __init__(self, client, rc, delegate):
        self.client, self.loop, self.delegate = client, client.loop, delegate
        self.method, self.url = rc.http_method.name, rc.url
        self.path = urllib.parse.urlsplit(rc.url).path
        self.headers = list(rc.headers)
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
        with self._lock:
            if self._aborted:
                raise _Aborted()
            self._sock = sock

    def let_go(self):
        with self._lock:
            self._sock = None

    def work(self):
        _worker.exchange = self
        keeps = self.client.keeps
        status, response = Status(58), None
        try:
            retries = {} if "retries" in keeps else {"retries": False}
            response = self.client.pool.request(
                self.method, self.url, headers=dict(self.headers),
                body=self.body, preload_content=False, redirect=False,
                timeout=urllib3.Timeout(connect=CONNECT_TIMEOUT_S, read=self.idle), **retries)
            self.loop.post(self.head, response.status, list(response.headers.items()))
            if "read(amt)" in keeps:
                chunks = iter(lambda: response.read(CHUNK), b"")
            else:
                chunks = response.stream(CHUNK)   # each chunk as it comes
            for chunk in chunks:
                self.loop.post(self.chunk, chunk)
            status = Status.SUCCESS
        except Exception as error:  # the URL's query holds a token: the path only
            if not self._aborted:
                self.client.failures.append((self.method, self.path, type(error).__name__))
        finally:
            if response is not None:
                response.release_conn()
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
