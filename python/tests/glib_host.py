"""A host on a GLib main loop: libsoup 3 for HTTP, GLib timers for the rest.

Everything runs on the thread that runs the GLib main context (the default
one): requests go out with `Soup.Session.send_async`, bodies are read with
`read_bytes_async` one piece at a time (the next read out before the piece
read is handed on), the executor's closures and each
request's 50 ms cancellation poll are `GLib.timeout_add` sources, and an
abort cancels the request's `Gio.Cancellable`.  Delegate calls are made
straight from the Soup callbacks, which run on the loop: no posting, no
locks, no worker threads.

Every GLib source the host adds is counted in `sources`, and every Soup
message it sends stays in `messages` until Soup says it is finished, so a
test can check that a shutdown leaves nothing attached to the loop.
"""

import time
import urllib.parse

import gi

gi.require_version("Soup", "3.0")
from gi.repository import Gio, GLib, Soup  # noqa: E402

from zerin.client.proto.invalidations_proto import QmxImplementationType  # noqa: E402
from zerin.client.proto.status_proto import Status  # noqa: E402
from zerin.invalidations.push_notification_manager import (  # noqa: E402
    PushNotificationManagerOptions)

from loop_host import ExchangeEnd, LoopHost  # noqa: E402

POLL_MS = 50
CONNECT_TIMEOUT_S = 30.0   # a stream request's connect and response head
ONE_SHOT_TIMEOUT_S = 30.0  # a whole one-shot request (a POST)
READ_SIZE = 65536


def options(base_uri, transport="stream", api_key="key", app="app",
            start_ms=20, limit_ms=200, multiplier=2):
    """Options with every origin at `base_uri` and all three backoff settings."""
    o = PushNotificationManagerOptions()
    if transport == "connection":
        o.qmx_implementation_type = QmxImplementationType.ZVT_CONNECTION
        o.qmx_web_api_key = api_key
        o.app_identifier = app
    o.zvt_stream_base_uri = o.zvt_connection_base_uri = base_uri
    o.device_checkin_base_uri = o.device_registration_base_uri = base_uri
    o.velko_base_uri = base_uri
    o.exponential_backoff_start_ms = start_ms
    o.exponential_backoff_limit_ms = limit_ms
    o.exponential_backoff_multiplier = multiplier
    return o


class Sources:
    """The host's own GLib timeout sources, so that a shutdown can remove
    every one and a test can count them."""

    def __init__(self):
        self.live = set()
        self.history = []        # every id added, for a check at the end
        self.added = self.removed = 0

    def add(self, delay_ms, fn):
        """Runs `fn()` after `delay_ms`, and again every `delay_ms` for as
        long as it returns True."""
        source_id = None

        def dispatch():
            again = False
            try:
                again = bool(fn())
            finally:
                if not again:
                    self._forget(source_id)
            return again

        source_id = GLib.timeout_add(max(int(delay_ms), 0), dispatch)
        self.live.add(source_id)
        self.history.append(source_id)
        self.added += 1
        return source_id

    def remove(self, source_id):
        if source_id in self.live:
            GLib.source_remove(source_id)
            self._forget(source_id)

    def remove_all(self):
        for source_id in list(self.live):
            self.remove(source_id)

    def _forget(self, source_id):
        if source_id in self.live:
            self.live.discard(source_id)
            self.removed += 1


class GLibHost(LoopHost):
    """The manager's host on the GLib main context of the calling thread."""

    def __init__(self, online=True):
        super().__init__(online)
        # The session's one timeout (60 s by default) would end a quiet bind
        # stream; the host times each request itself.  Up to four requests
        # of one manager are out at once, all to one origin: Soup's default
        # of two connections per host would hold a third one back for as
        # long as the stream and an acknowledgement are out.
        self.session = Soup.Session(timeout=0, max_conns=16, max_conns_per_host=8)
        self.sources = Sources()
        self.messages = set()    # Soup messages Soup has not finished

    def execute(self, request_context, delegate):
        _Exchange(self, request_context, delegate).start()

    def later(self, delay_ms, closure):
        if self.closed:
            return

        def run():
            if not self.closed:
                self.call(closure)
            return False
        self.sources.add(delay_ms, run)

    def shutdown(self):
        """No event reaches the manager from here on: its timers go, every
        open request is aborted and let go of without a completion, the
        connectivity listener is forgotten and the manager dropped."""
        if self.closed:
            return
        self.closed = True
        self.sources.remove_all()
        for exchange in list(self.exchanges):
            exchange.let_go()
        self.session.abort()     # and the kept-alive connections
        self.network.listener = None
        self.manager = None


class _Exchange(ExchangeEnd):
    """One request, on the loop from start to end."""

    def __init__(self, host, rc, delegate):
        self.host, self.delegate = host, delegate
        self.method = rc.http_method.name
        self.path = urllib.parse.urlsplit(rc.url).path
        # Only the two stream requests are GETs: they get an idle timeout of
        # max_idle_seconds (none at -1) once their head has come; a POST
        # gets a timeout of the host's own over the whole exchange.
        self.stream = self.method == "GET"
        self.idle_s = rc.max_idle_seconds if self.stream and rc.max_idle_seconds > 0 else None
        self.deadline = time.monotonic() + (CONNECT_TIMEOUT_S if self.stream
                                            else ONE_SHOT_TIMEOUT_S)
        self.cancellable = Gio.Cancellable()
        self.body = None         # the response body stream, once the head came
        self.pending = False     # a Soup operation on `body` is out
        self.released = False    # the body stream is closed (or being closed)
        self.done = False        # completed, or let go of
        self.poller = None
        self.message = Soup.Message.new(self.method, rc.url)
        if self.message is None:
            return
        headers = self.message.get_request_headers()
        # As they are; Soup writes the names it knows (Authorization,
        # Content-Type, ...) before the others, whatever the order here.
        for name, value in rc.headers:
            headers.append(name, value)
        if rc.has_body_data_sender:
            size = rc.request_body_size if rc.request_body_size >= 0 else 1 << 20
            _, body = delegate.OnRequestDataRequested(size)
            # No content type here: Soup would replace the module's
            # Content-Type with it.
            self.message.set_request_body_from_bytes(None, GLib.Bytes.new(body))

    # -- the exchange
    def start(self):
        if self.message is None:     # a URL Soup cannot parse fails at once
            self.host.failures.append((self.method, self.path, "bad URL"))
            self._finish(self._failure_status())
            return
        self.host.exchanges.add(self)
        self.host.messages.add(self.message)
        self.message.connect("finished", self.host.messages.discard)
        self.poller = self.host.sources.add(POLL_MS, self._poll)
        self.pending = True
        self.host.session.send_async(self.message, GLib.PRIORITY_DEFAULT,
                                     self.cancellable, self._on_head, None)

    def _on_head(self, session, result, _):
        self.pending = False
        try:
            self.body = session.send_finish(result)
        except GLib.Error as error:
            self._failed(error)
            return
        if self.done:
            self._release()
            return
        self._heard()
        self.response_headers = []
        self.message.get_response_headers().foreach(
            lambda n, v: self.response_headers.append((n, v)))
        # The first read goes out before the code is handed on: on a stream,
        # on_connection hears SUCCESS inside that call, and a modal dialog
        # there runs a nested loop, in which the body is read on.
        self._read()
        self._call("OnResponseCodeReceived", int(self.message.get_status()))
        self._hand_on_headers()

    def _read(self):
        # A delegate call may have completed this request from a nested main
        # loop (a modal dialog in a callback): then nothing more is read.
        if self.done:
            self._release()
            return
        self.pending = True
        self.body.read_bytes_async(READ_SIZE, GLib.PRIORITY_DEFAULT, self.cancellable,
                                   self._on_chunk, None)

    def _on_chunk(self, stream, result, _):
        self.pending = False
        try:
            data = stream.read_bytes_finish(result).get_data()
        except GLib.Error as error:
            self._failed(error)
            return
        if self.done:
            self._release()
            return
        if not data:                 # the end of the body
            self._release(on_closed=self._on_closed)
            return
        self._heard()
        # The next read goes out before these bytes are handed on, for the
        # same reason: a callback heard inside the chunk's call may run a
        # nested loop for as long as it likes.
        self._read()
        self._hand_on_headers()
        if self._call("OnResponseDataChunkReceived", data) is False and not self.done:
            self._abort()

    def _on_closed(self, stream, result, _):
        self.pending = False
        try:
            stream.close_finish(result)
        except GLib.Error as error:
            self._failed(error)
            return
        self._finish(Status.SUCCESS)

    def _poll(self):
        if self.done:
            return False
        if self._call("ShouldCancelRequest"):
            self._abort()
            return False
        if self.deadline is not None and time.monotonic() >= self.deadline:
            self.host.failures.append((self.method, self.path, "timed out"))
            self._abort(self._failure_status())
            return False
        return True

    # -- the end
    def _failed(self, error):
        if not self.done:            # not an abort of the host's own
            # Its domain and code only: a message may quote the URL.
            self.host.failures.append((self.method, self.path,
                                       "%s:%d" % (error.domain, error.code)))
        self._release()
        self._finish(self._failure_status())

    def _stop(self):
        self._mark_done()
        self.cancellable.cancel()    # a pending send or read returns CANCELLED
        self._release()

    def _release(self, on_closed=None):
        """Closes the body stream once no operation on it is out.  Closing a
        body not read to its end closes the connection at once; a read still
        out must return first (it does at once, cancelled)."""
        if self.pending or self.released:
            return
        self.released = True
        if self.body is None:
            return
        self.pending = on_closed is not None
        self.body.close_async(GLib.PRIORITY_DEFAULT, None,
                              on_closed or (lambda stream, result, _: _close_quietly(stream, result)),
                              None)

    def _mark_done(self):
        self.done = True
        self.host.exchanges.discard(self)
        if self.poller is not None:
            self.host.sources.remove(self.poller)
            self.poller = None



def _close_quietly(stream, result):
    try:
        stream.close_finish(result)
    except GLib.Error:
        pass
