"""A host on libcurl through pycurl: one `CurlMulti` driven by a loop of the
host's own, on one thread, the host's event thread.

The loop runs what is posted to it (a `queue.SimpleQueue`, safe from another
thread and from a signal handler), its timers (the executor's closures, each
request's 50 ms cancellation poll and idle clock), and `multi.perform()`,
inside which curl calls the requests' `HEADERFUNCTION` and `WRITEFUNCTION`:
those make the delegate calls.  It waits in `select` on curl's sockets and a
socket pair that a post writes to.

The host follows the note "libcurl (pycurl)" in docs/libraries.md:

  * the module calls `Execute` from inside the delegate calls, so from
    inside curl's callbacks, where `add_handle` and `remove_handle` raise
    `pycurl.error`: a request is added, and an aborted one removed, on the
    loop's next turn;
  * a chunk call's `False` is `WRITEFUNCTION` returning 0 (curl then ends
    the transfer with error 23); the code comes from the status line, 1xx
    skipped; every curl error (18, 52, 28, ...) is a transport failure;
  * a stream request gets `CONNECTTIMEOUT` and the host's own clock (under
    the connect timeout until the head, then the idle timeout from each
    header line and chunk), no `TIMEOUT`, which is the whole transfer's; a
    one-shot request gets a `TIMEOUT` of the host's own;
  * no proxy from the environment (`PROXY` ""), no `Expect: 100-continue`;
  * a signal handler only posts the shutdown.

`CurlHost(defaults=...)` keeps, where it names them (HABITS), the reflexes
libcurl invites instead, so that a test shows what each rule is for.

Not a test file: test_pycurl_host.py imports it.
"""

import heapq
import itertools
import queue
import select
import socket
import threading
import time
import urllib.parse

import pycurl

from zerin.client.proto.status_proto import Status

from loop_host import PolledExchange, TimerHost, call_on

CONNECT_TIMEOUT_S = 30.0   # every request's connect; a stream's head
ONE_SHOT_TIMEOUT_S = 30.0  # a whole one-shot request (a POST)

# The reflexes a host keeps when told to (the rule each breaks is in the note):
HABITS = {
    "at once",  # add_handle and remove_handle wherever Execute or the abort is called
    "timeout",  # the one-shot requests' TIMEOUT on the streams too
    "signal",   # the signal handler takes the shutdown's steps where it lands
}


class _Timer:
    def __init__(self, when, fn):
        self.when, self.fn, self.cancelled = when, fn, False

    def cancel(self):
        self.cancelled = True


class CurlLoop:
    """The host's loop around one CurlMulti; `run()` runs it on the calling
    thread until `stop()`."""

    def __init__(self):
        self.multi = pycurl.CurlMulti()
        self.posted = queue.SimpleQueue()
        self.timers = []                    # a heap of (when, n, _Timer)
        self.order = itertools.count()
        self.ended = {}                     # easy handle -> fn(errno, message) at its end
        self.wake_r, self.wake_w = socket.socketpair()
        self.wake_r.setblocking(False)
        self.wake_w.setblocking(False)
        self.stopped = False

    def post(self, fn):
        """Runs `fn()` on the loop's next turn; from any thread, or a signal handler."""
        self.posted.put(fn)
        try:
            self.wake_w.send(b"x")
        except OSError:                     # full: the loop wakes all the same
            pass

    def call_later(self, delay_s, fn):
        timer = _Timer(time.monotonic() + delay_s, fn)
        heapq.heappush(self.timers, (timer.when, next(self.order), timer))
        return timer

    def stop(self):
        self.stopped = True

    def run(self):
        while not self.stopped:
            self._run_posted()
            self._run_timers()
            self._perform()
            self._wait()
        self.wake_r.close()
        self.wake_w.close()
        self.multi.close()

    def _run_posted(self):
        while True:
            try:
                fn = self.posted.get_nowait()
            except queue.Empty:
                return
            fn()

    def _run_timers(self):
        now = time.monotonic()
        while self.timers and self.timers[0][0] <= now:
            _, _, timer = heapq.heappop(self.timers)
            if not timer.cancelled:
                timer.fn()

    def _perform(self):
        while self.multi.perform()[0] == pycurl.E_CALL_MULTI_PERFORM:
            pass
        while True:
            left, ok, failed = self.multi.info_read()
            for easy in ok:
                self._end(easy, 0, "")
            for easy, errno, message in failed:
                self._end(easy, errno, message)
            if not left:
                return

    def _end(self, easy, errno, message):
        self.multi.remove_handle(easy)      # outside curl's callbacks: allowed
        on_end = self.ended.pop(easy, None)
        easy.close()
        if on_end is not None:
            on_end(errno, message)

    def _wait(self):
        if not self.posted.empty() or self.stopped:
            return
        timeout = 1.0
        if self.timers:
            timeout = min(timeout, max(self.timers[0][0] - time.monotonic(), 0))
        curl_ms = self.multi.timeout()
        if curl_ms >= 0:
            timeout = min(timeout, curl_ms / 1000)
        readers, writers, errors = self.multi.fdset()
        select.select(readers + [self.wake_r], writers, errors, timeout)
        try:
            while self.wake_r.recv(512):
                pass
        except OSError:
            pass


class LoopThread:
    """A CurlLoop run by a thread of its own."""

    def __init__(self):
        self.loop = CurlLoop()
        self.thread = threading.Thread(target=self.loop.run, name="curl-host-loop",
                                       daemon=True)
        self.thread.start()

    def call(self, fn, *args, timeout=5.0):
        """Runs `fn(*args)` on the loop's thread and returns what it returned
        (or raises what it raised).  Never from the loop's own thread."""
        return call_on(self.loop.post, fn, *args, timeout=timeout)

    def stop(self, host):
        """Waits for the host's transfers to be removed, then ends the loop."""
        deadline = time.monotonic() + 5
        while self.call(lambda: bool(self.loop.ended)) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.loop.post(self.loop.stop)
        self.thread.join(5)


class CurlHost(TimerHost):
    """The manager's host on `loop` (build it on the loop's thread).

    `on_execute(request_context)`, when set, runs first in each `Execute`."""

    def __init__(self, loop, defaults=()):
        super().__init__()
        assert set(defaults) <= HABITS, "no such habit: %r" % (set(defaults) - HABITS)
        self.loop = loop
        self.defaults = frozenset(defaults)
        self.on_execute = None

    def _call_later(self, delay_s, fn):
        return self.loop.call_later(delay_s, fn)

    def execute(self, request_context, delegate):
        if self.on_execute is not None:
            self.on_execute(request_context)
        _Exchange(self, request_context, delegate).start()

    def on_signal(self, signum, frame):
        """The handler: `signal.signal(signal.SIGTERM, host.on_signal)`.  It
        runs between any two lines of the loop's thread, inside curl's
        callbacks too: it only posts the shutdown, which the loop runs on its
        next turn."""
        if "signal" in self.defaults:
            self.shutdown()
        else:
            self.loop.post(self.shutdown)

    def shutdown(self):
        """The README's steps, at once: no event reaches the manager from
        here on, every open request is aborted (removed on the loop's next
        turn) and let go of without a completion, the listener is forgotten
        and the manager dropped."""
        self._shut_down()


class _Exchange(PolledExchange):
    """One request: an easy handle on the host's CurlMulti."""

    def __init__(self, host, rc, delegate):
        self.host, self.delegate = host, delegate
        self.method, self.url = rc.http_method.name, rc.url
        self.path = urllib.parse.urlsplit(rc.url).path   # never the query: it holds credentials
        self.headers = ["%s: %s" % pair for pair in rc.headers]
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
        self.added = False       # on the multi handle
        self.easy = None

    def start(self):
        self.host.exchanges.add(self)
        easy = self.easy = pycurl.Curl()
        easy.setopt(pycurl.URL, self.url)
        easy.setopt(pycurl.PROXY, "")               # none from the environment
        easy.setopt(pycurl.HTTPHEADER, self.headers + ["Expect:"])
        if self.body is not None:
            easy.setopt(pycurl.POST, 1)
            easy.setopt(pycurl.POSTFIELDSIZE, len(self.body))
            easy.setopt(pycurl.COPYPOSTFIELDS, self.body)
        easy.setopt(pycurl.HEADERFUNCTION, self._on_header_line)
        easy.setopt(pycurl.WRITEFUNCTION, self._on_chunk)
        easy.setopt(pycurl.CONNECTTIMEOUT_MS, int(CONNECT_TIMEOUT_S * 1000))
        if not self.stream or "timeout" in self.host.defaults:
            easy.setopt(pycurl.TIMEOUT_MS, int(ONE_SHOT_TIMEOUT_S * 1000))
        self.host.loop.ended[easy] = self._on_end
        self._start_polling()
        if "at once" in self.host.defaults:
            try:
                self._add()      # raises pycurl.error inside curl's callbacks
            except pycurl.error:
                self.host.loop.ended.pop(easy, None)
                easy.close()
                raise
        else:
            self.host.loop.post(self._add)

    def _add(self):
        if self.done:            # aborted or let go of before it went out
            self.host.loop.ended.pop(self.easy, None)
            self.easy.close()
            return
        self.host.loop.multi.add_handle(self.easy)
        self.added = True

    # -- curl's callbacks, inside multi.perform()
    def _on_header_line(self, line):
        if self.done:
            return 0             # curl ends the transfer
        self._heard()
        text = line.decode("iso-8859-1")
        if text.startswith("HTTP/"):
            code = int(text.split(" ", 2)[1])
            if code >= 200:      # a 1xx's head is followed by the answer's
                self._call("OnResponseCodeReceived", code)
        elif ":" in text:
            name, _, value = text.partition(":")
            self._call("OnResponseHeaderReceived", name.strip(), value.strip())
        return None              # every byte taken

    def _on_chunk(self, data):
        if self.done:
            return 0
        self._heard()
        if self._call("OnResponseDataChunkReceived", data) is False and not self.done:
            self._abort()
        return 0 if self.done else None

    # -- the loop
    def _on_end(self, errno, message):
        self.added = False
        if self.done:
            return               # aborted, timed out or let go of: completed already
        if errno == 0:
            self._finish(Status.SUCCESS)
            return
        self.host.failures.append((self.method, self.path, "curl %d" % errno))
        self._finish(self._failure_status())

    def _stop(self):
        self._mark_done()
        if "at once" in self.host.defaults:
            self._remove()       # raises pycurl.error inside curl's callbacks
        else:
            self.host.loop.post(self._remove)

    def _remove(self):
        if not self.added:
            return               # not added yet (`_add` drops it), or ended already
        self.added = False
        self.host.loop.multi.remove_handle(self.easy)   # closes a connection in use
        self.host.loop.ended.pop(self.easy, None)
        self.easy.close()

