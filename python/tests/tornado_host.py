"""A host on Tornado: its IOLoop (on asyncio) is the event thread, and the
simple `AsyncHTTPClient` sends every request, a client per request.

Every call into the manager is made on the loop: the request's
`header_callback` and `streaming_callback` make the delegate calls, the
executor's closures and each request's 50 ms cancellation poll are
`call_later` handles of the loop.

The host follows the note "Tornado" in docs/libraries.md:

  * `request_timeout` (20 s by default) is the whole exchange's: a stream
    request gets none (0) and the host's own clock instead, under the
    connect timeout until the head, then the idle timeout
    (max_idle_seconds, none on the bind stream) from each header line and
    chunk; a one-shot request keeps a `request_timeout` of the host's own;
  * there is no cancel of a request: each request has a client of its own
    whose `TCPClient` keeps the stream it opened, and an abort closes that
    stream (a request still connecting is closed as its connect returns);
  * `raise_error=False`: a 4xx or 5xx is an answer; what the fetch raises
    (599) is a transport failure;
  * the status line is the first line `header_callback` hears, so the code
    is reported before the body;
  * a signal handler only posts the shutdown (`add_callback_from_signal`).

`TornadoHost(defaults=...)` keeps, where it names them (HABITS), Tornado's
defaults or the reflexes they invite instead, so that a test shows what each
rule is for.

Not a test file: test_tornado_host.py imports it.
"""

import asyncio
import threading
import time
import urllib.parse

from tornado.httpclient import AsyncHTTPClient, HTTPRequest
from tornado.httputil import HTTPHeaders
from tornado.ioloop import IOLoop
from tornado.iostream import StreamClosedError
from tornado.netutil import Resolver
from tornado.tcpclient import TCPClient

from zerin.client.proto.status_proto import Status

from loop_host import PolledExchange, TimerHost, call_on

CONNECT_TIMEOUT_S = 30.0   # a stream's connect and head; every request's connect
ONE_SHOT_TIMEOUT_S = 30.0  # a whole one-shot request (a POST)
CLIENT_DEFAULTS = {}       # the clients' `defaults=`: a test shrinks request_timeout here

# What a host keeps of Tornado's defaults or reflexes when told to (the rule
# each breaks is in the note):
HABITS = {
    "timeout",      # the client's request_timeout on every request, streams included
    "cancel",       # an abort cancels the fetch's future, the only handle fetch gives
    "raise_error",  # fetch's default raise_error=True: a 4xx or 5xx raises
    "signal",       # the signal handler takes the shutdown's steps where it lands
}


class LoopThread:
    """An asyncio loop, Tornado's IOLoop over it, run by a thread of its own."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name="tornado-host-loop",
                                       daemon=True)
        self.thread.start()

    def call(self, fn, *args, timeout=5.0):
        """Runs `fn(*args)` on the loop's thread and returns what it returned
        (or raises what it raised).  Never from the loop's own thread."""
        return call_on(self.loop.call_soon_threadsafe, fn, *args, timeout=timeout)

    def stop(self, host):
        """Closes the connections a habit of the host left open, waits for
        its fetches' tasks to end, then ends the loop and its thread; the
        default executor's threads (name lookups) with them."""
        async def closing():
            for stream in host.iostreams:
                stream.close()
            while host.fetches or len(asyncio.all_tasks()) > 1:
                await asyncio.sleep(0.01)
            await self.loop.shutdown_default_executor()
        asyncio.run_coroutine_threadsafe(closing(), self.loop).result(CONNECT_TIMEOUT_S)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
        self.loop.close()


class TornadoHost(TimerHost):
    """The manager's host on the current thread's IOLoop (build it there).

    `iostreams` lists every stream a request's client connected, so that a
    test can tell which are still open; `fetches` the fetches not ended yet.
    `on_execute(request_context)`, when set, runs first in each `Execute`."""

    def __init__(self, defaults=()):
        super().__init__()
        assert set(defaults) <= HABITS, "no such habit: %r" % (set(defaults) - HABITS)
        self.defaults = frozenset(defaults)
        self.ioloop = IOLoop.current()
        self.resolver = Resolver()  # shared by the clients; lookups run on a thread pool
        self.fetches = set()
        self.iostreams = []
        self.on_execute = None

    def _call_later(self, delay_s, fn):
        return self.ioloop.call_later(delay_s, fn)

    def execute(self, request_context, delegate):
        if self.on_execute is not None:
            self.on_execute(request_context)
        _Exchange(self, request_context, delegate).start()

    def on_signal(self, signum, frame):
        """The handler: `signal.signal(signal.SIGTERM, host.on_signal)`.  It
        runs between any two lines of the loop's thread, inside `Execute` too:
        it only posts the shutdown, which the loop runs on its next turn."""
        if "signal" in self.defaults:
            self.shutdown()
        else:
            self.ioloop.add_callback_from_signal(self.shutdown)

    def shutdown(self):
        """The README's steps, at once: no event reaches the manager from
        here on, every open request is aborted and let go of without a
        completion, the listener is forgotten and the manager dropped.  Each
        request's client is closed as its fetch ends."""
        self._shut_down()


class _KeptStreamTCPClient(TCPClient):
    """The TCPClient of one request's client: it keeps the stream it opened,
    for the abort to close."""

    def __init__(self, exchange, resolver):
        super().__init__(resolver=resolver)
        self.exchange = exchange

    async def connect(self, *args, **kwargs):
        stream = await super().connect(*args, **kwargs)
        self.exchange.host.iostreams.append(stream)
        if self.exchange.aborted:      # aborted while connecting: send nothing
            stream.close()
            raise StreamClosedError()
        self.exchange.iostream = stream
        return stream


class _Exchange(PolledExchange):
    """One request: a fetch of a client of its own, on the loop."""

    def __init__(self, host, rc, delegate):
        self.host, self.delegate = host, delegate
        self.method, self.url = rc.http_method.name, rc.url
        self.path = urllib.parse.urlsplit(rc.url).path   # never the query: it holds credentials
        self.headers = HTTPHeaders()
        for name, value in rc.headers:
            self.headers.add(name, value)
        # Only the two stream requests are GETs: the idle timeout of
        # max_idle_seconds (none at -1), from each header line and chunk.
        self.stream = self.method == "GET"
        self.idle_s = rc.max_idle_seconds if self.stream and rc.max_idle_seconds > 0 else None
        self.deadline = time.monotonic() + CONNECT_TIMEOUT_S if self.stream else None
        self.body = None
        if rc.has_body_data_sender:
            size = rc.request_body_size if rc.request_body_size >= 0 else 1 << 20
            _, self.body = delegate.OnRequestDataRequested(size)
        self.done = False        # completed, or let go of
        self.aborted = False
        self.status_line = True  # the next header line is a status line
        self.iostream = self.future = None

    def start(self):
        self.host.exchanges.add(self)
        client = AsyncHTTPClient(force_instance=True, defaults=CLIENT_DEFAULTS,
                                 resolver=self.host.resolver)
        client.tcp_client = _KeptStreamTCPClient(self, self.host.resolver)
        timeouts = {"connect_timeout": CONNECT_TIMEOUT_S}
        if "timeout" not in self.host.defaults:
            # 0: none.  The host times a stream itself (`_poll`).
            timeouts["request_timeout"] = 0 if self.stream else ONE_SHOT_TIMEOUT_S
        request = HTTPRequest(self.url, self.method, headers=self.headers, body=self.body,
                              follow_redirects=False, header_callback=self._on_header_line,
                              streaming_callback=self._on_chunk, **timeouts)
        self.future = client.fetch(request, raise_error="raise_error" in self.host.defaults)
        self.host.fetches.add(self.future)

        def ended(future):
            self.host.fetches.discard(future)
            client.close()
            self._on_end(future)
        self.future.add_done_callback(ended)
        self._start_polling()

    # -- Tornado's callbacks, on the loop
    def _on_header_line(self, line):
        self._heard()
        if self.status_line:
            # "HTTP/1.1 200 OK\r\n": the code, before the header lines.
            self.status_line = False
            self._call("OnResponseCodeReceived", int(line.split(" ", 2)[1]))
        elif line.strip():
            name, _, value = line.partition(":")
            self._call("OnResponseHeaderReceived", name.strip(), value.strip())

    def _on_chunk(self, data):
        self._heard()
        if self._call("OnResponseDataChunkReceived", data) is False and not self.done:
            self._abort()

    def _on_end(self, future):
        # Taken whether or not it is used: a future's exception never taken
        # is logged when the future goes.
        error = "CancelledError" if future.cancelled() else future.exception()
        if self.done:
            return               # aborted, timed out or let go of: completed already
        if error is None:
            self._finish(Status.SUCCESS)
            return
        # Its type only: the text may quote the URL.
        self.host.failures.append((self.method, self.path, error if isinstance(error, str)
                                   else type(error).__name__))
        self._finish(self._failure_status())

    def _stop(self):
        self._mark_done()
        self.aborted = True
        if "cancel" in self.host.defaults:
            self.future.cancel()     # the connection stays as it was
        elif self.iostream is not None:
            self.iostream.close()    # the fetch ends in HTTPStreamClosedError
        # else: still connecting; the TCPClient closes the stream once connected

