"""The module's main job, end to end: `make demo` runs this file.

Starts the local push service (fake_push_service.py) on 127.0.0.1 and drives
a PushNotificationManager against it through the example host (host.py),
with the stream transport and then the connection transport.  Each step
prints what the service did, the requests it saw, what the host heard, and
why.  Needs the built module on PYTHONPATH:

    PYTHONPATH=build-demo/python /usr/bin/python3 python/examples/demo.py [-v]

-v also prints the module's own INFO and ERROR log lines.

Every step waits for what it needs rather than for a lucky moment: for the
event the host hears, for the request or the stream the service sees, and,
where the age of a stream decides what the host hears, for that age with a
margin that no scheduling delay comes near.  So it passes on a loaded
machine as on an idle one.  It exits 0 and ends with a line starting "done
in" when every step went as described, and 1 with a line starting "FAILED:"
otherwise.

Without the module (or its push-service bindings) it fails, after checking
the local push service on its own so that the output still shows what works.
"""

import queue
import sys
import threading
import time

import fake_push_service
import host

# The host's start delay (exponential_backoff_start_ms).  A stream counts as
# young until it has been open this long; the demo's young stream is drained
# some 10 to 20 ms after it opened on an idle machine, so a second leaves room
# for any scheduling delay.  It is also the first backoff delay.
START_DELAY_MS = 1000
# The host's timeout for one awaited event.
TIMEOUT_S = 10.0 + 3 * START_DELAY_MS / 1000.0


class DemoFailure(Exception):
    pass


class Events:
    """The manager's callbacks, queued for the main thread with the time each
    was heard (on the host's event loop)."""

    def __init__(self):
        self.queue = queue.Queue()

    def on_connection(self, status, auth_data):
        self.queue.put(("connection", time.monotonic(), status, auth_data))

    def on_notification(self, topic, version):
        self.queue.put(("notification", time.monotonic(), topic, version))

    def on_failure(self, status):
        self.queue.put(("failure", time.monotonic(), status))

    def expect(self, kind, what, timeout=TIMEOUT_S, why_not=""):
        """The next event, which must be of `kind`: (time heard, arguments...)."""
        try:
            event = self.queue.get(timeout=timeout)
        except queue.Empty:
            raise DemoFailure("the host heard no %s within %.0f s%s"
                              % (what, timeout, why_not)) from None
        if event[0] != kind:
            raise DemoFailure("expected %s, the host heard %s %s%s" % (
                what, event[0], ", ".join(_name(a) for a in event[2:]), why_not))
        return event[1:]

    def expect_connection(self, status, what, **kwargs):
        heard, got, auth_data = self.expect("connection", what, **kwargs)
        if got != status:
            raise DemoFailure("expected %s, the host heard connection %s"
                              % (what, host.status_name(got)))
        return heard, auth_data

    def expect_quiet(self, what):
        if not self.queue.empty():
            raise DemoFailure("the host heard %s: %r" % (what, list(self.queue.queue)))


def _name(value):
    if hasattr(value, "name"):
        return host.status_name(value)
    return "(authentication data)" if hasattr(value, "token") else repr(value)


def _mask(secret: str) -> str:
    return secret[:2 if len(secret) > 6 else 1] + "…"


def describe_auth_data(auth_data) -> str:
    """Describes authentication data without showing its secrets in full."""
    token = fake_push_service.decode_fields(auth_data.token.SerializeAsString())
    creds = fake_push_service.decode_fields(auth_data.credentials.SerializeAsString())
    value = token.get(1, b"").decode("utf-8", "replace")
    created = time.strftime("%H:%M:%S", time.localtime(token.get(2, 0) / 1000.0))
    text = "token %s (%d chars, created %s)" % (_mask(value), len(value), created)
    if creds:
        text += ", device %s, version %s, security token %s" % (
            creds.get(1, b"").decode("utf-8", "replace"),
            creds.get(3, b"").decode("utf-8", "replace"),
            _mask(creds.get(2, b"").decode("utf-8", "replace")))
    return text


def _ms(seconds: float) -> str:
    return "%d ms" % round(seconds * 1000)


class Demo:
    """One run of the demo against one local push service."""

    def __init__(self, service, provider, out):
        self.service = service
        self.provider = provider
        self.out = out
        self.seen = 0              # requests of the service already printed
        self.versions = iter(range(41, 1000))
        self.ids = iter("m%d" % i for i in range(1, 1000))
        self.expected_errors = set()  # indexes of the module's ERROR lines a step showed

    # -- output
    def requests(self, upto=None):
        """Prints the requests the service saw since the last call; with
        `upto`, only as far as that request (nothing if it is printed)."""
        seen = self.service.requests[:]
        end = len(seen)
        if upto is not None:
            end = next((i + 1 for i, r in enumerate(seen) if r is upto), 0)
        for r in seen[self.seen:end]:
            self.out("      %-6s %-28s -> %d" % (r.method, r.path, r.status))
        self.seen = max(self.seen, end)

    def hear(self, text, upto=None):
        """What the host heard, after the requests up to the one that caused it."""
        if upto is not None:
            self.requests(upto)
        self.out("host hears: " + text)

    def say(self, text):
        """A line of the narrative, after the requests the service saw since."""
        self.requests()
        self.out(text)

    def why(self, text):
        self.out("  (%s)" % text)

    # -- helpers
    def new_messages(self, count, topics=("Orvel",)):
        return [(next(self.ids), topics[i % len(topics)], next(self.versions))
                for i in range(count)]

    def send(self, stream, messages, how="in one chunk"):
        stream.send_notifications(*messages)
        self.say("service sends %s (version%s %s) %s" % (
            ", ".join(m for m, _, _ in messages), "s" if len(messages) > 1 else "",
            ", ".join(str(v) for _, _, v in messages), how))

    def hear_notifications(self, events, messages):
        """Expects the messages in the order the module delivers them: the
        first at once, then the newest waiting one first."""
        order = messages[:1] + messages[:0:-1]
        for i, (message_id, topic, version) in enumerate(order):
            _, got_topic, got_version = events.expect("notification", "notification "
                                                      "%s %d" % (topic, version + 1))
            if (got_topic, got_version) != (topic, version + 1):
                raise DemoFailure("expected notification %s %d (%s), the host heard %s %d"
                                  % (topic, version + 1, message_id, got_topic, got_version))
            if i == 0:
                why = "%s: the number is the message's version + 1" % message_id
            elif i == 1:
                why = "%s: then the newest message waiting goes first" % message_id
            else:
                why = message_id
            self.hear("notification %s %d   (%s)" % (got_topic, got_version, why),
                      upto=self.ack_of(message_id))
        if len(messages) > 1:
            self.why("each one reaches the host once its acknowledgement is answered 200; "
                     "the module acknowledges one message at a time")

    def ack_of(self, message_id):
        """The last acknowledgement of the message that was answered 200."""
        acks = [r for r in self.service.requests if r.route in ("ack", "connection_ack")
                and r.fields.get("message_id") == message_id and r.status == 200]
        return acks[-1] if acks else None

    def start_host(self, options, auth_data):
        h, events = host.Host(), Events()
        h.create_manager(options)
        h.call(h.manager.Start, auth_data, -1, events.on_connection,
               events.on_notification, events.on_failure)
        return h, events

    def check_shutdown(self, h, events, stream):
        if stream is not None and not stream.wait_closed(TIMEOUT_S):
            raise DemoFailure("the stream is still open after the shutdown")
        events.expect_quiet("more than the steps above")
        if h.loop.errors:
            raise DemoFailure("errors on the event loop: %r" % h.loop.errors)
        if self.service.unacknowledged():
            raise DemoFailure("messages never acknowledged: %s"
                              % ", ".join(self.service.unacknowledged()))
        self.say("clean shutdown: event loop stopped, stream closed by the host, manager "
                 "released" + ("" if not h.metrics.assertions else
                               " (assertions reported: %s)" % ", ".join(h.metrics.assertions)))

    # -- the steps
    def transport(self, name, options):
        self.say("")
        self.say("== %s transport" % name)
        stored = self.first_run(options)
        self.restart_run(options, stored)

    def first_run(self, options):
        """From empty authentication data: registration, a burst, the three
        steps, shutdown.  Returns the authentication data as a host stores it."""
        h, stream = None, None
        try:
            self.say("host starts a manager with empty authentication data")
            h, events = self.start_host(options, host.QmxAuthData())
            opened, auth_data = events.expect_connection(host.Status.SUCCESS,
                                                         "connection SUCCESS")
            stream = self.service.wait_stream(timeout=TIMEOUT_S)
            self.hear("connection SUCCESS, with new authentication data: "
                      + describe_auth_data(auth_data), upto=stream.request)
            self.why("a stream is open: the manager registered, and the host keeps this "
                     "data for its next start")
            stored = (auth_data.credentials.SerializeAsString(),
                      auth_data.token.SerializeAsString())
            burst = self.new_messages(3, ("Orvel", "team-orvel-7"))
            self.send(stream, burst)
            self.hear_notifications(events, burst)

            stream, opened = self.young_drain(events, stream, auth_data)
            stream = self.old_drain(events, stream, opened)
            stream = self.failed_ack(events, stream)
        finally:
            if h is not None:
                h.shutdown()
        self.check_shutdown(h, events, stream)
        return stored

    def young_drain(self, events, stream, auth_data):
        self.say("")
        self.say("-- a drain of a young stream that delivered")
        age = time.monotonic() - stream.request.time
        stream.drain()
        self.say("service drains the stream %s after the client asked for it (%s)"
                 % (_ms(age), "a drain notice, then a clean end" if stream.kind == "bind"
                    else "a clean end"))
        why_not = ("; a stream drained younger than the start delay (%d ms) after a delivery "
                   "is news, one drained older is not: the drain reached the host late"
                   % START_DELAY_MS)
        _, used = events.expect_connection(host.Status.TEMPORARILY_UNAVAILABLE,
                                           "connection TEMPORARILY_UNAVAILABLE",
                                           why_not=why_not)
        if used != auth_data:
            raise DemoFailure("TEMPORARILY_UNAVAILABLE came with other authentication data")
        self.hear("connection TEMPORARILY_UNAVAILABLE, with the authentication data in use")
        self.why("no stream is open for now: this stream delivered and was drained before it "
                 "was %d ms old, the start delay, so the manager reopens it by itself once "
                 "that delay since it opened has passed" % START_DELAY_MS)
        reopened, _ = events.expect_connection(host.Status.SUCCESS, "connection SUCCESS")
        new_stream = self.service.wait_stream(timeout=TIMEOUT_S)
        self.hear("connection SUCCESS, %s after the drained stream was asked for"
                  % _ms(reopened - stream.request.time), upto=new_stream.request)
        self.why("a stream is open again")
        return new_stream, reopened

    def old_drain(self, events, stream, opened):
        self.say("")
        self.say("-- a drain of an older stream")
        # The stream opened before the host heard SUCCESS: past this moment it
        # is older than the start delay whatever the machine's load.
        due = opened + START_DELAY_MS / 1000.0 * 1.1
        time.sleep(max(0.0, due - time.monotonic()))
        stream.drain()
        self.say("service drains the stream %s after the host heard it open"
                 % _ms(time.monotonic() - opened))
        new_stream = self.service.wait_stream(timeout=TIMEOUT_S)
        message = self.new_messages(1)
        self.send(new_stream, message, "on the new stream")
        self.hear_notifications(events, message)
        self.why("of the drain the host heard nothing: the stream had lived the start delay, "
                 "so the manager reopened it at once, and a stream open again at once is no "
                 "news")
        return new_stream

    def failed_ack(self, events, stream):
        self.say("")
        self.say("-- an acknowledgement that fails")
        route = "ack" if stream.kind == "bind" else "connection_ack"
        self.service.script(route, fake_push_service.Reply(500, b"busy"))
        errors_before = len(self.provider.lines)
        burst = self.new_messages(3)
        self.send(stream, burst, "in one chunk; it will answer the first acknowledgement 500")
        new_stream = self.service.wait_stream(timeout=TIMEOUT_S)
        if not stream.wait_closed(TIMEOUT_S) or stream.closed_by != "client":
            raise DemoFailure("the host did not close the stream after the failure")
        self.requests(upto=new_stream.request)
        self.why("the module drops %s, which waited behind %s; after the backoff (%d ms) it "
                 "closes the stream and opens a new one. No callback tells of the failure"
                 % (" and ".join(m for m, _, _ in burst[1:]), burst[0][0], START_DELAY_MS))
        if new_stream.resent != [m for m, _, _ in burst]:
            raise DemoFailure("the service sent %r again, expected %r"
                              % (new_stream.resent, [m for m, _, _ in burst]))
        self.out("service sends %s again at the start of the new stream: none was "
                 "acknowledged" % ", ".join(new_stream.resent))
        events.expect_connection(host.Status.SUCCESS, "connection SUCCESS")
        self.hear("connection SUCCESS")
        self.why("the new stream is open: all the host hears of the reconnection")
        self.hear_notifications(events, burst)
        self.requests()
        acks = [r.fields.get("message_id") for r in self.service.requests_for(route)][-4:]
        if acks != [burst[0][0]] + [m for m, _, _ in burst[:1] + burst[:0:-1]]:
            raise DemoFailure("acknowledgements %r" % acks)
        self.why("every message delivered exactly once, after the reconnection")
        for i in range(errors_before, len(self.provider.lines)):
            level, line = self.provider.lines[i]
            if level == host.LogLevel.kError:
                self.why("the module logged at ERROR level: " + line.rstrip().split(" ", 2)[-1])
                self.expected_errors.add(i)
        return new_stream

    def restart_run(self, options, stored):
        """From the stored authentication data: reused, no new registration."""
        h, stream = None, None
        setup_routes = ("subscribe", "checkin", "register")
        setups = sum(len(self.service.requests_for(route)) for route in setup_routes)
        auth_data = host.QmxAuthData()
        auth_data.credentials.ParseFromString(stored[0])
        auth_data.token.ParseFromString(stored[1])
        try:
            self.say("")
            self.say("host starts a new manager with the stored authentication data")
            h, events = self.start_host(options, auth_data)
            _, used = events.expect_connection(host.Status.SUCCESS, "connection SUCCESS")
            stream = self.service.wait_stream(timeout=TIMEOUT_S)
            if used != auth_data:
                raise DemoFailure("the connection callback named other authentication data")
            if sum(len(self.service.requests_for(route)) for route in setup_routes) != setups:
                raise DemoFailure("the stored authentication data was not reused")
            self.hear("connection SUCCESS, with the stored data (no new registration)",
                      upto=stream.request)
            message = self.new_messages(1)
            self.send(stream, message)
            self.hear_notifications(events, message)
        finally:
            if h is not None:
                h.shutdown()
        self.check_shutdown(h, events, stream)


def options_for(transport, base_uri):
    options = (host.stream_options(base_uri) if transport == "stream" else
               host.connection_options(base_uri))
    options.exponential_backoff_start_ms = START_DELAY_MS
    options.exponential_backoff_limit_ms = 4 * START_DELAY_MS
    options.exponential_backoff_multiplier = 2
    return options


def run(out, verbose=False) -> int:
    """Runs the demo; returns 0 on success, 1 on a failure (printed)."""
    def echo(level, line):
        if verbose and level != host.LogLevel.kFine:
            out("      log: " + line.rstrip())
    provider = host.HostInstrumentationProvider(echo)
    host.Instrumentation.Initialize(provider)  # the logger holds it weakly: keep `provider`
    started = time.monotonic()
    service = fake_push_service.FakePushService(api_key="demo-api-key",
                                                app="org.example.demo").start()
    demo = Demo(service, provider, out)
    out("local push service on %s" % service.base_uri)
    out("the host's start delay (exponential_backoff_start_ms) is %d ms" % START_DELAY_MS)
    try:
        for transport in ("stream", "connection"):
            demo.transport(transport, options_for(transport, service.base_uri))
        demo.requests()
        service.check()
    except (DemoFailure, AssertionError, TimeoutError) as e:
        demo.requests()
        out("FAILED: %s" % e)
        return 1
    finally:
        service.stop()
    errors = [line for i, (level, line) in enumerate(provider.lines)
              if level == host.LogLevel.kError and i not in demo.expected_errors]
    if errors:
        out("module errors logged: %d (first: %s)" % (len(errors), errors[0].rstrip()))
    others = [t.name for t in threading.enumerate() if t is not threading.main_thread()]
    if others:
        out("FAILED: threads still running: %s" % ", ".join(others))
        return 1
    out("")
    out("done in %.1f s: both transports delivered every notification exactly once; "
        "local service stopped, no thread left" % (time.monotonic() - started))
    return 0


def fallback(reason: str) -> int:
    print("The demo needs the module's push-service bindings: %s." % reason)
    print("Checking the local push service on its own instead:")
    for line in fake_push_service.self_check():
        print("  " + line)
    if threading.active_count() != 1:
        print("FAILED: the local push service left threads running")
        return 1
    print("local push service: every endpoint answered as expected, all threads stopped")
    # The module's job was not shown: that is a failed demo, whatever the service did.
    print("FAILED: %s" % reason)
    return 1


_print_lock = threading.Lock()


def _print_now(text):
    # With -v the module's log lines come from the host's event loop.
    with _print_lock:
        print(text, flush=True)


def main(argv) -> int:
    try:
        import zerin  # noqa: F401
    except ModuleNotFoundError as e:
        if e.name != "zerin":
            raise
        return fallback("the module zerin is not built")
    if host.ZERIN_IMPORT_ERROR is not None:
        return fallback("zerin is built, but %s" % host.ZERIN_IMPORT_ERROR)
    return run(_print_now, verbose="-v" in argv or "--verbose" in argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
