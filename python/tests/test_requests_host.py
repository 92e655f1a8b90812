"""A host whose HTTP client is built on `requests`, against the local push service.

The example hosts use http.client with a connection per request.  A host on
`requests` differs where its note in docs/libraries.md warns: a pooled
Session reuses connections, the library hides its socket, and its exception
texts carry the whole URL.  This host follows the note's answers: every
request on one Session, a worker thread per request that streams with
`iter_content`, the socket kept by a connection subclass (the only way to
abort a read that blocks, before the response head too), the path alone in
its failure notes. The worker threads are worker_host.py's, the pool class
that keeps the socket the urllib3 host's (requests is built on urllib3).
The rest of the host (event loop, executor, connectivity) is the example
host's.
"""

import os
import sys
import time

import pytest

requests = pytest.importorskip(
    "requests", reason="python3-requests is not installed (scripts/install-deps.sh)")
from zerin.client.proto.status_proto import Status  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))
from fake_push_service import Reply  # noqa: E402
import push_env  # noqa: E402
import urllib3_host  # noqa: E402
import worker_host  # noqa: E402

START_MS = 20            # push_env's options: the start delay


class _Exchange(worker_host.WorkerExchange):
    def send(self):
        response = self.client.session.request(
            self.method, self.url, headers=self.headers, data=self.body, stream=True,
            allow_redirects=False,
            timeout=(self.client.connect_timeout_s, self.idle))
        return response, response.status_code, list(response.headers.items())

    def chunks(self, response):
        return response.iter_content(65536)

    def release(self, response):
        response.close()


class RequestsClient(worker_host.WorkerClient):
    """requests on one pooled Session, a worker thread per request."""

    Exchange = _Exchange

    def __init__(self, loop):
        super().__init__(loop)
        self.session = requests.Session()
        adapter = requests.adapters.HTTPAdapter()
        # The pool class that keeps each request's socket for its abort.
        adapter.poolmanager.pool_classes_by_scheme = {"http": urllib3_host.KeptSocketPool}
        self.session.mount("http://", adapter)

    def close(self):
        self.session.close()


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
