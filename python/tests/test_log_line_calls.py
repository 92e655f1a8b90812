"""A host whose log sink calls into the manager, at every line the module logs.

The log sink is a host call like any other, and a host may well act on what
it reads there (a line about a failed stream, say). But the module logs in
the middle of its own work for an event: a call into the manager made from
there must wait until that work is done, and then run, in order, before any
callback the event decided. Run at once, nested, it would find the manager
halfway through a step, and the older work would go on over the newer call:
a registration racing the restart's, a stream reopened after a purge, a push
path that waits for an answer nobody will send.

Each scenario runs in memory and in virtual time against the scripted server
of scripted_host.py, on both transports: a start and a burst of
notifications; a Restart while the start's registration is out; a drain; an
acknowledgement answered 503; a stream cut by a transport error; a stream
answered 503; an offline report, the stream failing offline, then online. A
first run counts the lines the module logs (there are few, so every one is
swept); then one run per line and per call has the log sink make that ONE
call at that line: Restart(); Start with the data in use (the stored data
before any SUCCESS) and the same callbacks; PurgeAuthData of the data in
use; SubscribeToMyOrvel. The scenario then plays out: the server answers
everything and virtual time runs the retries.

The manager is sound at the end when (checked as such):
- the newest of the calls that replace the chain (the scenario's own Start
  and Restart, and the log line's) wins. After a Restart or a Start: a
  stream is open, requested after that call; the last status on_connection
  heard is SUCCESS, heard after the call, with the data of that stream; that
  data was registered after the call (after a Start it may also be the data
  the Start was given). After a purge: its callback heard SUCCESS, nothing
  is heard of the connection after the purge, no stream request goes out
  after its callback and none is open;
- a Restart, Start or purge from the log line replaces the chain before the
  host hears what the line's event decided: on_connection hears nothing
  more of that event (its news is of the replaced chain);
- a topic call's callback is heard exactly once (SUCCESS, or CANCELLED by a
  fresh registration), a purge's exactly once;
- the manager never has two of its registration, deletion and stream
  requests out at once, nor two acknowledgements of one message; it sends
  no more registrations, check-ins or deletions than the same scenario
  without the call plus the one the call itself asks for;
- each message is heard at most once, and every one is heard when a stream
  is open at the end; nothing is raised to the host, no give-up is heard,
  and the only soft assertions are the two of a second Start.
"""

import re

import pytest

from zerin.client.proto.status_proto import Status
from zerin.invalidations.qmx import QmxAuthData

from memory_host import (BIND, CHECKIN, DOWNSTREAM, REGISTER, SUBSCRIBE, MemoryClient, MemoryLog,
                         fps, path_of)
from scripted_host import CONNECTION, STREAM, TRANSPORT_ERROR, ScriptedHost

CALLS = ("Restart", "Start", "PurgeAuthData", "SubscribeToMyOrvel")
CAP = 25  # lines swept per scenario: all of them up to this, else as many spread evenly

# The requests the manager sends one at a time: registrations (a token
# request, a check-in, a registration), deletions and streams.
EXCLUSIVE = frozenset((SUBSCRIBE, CHECKIN, REGISTER, BIND, DOWNSTREAM))


def token_value(auth_data):
    return auth_data.token.value()


def client_id(auth_data):
    """The device of connection-transport data ("" for none)."""
    fields = fps.decode_fields(auth_data.credentials.SerializeAsString())
    return fields.get(1, b"").decode()


class LineLog(MemoryLog):
    """Counts the module's lines from the scenario's start, and makes the
    run's one call at the chosen line."""

    def __init__(self, run):
        super().__init__()
        self.run = run

    def Log(self, log_level, line):
        super().Log(log_level, line)
        self.run.logged(line)


class CheckedClient(MemoryClient):
    """Notes, as each request goes out, what was already out beside it."""

    def __init__(self, run):
        super().__init__(read_body=True)
        self.run = run

    def Execute(self, request_context, delegate):
        path = path_of(request_context.url)
        if path in EXCLUSIVE:
            out = [r.path for r in self.run.open_requests() if r.path in EXCLUSIVE]
            if out:
                self.run.problems.append("%s sent while %s was out" % (path, ", ".join(out)))
        super().Execute(request_context, delegate)
        request = self.requests[-1]
        request.sent_at_event = len(self.run.events)
        if request.delegate is not None and self.run.route(request) == "ack" and request.body:
            mid = self.run.ack_message_id(request.body)
            twins = [r for r in self.run.open_requests()
                     if r is not request and self.run.route(r) == "ack" and r.mid == mid]
            if twins:
                self.run.problems.append("a second acknowledgement of %s sent" % mid)


class Run(ScriptedHost):
    """One run of `scenario` on `transport`; the log sink makes `call` at the
    line numbered `at` (none when `call` is None)."""

    def __init__(self, transport, scenario, at=None, call=None):
        super().__init__(transport)
        self.scenario, self.at, self.line_call = scenario, at, call
        self.counting = False
        self.lines = []              # the lines since the scenario began
        self.problems = []           # found as requests go out, then at the end
        self.replacing = []          # (call, requests so far, events so far, data given)
        self.line_event = None       # the events heard when the line was logged
        self.line_event_end = None   # and when the host call that logged it returned

    def make_log(self):
        return LineLog(self)

    def make_client(self):
        return CheckedClient(self)

    # -- the calls
    def logged(self, line):
        if not self.counting:
            return
        self.lines.append(line)
        if self.line_call is not None and len(self.lines) - 1 == self.at:
            self.line_event = len(self.events)
            self.make(self.line_call, what=self.line_call + " from the log")

    def call(self, fn, *args, what=None):
        # Notes when the host call that logged the chosen line returns: what
        # the host heard until then was decided by that call's event.
        try:
            return super().call(fn, *args, what=what)
        finally:
            if not self.stack and self.line_event is not None and self.line_event_end is None:
                self.line_event_end = len(self.events)

    def make(self, call, what=None):
        """Makes `call` into the manager, as the host would."""
        m = self.manager
        if call == "Restart":
            self.note(call)
            self.call(m.Restart, what=what)
        elif call == "Start":
            data = self.auth_data  # in use, or the (empty) stored data before any SUCCESS
            self.note(call, data)
            self.call(m.Start, data, -1, self.on_connection, self.on_notification,
                      self.on_failure, what=what)
        elif call == "PurgeAuthData":
            self.note(call)
            self.call(m.PurgeAuthData, self.auth_data, self.status_callback("purge", "purge"),
                      what=what)
        else:
            self.call(m.SubscribeToMyOrvel, "access", "subscriber",
                      self.status_callback("subscription", "topic"), what=what)

    def note(self, call, data=None):
        self.replacing.append((call, len(self.client.requests), len(self.events),
                               None if data is None else token_value(data)))

    # -- scenario steps; those on the open stream do nothing once none is open
    def stream_open(self):
        return self.current_stream() is not None

    def drain(self):
        if not self.stream_open():
            return
        stream = self.current_stream()
        if self.transport == STREAM:
            self.call(stream.delegate.OnResponseDataChunkReceived, fps.frame(fps.DRAIN_NOTICE))
        if not stream.ended:
            self.end(stream, Status.SUCCESS)
        self.pump()

    def play(self):
        self.build()
        self.counting = True
        try:
            SCENARIOS[self.scenario](self)
        finally:
            self.counting = False
            self.tear_down()
        return self

    # -- what must hold at the end
    def registrations(self):
        counts = {"token": 0, "checkin": 0, "register": 0, "deletion": 0}
        for request in self.client.requests:
            route = self.route(request)
            if route == "register" and request.body and b"&delete=1" in request.body:
                route = "deletion"
            if route in counts:
                counts[route] += 1
        return counts

    def issued_after(self, token, index):
        """Whether a registration sent at or after `index` issued `token`."""
        for request in self.client.requests[index:]:
            body = request.reply_body or b""
            if self.route(request) == "token" and body == b'{"token": "%s"}' % token.encode():
                return True
            if self.route(request) == "register" and body == b"token=" + token.encode():
                return True
        return False

    def stream_data(self, stream):
        """What identifies the data a stream request carries: the token of a
        bind, the device of a connectDownstream."""
        if self.transport == STREAM:
            return stream.context.url.split("?token=", 1)[1]
        auth = dict(stream.context.headers)["Authorization"]
        return re.fullmatch(r"checkin ([^:]*):.*", auth, re.S)[1]

    def check(self, baseline):
        """The problems of the end state (see the module docstring)."""
        problems = list(self.problems)
        add = problems.append
        if self.surfaced:
            add("raised to the host: %r" % self.surfaced)
        if self.unraisable:
            add("unraisable: %r" % [u.exc_value for u in self.unraisable])
        if self.failures_heard:
            add("the give-up was heard")
        expected_assertions = 2 if self.line_call == "Start" else 0
        if len(self.metrics.assertions) != expected_assertions:
            add("soft assertions %r" % self.metrics.assertions)
        for name, statuses in self.callbacks.items():
            allowed = (Status.SUCCESS,) if name == "purge" else (Status.SUCCESS, Status.CANCELLED)
            if len(statuses) != 1 or statuses[0] not in allowed:
                add("the %s callback heard %r" % (name, statuses))
        if self.line_call is not None and self.at >= len(self.lines):
            add("the line was never logged")

        newest, at_request, at_event, given = self.replacing[-1]
        stream = self.current_stream()
        heard = [e[1] for e in self.events[at_event:] if e[0] == "connection"]
        if self.line_call in ("Restart", "Start", "PurgeAuthData") and self.line_event_end:
            # The news the event decided is of the chain the call replaced,
            # and not heard yet when it was made: it goes with that chain.
            stale = [e[1] for e in self.events[self.line_event:self.line_event_end]
                     if e[0] == "connection"]
            if stale:
                add("on_connection heard %r in the rest of the event after the %s"
                    % (stale, self.line_call))
        if newest == "PurgeAuthData":
            if heard:
                add("on_connection heard %r after the purge" % heard)
            answered = [i for i, e in enumerate(self.events) if e[:2] == ("purge", "purge")]
            if answered and [r for r in self.client.requests[at_request:]
                             if self.route(r) == "stream" and r.sent_at_event > answered[0]]:
                add("a stream request went out after the purge was answered")
            if [r for r in self.streams() if not r.ended]:
                add("a stream is open after the purge")
        else:
            if stream is None:
                add("no stream open after the %s" % newest)
            elif self.client.requests.index(stream) < at_request:
                add("the open stream was asked for before the %s" % newest)
            if not heard or heard[-1] != Status.SUCCESS:
                add("on_connection heard %r after the %s, not SUCCESS last" % (heard, newest))
            else:
                data = self.auth_data
                token = token_value(data)
                if not (self.issued_after(token, at_request)
                        or (newest == "Start" and given and token == given)):
                    add("the data heard with SUCCESS (%s) is not from after the %s"
                        % (token, newest))
                if stream is not None:
                    expected = token if self.transport == STREAM else client_id(data)
                    if self.stream_data(stream) != expected:
                        add("the open stream carries other data than the SUCCESS heard")
        try:
            self.check_delivery(every=stream is not None and newest != "PurgeAuthData")
        except AssertionError as e:
            add(str(e))

        if baseline is not None:
            extra = {"Restart": ("token", "checkin", "register"),
                     "Start": ("token", "checkin", "register"),
                     "PurgeAuthData": ("deletion",)}.get(self.line_call, ())
            mine, before = self.registrations(), baseline.registrations()
            for route, count in mine.items():
                allowed = before[route] + (1 if route in extra else 0)
                if count > allowed:
                    add("%d %s requests, %d without the call" % (count, route, before[route]))
        return problems


# ---------------------------------------------------------------------------
# The scenarios. Each begins with its own Start (with no stored data).

def start(run):
    run.note("Start", QmxAuthData())
    run.call(run.manager.Start, QmxAuthData(), -1, run.on_connection, run.on_notification,
             run.on_failure, what="Start")


def _burst(run):
    start(run)
    run.pump()
    if run.stream_open():
        run.push(count=3)


def _restart_while_registering(run):
    start(run)  # its registration (or check-in) is out, unanswered
    run.note("Restart")
    run.call(run.manager.Restart, what="Restart")
    run.pump()


def _drain(run):
    start(run)
    run.pump()
    run.drain()


def _acknowledgement_refused(run):
    start(run)
    run.pump()
    if run.stream_open():
        run.scripts["ack"].append(503)
        run.push()
        run.scripts["ack"].clear()


def _stream_cut(run):
    start(run)
    run.pump()
    if run.stream_open():
        run.cut_stream(TRANSPORT_ERROR)
        run.pump()


def _stream_refused(run):
    run.scripts["stream"].append(503)
    start(run)
    run.pump()


def _offline(run):
    start(run)
    run.pump()
    run.call(run.net.report, False, what="listener")
    if run.stream_open():
        run.cut_stream(Status.UNAVAILABLE_WHILE_OFFLINE)
    run.pump()
    run.call(run.net.report, True, what="listener")
    run.pump()


SCENARIOS = {
    "start and a burst": _burst,
    "Restart while registering": _restart_while_registering,
    "drain": _drain,
    "acknowledgement answered 503": _acknowledgement_refused,
    "stream cut": _stream_cut,
    "stream answered 503": _stream_refused,
    "offline, then online": _offline,
}


def spread(count):
    """The line indices swept: all of them, or CAP spread evenly."""
    if count <= CAP:
        return list(range(count))
    return sorted({(count - 1) * k // (CAP - 1) for k in range(CAP)})


def shown(line):
    return line.split("] ", 1)[-1]  # without the thread id


@pytest.mark.parametrize("transport", [STREAM, CONNECTION], ids=["stream", "connection"])
@pytest.mark.parametrize("scenario", SCENARIOS)
def test_a_call_from_a_log_line_waits_for_the_work_of_its_event(scenario, transport):
    baseline = Run(transport, scenario).play()
    problems = baseline.check(None)
    assert not problems, "%s on %s without any call: %s" % (scenario, transport.name,
                                                             "; ".join(problems))
    failures = []
    for at in spread(len(baseline.lines)):
        for call in CALLS:
            run = Run(transport, scenario, at, call).play()
            problems = run.check(baseline)
            if problems:
                line = run.lines[at] if at < len(run.lines) else baseline.lines[at]
                failures.append("%s on %s, line %d %r, %s: %s" % (
                    scenario, transport.name, at, shown(line), call, "; ".join(problems)))
    assert not failures, "\n".join(failures)
