"""A local push service for tests and the demo (standard library only).

Speaks the HTTP endpoints the module talks to, on 127.0.0.1 and a free port:

  stream transport      POST /zvt/connect/subscribe, GET /zvt/connect/bind,
                        POST /zvt/connect/ack
  connection transport  POST /checkin, POST /register,
                        GET /v1alpha1:connectDownstream, POST /v1alpha1:ack
  topic subscriptions   POST /v1/perusertopics/<entity>/rel/topics/,
                        DELETE /v1/perusertopics/<entity>/rel/topics/<topic>

Every request is checked exactly (method, path and query, the module's own
headers, the body) and recorded.  The module's own headers are those named
in MODULE_HEADERS (Content-Type, Authorization, X-Vand-Api-Key): each one a
route expects must come once, with its value, in any order and with its name
in any case (as for any HTTP service: neither means anything, and libraries
change both), and none that the route does not expect may come.  Every other
header is what a client or its HTTP library adds (Host, User-Agent,
Accept-Language, Cache-Control, an X- header of its own, ...): as a real
service does, the service ignores it, and records it in the request's
`other_headers`.  It refuses only what makes the request itself malformed:
Host, Content-Length or Transfer-Encoding more than once, or a body it cannot
read.  A request that fails a check is answered with 400 and its problem is
kept in `problems`; `check()` raises if there is any.  Credentials in a
problem (the secret of an Authorization value, the API key, a token) are
masked as the module's log lines mask them: "<Redacted>" over the value, cut
or padded to its length.  Replies follow a script per route (`script()`), then a
standing reply if one is set (`always()`), then a sensible default: a fresh
token, fresh device credentials, an open notification stream, an empty 200.
A scripted or standing reply replaces the default whole, its body included:
`Reply(200, delay=1)` on a registration route (subscribe, register) answers
an empty body, which the module cannot read as a registration (it registers
again after its backoff delay).  To hold a
registration back and keep a fresh token, give the body too:

    Reply(200, '{"token": "held-1"}', delay=1)                          subscribe
    Reply(200, "token=held-1", content_type="text/plain", delay=1)      register

and the service takes the token it answers as issued.

Typical use:

    with FakePushService() as service:
        options.zvt_stream_base_uri = service.base_uri
        ...                                  # start the module
        stream = service.wait_stream()       # the bind request is open
        stream.send_notifications(("m1", "Orvel", 41), ("m2", "Orvel", 42))
        service.wait_requests("ack", count=2)
        stream.drain()                       # the client must reconnect
        service.wait_stream(1)
        service.check()

The waits (`wait_stream()`, `wait_requests()`, `Stream.wait_closed()`) block
the calling thread until what they wait for comes or their timeout ends: a
host whose event loop runs on that thread (asyncio, a GUI) makes no progress
meanwhile, so it runs them on another thread (`loop.run_in_executor`, say).

`wait_stream()` returns once the service has written the stream's head,
before the host has read it: the host may not have heard the stream's
`SUCCESS` yet.  A step that counts on the host knowing the stream open (a
`Restart`, a purge, a send whose notification is to come after that
`SUCCESS`) races that `SUCCESS` if it follows `wait_stream()` alone: wait
first for the host's `on_connection` to hear it (the tests'
`events.expect("connection")`).

Acknowledgements work as a push service's do: each message sent with
`Stream.send_notifications()` is kept until the service takes an
acknowledgement of it (on arrival, when its reply is a 200: see below), and
every message still kept is sent again, in the order first sent, as the
first chunk of the client's next stream (the client is the token of a bind,
the device of a connectDownstream).  A message the client never
acknowledged, because its acknowledgement failed or the stream ended first,
is thus delivered at least once.  `FakePushService(resend_unacknowledged=False)`
sends each message once only, for scripts that count on that.

The service acts on a request when it arrives, as the status of its reply
says (an acknowledgement answered 200 counts, a registration answered 200 is
kept), before any `delay` of the reply: a late reply has been taken all the
same.  Two replies close the connection instead of answering:

    Reply(0)                 not taken: nothing is acted on, nothing is sent
    Reply(200, cut=True)     taken as if answered 200, then nothing is sent

so `script("ack", Reply(0))` makes an acknowledgement the client must send
again (its message is kept), and `script("ack", Reply(200, cut=True))` one
whose answer is lost on the way (its message is not sent again).

A reply can also wait for the test: `Reply(403, hold=event)` is taken on
arrival as any other, and answered once the `threading.Event` is set (after
any `delay`), or never when the service stops first.  A test so answers at
the moment its scenario needs (after the host's next call, say) without
racing a delay against the module.

A deletion (the connection transport's registration request with
`&delete=1`, answered 200) ends the device for the service, as for a real
one: it forgets the messages kept for it and answers its later
connectDownstream and acknowledgement requests 401, without using up a
script, and notes each in `unauthorized`; a fresh check-in gives a new device
that works.  The stream transport has no deletion: its tokens stay valid.

Streams are HTTP/1.1 chunked bodies; each `Stream.push()` writes one HTTP
chunk, which may hold several frames.  A scenario can build a frame of its
own (below) and end the stream in one of three ways, each a different end
for the client's HTTP library:

  end(), drain()   the final empty chunk: the body ends cleanly.
  abort()          closes the connection after the last whole HTTP chunk:
      a body cut between two chunks.  Pushing a piece of a frame first,
      `push(frame(message)[:10])`, then `abort()`, cuts a frame, but not an
      HTTP chunk.  `http.client` reports the missing final chunk
      (IncompleteRead), as QNetworkAccessManager does (RemoteHostClosedError);
      libsoup 3.2 reads it as the body's end.
  abort_inside_chunk(*pieces, keep=None)   writes the size line of one
      HTTP chunk holding the pieces, then only its first `keep` bytes (all
      but the last by default), and closes the connection: a body cut
      inside an HTTP chunk, which a library reports as a failure
      (`http.client` raises IncompleteRead, libsoup 3.2 fails the read with
      G_IO_ERROR_PARTIAL_INPUT).  The bytes written are the client's to
      read before the failure.  `send_notifications(..., cut_inside=True)`
      cuts the chunk of its messages so, which the service keeps as it
      keeps any it sends.

The rest of a frame pushed as a later chunk is joined by the client.  What
the body carries:

  stream transport (bind)  frames one after another, each the length of its
      JSON text in bytes as decimal digits, a line feed, then that text,
      `[[seq, [message]]]` (`frame(message, seq)`).  A message is a data
      message (`data_message(id, topic, version)`: "message_id", "from",
      and "data" with "version" as a string), DRAIN_NOTICE or DEATH_NOTICE.
  connection transport (downstream)  protobuf fields one after another,
      each a tag byte, a varint length and that many bytes: field 1 a
      message (`stream_message(id, topic, data)`), field 2 a status
      (`stream_status(code, message)`), field 15 a no-op (NOOP).

Streams are numbered from 0, over the service's life, in the order their
requests were recorded (the order of `requests`): `streams[i]` and
`wait_stream(i)` are stream `i`, `Stream.index` its number.  A stream is
listed once its head is written, and only after every stream numbered
before it.  With several clients on one service, a stream's `client` says
whose messages it carries: `("bind", token)` on the stream transport, the
token the client's registration was answered with (the module's
`auth_data.token.value()`); `("downstream", device)` on the connection
transport, the device id of its check-in, a str (field 1 of
`auth_data.credentials`: `decode_fields(auth_data.credentials
.SerializeAsString())[1].decode()`).  `Stream.request` is the
RecordedRequest that opened it (its `headers`, `time`, `fields`, ...).

A stream's head says `Connection: close`: the service closes the
connection once the stream ends, however it ends.  Other replies keep the
connection open, but for those to a request that asked `Connection: close`
or could not be read whole, which say `Connection: close` as well.  A client that closes or
resets its connection has left, wherever its exchange was: a request whose
body was not whole is dropped, one taken stays taken, a stream is closed by
the client.  `stop()` (or leaving the
`with` block) ends every stream abruptly, closes every connection and joins
every thread the service started.
"""

import collections
import dataclasses
import http.server
import json
import queue
import re
import select
import socket
import threading
import time
from typing import Optional

__all__ = [
    "DEATH_NOTICE", "DRAIN_NOTICE", "NOOP", "FakePushService", "RecordedRequest",
    "Reply", "Stream", "StreamReply", "ack_request", "credentials_record",
    "data_message", "decode_fields", "escape_url_component", "frame",
    "parse_ack_request", "quoted_ack_body", "read_varint", "stream_message",
    "stream_status", "token_record", "varint",
]

# ---------------------------------------------------------------------------
# Wire helpers.

def varint(n: int) -> bytes:
    """Protobuf base-128 varint; negative numbers take ten bytes."""
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        b, n = n & 0x7F, n >> 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def read_varint(buf: bytes, pos: int):
    """Returns (value, position after the varint); raises ValueError if cut."""
    value = shift = 0
    while True:
        if pos >= len(buf) or shift > 63:
            raise ValueError("truncated varint")
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, pos


def ld(tag: int, payload: bytes) -> bytes:
    """One length-delimited protobuf field."""
    return bytes([tag]) + varint(len(payload)) + payload


def decode_fields(data: bytes) -> dict:
    """Decodes a flat protobuf message into {field number: last value}.

    Length-delimited fields give bytes, varints give int.  Enough to look at
    the stored authentication records without a protobuf package.
    """
    fields, pos = {}, 0
    while pos < len(data):
        key, pos = read_varint(data, pos)
        number, wire_type = key >> 3, key & 7
        if wire_type == 0:
            fields[number], pos = read_varint(data, pos)
        elif wire_type == 2:
            length, pos = read_varint(data, pos)
            if pos + length > len(data):
                raise ValueError("truncated field")
            fields[number], pos = data[pos:pos + length], pos + length
        else:
            raise ValueError("unsupported wire type %d" % wire_type)
    return fields


def token_record(value: str, creation_time_ms: int) -> bytes:
    """The stored form of a registration token (value 1, creation_time_ms 2)."""
    return ld(0x0A, value.encode()) + b"\x10" + varint(creation_time_ms)


def credentials_record(client_id: str, security_token: str, version_info: str) -> bytes:
    """The stored form of device credentials."""
    return (ld(0x0A, client_id.encode()) + ld(0x12, security_token.encode())
            + ld(0x1A, version_info.encode()))


def frame(message, seq=0) -> bytes:
    """One stream-transport frame: decimal length, line feed, JSON text."""
    text = json.dumps([[seq, [message]]], separators=(",", ":")).encode()
    return str(len(text)).encode() + b"\n" + text


def data_message(message_id: str, topic: str, version, **data) -> dict:
    """A stream-transport data message carrying `version` (and more data)."""
    payload = {"version": str(version)}
    payload.update({k: str(v) for k, v in data.items()})
    return {"message_id": message_id, "from": topic, "data": payload}


DRAIN_NOTICE = {"message_type": "control", "control_type": "CONNECTION_DRAINING"}
DEATH_NOTICE = {"category": "DataMessageOfDeath"}


def stream_message(message_id: str, topic: str, data: dict) -> bytes:
    """One connection-transport `messages` field holding one message."""
    msg = ld(0x0A, message_id.encode())
    msg += b"".join(ld(0x22, ld(0x0A, k.encode()) + ld(0x12, v.encode()))
                    for k, v in data.items())
    msg += ld(0x32, topic.encode())
    return ld(0x0A, ld(0x0A, msg))


def stream_status(code: int, message: str = "") -> bytes:
    """One connection-transport `status` field."""
    inner = (b"\x08" + varint(code) if code else b"") + (
        ld(0x12, message.encode()) if message else b"")
    return ld(0x12, inner)


NOOP = ld(0x7A, b"")


def ack_request(message_id: str) -> bytes:
    """The connection transport's acknowledgement body for `message_id`."""
    return ld(0x0A, ld(0x0A, message_id.encode()) if message_id else b"")


def parse_ack_request(body: bytes) -> bytes:
    """The message id of an acknowledgement body; ValueError if malformed."""
    if body[:1] != b"\x0a":
        raise ValueError("acknowledgement does not start with field 1")
    length, pos = read_varint(body, 1)
    inner = body[pos:]
    if len(inner) != length:
        raise ValueError("acknowledgement length %d, %d bytes follow" % (length, len(inner)))
    if not inner:
        return b""
    if inner[:1] != b"\x0a":
        raise ValueError("ack does not start with field 1")
    length, pos = read_varint(inner, 1)
    if len(inner) - pos != length:
        raise ValueError("message id length %d, %d bytes follow" % (length, len(inner) - pos))
    return inner[pos:]


def quoted_ack_body(token: str, message_id: str) -> bytes:
    """The stream transport's acknowledgement body (deliberately not JSON)."""
    return ("{'token': '" + token + "',message_id: '" + message_id + "'}").encode()


_URL_RESERVED = frozenset(b"!#$%&'()*+,/:;=?@[]")


def escape_url_component(text) -> str:
    """Percent-escapes controls, space, bytes >= 0x7F and the RFC 3986 reserved set."""
    raw = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else bytes(text)
    return "".join("%%%02X" % b if b <= 0x20 or b >= 0x7F or b in _URL_RESERVED else chr(b)
                   for b in raw)


def _unescape(text: str) -> Optional[bytes]:
    out, i = bytearray(), 0
    while i < len(text):
        c = text[i]
        if c == "%":
            digits = text[i + 1:i + 3]
            if len(digits) < 2 or not all(d in "0123456789abcdefABCDEF" for d in digits):
                return None
            out.append(int(digits, 16))
            i += 3
        else:
            out += c.encode("utf-8", "surrogateescape")
            i += 1
    return bytes(out)


# ---------------------------------------------------------------------------
# Replies and records.

class _ClientGone(Exception):
    """The client closed its connection before its request's body was whole."""


@dataclasses.dataclass
class Reply:
    """A plain reply: status, body (bytes or text), an optional delay first.

    The service acts on the request as `status` says when it arrives, before
    the delay.  Status 0 closes the connection without any reply and acts on
    nothing (a transport failure before the service took the request).
    `cut=True` acts as `status` says, then closes the connection without
    sending anything (the service took the request; its answer is lost).
    `hold`, a threading.Event, keeps the answer back until it is set (after
    the delay); a service that stops first closes the connection instead.
    """
    status: int = 200
    body: object = b""
    delay: float = 0.0
    content_type: str = "application/json"
    cut: bool = False
    hold: Optional[threading.Event] = None

    def __post_init__(self):
        if not isinstance(self.cut, bool):
            raise TypeError("Reply.cut is True or False, not %r" % (self.cut,))
        if self.cut and self.status == 0:
            raise ValueError("Reply(0) acts on nothing and closes already; cut=True "
                             "needs the status the service acts as")


@dataclasses.dataclass
class StreamReply:
    """A streaming 200 reply; `chunks` are pushed at once, then `end` if set.

    `end` is None (stay open), "clean" (final chunk) or "abort" (close the
    connection without the final chunk).
    """
    chunks: tuple = ()
    end: Optional[str] = None
    content_type: Optional[str] = None


@dataclasses.dataclass
class RecordedRequest:
    route: str
    method: str
    target: str              # path and query as sent
    path: str
    query: str
    headers: list            # every (name, value), in order
    module_headers: list     # those named in MODULE_HEADERS, in order
    other_headers: list      # every other: what the client or its library added
    body: bytes
    time: float              # time.monotonic() at arrival
    fields: dict = dataclasses.field(default_factory=dict)  # what the check parsed
    status: int = 0          # the status code answered (or acted as, when cut)
    cut: bool = False        # the connection was closed instead of the reply


# The names of the headers the module sends (in lower case).  Those of a
# request are its `module_headers`, checked exactly: each one its route
# expects once, with its value, in any order, and no other of these names.
# Any header beside them is a client's or its library's own (Qt's
# QNetworkAccessManager adds Accept-Language to every request, and
# Cache-Control and Pragma when told to bypass its cache; a browser adds DNT
# and Origin): a service ignores what it does not know, and so does this one.
MODULE_HEADERS = frozenset({"content-type", "authorization", "x-vand-api-key"})

# The headers that say where a request goes and where its body ends: sent
# twice, they make it ambiguous, which any HTTP server refuses.
_FRAMING_HEADERS = ("host", "content-length", "transfer-encoding")

ROUTES = ("subscribe", "bind", "ack", "checkin", "register", "downstream",
          "connection_ack", "topic_subscribe", "topic_unsubscribe")

_FORM = "application/x-www-form-urlencoded"
_TOPIC_PATH = re.compile(r"/v1/perusertopics/([^/]*)/rel/topics/(.*)", re.S)
_REGISTER_BODY = re.compile(
    r"&device=([^&]*)&info=([^&]*)&app=([^&]*)&sender=([^&]*)&X-scope=\*(&delete=1)?", re.S)
_STREAM_ACK_BODY = re.compile(r"\{'token': '(.*)',message_id: '(.*)'\}", re.S)


class Stream:
    """One open notification stream (a bind or connectDownstream request).

    Methods only queue actions; the serving thread writes them in order.
    `index` is its number in `FakePushService.streams`, `client` whose
    messages it carries, `request` the RecordedRequest that opened it (see
    the module documentation).
    """

    def __init__(self, service, kind, request):
        self.service = service
        self.kind = kind                  # "bind" or "downstream"
        self.request = request
        self.index = None                 # set as the request is recorded
        self.chunks_sent = []             # bytes of each chunk written
        self.closed_by = None             # "end", "abort", "client" or "shutdown"
        self.resent = []                  # ids of the messages sent again at its start
        # Whose messages this stream carries: the stream token of a bind, the
        # device of a connectDownstream (None when the request named neither).
        owner = request.fields.get("token" if kind == "bind" else "client_id")
        self.client = None if owner is None else (kind, owner)
        self._actions = queue.Queue()
        self._closed = threading.Event()

    # -- raw actions
    def push(self, *pieces: bytes):
        """Writes the pieces, joined, as one HTTP chunk."""
        data = b"".join(pieces)
        if data:
            self._actions.put(("chunk", data))

    def end(self):
        """Ends the response cleanly (final chunk)."""
        self._actions.put(("end", None))

    def abort(self):
        """Closes the connection without the final chunk."""
        self._actions.put(("abort", None))

    def abort_inside_chunk(self, *pieces: bytes, keep: Optional[int] = None):
        """Writes the size line of one HTTP chunk holding the pieces, joined,
        then only its first `keep` bytes (all but the last by default), and
        closes the connection."""
        data = b"".join(pieces)
        keep = len(data) - 1 if keep is None else keep
        if not data or not 0 <= keep < len(data):
            raise ValueError("keep must leave 0 to %d of the chunk's %d bytes"
                             % (max(len(data) - 1, 0), len(data)))
        self._actions.put(("abort_inside", (data, keep)))

    def pause(self, seconds: float):
        """Waits before the following actions."""
        self._actions.put(("pause", seconds))

    # -- protocol-level actions
    def encode_notification(self, message_id, topic, version, **data) -> bytes:
        if self.kind == "bind":
            return frame(data_message(message_id, topic, version, **data))
        payload = {"version": str(version)}
        payload.update({k: str(v) for k, v in data.items()})
        return stream_message(message_id, topic, payload)

    def send_notifications(self, *notifications, cut_inside: bool = False):
        """Sends (message_id, topic, version) triples, all in one chunk.

        The service keeps each one until it takes an acknowledgement of it
        (see the module documentation).  `cut_inside=True` sends the chunk
        as `abort_inside_chunk()` does: cut before its last byte."""
        self.service._keep(self.client, notifications)
        pieces = [self.encode_notification(*n) for n in notifications]
        if cut_inside:
            self.abort_inside_chunk(*pieces)
        else:
            self.push(*pieces)

    def drain(self):
        """The server drains the stream: a drain notice (bind only), then a clean end."""
        if self.kind == "bind":
            self.push(frame(DRAIN_NOTICE))
        self.end()

    def kill(self):
        """Sends the message that makes the client cancel the stream (bind only)."""
        if self.kind != "bind":
            raise ValueError("only the stream transport has a kill message")
        self.push(frame(DEATH_NOTICE))

    # -- observation
    @property
    def closed(self) -> bool:
        return self._closed.is_set()

    def wait_closed(self, timeout: float = 5.0) -> bool:
        return self._closed.wait(timeout)

    def __repr__(self):
        return "<Stream %s %s closed_by=%s>" % (self.kind, self.request.target, self.closed_by)


class FakePushService:
    """The local push service; see the module documentation."""

    def __init__(self, entity: Optional[str] = None, ttl: Optional[int] = None,
                 api_key: Optional[str] = None, app: Optional[str] = None,
                 log=None, resend_unacknowledged: bool = True):
        self.entity = entity          # learnt from the first request when None
        self.ttl = ttl                # the expected ttl=, when given
        self.api_key = api_key        # the expected X-Vand-Api-Key, when given
        self.app = app                # the expected app=, when given
        self.log = log                # callable(str) for a line per request, or None
        self.resend_unacknowledged = resend_unacknowledged
        self.requests = []
        self.problems = []
        self.streams = []
        self.stream_tokens = set()    # tokens accepted by bind and ack
        self.devices = {}             # client_id -> (security_token, version_info)
        self.registrations = {}       # registration token -> client_id
        self.deleted_devices = []     # devices whose registration was deleted
        self.unauthorized = []        # (route, device) refused as deleted, in order
        # client -> the notifications sent to it and not yet acknowledged, in
        # the order sent; a client is ("bind", token) or ("downstream", device).
        self._unacknowledged = collections.defaultdict(list)
        self._scripts = {route: collections.deque() for route in ROUTES}
        self._always = {}
        self._counters = collections.Counter()
        self._cond = threading.Condition()
        self._stopping = threading.Event()
        self._sockets = set()
        self._server = None
        self._thread = None

    # -- life cycle
    def start(self):
        service = self

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = False    # server_close() joins every handler thread
            block_on_close = True

        class Handler(_Handler):
            pass
        Handler.service = service

        self._server = Server(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05},
                                        name="fake-push-service", daemon=True)
        self._thread.start()
        return self

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def base_uri(self) -> str:
        return "http://127.0.0.1:%d" % self.port

    def stop(self):
        """Ends open streams, closes every connection and joins every thread."""
        if self._server is None:
            return
        with self._cond:
            self._stopping.set()
        self._server.shutdown()
        with self._cond:
            sockets = list(self._sockets)
        for sock in sockets:
            _shutdown(sock)
        self._server.server_close()
        self._thread.join()
        self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- scripting
    def script(self, route: str, *replies):
        """Queues replies (Reply or StreamReply) for the next requests of a route."""
        if route not in self._scripts:
            raise ValueError("unknown route %r (one of %s)" % (route, ", ".join(ROUTES)))
        with self._cond:
            self._scripts[route].extend(replies)

    def always(self, route: str, reply=None):
        """Answers every later request of a route with `reply` once its script is
        used up (e.g. a 500 until further notice); None restores the default."""
        if route not in self._scripts:
            raise ValueError("unknown route %r (one of %s)" % (route, ", ".join(ROUTES)))
        with self._cond:
            self._always[route] = reply

    def issue_stream_token(self, token: str):
        """Makes a stored stream token acceptable, as if issued earlier."""
        with self._cond:
            self.stream_tokens.add(token)

    def add_device(self, client_id: str, security_token: str, version_info: str):
        """Makes stored device credentials acceptable, as if checked in earlier."""
        with self._cond:
            self.devices[client_id] = (security_token, version_info)

    # -- observation
    def requests_for(self, route: str) -> list:
        with self._cond:
            return [r for r in self.requests if r.route == route]

    def wait_requests(self, route: Optional[str] = None, count: int = 1,
                      timeout: float = 5.0) -> list:
        """Waits until `count` requests of `route` (any route if None) arrived."""
        def matching():
            return [r for r in self.requests if route is None or r.route == route]
        with self._cond:
            if not self._cond.wait_for(lambda: len(matching()) >= count, timeout):
                raise TimeoutError("%d %s request(s) expected, got %d: %s" % (
                    count, route or "any", len(matching()),
                    [r.route for r in self.requests]))
            return matching()

    def wait_stream(self, index: Optional[int] = None, timeout: float = 5.0) -> Stream:
        """Waits for stream number `index` (default: the next one not yet returned)."""
        with self._cond:
            if index is None:
                index = self._counters["streams_returned"]
            if not self._cond.wait_for(lambda: len(self.streams) > index, timeout):
                raise TimeoutError("stream %d expected, %d opened" % (index, len(self.streams)))
            self._counters["streams_returned"] = max(self._counters["streams_returned"], index + 1)
            return self.streams[index]

    def unacknowledged(self) -> list:
        """The ids of the messages kept for a client (not yet acknowledged), in
        the order sent, all clients together."""
        with self._cond:
            return [n[0] for kept in self._unacknowledged.values() for n in kept]

    def check(self):
        """Raises AssertionError listing every request that failed a check."""
        with self._cond:
            if self.problems:
                raise AssertionError("fake push service saw bad requests:\n  "
                                     + "\n  ".join(self.problems))

    # -- internals used by the handler
    def _next(self, route: str):
        with self._cond:
            if self._scripts[route]:
                return self._scripts[route].popleft()
            return self._always.get(route)

    def _count(self, name: str) -> int:
        with self._cond:
            self._counters[name] += 1
            return self._counters[name]

    def _record(self, request: RecordedRequest, problems, stream=None):
        with self._cond:
            self.requests.append(request)
            if stream is not None:
                # Numbered in the order the stream requests arrive, under the
                # lock that orders `requests`.
                stream.index = self._counters["streams_numbered"]
                self._counters["streams_numbered"] += 1
            for p in problems:
                self.problems.append("%s %s: %s" % (request.method, _scrubbed(request.target), p))
            self._cond.notify_all()
        if self.log:
            self.log("%s %s -> %d%s%s" % (request.method, _scrubbed(request.target), request.status,
                                           ", cut" if request.cut else "",
                                           " (%s)" % "; ".join(problems) if problems else ""))

    def _keep(self, client, notifications):
        if client is not None:
            with self._cond:
                self._unacknowledged[client].extend(tuple(n) for n in notifications)

    def _acknowledged(self, client, message_id):
        """Forgets the oldest kept message of the client with this id."""
        with self._cond:
            kept = self._unacknowledged.get(client, [])
            for i, n in enumerate(kept):
                if n[0] == message_id:
                    del kept[i]
                    return

    def _to_resend(self, client) -> list:
        if not self.resend_unacknowledged or client is None:
            return []
        with self._cond:
            return list(self._unacknowledged.get(client, ()))

    def _add_stream(self, stream: Stream):
        """Lists the stream at its number, once every stream numbered before
        it is listed (each is listed once its head is written, or failed)."""
        with self._cond:
            self._cond.wait_for(lambda: len(self.streams) == stream.index)
            self.streams.append(stream)
            self._cond.notify_all()

    def _check_entity(self, value: str, problems: list):
        with self._cond:
            if self.entity is None and value:
                self.entity = value
        if value != self.entity:
            problems.append("entity %r, expected %r" % (value, self.entity))


def _shutdown(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


# Credentials never show in a problem or a log line: they are masked as the
# module's logger masks them, "<Redacted>" written over the value, cut to its
# length or padded with blanks, so that only the length shows.
_REDACTED = "<Redacted>"
_SECRET_VALUE = re.compile(
    r"""(?:token|client_secret|client_id)=\s*([^&\s]*)"""      # a form or query value
    r"""|token["']\s*:\s*(?:"((?:\\.|[^"\\])*)|'((?:\\.|[^'\\])*))""",  # a quoted member
    re.S)


def _redacted(value: str) -> str:
    """`value` masked whole, keeping its length."""
    return (_REDACTED + " " * len(value))[:len(value)]


def _scrubbed(data) -> str:
    """`data` (text or bytes) with every token value in it masked."""
    text = data if isinstance(data, str) else _text(data)
    out, last = [], 0
    for m in _SECRET_VALUE.finditer(text):
        group = next(g for g in (1, 2, 3) if m.group(g) is not None)
        out += [text[last:m.start(group)], _redacted(m.group(group))]
        last = m.end(group)
    return "".join(out) + text[last:]


def _masked_authorization(value: str) -> str:
    """An Authorization value with its secret masked: the token of an
    "id:token" pair (the device id and a version after it stay readable),
    otherwise all but the scheme word."""
    m = re.fullmatch(r"((?:checkin|QelLogin) [^:\s]*:)(\S*)(.*)", value, re.S)
    if m:
        return m[1] + _redacted(m[2]) + m[3]
    scheme, blank, credential = value.partition(" ")
    return scheme + blank + _redacted(credential) if blank else _redacted(value)


_MASKED_HEADERS = {"authorization": _masked_authorization, "x-vand-api-key": _redacted}


def _shown_headers(headers) -> str:
    """(name, value) pairs as a problem shows them, credentials masked."""
    return "[%s]" % ", ".join(
        "(%r, %r)" % (k, _MASKED_HEADERS.get(k.lower(), _scrubbed)(v)) for k, v in headers)


def _text(body: bytes) -> str:
    return body.decode("utf-8", "surrogateescape")


def _json_token(body: bytes):
    try:
        value = json.loads(body)
    except ValueError:
        return None
    token = value.get("token") if isinstance(value, dict) else None
    return str(token) if isinstance(token, (str, int)) and str(token) else None


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    service: FakePushService = None

    def log_message(self, format, *args):  # silence the default stderr log
        pass

    def setup(self):
        super().setup()
        with self.service._cond:
            self.service._sockets.add(self.connection)
            if self.service._stopping.is_set():
                _shutdown(self.connection)

    def finish(self):
        try:
            super().finish()
        finally:
            with self.service._cond:
                self.service._sockets.discard(self.connection)

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except ConnectionError:
            # The client reset its connection (an abortive close, as some
            # libraries abort a kept connection): it left, as a client that
            # closes does, wherever its exchange was.
            self.close_connection = True

    def do_GET(self):
        self._handle()

    def do_POST(self):
        self._handle()

    def do_DELETE(self):
        self._handle()

    def do_PUT(self):
        self._handle()

    def do_HEAD(self):
        self._handle()

    # -- reading and dispatch
    def _read_body(self, problems) -> bytes:
        """The request's body. Raises _ClientGone when the connection ends
        before the whole body came: the client aborted its request (a host
        shutting down does), which is no fault of the request's."""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = bytearray()
            try:
                while True:
                    line = self.rfile.readline()
                    if not line:
                        raise _ClientGone()
                    size = int(line.split(b";")[0], 16)
                    chunk = self.rfile.read(size)
                    if len(chunk) < size:
                        raise _ClientGone()
                    body += chunk
                    self.rfile.readline()
                    if size == 0:
                        return bytes(body)
            except ValueError:
                problems.append("bad chunked request body")
                self.close_connection = True
                return bytes(body)
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        try:
            size = int(length)
        except ValueError:
            problems.append("bad Content-Length %r" % length)
            self.close_connection = True
            return b""
        body = self.rfile.read(size)
        if len(body) < size:
            raise _ClientGone()
        return body

    def _handle(self):
        problems = []
        self._check_framing_headers(problems)
        try:
            body = b"" if problems else self._read_body(problems)
        except _ClientGone:
            self.close_connection = True
            return
        path, _, query = self.path.partition("?")
        headers = list(self.headers.items())
        request = RecordedRequest(
            route="", method=self.command, target=self.path, path=path, query=query,
            headers=headers,
            module_headers=[(k, v) for k, v in headers if k.lower() in MODULE_HEADERS],
            other_headers=[(k, v) for k, v in headers if k.lower() not in MODULE_HEADERS],
            body=body, time=time.monotonic())
        route, handler = self._route(path)
        request.route = route
        if problems:                 # malformed: nothing else is judged
            self._reply(request, problems, None)
            return
        if handler is None:
            problems.append("no such endpoint")
            self._reply(request, problems, Reply(404, b"not found", content_type="text/plain"))
            return
        handler(request, problems)

    def _route(self, path):
        m = _TOPIC_PATH.fullmatch(path)
        if m:
            if self.command == "POST":
                return "topic_subscribe", self._topic_subscribe
            if self.command == "DELETE":
                return "topic_unsubscribe", self._topic_unsubscribe
        return {
            ("POST", "/zvt/connect/subscribe"): ("subscribe", self._subscribe),
            ("GET", "/zvt/connect/bind"): ("bind", self._bind),
            ("POST", "/zvt/connect/ack"): ("ack", self._stream_ack),
            ("POST", "/checkin"): ("checkin", self._checkin),
            ("POST", "/register"): ("register", self._register),
            ("GET", "/v1alpha1:connectDownstream"): ("downstream", self._downstream),
            ("POST", "/v1alpha1:ack"): ("connection_ack", self._connection_ack),
        }.get((self.command, path), ("unknown", None))

    # -- common checks
    def _check_framing_headers(self, problems):
        names = collections.Counter(k.lower() for k in self.headers.keys())
        twice = [k for k in _FRAMING_HEADERS if names[k] > 1]
        if twice:
            problems.append("header(s) %s sent more than once" % ", ".join(twice))
            # Where such a request's body ends is unknown: it is left unread,
            # and the connection closes after the answer.
            self.close_connection = True

    @staticmethod
    def _module_headers(request, problems, names) -> dict:
        """The values of the module's headers `names`, each sent once, in any
        order, and no other of the module's headers (MODULE_HEADERS).

        HTTP gives the order of different field names no meaning and field
        names no case, and libraries do reorder them (some write
        Authorization and Content-Type before every other header), so
        neither is judged.  Returns {name: value} of each header sent once;
        a missing, repeated or unexpected one is noted in `problems`.
        """
        wanted = {n.lower(): n for n in names}
        sent = collections.defaultdict(list)
        unexpected = []
        for k, v in request.module_headers:
            if k.lower() in wanted:
                sent[wanted[k.lower()]].append(v)
            else:
                unexpected.append(k)
        missing = [n for n in names if not sent[n]]
        repeated = [n for n in names if len(sent[n]) > 1]
        if missing or repeated or unexpected:
            problems.append("headers %s: expected %s%s" % (
                _shown_headers(request.module_headers),
                ", ".join(names) + " once each, in any order" if names else "none",
                "".join("; %s %s" % (what, ", ".join(which)) for what, which in (
                    ("missing", missing), ("repeated", repeated), ("unexpected", unexpected))
                    if which)))
        return {n: sent[n][0] for n in names if len(sent[n]) == 1}

    def _expect_headers(self, request, problems, expected):
        """The module's headers are exactly `expected` (name, value), in any order."""
        values = self._module_headers(request, problems, [k for k, _ in expected])
        for k, v in expected:
            if k in values and values[k] != v:
                problems.append("headers: %s %r, expected %r" % (k, values[k], v))

    def _expect_no_query(self, request, problems):
        if request.query or "?" in request.target:
            problems.append("unexpected query %r" % _scrubbed(request.query))

    def _expect_no_body(self, request, problems):
        if request.body or self.headers.get("Content-Length", "0") != "0":
            problems.append("unexpected body %r" % _scrubbed(request.body))

    def _device(self, client_id, security_token, problems, version_info=None):
        with self.service._cond:
            known = self.service.devices.get(client_id)
        if known is None or known[0] != security_token or (
                version_info is not None and known[1] != version_info):
            problems.append("unknown device credentials %r" % client_id)
            return False
        return True

    def _connection_headers(self, request, problems):
        """Checks the three headers of the downstream and ack requests."""
        values = self._module_headers(
            request, problems, ["X-Vand-Api-Key", "Authorization", "Content-Type"])
        if len(values) != 3:
            return False
        api_key, auth = values["X-Vand-Api-Key"], values["Authorization"]
        if self.service.api_key is not None and api_key != self.service.api_key:
            problems.append("api key %r is not the expected one" % _redacted(api_key))
        if values["Content-Type"] != "application/x-protobuf":
            problems.append("content type %r" % values["Content-Type"])
        m = re.fullmatch(r"checkin ([^:]*):(\S*) (.*)", auth, re.S)
        if not m:
            problems.append("authorization %r is not checkin id:token version"
                            % _masked_authorization(auth))
            return False
        request.fields.update(client_id=m[1], version_info=m[3])
        return self._device(m[1], m[2], problems, m[3])

    # -- replies
    def _reply(self, request, problems, reply):
        if problems:
            reply = Reply(400, "fake push service: " + "; ".join(problems),
                          content_type="text/plain")
        body = reply.body.encode() if isinstance(reply.body, str) else bytes(reply.body)
        request.status = reply.status
        request.cut = reply.status == 0 or reply.cut
        self.service._record(request, problems)
        if reply.delay and self.service._stopping.wait(reply.delay):
            self.close_connection = True
            return
        if reply.hold is not None and not self._held(reply.hold):
            self.close_connection = True
            return
        if request.cut:
            self.close_connection = True
            _shutdown(self.connection)
            return
        try:
            self.send_response(reply.status)
            if reply.status not in (204, 304):
                self.send_header("Content-Type", reply.content_type)
                self.send_header("Content-Length", str(len(body)))
            if self.close_connection:
                # The client asked for it, or its request could not be read
                # whole: say so, or a client that pools connections reuses
                # this one once it is closed.
                self.send_header("Connection", "close")
            self.end_headers()
            if reply.status not in (204, 304) and self.command != "HEAD":
                self.wfile.write(body)
        except OSError:
            self.close_connection = True

    def _held(self, hold) -> bool:
        """Waits until `hold` is set; False when the service stops first."""
        while not hold.wait(0.02):
            if self.service._stopping.is_set():
                return False
        return True

    def _serve(self, request, problems, reply, kind, content_type):
        """Answers a stream request with `reply` (a Reply or a StreamReply)."""
        if reply is None:
            reply = StreamReply()
        if problems or isinstance(reply, Reply):
            self._reply(request, problems, reply if isinstance(reply, Reply) else Reply())
            return
        stream = Stream(self.service, kind, request)
        kept = self.service._to_resend(stream.client)
        if kept:
            # What the client never acknowledged comes first, in one chunk.
            stream.push(*(stream.encode_notification(*n) for n in kept))
            stream.resent = [n[0] for n in kept]
        for chunk in reply.chunks:
            stream.push(chunk)
        if reply.end == "clean":
            stream.end()
        elif reply.end == "abort":
            stream.abort()
        elif reply.end is not None:
            raise ValueError("StreamReply.end must be None, 'clean' or 'abort'")
        request.status = 200
        # Recorded before the client can see its answer: a client that acts
        # on the answer finds the request among those the service saw.
        self.service._record(request, problems, stream)
        try:
            self.send_response(200)
            self.send_header("Content-Type", reply.content_type or content_type)
            self.send_header("Transfer-Encoding", "chunked")
            # However it ends (end, drain, abort, the client's cancel), the
            # connection of a stream is closed after it.
            self.send_header("Connection", "close")
            self.end_headers()
        except OSError:
            stream.closed_by = "client"
        finally:
            # Listed whatever happened: the streams numbered after it wait
            # for it.
            self.service._add_stream(stream)
        try:
            if stream.closed_by is None:
                self._stream_loop(stream)
        finally:
            self.close_connection = True
            stream._closed.set()

    def _stream_loop(self, stream):
        stopping = self.service._stopping
        while True:
            try:
                action, data = stream._actions.get(timeout=0.02)
            except queue.Empty:
                if stopping.is_set():
                    stream.closed_by = "shutdown"
                    _shutdown(self.connection)
                    return
                if self._client_gone():
                    stream.closed_by = "client"
                    return
                continue
            try:
                if action == "chunk":
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                    stream.chunks_sent.append(data)
                elif action == "pause":
                    if stopping.wait(data):
                        continue
                elif action == "end":
                    self.wfile.write(b"0\r\n\r\n")
                    stream.closed_by = "end"
                    return
                elif action == "abort":
                    stream.closed_by = "abort"
                    _shutdown(self.connection)
                    return
                elif action == "abort_inside":
                    chunk, keep = data
                    self.wfile.write(b"%x\r\n%s" % (len(chunk), chunk[:keep]))
                    stream.chunks_sent.append(chunk[:keep])
                    stream.closed_by = "abort"
                    _shutdown(self.connection)
                    return
            except OSError:
                stream.closed_by = "client"
                return

    def _client_gone(self) -> bool:
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            if not readable:
                return False
            return self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    # -- stream transport
    def _subscribe(self, request, problems):
        self._expect_no_query(request, problems)
        self._expect_headers(request, problems, [("Content-Type", _FORM)])
        m = re.fullmatch(r"authorized_entity=([^&]*)&ttl=(-?[0-9]+)", _text(request.body))
        if not m:
            problems.append("body %r is not authorized_entity=E&ttl=L" % _scrubbed(request.body))
        else:
            request.fields.update(entity=m[1], ttl=int(m[2]))
            self.service._check_entity(m[1], problems)
            if self.service.ttl is not None and int(m[2]) != self.service.ttl:
                problems.append("ttl %s, expected %d" % (m[2], self.service.ttl))
        reply = self.service._next("subscribe")
        if reply is None:
            reply = Reply(200, json.dumps({"token": "T%d" % self.service._count("token")}))
        if not problems and reply.status in (200, 201):
            token = _json_token(reply.body.encode() if isinstance(reply.body, str) else reply.body)
            if token:
                self.service.issue_stream_token(token)
        self._reply(request, problems, reply)

    def _bind(self, request, problems):
        self._expect_headers(request, problems, [])
        self._expect_no_body(request, problems)
        token = None
        if not request.query.startswith("token=") or "&" in request.query:
            problems.append("query %r is not token=..." % _scrubbed(request.query))
        else:
            raw = _unescape(request.query[len("token="):])
            token = None if raw is None else raw.decode("utf-8", "surrogateescape")
            if token is None or escape_url_component(token) != request.query[len("token="):]:
                problems.append("token %r is not escaped exactly" % _scrubbed(request.query))
            elif token not in self.service.stream_tokens:
                problems.append("token %r was never issued" % _redacted(token))
        request.fields["token"] = token
        self._serve(request, problems, self.service._next("bind"), "bind", "application/json")

    def _stream_ack(self, request, problems):
        self._expect_no_query(request, problems)
        self._expect_headers(request, problems, [("Content-Type", "application/json")])
        m = _STREAM_ACK_BODY.fullmatch(_text(request.body))
        if not m:
            problems.append("body %r is not the quoted acknowledgement" % _scrubbed(request.body))
        else:
            request.fields.update(token=m[1], message_id=m[2])
            if m[1] not in self.service.stream_tokens:
                problems.append("token %r was never issued" % _redacted(m[1]))
        reply = self.service._next("ack") or Reply(200, b"")
        if m and not problems and reply.status == 200:
            self.service._acknowledged(("bind", m[1]), m[2])
        self._reply(request, problems, reply)

    # -- connection transport
    def _checkin(self, request, problems):
        self._expect_no_query(request, problems)
        self._expect_headers(request, problems, [("Content-Type", "application/json")])
        if request.body != b"{'checkin': {}, 'version': 3}":
            problems.append("body %r" % request.body)
        reply = self.service._next("checkin")
        if reply is None:
            n = self.service._count("device")
            reply = Reply(200, json.dumps({"sorvik_id": str(1110 + n),
                                           "security_token": str(2221 + n),
                                           "version_info": "v1"}))
        if not problems and reply.status in (200, 201):
            try:
                creds = json.loads(reply.body)
                values = [str(creds.get(k, "")) for k in
                          ("sorvik_id", "security_token", "version_info")]
                if all(values) and not any(isinstance(creds.get(k), (dict, list))
                                           for k in ("sorvik_id", "security_token")):
                    self.service.add_device(*values)
            except (ValueError, AttributeError):
                pass
        self._reply(request, problems, reply)

    def _register(self, request, problems):
        self._expect_no_query(request, problems)
        values = self._module_headers(request, problems, ["Authorization", "Content-Type"])
        if values.get("Content-Type", _FORM) != _FORM:
            problems.append("headers: Content-Type %r, expected %r"
                            % (values["Content-Type"], _FORM))
        auth = values.get("Authorization", "")
        m_auth = re.fullmatch(r"QelLogin ([^:]*):(.*)", auth, re.S)
        m = _REGISTER_BODY.fullmatch(_text(request.body))
        delete = bool(m and m[5])
        if not m_auth:
            problems.append("authorization %r is not QelLogin id:token"
                            % _masked_authorization(auth))
        if not m:
            problems.append("body %r is not a registration form" % _scrubbed(request.body))
        if m and m_auth:
            device, info, app, sender = m[1], m[2], m[3], m[4]
            request.fields.update(client_id=device, version_info=info, app=app,
                                  sender=sender, delete=delete)
            if device != m_auth[1]:
                problems.append("device %r differs from the authorization %r" % (device, m_auth[1]))
            self._device(m_auth[1], m_auth[2], problems, info)
            self.service._check_entity(sender, problems)
            if self.service.app is not None and app != self.service.app:
                problems.append("app %r, expected %r" % (app, self.service.app))
        reply = self.service._next("register")
        if reply is None:
            reply = Reply(200, "token=R%d" % self.service._count("registration"),
                          content_type="text/plain")
        if not problems and m and reply.status in (200, 201):
            with self.service._cond:
                if delete:
                    self.service.deleted_devices.append(m[1])
                    # Nothing is delivered to a deleted device any more.
                    self.service._unacknowledged.pop(("downstream", m[1]), None)
                    self.service.registrations = {
                        t: d for t, d in self.service.registrations.items() if d != m[1]}
                else:
                    body = reply.body if isinstance(reply.body, str) else _text(reply.body)
                    tm = re.fullmatch(r"token=([^\r\n]+)", body)
                    if tm:
                        self.service.registrations[tm[1]] = m[1]
        self._reply(request, problems, reply)

    def _downstream(self, request, problems):
        self._expect_no_query(request, problems)
        self._expect_no_body(request, problems)
        self._connection_headers(request, problems)
        reply = self._refuse_deleted(request, problems) or self.service._next("downstream")
        self._serve(request, problems, reply, "downstream", "application/x-protobuf")

    def _connection_ack(self, request, problems):
        self._expect_no_query(request, problems)
        self._connection_headers(request, problems)
        try:
            request.fields["message_id"] = parse_ack_request(request.body).decode(
                "utf-8", "surrogateescape")
        except ValueError as e:
            problems.append("body %r: %s" % (request.body, e))
        reply = (self._refuse_deleted(request, problems) or self.service._next("connection_ack")
                 or Reply(200, b""))
        if not problems and reply.status == 200:
            self.service._acknowledged(("downstream", request.fields["client_id"]),
                                       request.fields["message_id"])
        self._reply(request, problems, reply)

    def _refuse_deleted(self, request, problems):
        """401 for a well-formed request of a device whose registration was
        deleted, as a refused stream is answered; None for any other."""
        device = request.fields.get("client_id")
        if problems or device is None:
            return None
        with self.service._cond:
            if device not in self.service.deleted_devices:
                return None
            self.service.unauthorized.append((request.route, device))
        return Reply(401, "the registration of device %s was deleted" % device,
                     content_type="text/plain")

    # -- topic subscriptions
    def _topic_common(self, request, problems):
        m = _TOPIC_PATH.fullmatch(request.path)
        self.service._check_entity(m[1], problems)
        values = self._module_headers(request, problems, ["Content-Type", "Authorization"])
        if values.get("Content-Type", "application/json") != "application/json":
            problems.append("headers: Content-Type %r, expected 'application/json'"
                            % values["Content-Type"])
        auth = values.get("Authorization", "")
        if not auth.startswith("OAuth "):
            problems.append("authorization is not OAuth")
        request.fields.update(entity=m[1], access_token=auth[len("OAuth "):])
        return m[2]

    def _topic_subscribe(self, request, problems):
        if self._topic_common(request, problems):
            problems.append("a subscription path ends at /rel/topics/")
        m = re.fullmatch(r"subscriber_token=(.*)", request.query, re.S)
        if not m:
            problems.append("query %r is not subscriber_token=..." % _scrubbed(request.query))
        else:
            request.fields["subscriber_token"] = m[1]
        body = _text(request.body)
        mb = re.fullmatch(r"\{'public_topic_name': '(.*)'(, 'is_public': true)?\}", body, re.S)
        if not mb or (mb[1] == "Orvel") == bool(mb[2]):
            problems.append("body %r" % request.body)
        else:
            request.fields["topic"] = mb[1]
        self._reply(request, problems, self.service._next("topic_subscribe") or Reply(200, "{}"))

    def _topic_unsubscribe(self, request, problems):
        topic = self._topic_common(request, problems)
        request.fields["topic"] = topic
        prefix = "" if topic == "Orvel" else "subscription.is_public=true&"
        if not topic:
            problems.append("no topic in the path")
        if not request.query.startswith(prefix + "subscriber_token="):
            problems.append("query %r, expected %ssubscriber_token=..."
                            % (_scrubbed(request.query), prefix))
        else:
            request.fields["subscriber_token"] = request.query[len(prefix + "subscriber_token="):]
        self._expect_no_body(request, problems)
        self._reply(request, problems, self.service._next("topic_unsubscribe") or Reply(200, "{}"))


def self_check():
    """Exercises every endpoint once with http.client; used by the demo fallback."""
    import http.client

    def call(method, target, headers=(), body=None):
        conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=5)
        try:
            conn.request(method, target, body=body, headers=dict(headers))
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    lines = []
    with FakePushService(entity="123456789012") as service:
        status, body = call("POST", "/zvt/connect/subscribe",
                            [("Content-Type", _FORM)], b"authorized_entity=123456789012&ttl=604800")
        token = json.loads(body)["token"]
        lines.append("token subscription -> %d, token %s" % (status, token))
        conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=5)
        conn.request("GET", "/zvt/connect/bind?token=" + escape_url_component(token))
        stream = service.wait_stream()
        response = conn.getresponse()
        stream.send_notifications(("m1", "Orvel", 41), ("m2", "Orvel", 42))
        stream.drain()
        data = response.read()
        conn.close()
        lines.append("bind -> %d, %d bytes: two frames and a drain notice" % (response.status, len(data)))
        status, _ = call("POST", "/zvt/connect/ack", [("Content-Type", "application/json")],
                         quoted_ack_body(token, "m2"))
        lines.append("acknowledgement -> %d" % status)
        status, body = call("POST", "/checkin", [("Content-Type", "application/json")],
                            b"{'checkin': {}, 'version': 3}")
        creds = json.loads(body)
        lines.append("check-in -> %d, device %s" % (status, creds["sorvik_id"]))
        auth = "%s:%s" % (creds["sorvik_id"], creds["security_token"])
        status, body = call("POST", "/register",
                            [("Authorization", "QelLogin " + auth), ("Content-Type", _FORM)],
                            ("&device=%s&info=v1&app=demo&sender=123456789012&X-scope=*"
                             % creds["sorvik_id"]).encode())
        lines.append("registration -> %d, %s" % (status, body.decode()))
        conn_headers = [("X-Vand-Api-Key", "key"), ("Authorization", "checkin %s v1" % auth),
                        ("Content-Type", "application/x-protobuf")]
        conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=5)
        conn.request("GET", "/v1alpha1:connectDownstream", headers=dict(conn_headers))
        stream = service.wait_stream()
        response = conn.getresponse()
        stream.send_notifications(("m3", "Orvel", 43))
        stream.push(NOOP)
        stream.end()
        data = response.read()
        conn.close()
        lines.append("connectDownstream -> %d, %d bytes: one message and a noop"
                     % (response.status, len(data)))
        status, _ = call("POST", "/v1alpha1:ack", conn_headers, ack_request("m3"))
        lines.append("connection acknowledgement -> %d" % status)
        status, _ = call("POST", "/v1/perusertopics/123456789012/rel/topics/?subscriber_token=s",
                         [("Content-Type", "application/json"), ("Authorization", "OAuth a")],
                         b"{'public_topic_name': 'Orvel'}")
        lines.append("topic subscription -> %d" % status)
        service.check()
    return lines


if __name__ == "__main__":
    for line in self_check():
        print(line)
    print("fake push service: every endpoint answered as expected; all threads stopped"
          if threading.active_count() == 1 else "fake push service: threads left running!")
