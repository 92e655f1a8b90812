"""A host on asyncio with httpx: one pooled `httpx.AsyncClient`, a task per
request, every call into the manager made on the loop's thread.

The loop is uvloop's when uvloop imports, asyncio's own otherwise (`LOOP`
names which; HTTPX_HOST_LOOP=asyncio in the environment forces asyncio's).
`LoopThread` runs it on a thread of its own, the host's event thread; a test
reaches it only through `LoopThread.call`.  The request's task makes every
delegate call itself, on the loop; the executor's closures and each
request's 50 ms cancellation poll are `call_later` handles of the loop.

The host follows the note "httpx on asyncio" in docs/libraries.md:

  * timeouts of its own per request: a stream request gets the connect
    timeout and, as its read timeout, the idle timeout (max_idle_seconds,
    none on the bind stream); a one-shot request gets the connect timeout
    and a total of its own, `asyncio.timeout`;
  * no proxies from the environment (`trust_env=False`);
  * an abort cancels the request's task, and the host tells its own aborts
    from any other cancellation by a mark it sets before it cancels, never
    by the exception: `asyncio.timeout` ends an httpx request in
    `CancelledError` too;
  * a request httpx is still connecting for is not cancelled: it is marked,
    and ends itself when httpx is about to send its head (httpx's trace
    extension), so that httpx closes the new connection and forgets it;
  * a shutdown does its steps at once, wherever it is called from (a
    callback included), and leaves the join of the request tasks and the
    client's `aclose()` to a task of its own (`closing`).

`HttpxHost(defaults=...)` keeps, where it names them (HABITS), httpx's
defaults or the habits they invite instead, so that a test shows what each
rule is for.

Not a test file: test_httpx_host.py imports it.
"""

import asyncio
import os
import threading
import time
import urllib.parse

import httpx

from zerin.client.proto.status_proto import Status

from loop_host import PolledExchange, TimerHost, call_on

try:
    if os.environ.get("HTTPX_HOST_LOOP") == "asyncio":
        raise ImportError("asyncio's loop asked for")
    import uvloop
    new_event_loop, LOOP = uvloop.new_event_loop, "uvloop"
except ImportError:
    new_event_loop, LOOP = asyncio.new_event_loop, "asyncio"

CONNECT_TIMEOUT_S = 2.0    # connect (and pool wait); it bounds a deferred abort too
ONE_SHOT_TIMEOUT_S = 30.0  # a whole one-shot request (a POST)

# What a host keeps of httpx's defaults when it is told to (the rule each
# breaks is in the note):
HABITS = {
    "timeout",     # the client's Timeout(5.0) on every request, streams included
    "proxy",       # trust_env: proxies from HTTP_PROXY and its kin
    "cancelled",   # every CancelledError taken for an abort of its own
    "connecting",  # an abort cancels the task at once, while httpx connects too
}


class LoopThread:
    """An event loop (see `LOOP`) run by a thread of its own."""

    def __init__(self):
        self.loop = new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name="httpx-host-loop",
                                       daemon=True)
        self.thread.start()

    def call(self, fn, *args, timeout=5.0):
        """Runs `fn(*args)` on the loop's thread and returns what it returned
        (or raises what it raised).  Never from the loop's own thread."""
        return call_on(self.loop.call_soon_threadsafe, fn, *args, timeout=timeout)

    def wait(self, awaitable, timeout=10.0):
        """Waits on the calling thread for a task or coroutine of the loop."""
        async def waiting():
            return await awaitable
        return asyncio.run_coroutine_threadsafe(waiting(), self.loop).result(timeout)

    def stop(self):
        """Ends the loop and its thread; the default executor's threads
        (name lookups) with them."""
        self.wait(self.loop.shutdown_default_executor())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
        self.loop.close()


class HttpxHost(TimerHost):
    """The manager's host on `loop`, built on that loop's thread.

    `limits` is the client's pool (httpx's default when None);
    `one_shot_timeout_s` a one-shot request's total; `connect_delay_s` a
    test's stand-in for a TLS handshake (the local push service speaks plain
    HTTP): a wait between the TCP connect and the head of a stream request
    that goes out on a new connection; `hold_next_connect`, set by a test,
    has the next such wait last until the host aborts the request.
    `sockets` lists every socket httpx connected for the host, so that a
    test can tell which are still open."""

    def __init__(self, loop, defaults=(), limits=None, one_shot_timeout_s=ONE_SHOT_TIMEOUT_S,
                 connect_delay_s=0.0):
        super().__init__()
        assert set(defaults) <= HABITS, "no such habit: %r" % (set(defaults) - HABITS)
        self.loop = loop
        self.defaults = frozenset(defaults)
        self.one_shot_timeout_s = one_shot_timeout_s
        self.connect_delay_s = connect_delay_s
        self.hold_next_connect = False
        self.http = httpx.AsyncClient(trust_env="proxy" in self.defaults,
                                      limits=limits or httpx.Limits())
        self.tasks = set()       # request tasks not ended yet
        self.sockets = []
        self.closing = None      # the task that joins the requests and closes the client

    def _call_later(self, delay_s, fn):
        return self.loop.call_later(delay_s, fn)

    def execute(self, request_context, delegate):
        _Exchange(self, request_context, delegate).start()

    def shutdown(self):
        """The README's steps, at once: no event reaches the manager from
        here on, every open request is aborted and let go of without a
        completion, the listener is forgotten and the manager dropped.  What
        has to wait (the request tasks' ends, the client's close) is left to
        the task `closing`, which this returns."""
        if not self._shut_down():
            return self.closing
        self.closing = self.loop.create_task(self._close())
        return self.closing

    async def _close(self):
        if self.tasks:
            # A deferred abort ends once its connect does, within the connect timeout.
            await asyncio.wait(list(self.tasks), timeout=CONNECT_TIMEOUT_S + 1)
        await self.http.aclose()


class _Aborted(Exception):
    """Ends a request whose abort waited for its connection."""


class _Exchange(PolledExchange):
    """One request: a task of the loop from start to end."""

    def __init__(self, host, rc, delegate):
        self.host, self.delegate = host, delegate
        self.method, self.url = rc.http_method.name, rc.url
        self.path = urllib.parse.urlsplit(rc.url).path   # never the query: it holds credentials
        self.headers = rc.headers                        # a list of pairs, sent in its order
        # Only the two stream requests are GETs: the idle timeout of
        # max_idle_seconds (none at -1), as the read timeout.
        self.stream = self.method == "GET"
        self.idle_s = rc.max_idle_seconds if self.stream and rc.max_idle_seconds > 0 else None
        self.body = None
        if rc.has_body_data_sender:
            size = rc.request_body_size if rc.request_body_size >= 0 else 1 << 20
            _, self.body = delegate.OnRequestDataRequested(size)
        self.done = False        # completed, or let go of
        self.aborted = False     # the host's own abort: its cancellation is expected
        self.connecting = False  # httpx connects for it: not to be cancelled now
        self.held = False        # connected, and held there (`hold_next_connect`)
        self.task = None

    def start(self):
        self.host.exchanges.add(self)
        self.task = self.host.loop.create_task(self._run())
        self.host.tasks.add(self.task)
        self.task.add_done_callback(self.host.tasks.discard)
        self._start_polling()

    # -- the request's task
    async def _run(self):
        status = Status.SUCCESS
        total = None if self.stream else self.host.one_shot_timeout_s
        try:
            async with asyncio.timeout(total):
                await self._exchange(self.host.http)
        except asyncio.CancelledError:
            # An abort of the host's own was completed when it was made;
            # any other cancellation ended the request: asyncio.timeout's
            # comes as a CancelledError, not a TimeoutError.
            if self.aborted or "cancelled" in self.host.defaults:
                return
            self.host.failures.append((self.method, self.path, "CancelledError"))
            status = self._failure_status()
        except Exception as error:   # its type only: httpx's texts quote the URL
            if self.done:
                return
            self.host.failures.append((self.method, self.path, type(error).__name__))
            status = self._failure_status()
        self._finish(status)

    async def _exchange(self, http):
        async with http.stream(self.method, self.url, headers=self.headers,
                               content=self.body, timeout=self._timeout(),
                               extensions={"trace": self._trace}) as response:
            if self.done:
                return
            self._call("OnResponseCodeReceived", response.status_code)
            for name, value in response.headers.multi_items():
                if self.done:
                    return
                self._call("OnResponseHeaderReceived", name, value)
            async for chunk in response.aiter_bytes():
                if self.done:
                    return
                if self._call("OnResponseDataChunkReceived", chunk) is False and not self.done:
                    self._abort()
                    return
        # A delegate call may have ended the request (a shutdown in a callback).

    def _timeout(self):
        if "timeout" in self.host.defaults:
            return httpx.USE_CLIENT_DEFAULT
        # A stream: the idle timeout between reads.  A POST: none between
        # reads, its total is asyncio.timeout's.
        return httpx.Timeout(CONNECT_TIMEOUT_S, read=self.idle_s)

    async def _trace(self, name, info):
        if name == "connection.connect_tcp.started":
            self.connecting = True
        elif name == "connection.connect_tcp.complete":
            self.host.sockets.append(info["return_value"].get_extra_info("socket"))
            if self.stream and self.host.hold_next_connect:
                # A test's cancel while httpx connects, made sure of
                # whatever the machine's load: this connect waits for the
                # host's abort (at most the connect timeout).
                self.host.hold_next_connect = False
                self.held = True
                deadline = time.monotonic() + CONNECT_TIMEOUT_S
                while not self.aborted and time.monotonic() < deadline:
                    await asyncio.sleep(0.01)
                self.held = False
            elif self.stream and self.host.connect_delay_s:
                await asyncio.sleep(self.host.connect_delay_s)
        elif name == "http11.send_request_headers.started":
            self.connecting = False
            if self.aborted:
                # Raised here, httpx closes the connection and the pool lets
                # go of it; a cancel while it connected would leave both.
                raise _Aborted()

    # -- the loop
    def _stop(self):
        self._mark_done()
        self.aborted = True
        if self.task is None or self.task is asyncio.current_task():
            return               # the task sees `done` once the delegate call returns
        if self.connecting and "connecting" not in self.host.defaults:
            return               # it ends itself as its head is about to go out
        self.task.cancel()

