"""A manager over the in-memory host (memory_host.py), driven by a small
scripted server that answers every request the module makes, in virtual time
on the test's thread.

    class MyRun(ScriptedHost):
        def scenario(self):
            self.build()
            self.call(self.manager.Start, QmxAuthData(), -1, self.on_connection,
                      self.on_notification, self.on_failure, what="Start")
            self.pump()                   # answered, retried, settled
            self.push(count=3)            # messages on the open stream, acknowledged
            self.check_delivery()

The host's event loop (`pump`) answers whatever request is open, oldest
first, polls the open streams for cancellation (and ends a stream the module
asks to cancel with a transport error) and runs the executor's work as it
falls due, moving the virtual clock, so a scenario follows whatever the
manager does. The server answers 200 with a fresh token, device credentials
or registration token each time, unless a route's script (`scripts[route]`,
codes taken in order) says otherwise; each new stream first gets the
messages never acknowledged to the server, as a push service sends them
again. Every call into the module goes through `call`, which keeps what
comes out of it (`surfaced`): the host catches it and goes on.

Subclasses hear each callback after it is recorded (`after_callback`) and
may give their own services (`make_log`, `make_client`, `make_executor`,
`services_built`).

Not a test file: the tests import it.
"""

import collections
import re
import sys

from zerin.client.base.instrumentation import Instrumentation
from zerin.client.proto.invalidations_proto import QmxImplementationType
from zerin.client.proto.status_proto import Status
from zerin.invalidations.push_notification_manager import PushNotificationManager
from zerin.invalidations.qmx import QmxAuthData

from memory_host import (ACK, BIND, CHECKIN, CONNECTION_ACK, DOWNSTREAM, REGISTER, SUBSCRIBE,
                         TOPICS, MemoryClient, MemoryExecutor, MemoryLog, MemoryMetrics,
                         MemoryNetwork, VirtualClock, fps, options)

STREAM = QmxImplementationType.ZVT_STREAM
CONNECTION = QmxImplementationType.ZVT_CONNECTION
TRANSPORT_ERROR = Status(58)     # what the host reports for a cut connection
HORIZON_MS = 120 * 1000          # how far settling looks ahead for due work

_STREAM_ACK_BODY = re.compile(rb"\{'token': '(.*)',message_id: '(.*)'\}", re.S)


class ScenarioFailure(AssertionError):
    pass


def expect(condition, message):
    if not condition:
        raise ScenarioFailure(message)


class ScriptedHost:
    """One manager on `transport` over the in-memory services and the
    scripted server; `build()` makes them."""

    def __init__(self, transport):
        self.transport = transport
        self.surfaced = []           # (host call, exception) that came out of a host call
        self.unraisable = []
        self.stack = []              # the host calls running, outermost first
        self.events = []             # what the host's callbacks heard, and step marks
        self.step = None
        self.requests_seen = 0
        self.scripts = collections.defaultdict(collections.deque)  # route -> codes
        self.tokens = 0
        self.pushed = {}             # message id -> (latest stream sent on, expected version)
        self.versions = {}           # message id -> version sent (None: no data)
        self.acked = set()           # message ids the server saw acknowledged
        self.delivered = collections.defaultdict(list)  # message id -> versions
        self.stray = []              # notifications of no message sent
        self.pushes = 0
        self.callbacks = {}          # subscription/purge id -> statuses heard
        self.failures_heard = 0
        self.auth_data = QmxAuthData()

    # -- host calls into the module
    def call(self, fn, *args, what=None):
        """Makes one host call into the module; keeps what comes out of it."""
        site = what or getattr(fn, "__name__", repr(fn))
        self.stack.append(site)
        try:
            return fn(*args)
        except Exception as e:  # the host catches whatever comes out
            self.surfaced.append((site, e))
            return None
        finally:
            self.stack.pop()

    # -- the host's callbacks
    def after_callback(self, name):
        """Called at the end of each callback of the host, by its name."""

    def on_connection(self, status, auth_data):
        self.events.append(("connection", Status(status)))
        if status == Status.SUCCESS:
            self.auth_data = auth_data  # the host's copy, for the purge
        self.after_callback("on_connection")

    def on_notification(self, topic, version):
        self.events.append(("notification", topic, version))
        # Each message announces a version of its own, by which its delivery
        # is known: a message is heard as its acknowledgement ends, and one
        # whose acknowledgement went unanswered (a raising Execute, a request
        # let go) is heard inside that end too, wherever the host ends it.
        mids = [mid for mid, sent in self.versions.items()
                if (0 if sent is None else sent + 1) == version]
        if len(mids) == 1:
            self.delivered[mids[0]].append(version)
        else:
            self.stray.append((topic, version))
        self.after_callback("on_notification")

    def on_failure(self, status):
        self.events.append(("failure", Status(status)))
        self.failures_heard += 1
        self.after_callback("on_failure")

    def status_callback(self, kind, name):
        self.callbacks[name] = []

        def callback(status):
            self.callbacks[name].append(Status(status))
            self.events.append((kind, name, Status(status)))
            self.after_callback(kind + "_callback")
        return callback

    # -- set-up
    def make_log(self):
        return MemoryLog()

    def make_client(self):
        return MemoryClient(read_body=True)

    def make_executor(self, clock):
        return MemoryExecutor(clock)

    def services_built(self):
        """Called once the services exist, before the manager is built."""

    def build(self):
        self.clock = VirtualClock()
        self.log = self.make_log()
        Instrumentation.Initialize(self.log)
        self._hook, sys.unraisablehook = sys.unraisablehook, self.unraisable.append
        self.client = self.make_client()
        self.executor = self.make_executor(self.clock)
        self.net = MemoryNetwork()
        self.metrics = MemoryMetrics()
        self.services_built()
        self.client.deliver = lambda fn: self.call(fn, what="OnRequestDataRequested")
        self.executor.deliver = lambda fn: self.call(fn, what="closure")
        self.manager = None
        for _ in range(2):  # a constructor that raised is tried once more
            self.manager = self.call(PushNotificationManager, options(self.transport),
                                     self.net, self.metrics, self.executor, self.client,
                                     what="PushNotificationManager()")
            if self.manager is not None:
                break
        expect(self.manager is not None, "no manager could be built")

    def tear_down(self):
        if hasattr(self, "_hook"):
            sys.unraisablehook = self._hook
        Instrumentation.Initialize(None)
        if hasattr(self, "clock"):
            self.clock.close()

    # -- the server
    def route(self, request):
        path = request.path
        if path in (BIND, DOWNSTREAM):
            return "stream"
        if path in (ACK, CONNECTION_ACK):
            return "ack"
        if path.startswith(TOPICS):
            return "topic"
        return {SUBSCRIBE: "token", CHECKIN: "checkin", REGISTER: "register"}[path]

    def reply(self, request):
        """The code and body the server answers `request` with. A request the
        host kept after raising from Execute never reached the server: the
        host answers it as the server would have, touching nothing of it."""
        route = self.route(request)
        if request.kept:
            return 200, {"token": b'{"token": "kept"}', "register": b"token=kept",
                         "checkin": b'{"sorvik_id": "1", "security_token": "2", '
                                    b'"version_info": "v1"}',
                         "topic": b"{}"}.get(route, b"")
        script = self.scripts[route]
        code = script.popleft() if script else 200
        if code != 200:
            return code, b"refused"
        self.tokens += 1
        if route == "token":
            return 200, b'{"token": "T%d"}' % self.tokens
        if route == "checkin":
            return 200, b'{"sorvik_id": "%d", "security_token": "%d", "version_info": "v1"}' % (
                1000 + self.tokens, 2000 + self.tokens)
        if route == "register":
            return 200, b"token=R%d" % self.tokens
        if route == "topic":
            return 200, b"{}"
        return 200, b""

    # -- the host's event loop
    def new_requests(self):
        """Notes the requests made since the last look."""
        for request in self.client.requests[self.requests_seen:]:
            request.answered = False
            request.mid = None
            request.code = request.reply_body = None
            if request.delegate is not None and self.route(request) == "ack" and request.body:
                request.mid = self.ack_message_id(request.body)
        self.requests_seen = len(self.client.requests)

    def ack_message_id(self, body):
        if self.transport == STREAM:
            m = _STREAM_ACK_BODY.fullmatch(body)
            return m[2].decode() if m else None
        try:
            return fps.parse_ack_request(body).decode()
        except ValueError:
            return None

    def open_requests(self):
        self.new_requests()
        return [r for r in self.client.requests if r.delegate is not None and not r.ended]

    def streams(self):
        return [r for r in self.client.requests if r.delegate is not None
                and self.route(r) == "stream"]

    def current_stream(self):
        """The newest stream that is open and answered 200."""
        for request in reversed(self.streams()):
            if not request.ended and request.answered:
                return request
        return None

    def end(self, request, status):
        request.ended = True
        self.call(request.delegate.OnResponseComplete, status, what="OnResponseComplete")

    def poll_streams(self):
        """Aborts the open streams the module asks to cancel."""
        for request in self.open_requests():
            if self.route(request) == "stream" and request.answered:
                if self.call(request.delegate.ShouldCancelRequest, what="ShouldCancelRequest"):
                    self.end(request, TRANSPORT_ERROR)
                    return True
        return False

    def answer_one(self):
        """Answers the oldest request not answered yet."""
        for request in self.open_requests():
            if request.answered:
                continue
            request.answered = True
            code, body = self.reply(request)
            request.code, request.reply_body = code, body
            delegate = request.delegate
            if request.kept:
                expect(self.call(delegate.ShouldCancelRequest, what="ShouldCancelRequest"),
                       "a request kept by a raising Execute is not to be cancelled")
            self.call(delegate.OnResponseCodeReceived, code, what="OnResponseCodeReceived")
            if self.route(request) == "stream" and code == 200:
                self.call(delegate.OnResponseHeaderReceived, "Content-Type", "application/json",
                          what="OnResponseHeaderReceived")
                self.call(delegate.IsOnline, what="IsOnline")
                if not request.kept:
                    self.redeliver(request)
                return True  # stays open
            if body:
                self.call(delegate.OnResponseDataChunkReceived, body,
                          what="OnResponseDataChunkReceived")
            if self.route(request) == "ack" and code == 200 and not request.kept:
                self.acked.add(request.mid)
            self.end(request, Status.SUCCESS)
            return True
        return False

    def idle(self):
        """Whether the loop is to stop delivering events (a host that shut down)."""
        return False

    def pump(self, settle=True):
        """Delivers events until nothing is left to do: polls, answers, runs
        the work due now and, when settling, the work due within the horizon."""
        for _ in range(5000):
            if self.idle():
                return
            if self.poll_streams() or self.answer_one() or self.executor.run_next():
                continue
            if settle and self.executor.run_next(self.executor.now_ms + HORIZON_MS):
                continue
            return
        raise ScenarioFailure("the host's event loop never went idle")

    # -- scenario helpers
    def mark(self, step):
        self.step = step
        self.events.append(("step", step))

    def require_stream(self, after=None):
        stream = self.current_stream()
        expect(stream is not None, "no open stream at step %r" % self.step)
        if after is not None:
            expect(stream is not after, "the stream cut at step %r was not replaced" % self.step)
        return stream

    def encode(self, mid, version):
        if self.transport == STREAM:
            message = (fps.data_message(mid, "Orvel", version) if version is not None
                       else {"message_id": mid, "from": "Orvel"})
            return fps.frame(message)
        data = {"version": str(version)} if version is not None else {}
        return fps.stream_message(mid, "Orvel", data)

    def push(self, count=1, pieces=1, with_data=True):
        """Sends `count` new messages on the open stream, in `pieces` chunks."""
        stream = self.require_stream()
        mids = []
        for _ in range(count):
            self.pushes += 1
            mid = "m%d" % self.pushes
            self.versions[mid] = 100 + self.pushes if with_data else None
            mids.append(mid)
        self.send(stream, mids, pieces)
        self.pump()

    def redeliver(self, stream):
        """The server sends a new stream the messages never acknowledged."""
        in_flight = {r.mid for r in self.open_requests()
                     if self.route(r) == "ack" and not r.kept and not r.answered}
        self.send(stream, [mid for mid in self.pushed
                           if mid not in self.acked and mid not in in_flight])

    def send(self, stream, mids, pieces=1):
        if not mids:
            return
        body = b""
        for mid in mids:
            version = self.versions[mid]
            self.pushed[mid] = (stream, version + 1 if version is not None else 0)
            body += self.encode(mid, version)
        cuts = [len(body) * k // pieces for k in range(pieces + 1)]
        for a, b in zip(cuts, cuts[1:]):
            more = self.call(stream.delegate.OnResponseDataChunkReceived, body[a:b],
                             what="OnResponseDataChunkReceived")
            if more is False:
                self.end(stream, TRANSPORT_ERROR)
                break

    def cut_stream(self, status=TRANSPORT_ERROR):
        stream = self.require_stream()
        self.end(stream, status)
        return stream

    def check_delivery(self, every=False):
        """No message twice; every message of an open stream delivered (with
        `every`, every message)."""
        for mid, versions in self.delivered.items():
            expect(len(versions) == 1, "message %s delivered %d times" % (mid, len(versions)))
            expect(versions[0] == self.pushed[mid][1],
                   "message %s delivered with version %d" % (mid, versions[0]))
        expect(not self.stray, "notifications of no message sent: %r" % self.stray)
        for mid, (stream, _) in self.pushed.items():
            if every or not stream.ended:
                expect(mid in self.delivered, "message %s %snot delivered (step %r)"
                       % (mid, "" if every else "of the open stream ", self.step))
