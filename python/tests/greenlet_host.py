"""A host on greenlets, on gevent or on eventlet: every request, timer and
callback is a greenlet, and every greenlet runs on the one OS thread of the
process.

    /usr/bin/python3 greenlet_host.py LIBRARY SCENARIO TRANSPORT

monkey-patches the process first with LIBRARY ("gevent":
`gevent.monkey.patch_all()`; "eventlet": `eventlet.monkey_patch()`), runs
the local push service (fake_push_service.py) in it, where its threads
become greenlets too, plays SCENARIO on TRANSPORT ("stream" or
"connection") and prints what happened as one JSON object on stdout (see
`Run.result`).  test_greenlet_host.py runs each scenario in a process of
its own, so that monkey patching never reaches the test process (nor the
two libraries one process) and a crash is a failed row.

The host is written from the README's rules alone, as a gevent or eventlet
user would:

  * `Execute` reads the body (`OnRequestDataRequested`), spawns the
    request's greenlet and returns; that greenlet sends the request with
    http.client over a patched socket and delivers every event of it (code,
    headers, chunks, the completion), checking after each delegate call that
    the request is still open, and completes it exactly once, whatever
    happened;
  * a repeating timer per request polls `ShouldCancelRequest()` every 50 ms
    and, when it answers True, shuts the request's socket down: the blocked
    read returns and the request's greenlet completes it (Status(58)); a
    chunk call that returns False does the same from the request's greenlet;
  * each timer, the executor's and the polls', is a greenlet of
    `gevent.spawn_later` (`eventlet.spawn_after`);
  * a shutdown follows the README, and does nothing that may switch
    greenlets until the manager is dropped: no event reaches the manager
    any more, every open request's I/O is stopped and its delegate let go
    of without a completion, the listener is forgotten and the manager
    dropped; then the timers not run yet are cancelled and the request
    greenlets joined, never the one the shutdown runs on.

What greenlets change is that any of them may wait (a socket, a sleep, a
dialog's answer) while the module is below it on its stack, and the others
then run, calling into the same manager or another one.  The scenarios make
callbacks (and, where said, `Log` and `Execute`) wait so.  Every callback is
recorded with the greenlet it ran in and the host call it was heard inside,
so the test can tell a callback of a manager that began while another of
the same manager had not returned, in any greenlet (a fault: the manager
has its host hear one callback at a time), from a waiting callback that
holds the next ones back.
"""

import os
import sys


class Gevent:
    """What the host asks of gevent."""

    def __init__(self):
        from gevent import monkey
        monkey.patch_all()
        import gevent
        import gevent.event
        self.spawn, self.spawn_later = gevent.spawn, gevent.spawn_later
        self.sleep, self.getcurrent = gevent.sleep, gevent.getcurrent
        # An answer a greenlet waits for: set(value), and wait(timeout),
        # the value (None on timeout).
        self.answer = gevent.event.AsyncResult
        self.joinall = gevent.joinall

    @staticmethod
    def cancel(timer):
        """Drops a timer's greenlet without switching to another."""
        timer.kill(block=False)

    def join(self, greenlets, timeout):
        """Waits for `greenlets` to end; what each of those that did not
        end well raised (None if it has not ended)."""
        self.joinall(greenlets, timeout=timeout)
        return [g.exception for g in greenlets if not g.successful()]


class Eventlet:
    """What the host asks of eventlet."""

    def __init__(self):
        # The host reaches 127.0.0.1 only, and looks no name up: eventlet's
        # green resolver, and the dnspython (with httpx, when installed)
        # it imports, would take seconds of each row's start under the
        # sanitizer.  So would the distutils that setuptools puts in place
        # of the standard library's for eventlet's version check.
        os.environ["EVENTLET_NO_GREENDNS"] = "yes"
        os.environ["SETUPTOOLS_USE_DISTUTILS"] = "stdlib"
        import eventlet
        import eventlet.event
        eventlet.monkey_patch()
        import greenlet
        self.eventlet, self.greenlet = eventlet, greenlet
        self.spawn, self.spawn_later = eventlet.spawn, eventlet.spawn_after
        self.sleep, self.getcurrent = eventlet.sleep, eventlet.getcurrent

        class Answer(eventlet.event.Event):
            def set(self, value=True):
                if not self.ready():
                    self.send(value)
        self.answer = Answer

    @staticmethod
    def cancel(timer):
        """Drops a timer's greenlet; eventlet has no call that does so
        without switching: `cancel()` of one that has not begun kills it,
        and a kill runs the hub before it returns."""
        timer.cancel()

    def join(self, greenlets, timeout):
        failures = []
        with self.eventlet.Timeout(timeout, False):
            for g in greenlets:
                try:
                    g.wait()
                except (Exception, self.greenlet.GreenletExit) as error:
                    failures.append(error)
        return failures + [None for g in greenlets if not g.dead]


LIBRARIES = {"gevent": Gevent, "eventlet": Eventlet}

green = LIBRARIES[sys.argv[1]]()

# Everything below sees the patched socket, threading, time and select.
import collections  # noqa: E402
import contextlib  # noqa: E402
import http.client  # noqa: E402
import json  # noqa: E402
import socket  # noqa: E402
import time  # noqa: E402
import traceback  # noqa: E402
import urllib.parse  # noqa: E402

from zerin.client.base.instrumentation import Instrumentation  # noqa: E402
from zerin.client.proto.status_proto import Status  # noqa: E402
from zerin.invalidations.qmx import QmxAuthData  # noqa: E402

import loop_host  # noqa: E402
import push_env  # noqa: E402  (puts the examples on the path)
import fake_push_service as fps  # noqa: E402
import host  # noqa: E402
from asan_greenlets import tell_asan_of_greenlet_switches  # noqa: E402

POLL_S = 0.05
CONNECT_TIMEOUT_S = 30.0
ONE_SHOT_TIMEOUT_S = 30.0    # a POST's idle timeout, as the sketch gives it
READ_SIZE = 65536
JOIN_S = 5.0                 # a shutdown waits this long for the request greenlets
# A scenario step that does not come within this fails.  Each step waits for
# the event it needs, so this only bounds a run that went wrong: it leaves
# room for a loaded machine under the sanitizers.
TIMEOUT = 60.0
QUIET_S = 0.3                # nothing heard for this long: a scenario has played out
CLOSE_NOTICED_S = 10.0       # the service has noticed every stream the host closed
SUCCESS = int(Status.SUCCESS)


class ScenarioFailed(Exception):
    """A step of the scenario did not come: the result says which."""


# ---------------------------------------------------------------------------
# Greenlet switches, as AddressSanitizer must hear of them.

# ---------------------------------------------------------------------------
# What the callbacks heard, and in which greenlet.

class Recorder:
    """Every callback of every manager, entered and left, with its greenlet;
    and every wait that a host function made while the module was below it
    on its greenlet's stack."""

    def __init__(self):
        self.start = time.monotonic()
        # ["enter" or "leave", manager, kind, value, greenlet, time, whether
        # the host had shut down, and on entry the host call it is inside]
        self.log = []
        self.running = collections.defaultdict(list)   # (greenlet, manager) -> callbacks
        self.nested = []         # [manager, greenlet, running callback, beginning callback]
        self.waits = []          # [greenlet, what, begun, ended]
        self.calls = collections.defaultdict(list)     # greenlet -> host calls open in it
        self.passes = []         # ["enter" or "leave", greenlet]: its outermost host call
        self.names = {}
        self.ids_in = lambda body: []   # the message ids an acknowledgement's body names

    def name(self, g=None):
        g = green.getcurrent() if g is None else g
        if g not in self.names:
            self.names[g] = "g%d" % len(self.names)
        return self.names[g]

    def label(self, g, text):
        self.names[g] = "%s (g%d)" % (text, len(self.names))
        return g

    def now(self):
        return round(time.monotonic() - self.start, 3)

    def entered(self, manager, what):
        """A host call into `manager`'s module objects begins in this greenlet."""
        calls = self.calls[green.getcurrent()]
        if not calls:
            self.passes.append(["enter", self.name()])
        calls.append([manager] + what)

    def left(self):
        calls = self.calls[green.getcurrent()]
        calls.pop()
        if not calls:
            self.passes.append(["leave", self.name()])

    def callback(self, host, kind, hook=None):
        """A callback of `host`'s manager that records its entry and exit
        and runs `hook` (or the scenario's hook for `kind`) with the
        callback's own arguments in between."""
        def heard(*args):
            value = _value(kind, args)
            g = green.getcurrent()
            shown = [kind] + value
            # One callback of a manager at a time, in whichever greenlet.
            for (other, manager), callbacks in self.running.items():
                if manager == host.name:
                    for running in callbacks:
                        self.nested.append([host.name, self.name(g), running, shown])
            self.running[(g, host.name)].append(shown)
            # The host call this greenlet is in: the one the callback belongs to.
            inside = self.calls[g][-1] if self.calls[g] else None
            self.log.append(["enter", host.name, kind, value, self.name(g), self.now(),
                             host.closed, inside])
            try:
                action = hook or host.hooks.get(kind)
                if action is not None:
                    action(*args)
            finally:
                self.log.append(["leave", host.name, kind, value, self.name(g), self.now(),
                                 host.closed])
                self.running[(g, host.name)].pop()
        return heard

    @contextlib.contextmanager
    def waiting(self, what):
        """Records the time this greenlet spends in the block, waiting
        while the module is below it."""
        begun = self.now()
        try:
            yield
        finally:
            self.waits.append([self.name(), what, begun, self.now()])

    def wait(self, what, seconds=None, result=None, timeout=TIMEOUT):
        """Waits `seconds`, or for `result` (a `green.answer()`), recording it."""
        with self.waiting(what):
            if result is not None:
                return result.wait(timeout)
            green.sleep(seconds)
            return None

    def has_left(self, g, since=0):
        """Whether greenlet `g` has left its outermost host call since
        `since` (an index into `passes`)."""
        return ["leave", self.name(g)] in self.passes[since:]

    def has_entered(self, g):
        """Whether greenlet `g` has made a host call."""
        return ["enter", self.name(g)] in self.passes

    def out_of_order(self):
        """Each time a greenlet left the module while greenlets that had
        entered it after this one were still inside: [greenlet, [those]].
        Calls on one thread never do that; greenlets that wait inside do."""
        inside, pairs = [], []
        for what, g in self.passes:
            if what == "enter":
                inside.append(g)
                continue
            later = inside[inside.index(g) + 1:]
            if later:
                pairs.append([g, later])
            inside.remove(g)
        return pairs

    def heard(self, manager, kind=None, since=0):
        return [entry for entry in self.log[since:]
                if entry[0] == "enter" and entry[1] == manager
                and (kind is None or entry[2] == kind)]


def _value(kind, args):
    if kind == "connection":
        return [int(args[0]), _data_key(args[1])]
    if kind == "notification":
        return [args[0], args[1]]
    return [int(args[0])]


def _data_key(auth_data):
    """The service's name for the client of `auth_data`: its stream token
    (stream transport) and its device (connection transport)."""
    device = fps.decode_fields(auth_data.credentials.SerializeAsString()).get(1, b"")
    return "%s/%s" % (auth_data.token.value(), device.decode())


# ---------------------------------------------------------------------------
# The host.

class GreenletHost(loop_host.LoopHost):
    """The services of one manager, on greenlets."""

    def __init__(self, name, recorder):
        super().__init__()
        self.name = name
        self.recorder = recorder
        self.hooks = {}          # callback kind -> what the scenario does inside it
        self.timers = set()      # timer greenlets (closures, polls) not run yet
        self.greenlets = set()   # every greenlet `spawn` started (each request's)
        self.slow_execute = None # the next Execute waits in this (a slow name lookup)
        self.data = None         # the data of the last SUCCESS heard

    def call(self, fn, *args, what=None):
        """One call into the module: what it raises is kept, and the host
        goes on as if it had returned."""
        what = what or [getattr(fn, "__name__", repr(fn))]
        self.recorder.entered(self.name, what)
        try:
            return fn(*args)
        except Exception as error:
            self.errors.append(what[:3] + [repr(error)])
            return None
        finally:
            self.recorder.left()

    def later(self, delay_ms, closure):
        self.timer(max(delay_ms, 0) / 1000.0, self.call, closure)

    def timer(self, seconds, fn, *args):
        """Runs `fn(*args)` in a greenlet `seconds` from now, unless the
        host has shut down by then."""
        if self.closed:
            return
        timer = None

        def run():
            self.timers.discard(timer)
            if not self.closed:
                fn(*args)
        timer = green.spawn_later(seconds, run)
        self.timers.add(timer)

    def execute(self, request_context, delegate):
        if self.slow_execute is not None:
            # A name lookup that does not answer at once: this host breaks
            # the rule that Execute must not wait, on purpose.
            slow, self.slow_execute = self.slow_execute, None
            with self.recorder.waiting("Execute"):
                slow()
        _Exchange(self, request_context, delegate).start()

    def create_manager(self, opts):
        self.recorder.entered(self.name, ["PushNotificationManager"])
        try:
            return super().create_manager(opts)
        finally:
            self.recorder.left()

    def spawn(self, what, fn, *args):
        g = self.recorder.label(green.spawn(fn, *args), "%s %s" % (self.name, what))
        self.greenlets.add(g)
        return g

    def open_streams(self):
        """Stream requests answered 200 whose request is still open."""
        return len([e for e in self.exchanges if e.stream and e.code == 200])

    def shutdown(self, timers_first=False):
        """The README's shutdown, from any greenlet, a callback's included,
        and nothing in it may switch greenlets until the manager is
        dropped: a greenlet that waits inside the manager (a callback)
        would go on at the switch, and the manager with it.

        1. Nothing is delivered to the manager from here on.
        2. Each open request's I/O stops (its socket shut down) and its
           delegate goes uncompleted.
        3. The listener is forgotten, 4. the manager dropped.
        Then the timers not run yet are cancelled (on eventlet that
        switches) and the request greenlets joined, never the one this
        runs on.  `timers_first` cancels the timers before anything else,
        the order that switches on eventlet while the host still holds the
        manager: a row shows what follows."""
        if self.closed:
            return
        self.closed = True
        if timers_first:
            self.cancel_timers()
        for exchange in list(self.exchanges):
            exchange.let_go()
        self.network.listener = None
        self.manager = None
        self.cancel_timers()
        me = green.getcurrent()
        green.join([g for g in self.greenlets if g is not me], JOIN_S)

    def cancel_timers(self):
        timers, self.timers = list(self.timers), set()
        for timer in timers:
            green.cancel(timer)


class _Exchange(loop_host.ExchangeEnd):
    """One request: its greenlet does the I/O and delivers every event;
    a poll timer asks ShouldCancelRequest().  Greenlets switch only where
    one waits, so the two share `sock` and `aborted` without a lock."""

    def __init__(self, host, rc, delegate):
        self.host, self.delegate = host, delegate
        self.method = rc.http_method.name
        self.url = rc.url
        self.path = urllib.parse.urlsplit(rc.url).path   # never the query: it may hold a token
        self.headers = rc.headers
        # Only the two stream requests are GETs: they get the idle timeout
        # of max_idle_seconds (none at -1); a POST gets one of the host's own.
        self.stream = self.method == "GET"
        if rc.max_idle_seconds > 0:
            self.idle_s = rc.max_idle_seconds
        else:
            self.idle_s = None if self.stream else ONE_SHOT_TIMEOUT_S
        self.code = None
        self.done = False        # completed, or let go of
        self.aborted = False     # its I/O was stopped: completed as a failure
        self.sock = None
        self.body = None
        self.setup_failed = False
        if rc.has_body_data_sender:
            size = rc.request_body_size if rc.request_body_size >= 0 else 1 << 20
            got = host.call(delegate.OnRequestDataRequested, size,
                            what=["OnRequestDataRequested", self.method, self.path, []])
            if got is None:
                self.setup_failed = True
            else:
                self.body = bytes(got[1])

    def start(self):
        self.host.exchanges.add(self)
        if self.setup_failed:    # no body: fails without going out
            self.host.spawn("request %s %s" % (self.method, self.path),
                            self._finish, self._failure_status())
            return
        self.host.spawn("request %s %s" % (self.method, self.path), self._work)
        self.host.timer(POLL_S, self._poll)

    def _open(self):
        return not self.done and not self.aborted and self.delegate is not None

    def _work(self):
        complete = False
        conn = None
        try:
            split = urllib.parse.urlsplit(self.url)
            if split.scheme == "http":   # a local test service only
                conn = http.client.HTTPConnection(split.hostname, split.port,
                                                  timeout=CONNECT_TIMEOUT_S)
            else:
                conn = http.client.HTTPSConnection(split.hostname, split.port,
                                                   timeout=CONNECT_TIMEOUT_S)
            conn.connect()
            if not self._open():     # aborted while it connected
                return
            conn.sock.settimeout(self.idle_s)
            self.sock = conn.sock
            target = self.url[len("%s://%s" % (split.scheme, split.netloc)):] or "/"
            conn.putrequest(self.method, target, skip_accept_encoding=True)
            for name, value in self.headers:
                conn.putheader(name, value)
            if self.body is not None:
                conn.putheader("Content-Length", str(len(self.body)))
            conn.endheaders(self.body)
            response = conn.getresponse()
            self.code = response.status
            self._call("OnResponseCodeReceived", response.status)
            for name, value in response.getheaders():
                if not self._open():
                    return
                self._call("OnResponseHeaderReceived", name, value)
            while self._open():
                data = response.read1(READ_SIZE)
                if not data:
                    complete = True
                    return
                if self._call("OnResponseDataChunkReceived", data) is False:
                    self._stop()     # the manager wants it aborted
        except Exception as error:   # whatever it was, the request completes below
            if not self.aborted:
                self.host.failures.append((self.method, self.path, type(error).__name__))
        finally:
            if conn is not None:
                conn.close()
            if not self.done:
                self._finish(Status.SUCCESS if complete and not self.aborted
                             else self._failure_status())

    def _poll(self):
        if not self._open():
            return
        if self._call("ShouldCancelRequest"):
            self._stop()
        else:
            self.host.timer(POLL_S, self._poll)

    def _stop(self):
        """Wakes the request's greenlet out of its read, or out of the wait
        for the response's head; before the connect is done it sees
        `aborted` once connected."""
        self.aborted = True
        if self.sock is not None:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _mark_done(self):
        self.done = True
        self.host.exchanges.discard(self)

    def _what(self, name):
        """A delegate call, as the record shows it."""
        return [name, self.method, self.path, self.host.recorder.ids_in(self.body or b"")]

    def _call(self, name, *args):
        if self.done or self.delegate is None or self.host.closed:
            return None
        return self.host.call(getattr(self.delegate, name), *args, what=self._what(name))

    def _finish(self, status):
        """Completes the request, once, unless the host let go of it."""
        delegate, self.delegate = self.delegate, None
        self._mark_done()
        if delegate is not None and not self.host.closed:
            self.host.call(delegate.OnResponseComplete, status,
                           what=self._what("OnResponseComplete"))


# ---------------------------------------------------------------------------
# The log sink, and a collector it may write to.

def _read_line(conn):
    """What `conn` sends up to a line's end, or until it closes."""
    data = b""
    while not data.endswith(b"\n"):
        got = conn.recv(4096)
        if not got:
            break
        data += got
    return data


class LogCollector:
    """A log collector on 127.0.0.1: one line per connection, answered "ok"
    once it is kept."""

    def __init__(self, recorder, answer_after_s=0.02):
        self.recorder = recorder
        self.answer_after_s = answer_after_s
        self.lines = []
        self.sending = set()     # the greenlets waiting for an answer
        # hold(greenlet, line), when set, waits before a line's answer is taken:
        # what the scenario needs to have happened while that greenlet is
        # still inside the module.
        self.hold = None
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.address = self.listener.getsockname()
        self.server = recorder.label(green.spawn(self._serve), "log collector")

    def _serve(self):
        while True:
            conn, _ = self.listener.accept()
            green.spawn(self._answer, conn)

    def _answer(self, conn):
        with conn:
            data = _read_line(conn)
            if not data.endswith(b"\n"):
                return
            self.lines.append(data[:-1].decode("utf-8", "surrogateescape"))
            green.sleep(self.answer_after_s)
            conn.sendall(b"ok\n")

    def send(self, level, line):
        """The sink's side: writes the line and waits for its answer."""
        begun = self.recorder.now()
        self.sending.add(green.getcurrent())
        with socket.create_connection(self.address, timeout=TIMEOUT) as conn:
            conn.sendall(line.encode("utf-8", "surrogateescape") + b"\n")
            _read_line(conn)
        if self.hold is not None:
            self.hold(green.getcurrent(), line)
        self.sending.discard(green.getcurrent())
        self.recorder.waits.append([self.recorder.name(), "Log", begun, self.recorder.now()])

    def stop(self):
        self.server.kill()
        self.listener.close()


# ---------------------------------------------------------------------------
# A scenario's run.

class Run:
    def __init__(self, transport):
        self.transport = transport
        self.stream_route = "bind" if transport == "stream" else "downstream"
        self.ack_route = "ack" if transport == "stream" else "connection_ack"
        self.rec = Recorder()
        self.rec.label(green.getcurrent(), "main")
        self.service = fps.FakePushService(api_key=push_env.API_KEY, app=push_env.APP).start()
        self.provider = host.HostInstrumentationProvider()
        Instrumentation.Initialize(self.provider)
        self.hosts = {}
        self.sent = collections.defaultdict(list)   # manager -> [message id, version] sent
        self.facts = {}          # what the scenario itself noted, for its row
        self.failed = None
        self.collector = None
        self.rec.ids_in = self.ids_in

    # -- managers
    def host(self, name):
        """A host with a manager, not started yet."""
        h = GreenletHost(name, self.rec)
        self.hosts[name] = h
        h.create_manager(push_env.options(self.transport, self.service.base_uri))
        return h

    def start(self, name):
        h = self.hosts.get(name) or self.host(name)

        def on_connection(status, auth_data):
            if status == Status.SUCCESS:
                h.data = auth_data
            hook = h.hooks.get("connection")
            if hook is not None:
                hook(status, auth_data)
        h.call(h.manager.Start, QmxAuthData(), -1,
               self.rec.callback(h, "connection", hook=on_connection),
               self.rec.callback(h, "notification"),
               self.rec.callback(h, "failure"))
        return h

    def connect(self, name):
        """A started manager whose first stream is open at the service."""
        h = self.start(name)
        self.wait_heard(name, "connection", SUCCESS)
        self.stream_of(name)
        return h

    def purge_callback(self, name):
        return self.rec.callback(self.hosts[name], "purge")

    # -- the log sink
    def log_over_socket(self, **collector_args):
        """From here on the log sink writes every line to a new log
        collector (`LogCollector`) and waits for its answer."""
        self.collector = LogCollector(self.rec, **collector_args)
        self.provider.echo = self.collector.send
        return self.collector

    def stop_logging(self):
        self.provider.echo = None
        if self.collector is not None:
            self.collector.stop()
            self.collector = None

    # -- the service's side
    def stream_of(self, name):
        """The open stream of `name`'s current data, at the service."""
        h = self.hosts[name]

        def found():
            if h.data is None:
                return None
            key = _data_key(h.data)
            owner = key.split("/")[0] if self.transport == "stream" else key.split("/")[1]
            for stream in self.service.streams:
                if not stream.closed and stream.client and stream.client[1] == owner:
                    return stream
            return None
        self.wait(found, "an open stream of %s" % name)
        return found()

    def send(self, name, *versions):
        """Sends one notification per version, all in one chunk, on the open
        stream of `name`."""
        stream = self.stream_of(name)
        sent = [(self.message_id(name, len(self.sent[name]) + i), "Orvel", v)
                for i, v in enumerate(versions)]
        self.sent[name].extend([message_id, version] for message_id, _, version in sent)
        stream.send_notifications(*sent)

    def resend(self, name, index):
        """Sends the `index`th notification sent to `name` again, as a
        service does whose acknowledgement it did not take: the module logs
        that it was handed on before, and does not hand it on again."""
        message_id, version = self.sent[name][index]
        self.stream_of(name).send_notifications((message_id, "Orvel", version))

    @staticmethod
    def message_id(name, index):
        return "%s-n%03d" % (name, index)   # no id is contained in another

    def requests_since(self, at):
        """The routes of the requests that reached the service after `at`."""
        return [r.route for r in self.service.requests if r.time > at]

    def ids_in(self, body):
        return [message_id for sent in self.sent.values() for message_id, _ in sent
                if message_id.encode() in body]

    # -- waiting
    def wait(self, predicate, what, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() >= deadline:
                raise ScenarioFailed("waited in vain for " + what)
            green.sleep(0.01)

    def wait_heard(self, name, kind, value=None, count=1, since=0):
        def found():
            return [e for e in self.rec.heard(name, kind, since)
                    if value is None or e[3][0] == value]
        self.wait(lambda: len(found()) >= count,
                  "%d %s %s of %s" % (count, kind, value, name))

    def settle(self):
        """Waits until nothing has been heard for QUIET_S."""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            before = len(self.rec.log)
            green.sleep(QUIET_S)
            if len(self.rec.log) == before and not any(
                    self.rec.running[key] for key in self.rec.running):
                return

    # -- the end
    def finish(self):
        """Notes what is open, shuts every host down and stops the service."""
        for name, h in self.hosts.items():
            self.facts.setdefault("open_streams", {})[name] = h.open_streams()
        # The service notices a stream its client closed at its next look:
        # it is given the time to, and the row compares the counts.
        open_at_service = lambda: len([s for s in self.service.streams if not s.closed])
        expected = sum(self.facts["open_streams"].values())
        deadline = time.monotonic() + CLOSE_NOTICED_S
        while open_at_service() != expected and time.monotonic() < deadline:
            green.sleep(0.01)
        self.facts["service_open_streams"] = open_at_service()
        self.facts["unacknowledged"] = self.service.unacknowledged()
        for h in self.hosts.values():
            h.shutdown()
        green.sleep(QUIET_S)
        self.service.stop()

    def result(self):
        managers = {}
        for name, h in self.hosts.items():
            managers[name] = {
                "heard": [e[2:5] + [e[7]] for e in self.rec.heard(name)],
                "heard_after_shutdown": [e[2:5] for e in self.rec.heard(name) if e[6]],
                "sent": self.sent[name],
                "errors": h.errors,
                "assertions": h.metrics.assertions,
            }
        return {
            "failed": self.failed,
            "managers": managers,
            "nested": self.rec.nested,
            "out_of_order": self.rec.out_of_order(),
            "waits": self.rec.waits,
            "service_problems": list(self.service.problems),
            "facts": self.facts,
        }


# ---------------------------------------------------------------------------
# The scenarios.  Each plays its story; the test states what a sound outcome
# of it is and checks the result.

def no_wait(run):
    """No callback waits: the host itself, as the other scenarios use it."""
    run.connect("m1")
    run.send("m1", 41, 42, 43)
    run.wait_heard("m1", "notification", count=3)
    run.facts["restart_mark"] = len(run.rec.heard("m1"))
    h = run.hosts["m1"]
    h.call(h.manager.Restart)
    run.wait_heard("m1", "connection", SUCCESS, count=2)
    run.settle()


def waits_one_at_a_time(run):
    """One manager's notification callback waits while another manager is
    built, started and connected and hears a notification: all of that
    enters and leaves the module before the wait ends, so greenlets leave
    the module in the reverse order of their entry, as calls on one thread
    do."""
    h = run.connect("m1")
    began = green.answer()

    def waits(topic, version):
        began.set(True)
        with run.rec.waiting("on_notification"):
            run.wait(lambda: run.rec.heard("m2", "notification"), "m2's notification")
    h.hooks["notification"] = waits
    run.send("m1", 41)
    if not began.wait(TIMEOUT):
        raise ScenarioFailed("m1's notification")
    run.connect("m2")
    run.send("m2", 51)
    run.wait_heard("m1", "notification")
    run.settle()


def purge_waits_restart_execute_waits(run):
    """One manager: the purge callback waits in the greenlet that completes
    the request it is heard in; meanwhile another greenlet calls Restart,
    and the Execute it leads to waits (a slow name lookup) until the purge
    callback's greenlet has left the module.  The purge callback waits
    until that Execute has begun."""
    h = run.connect("m1")
    run.send("m1", 41)
    run.wait_heard("m1", "notification")
    in_execute = []

    def restart(purging, mark):
        def slow():
            in_execute.append(True)
            run.wait(lambda: run.rec.has_left(purging, mark),
                     "the purge callback's greenlet to leave the module")
        h.slow_execute = slow
        h.call(h.manager.Restart)

    def purged(status):
        h.spawn("Restart", restart, green.getcurrent(), len(run.rec.passes))
        with run.rec.waiting("purge callback"):
            run.wait(lambda: in_execute, "the Restart's Execute")
    h.hooks["purge"] = purged
    run.facts["purge_mark"] = len(run.rec.heard("m1"))
    h.call(h.manager.PurgeAuthData, h.data, run.purge_callback("m1"))
    run.wait_heard("m1", "purge")
    run.wait_heard("m1", "connection", SUCCESS, count=2, since=0)
    run.settle()


def two_managers_purge_callbacks_wait(run):
    """Two managers purged together: the first purge callback heard waits
    until the other manager's has begun; the other waits until the first's
    greenlet has left the module.  The services never switch greenlets."""
    hosts = [run.connect("m1"), run.connect("m2")]
    for h, version in zip(hosts, (41, 51)):
        run.send(h.name, version)
        run.wait_heard(h.name, "notification")
    begun = []

    def purged(status):
        begun.append(green.getcurrent())
        if len(begun) == 1:
            mark = len(run.rec.passes)
            begun.append(mark)
            with run.rec.waiting("first purge callback"):
                run.wait(lambda: len(begun) > 2, "the second purge callback")
        else:
            first, mark = begun[:2]
            with run.rec.waiting("second purge callback"):
                run.wait(lambda: run.rec.has_left(first, mark),
                         "the first purge callback's greenlet to leave the module")
    run.facts["purge_mark"] = {}
    for h in hosts:
        h.hooks["purge"] = purged
        run.facts["purge_mark"][h.name] = len(run.rec.heard(h.name))
    for h in hosts:
        h.call(h.manager.PurgeAuthData, h.data, run.purge_callback(h.name))
    for h in hosts:
        run.wait_heard(h.name, "purge")
    run.settle()


def two_managers_log_over_socket(run):
    """Two managers, each built and started by a greenlet of its own, the
    second once the first waits for the answer to a line its constructor
    logged; the log sink writes every line to a log collector over a socket
    and waits for its answer."""
    collector = run.log_over_socket()

    def build(name):
        run.connect(name)
    first = run.rec.label(green.spawn(build, "m1"), "builds m1")
    builders = [first]

    def hold(g, line):
        # The first's line is answered once the second is inside its own
        # constructor, and the second's once the first has left the module:
        # the second is still inside its constructor then.
        if g is first:
            run.wait(lambda: len(builders) > 1 and run.rec.has_entered(builders[1]),
                     "m2's constructor")
        elif g is not first and g in builders:
            run.wait(lambda: run.rec.has_left(first), "m1's builder to leave the module")
    collector.hold = hold
    run.wait(lambda: first in collector.sending, "a line of m1's constructor")
    second = run.rec.label(green.spawn(build, "m2"), "builds m2")
    builders.append(second)
    failures = green.join(builders, 2 * TIMEOUT)
    if failures:
        raise ScenarioFailed("building a manager: %r" % (failures,))
    run.send("m1", 41, 42)
    run.send("m2", 51, 52)
    run.wait_heard("m1", "notification", count=2)
    run.wait_heard("m2", "notification", count=2)
    run.settle()
    run.stop_logging()
    run.facts["lines_logged"] = len(run.provider.lines)
    run.facts["lines_collected"] = len(collector.lines)
    run.facts["lines_lost"] = len(collections.Counter(line for _, line in run.provider.lines)
                                  - collections.Counter(collector.lines))


ACK_FAILED = "Ack failure"
HANDED_ON = "Message %s was handed on before"


def dialog_while_log_of_failed_ack_waits(run):
    """One manager, a burst of two: the first notification opens a dialog
    (an AsyncResult another greenlet answers once the Log below has begun);
    the second's acknowledgement is answered 500, and the Log of that
    failure, in the acknowledgement's greenlet, waits until the dialog's
    greenlet has left the module."""
    run.service.script(run.ack_route, fps.Reply(200), fps.Reply(500))
    h = run.connect("m1")
    dialogs = []
    slow_lines = []

    def answer_when_the_log_waits(answer):
        run.wait(lambda: slow_lines, "the Log of the failed acknowledgement")
        answer.set("OK")

    def dialog(topic, version):
        if dialogs:
            return
        answer = green.answer()
        dialogs.append((green.getcurrent(), len(run.rec.passes)))
        green.spawn(answer_when_the_log_waits, answer)
        run.facts["dialog_answer"] = run.rec.wait("dialog", result=answer)

    def log(level, line):
        if ACK_FAILED in line and not slow_lines:
            slow_lines.append(line)
            with run.rec.waiting("Log"):
                run.wait(lambda: run.rec.has_left(*dialogs[0]),
                         "the dialog's greenlet to leave the module")
    h.hooks["notification"] = dialog
    run.provider.echo = log
    run.send("m1", 41, 42)
    run.wait_heard("m1", "notification", count=2)
    run.wait_heard("m1", "connection", SUCCESS, count=2)
    run.settle()
    run.provider.echo = None
    run.facts["ack_failure_lines"] = len([line for _, line in run.provider.lines
                                          if ACK_FAILED in line])


def burst_while_callbacks_wait(run):
    """Every notification's callback waits 0.1 s; a second burst comes while
    the first callback waits, with a message of the first sent again: the
    first callback waits until the stream's call that reads that message
    logs it (the log sink writes every line over a socket and waits for its
    answer), and that line is answered once the first callback's greenlet
    has left the module: the stream's call is still inside then."""
    collector = run.log_over_socket()
    h = run.connect("m1")
    first = []
    resent = HANDED_ON % run.message_id("m1", 0)

    def hold(g, line):
        if first and g is not first[0] and resent in line and len(first) == 2:
            first.append(g)
            run.wait(lambda: run.rec.has_left(*first[:2]),
                     "the first callback's greenlet to leave the module")
    collector.hold = hold

    def waits(topic, version):
        if not first:
            first.extend([green.getcurrent(), len(run.rec.passes)])
            run.send("m1", 51, 52)
            run.resend("m1", 0)
            with run.rec.waiting("on_notification"):
                run.wait(lambda: len(first) > 2, "the line of the message sent again")
            return
        run.rec.wait("on_notification", 0.1)
    h.hooks["notification"] = waits
    run.send("m1", 41, 42, 43)
    run.wait_heard("m1", "notification", count=5)
    run.settle()
    run.stop_logging()


def call_while_callback_waits(call):
    """One manager with a topic subscription waiting its turn: the first
    notification's callback waits in its acknowledgement's greenlet while
    another greenlet makes `call`, until that call is inside the module,
    logging (the log sink writes every line over a socket and waits for its
    answer).  The shutdown, whose own work logs nothing, is made while the
    stream's call reads a message sent again (and logs it), and the callback
    waits until it has dropped the manager.  Each line another greenlet logs while the
    callback waits is answered once the callback's greenlet has left the
    module: the call (or the stream's call) is still inside then."""
    def scenario(run):
        collector = run.log_over_socket()
        h = run.connect("m1")
        h.call(h.manager.SubscribeToMyOrvel, "access", "subscriber",
               run.rec.callback(h, "topic"))
        waiting = []             # the callback's greenlet, and its mark in `passes`
        held = []                # the lines held meanwhile, as long as they are
        resent = HANDED_ON % run.message_id("m1", 0)

        def hold(g, line):
            if waiting and g is not waiting[0] and not run.rec.has_left(*waiting):
                held.append(line)
                run.wait(lambda: run.rec.has_left(*waiting),
                         "the callback's greenlet to leave the module")
                held.remove(line)
        collector.hold = hold

        def make_call():
            if call == "shutdown":
                run.resend("m1", 0)
                run.wait(lambda: any(resent in line for line in held),
                         "the stream's log line")
            run.facts["call_mark"] = len(run.rec.heard("m1"))
            run.facts["call_at"] = time.monotonic()
            if call == "Restart":
                h.call(h.manager.Restart)
            elif call == "PurgeAuthData":
                h.call(h.manager.PurgeAuthData, h.data, run.purge_callback("m1"))
            else:
                h.shutdown()
            run.facts["call_returned"] = True

        def heard(topic, version):
            if version == 42:
                waiting.extend([green.getcurrent(), len(run.rec.passes)])
                caller = h.spawn(call, make_call)
                with run.rec.waiting("on_notification"):
                    if call == "shutdown":
                        run.wait(lambda: h.manager is None, "the shutdown's let-go")
                    else:
                        run.wait(lambda: caller in collector.sending,
                                 "the %s's log line" % call)
        h.hooks["notification"] = heard
        run.send("m1", 41)
        run.wait(lambda: run.facts.get("call_returned"), "the %s to return" % call)
        if call == "Restart":
            run.wait_heard("m1", "connection", SUCCESS, count=2)
        elif call == "PurgeAuthData":
            run.wait_heard("m1", "purge")
        run.settle()
        run.stop_logging()
        run.facts["requests_after_call"] = run.requests_since(run.facts["call_at"])
    return scenario


def two_managers_wait_in_turns(run):
    """Two managers whose notifications come in turns, three each: each
    callback begins while the other manager's waits and ends while the
    next one waits.  m1's callback of a turn waits until m2's of that turn
    has begun, m2's until m1's of the next turn has begun (the last, until
    m1's last has returned); each turn's notification is sent once the one
    before it is heard."""
    turns = 3
    hosts = [run.connect("m1"), run.connect("m2")]

    def began(name, count):
        return len(run.rec.heard(name, "notification")) >= count

    def m1_waits(topic, version):
        turn = version - 42
        with run.rec.waiting("on_notification"):
            run.wait(lambda: began("m2", turn + 1), "m2's notification of turn %d" % turn)

    def m2_waits(topic, version):
        turn = version - 52
        with run.rec.waiting("on_notification"):
            if turn + 1 < turns:
                run.wait(lambda: began("m1", turn + 2), "m1's notification of turn %d" % (turn + 1))
            else:
                run.wait(lambda: not any(callbacks for (_, name), callbacks
                                         in run.rec.running.items() if name == "m1"),
                         "m1's last callback to return")
    hosts[0].hooks["notification"] = m1_waits
    hosts[1].hooks["notification"] = m2_waits
    for turn in range(turns):
        for h, base in zip(hosts, (41, 51)):
            run.send(h.name, base + turn)
            run.wait_heard(h.name, "notification", count=turn + 1)
    for h in hosts:
        run.wait_heard(h.name, "notification", count=turns)
    run.settle()


LOST = "lost for good"


def quit_from_a_dialog(timers_first):
    """One manager, a burst of three: the first notification's callback
    opens a dialog and waits for its answer.  Once the service has answered
    the acknowledgements of the two behind it and the host has handed the
    answers on, the dialog's "Quit" answers it and, in the same greenlet,
    shuts the host down while the callback still waits; with
    `timers_first`, the shutdown cancels the pending timers before it drops
    the manager."""
    def scenario(run):
        h = run.connect("m1")
        dialog = green.answer()

        def quit():
            run.wait(lambda: len(run.service.requests_for(run.ack_route)) >= 3
                     and not any(e.method == "POST" for e in h.exchanges),
                     "the acknowledgements behind the dialog")
            run.facts["quit_mark"] = len(run.rec.heard("m1"))
            run.facts["timers_at_quit"] = len(h.timers)
            dialog.set("Quit")
            h.shutdown(timers_first=timers_first)
            run.facts["shut_down"] = True

        def heard(topic, version):
            del h.hooks["notification"]
            run.rec.label(green.spawn(quit), "Quit")
            run.facts["dialog_answer"] = run.rec.wait("dialog", result=dialog)
        h.hooks["notification"] = heard
        run.send("m1", 41, 42, 43)
        run.wait(lambda: run.facts.get("shut_down"), "the shutdown")
        run.settle()
        run.facts["lost_lines"] = [line for _, line in run.provider.lines if LOST in line]
    return scenario


def dialog_in_on_connection(run):
    """A dialog in the first on_connection(SUCCESS), heard inside the
    stream's OnResponseCodeReceived, in the stream's own greenlet; two
    notifications are sent on that stream while it is up, and it is
    answered once the service has written them and 0.3 s more have passed."""
    h = run.host("m1")
    closed = []
    answer = green.answer()

    def dialog(status, auth_data):
        del h.hooks["connection"]
        run.rec.wait("dialog", result=answer)
        closed.append(time.monotonic())
    h.hooks["connection"] = dialog
    run.start("m1")
    run.wait_heard("m1", "connection", SUCCESS)
    stream = run.stream_of("m1")
    run.send("m1", 41, 42)
    sent = time.monotonic()
    run.wait(lambda: stream.chunks_sent, "the service to write the notifications")
    green.sleep(0.3)         # what the host would read meanwhile, it would by now
    answer.set("OK")
    run.wait_heard("m1", "notification", count=2)
    run.settle()
    heard = [entry[5] for entry in run.rec.heard("m1", "notification")]
    run.facts["dialog_s"] = closed[0] - sent
    run.facts["heard_s"] = [run.rec.start + at - closed[0] for at in heard]
    run.facts["acks_s"] = [r.time - closed[0] for r in run.service.requests_for(run.ack_route)]


def shutdown_while_a_call_logs(call, local=False):
    """A call into a started manager from its own greenlet (`Restart`, or a
    second `Start`, whose soft assertion is logged before it is reported),
    whose first log line waits for the log collector's answer, and a
    shutdown from another greenlet meanwhile: the call's lines are answered
    once the shutdown has been made.  With `local`, the call's greenlet
    keeps the manager in a local variable across its call, as `manager =
    host.manager; manager.Restart()` does."""
    def scenario(run):
        h = run.connect("m1")
        collector = run.log_over_socket()
        callers = []

        def hold(g, line):
            if g in callers:
                run.wait(lambda: "call_at" in run.facts, "the shutdown")
        collector.hold = hold

        def make_call():
            if call == "Start":
                run.start("m1")
            elif local:
                manager = h.manager
                h.call(manager.Restart)
            else:
                h.call(h.manager.Restart)
            run.facts["call_returned"] = True
        callers.append(h.spawn(call, make_call))
        run.wait(lambda: callers[0] in collector.sending, "the %s's log line" % call)
        run.facts["call_mark"] = len(run.rec.heard("m1"))
        run.facts["call_at"] = time.monotonic()
        h.shutdown()
        run.wait(lambda: run.facts.get("call_returned"), "the %s to return" % call)
        run.settle()
        run.stop_logging()
        run.facts["requests_after_call"] = run.requests_since(run.facts["call_at"])
    return scenario


SCENARIOS = {
    "no wait": no_wait,
    "waits one at a time": waits_one_at_a_time,
    "purge callback waits, Restart's Execute waits": purge_waits_restart_execute_waits,
    "two managers' purge callbacks wait": two_managers_purge_callbacks_wait,
    "two managers log over a socket": two_managers_log_over_socket,
    "dialog while the Log of a failed ack waits": dialog_while_log_of_failed_ack_waits,
    "burst while callbacks wait": burst_while_callbacks_wait,
    "Restart while a callback waits": call_while_callback_waits("Restart"),
    "PurgeAuthData while a callback waits": call_while_callback_waits("PurgeAuthData"),
    "shutdown while a callback waits": call_while_callback_waits("shutdown"),
    "two managers wait in turns": two_managers_wait_in_turns,
    "Quit from a dialog while its callback waits": quit_from_a_dialog(timers_first=False),
    "Quit from a dialog, timers cancelled first": quit_from_a_dialog(timers_first=True),
    "dialog in on_connection(SUCCESS)": dialog_in_on_connection,
    "shutdown while a Restart logs": shutdown_while_a_call_logs("Restart"),
    "shutdown while a Restart holding the manager in a local logs":
        shutdown_while_a_call_logs("Restart", local=True),
    "shutdown while a second Start's soft assertion logs": shutdown_while_a_call_logs("Start"),
}


def main(argv):
    scenario, transport = argv[2], argv[3]
    tell_asan_of_greenlet_switches()
    run = Run(transport)
    try:
        SCENARIOS[scenario](run)
    except ScenarioFailed as failure:
        run.failed = str(failure)
    except Exception:
        traceback.print_exc()
        run.failed = "the scenario raised"
    finally:
        run.finish()
    result = run.result()
    Instrumentation.Initialize(None)
    json.dump(result, sys.stdout)
    sys.stdout.write("\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv)
