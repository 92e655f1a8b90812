"""An HTTP client for the example host's loop, built on a bare urllib3.

One `PoolManager` for every request, a worker thread per request that reads
the body with `stream()`, the socket kept by a connection subclass (urllib3
has no cancel, and shows no socket before the response head, nor once a
response says `Connection: close`), and `retries=False` on every request.

The worker-thread skeleton is worker_host.py's; the socket-keeping pool
class here serves the `requests` host too (requests is built on urllib3).

`keeps` names the urllib3 habits to keep instead, for the tests that show
what each costs:

retries    urllib3's default retries (Retry(3)): a stream request the
           service closed without an answer is sent again
read(amt)  the body read with `read(65536)`, which on a chunked body waits
           until that many bytes have come
"""

import urllib3

from worker_host import WorkerClient, WorkerExchange, current

HABITS = {"retries", "read(amt)"}
CHUNK = 65536


class _KeptSocketConnection(urllib3.connection.HTTPConnection):
    """Hands its socket to the worker's exchange as each request goes out,
    on a fresh or a reused connection."""

    def send(self, data):
        if self.sock is None:
            self.connect()
        current().keep(self.sock)  # raises if the request was aborted meanwhile
        super().send(data)


class KeptSocketPool(urllib3.HTTPConnectionPool):
    """The pool class that keeps each request's socket for its abort (a
    `PoolManager`'s `pool_classes_by_scheme`, a `requests` adapter's too)."""

    ConnectionCls = _KeptSocketConnection

    def _put_conn(self, conn):
        # Back in the pool the socket is another request's: no abort of this
        # exchange may shut it down from now on.
        exchange = current()
        if exchange is not None:
            exchange.let_go()
        super()._put_conn(conn)


class _Exchange(WorkerExchange):
    def send(self):
        retries = {} if "retries" in self.client.keeps else {"retries": False}
        response = self.client.pool.request(
            self.method, self.url, headers=self.headers, body=self.body,
            preload_content=False, redirect=False,
            timeout=urllib3.Timeout(connect=self.client.connect_timeout_s, read=self.idle),
            **retries)
        return response, response.status, list(response.headers.items())

    def chunks(self, response):
        if "read(amt)" in self.client.keeps:
            return iter(lambda: response.read(CHUNK), b"")
        return response.stream(CHUNK)  # each chunk as it comes

    def release(self, response):
        response.release_conn()


class Urllib3Client(WorkerClient):
    """urllib3 on one PoolManager, a worker thread per request."""

    Exchange = _Exchange

    def __init__(self, loop, keeps=()):
        super().__init__(loop)
        assert set(keeps) <= HABITS, keeps
        self.keeps = set(keeps)
        # Up to four requests of one manager are out at once: keep as many
        # connections (the default keeps one and drops the rest as they
        # come back, with a warning each time).
        self.pool = urllib3.PoolManager(maxsize=4)
        self.pool.pool_classes_by_scheme = {"http": KeptSocketPool}  # the local service

    def close(self):
        self.pool.clear()
