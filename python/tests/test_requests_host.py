"""A host whose HTTP client is built on `requests`, against the local push service.

The example hosts use http.client with a connection per request.  A host on
`requests` differs where its note in docs/libraries.md warns: a pooled
Session reuses connections, the library hides its socket, and its exception
texts carry the whole URL.  This host follows the note's answers: every
request on one Session, a worker thread per request that streams with
`iter_content`, the socket kept by a connection subclass (the only way to
abort a read that blocks, before the response head too), the path alone in
its failure notes.
The rest of the host (event loop, executor, connectivity) is the example
host's.
"""

import os
import socket
import sys
import threading
import time
import urllib.parse

import pytest

requests = pytest.importorskip(
    "requests", reason="python3-requests is not installed (scripts/install-deps.sh)")
import urllib3  # noqa: E402  (requests depends on it)

from zerin.client.common.http_client import HttpClient  # noqa: E402
from zerin.client.proto.status_proto import Status  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))
from fake_push_service import Reply  # noqa: E402
import push_env  # noqa: E402

START_MS = 20            # push_env's options: the start delay
CONNECT_TIMEOUT_S = 2.0  # also bounds the join of a worker still connecting at shutdown
ONE_SHOT_TIMEOUT_S = 30.0
POLL_MS = 50

_worker = threading.local()  # .exchange: the request this worker thread performs


class _Aborted(Exception):
    pass


class _KeptSocketConnection(urllib3.connection.HTTPConnection):
    """Hands its socket to the worker's exchange as each request goes out.

    urllib3 shows no socket before the response head, and none at all once
    a response says `Connection: close` (http.client gives the socket to the
    response then), so this is where an abort finds it.
    """

    def send(self, data):
        if self.sock is None:
            self.connect()  # as http.client would, so the socket exists to keep
        _worker.exchange.keep(self.sock)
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


class RequestsClient(HttpClient):
    """requests on one pooled Session, a worker thread per request."""

    def __init__(self, loop):
        super().__init__()
        self.loop = loop
        self.session = requests.Session()
        adapter = requests.adapters.HTTPAdapter()
        adapter.poolmanager.pool_classes_by_scheme = {"http": _Pool}  # the local service
        self.session.mount("http://", adapter)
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
        self.session.close()

    def forget(self, exchange):
        with self._lock:
            self._exchanges.discard(exchange)


class _Exchange:
    """One request: I/O on its worker thread, delegate calls on the loop."""

    def __init__(self, client, rc, delegate):
        self.client, self.loop, self.delegate = client, client.loop, delegate
        self.method, self.url = rc.http_method.name, rc.url
        self.headers = dict(rc.headers)  # requests takes a mapping; the order is kept
        self.body = None
        if rc.has_body_data_sender:
            _, self.body = delegate.OnRequestDataRequested(rc.request_body_size)
        # Idle timeout: max_idle_seconds, none for the bind stream, 30 s one-shot.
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
        status, response = Status(58), None
        try:
            response = self.client.session.request(
                self.method, self.url, headers=self.headers, data=self.body, stream=True,
                allow_redirects=False, timeout=(CONNECT_TIMEOUT_S, self.idle))
            self.loop.post(self.code, response.status_code)
            for chunk in response.iter_content(65536):
                self.loop.post(self.chunk, chunk)
            status = Status.SUCCESS
        except Exception as error:  # the URL's query holds a token: the path only
            if not self._aborted:
                self.client.failures.append(
                    (self.method, urllib.parse.urlsplit(self.url).path, type(error).__name__))
        finally:
            if response is not None:
                response.close()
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

    def code(self, code):
        if self.delegate is not None:
            self.delegate.OnResponseCodeReceived(code)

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


def wait_older_than(stream, ms):
    """Returns once `stream` has been open for `ms`."""
    left = stream.request.time + ms / 1000 - time.monotonic()
    if left > 0:
        time.sleep(left)


@pytest.mark.parametrize("transport", ["stream", "connection"])
def test_a_requests_host_delivers_drains_aborts_and_shuts_down(env, transport):
    events = push_env.Events()
    h = push_env.WorkerHost(transport, env.service.base_uri, events, RequestsClient)
    env.hosts.append(h)

    # A start and a notification.
    status, first_data = events.expect("connection")
    assert status == Status.SUCCESS
    stream = env.service.wait_stream()
    stream.send_notifications(("m1", "Orvel", 41))
    assert events.expect("notification") == ("Orvel", 42)

    # An old drain is silent: the reopening goes out on a fresh connection.
    wait_older_than(stream, 2 * START_MS)
    stream.drain()
    stream = env.service.wait_stream()
    stream.send_notifications(("m2", "Orvel", 43))
    assert events.expect("notification") == ("Orvel", 44)
    events.assert_quiet()

    # Restart while the stream is open: the host aborts the stream.
    h.call(h.manager.Restart)
    assert stream.wait_closed() and stream.closed_by == "client", stream
    status, data = events.expect("connection")
    assert status == Status.SUCCESS and data != first_data
    stream = env.service.wait_stream()

    # Shutdown with a stream request waiting for its response head: the kept
    # socket ends it at once, and no thread is left.
    route = "bind" if transport == "stream" else "downstream"
    sent = len(env.service.requests_for(route))
    env.service.script(route, Reply(200, delay=30))
    stream.abort()
    assert events.expect("connection") == (Status(58), data)
    env.service.wait_requests(route, count=sent + 1)
    h.shutdown()  # joins each worker for at most the connect timeout and a second
    assert not [t for t in h.http._workers if t.is_alive()]
    assert h.http.failures == [("GET", stream.request.path, "ChunkedEncodingError")]
