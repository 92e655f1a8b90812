"""A host whose code raises once, at every call the module makes into it.

One scenario runs the manager's main job on a transport, in memory on the
test's thread and in virtual time: a start without stored data (token
request, or check-in and registration), topic subscriptions (one answered
503 first), notifications in one chunk and cut across chunks, an
acknowledgement answered 500, a message without data, an offline and an
online report, a stream cut by a transport error, a service that refuses
the stream until the manager gives up (and the host restarts it), a purge
while a subscription waits, a restart. A small scripted server answers
every request the module makes: the host answers whatever request is open,
polls the open streams for cancellation and runs the executor's work as it
falls due, so the scenario follows whatever the manager does.

A first run counts the calls of every host entry point: the overrides
(HttpClient.Execute, TaskExecutor.ScheduleWork, the NetworkDelegate methods,
MetricsDelegate.RecordAssertion, InstrumentationProvider.Log) and the host's
callbacks (connection, notification, failure, subscription, purge). Then one
run per call index (every index up to CAP, then SPREAD more spaced evenly)
makes that one call raise; for Execute and ScheduleWork twice, the host
letting go of the request or closure, or keeping it (and answering the
request, running the closure, later). The host catches what comes out of
each of its calls into the module and goes on; at the end it restarts the
manager, feeds one more notification, makes one more subscription and cuts
the stream once more. The server redelivers, on each new stream, what was
never acknowledged to it, as a push service does.

Every run must show the documented contract: the exception surfaces,
unchanged, once, from the host call that was running when it was raised
(Log included: the line goes to standard error as well); nothing else surfaces; each
subscription and purge callback is called exactly once; no message is
delivered twice, every message sent on a stream that stays open is
delivered, and by the end every message is; a stream failure is retried
(or, in the give-up step, ends in the failure callback); a stream whose
Execute raised ends with GENERIC_ERROR; the connection callback hears
SUCCESS after the final restart; the fresh notification arrives and the new
subscription succeeds. A host that kept a failed request or closure sees
what one that let it go sees, and the kept request is told to cancel. So
does a host that lets go of a request unanswered without raising.
"""

import pytest

from zerin.client.proto.status_proto import Status
from zerin.invalidations.qmx import QmxAuthData

from memory_host import BIND, DOWNSTREAM, TOPICS, Faults, MemoryClient, MemoryHost, VirtualClock
from scripted_host import (CONNECTION, STREAM, ScenarioFailure, ScriptedHost, expect)

MAX_RETRIES = 2                  # the give-up step needs a limit
CAP = 12                         # every call index below it is swept
SPREAD = 12                      # and this many more past it, evenly

CALLBACKS = ("on_connection", "on_notification", "on_failure", "subscription_callback",
             "purge_callback")
ENTRY_POINTS = ("Execute", "ScheduleWork", "IsOnline", "RecordQuaselHttpError",
                "ListenForNetworkStatusChange", "RecordAssertion", "Log") + CALLBACKS

# How a chosen call goes wrong, per entry point: the host raises and lets go
# of what it was handed (the request, the closure), or keeps it and raises.
# Every other entry point raises. (A third way, for Execute only: "drop",
# letting go of the request unanswered without raising.)
MODES = {"Execute": ("raise", "keep"), "ScheduleWork": ("raise", "keep")}


class Run(ScriptedHost):
    """One run of the scenario on `transport`, going wrong at `entry`
    #`index` (nowhere when `entry` is None) as `mode` says (see MODES); a
    kept request is answered, a kept closure run, when its turn comes."""

    def __init__(self, transport, entry=None, index=None, mode="raise"):
        super().__init__(transport)
        self.mode = mode
        self.faults = Faults(entry, index)
        self.faults.on_raise = self._raised
        self.fault_site = None       # the host call running when the fault was raised
        self.fault_event = None      # how many events the callbacks had heard by then
        self.fault_path = None       # the path of the request whose Execute raised

    def _raised(self, error):
        self.fault_site = self.stack[-1] if self.stack else "outside any host call"
        self.fault_event = len(self.events)
        self.fault_path = self.client.executing if self.faults.entry == "Execute" else None

    # -- the host's callbacks: each may be the one to raise
    def after_callback(self, name):
        self.faults.check(name)

    # -- set-up: every service counts its calls, and one may go wrong
    def make_client(self):
        client = MemoryClient(read_body=True)
        client.fault_mode = self.mode
        return client

    def services_built(self):
        self.executor.fault_mode = self.mode
        for service in (self.client, self.executor, self.net, self.metrics, self.log):
            service.faults = self.faults

    # -- scenario helpers
    def subscribe(self, name):
        self.call(self.manager.SubscribeToMyOrvel, "access-" + name, "subscriber-" + name,
                  self.status_callback("subscription", name), what="SubscribeToMyOrvel")

    # -- the scenario
    def scenario(self):
        self.build()
        self.mark("start")
        self.call(self.manager.Start, QmxAuthData(), MAX_RETRIES, self.on_connection,
                  self.on_notification, self.on_failure, what="Start")
        self.pump()
        self.require_stream()

        self.mark("subscriptions")
        self.subscribe("s1")
        self.pump()
        self.scripts["topic"].append(503)
        self.subscribe("s2")
        self.pump()

        self.mark("one chunk")
        self.push(count=2)
        self.check_delivery()

        self.mark("split chunks")
        self.push(count=2, pieces=3)
        self.check_delivery()

        self.mark("refused acknowledgement")
        stream = self.require_stream()
        self.scripts["ack"].append(500)
        self.push()
        self.scripts["ack"].clear()
        self.require_stream(after=stream)
        self.check_delivery()

        self.mark("no data")
        self.push(with_data=False)
        self.check_delivery()

        self.mark("offline")
        self.call(self.net.report, False, what="listener")
        stream = self.cut_stream(Status.UNAVAILABLE_WHILE_OFFLINE)
        self.pump()
        self.mark("online")
        self.call(self.net.report, True, what="listener")
        self.pump()
        self.require_stream(after=stream)

        self.mark("stream error")
        stream = self.cut_stream()
        self.pump()
        self.require_stream(after=stream)
        self.check_delivery()

        self.mark("give up")
        failures = self.failures_heard
        self.scripts["stream"].extend([503] * 5)
        self.cut_stream()
        self.pump()
        self.scripts["stream"].clear()
        expect(self.failures_heard == failures + 1,
               "the failure callback heard %d times while the service refused the stream"
               % (self.failures_heard - failures))
        self.call(self.manager.Restart, what="Restart")
        self.pump()
        self.require_stream()

        self.mark("purge")
        self.subscribe("s3")
        self.call(self.manager.PurgeAuthData, self.auth_data,
                  self.status_callback("purge", "p1"), what="PurgeAuthData")
        self.pump()

        self.mark("restart")
        self.call(self.manager.Restart, what="Restart")
        self.pump()
        self.require_stream()
        self.check_delivery()

        # What the host does after the fault, whatever it was.
        self.mark("final restart")
        self.call(self.manager.Restart, what="Restart")
        self.pump()
        self.require_stream()
        restart = self.events.index(("step", "final restart"))
        expect(("connection", Status.SUCCESS) in self.events[restart:],
               "no SUCCESS for the connection after the final restart")
        self.mark("fresh notification")
        self.push()
        self.check_delivery()
        fresh = "m%d" % self.pushes
        expect(fresh in self.delivered, "the fresh notification was not delivered")
        self.mark("new subscription")
        self.subscribe("final")
        self.pump()
        expect(self.callbacks["final"] == [Status.SUCCESS],
               "the new subscription heard %r" % self.callbacks["final"])
        self.mark("final stream error")
        stream = self.cut_stream()
        self.pump()
        self.require_stream(after=stream)
        self.check_delivery(every=True)

        for name, statuses in self.callbacks.items():
            expect(len(statuses) == 1, "callback %s called %d times: %r"
                   % (name, len(statuses), statuses))
            expect(statuses[0] in (Status.SUCCESS, Status.CANCELLED),
                   "callback %s heard %r" % (name, statuses[0]))

    def check_fault(self):
        """The contract of the one raise."""
        entry = self.faults.entry
        if entry is None:
            expect(not self.surfaced, "exceptions surfaced: %r" % self.surfaced)
            expect(not self.unraisable, "unraisable: %r" % [u.exc_value for u in self.unraisable])
            return
        expect(len(self.faults.raised) == 1, "the fault was never raised")
        error = self.faults.raised[0]
        if self.mode == "drop":
            error = None  # nothing was raised
        others = [(site, e) for site, e in self.surfaced if e is not error]
        expect(not others, "other exceptions surfaced: %r" % others)
        sites = [site for site, e in self.surfaced if e is error]
        if self.fault_site == "outside any host call" and error is not None:
            # No call to raise it from: it is reported.
            expect(not sites, "raised outside any host call, surfaced from %r" % sites)
            expect([u.exc_value for u in self.unraisable] == [error],
                   "unraisable: %r" % [u.exc_value for u in self.unraisable])
            return
        expect(sites == ([self.fault_site] if error is not None else []),
               "raised inside %r, surfaced from %r" % (self.fault_site, sites))
        expect(not self.unraisable, "unraisable: %r" % [u.exc_value for u in self.unraisable])
        if self.fault_path in (BIND, DOWNSTREAM):
            # A stream the host did not start, or let go of, failed to open.
            heard = [e for e in self.events[self.fault_event:] if e[0] == "connection"]
            expect(heard[:1] == [("connection", Status.GENERIC_ERROR)],
                   "a stream whose Execute raised ended with %r" % heard[:1])

    def trace(self):
        """What the host saw, for comparing runs: the callbacks, the requests
        (without the one kept or let go of after the fault), and where the
        exception surfaced (for a dropped request: where it would have)."""
        return (self.events, [r.path for r in self.client.requests
                              if not r.kept and r.delegate is not None],
                [site for site, _ in self.surfaced] if self.mode != "drop" else
                [self.fault_site])

    def run(self):
        try:
            self.scenario()
            self.check_fault()
        finally:
            self.tear_down()
        return self


def run(transport, entry=None, index=None, mode="raise"):
    return Run(transport, entry, index, mode).run()


_counts = {}


def counts(transport):
    """The calls of each entry point in a run without faults."""
    if transport not in _counts:
        _counts[transport] = run(transport).faults.counts
    return _counts[transport]


def indices(count):
    """Every index below CAP, then SPREAD more spaced evenly up to the last."""
    if count <= CAP + SPREAD:
        return list(range(count))
    last = count - 1
    return list(range(CAP)) + [CAP + (last - CAP) * k // (SPREAD - 1) for k in range(SPREAD)]


TRANSPORTS = pytest.mark.parametrize("transport", [STREAM, CONNECTION],
                                     ids=["stream", "connection"])


def test_the_virtual_clock_paces_topic_requests():
    # The scenario's premise: the module's own clock is the virtual one, so
    # that the pacing of topic requests (about one per 10 s) passes in no
    # real time, and only as the executor advances it.
    with VirtualClock() as clock:
        host = MemoryHost(clock=clock)
        start = clock.now_ms
        host.manager.SubscribeToMyOrvel("access", "subscriber", host.callback("subscribed"))
        host.executor.advance(5000)
        assert not [r for r in host.client.requests if r.path.startswith(TOPICS)]
        host.executor.run_until_idle()
        topic, = [r for r in host.client.requests if r.path.startswith(TOPICS)]
        assert 5000 < clock.now_ms - start <= 20000
        topic.delegate.OnResponseCodeReceived(200)
        topic.delegate.OnResponseDataChunkReceived(b"{}")
        topic.delegate.OnResponseComplete(Status.SUCCESS)
        assert host.events == [("subscribed", Status.SUCCESS)]


@TRANSPORTS
def test_the_scenario_reaches_every_entry_point(transport):
    c = counts(transport)
    assert all(c[entry] for entry in ENTRY_POINTS), dict(c)


@TRANSPORTS
@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_one_raising_call(transport, entry):
    sweep(transport, entry, MODES.get(entry, ("raise",)))


@TRANSPORTS
def test_one_request_let_go_unanswered(transport):
    # A request whose delegate the host drops without completing it fails
    # like one whose Execute raised, and nothing surfaces.
    sweep(transport, "Execute", ("raise", "drop"))


def sweep(transport, entry, modes):
    """Runs the scenario going wrong at each chosen call of `entry`, in each
    of `modes`, and fails with every run that broke the contract."""
    failures = []
    for index in indices(counts(transport)[entry]):
        traces = {}
        for mode in modes:
            label = "%s #%d%s" % (entry, index, " (%s)" % mode if len(modes) > 1 else "")
            try:
                traces[mode] = run(transport, entry, index, mode).trace()
            except ScenarioFailure as e:
                failures.append("%s: %s" % (label, e))
        # The host that kept, or dropped, the request or closure sees what the
        # host that raised and let go of it sees.
        for mode in modes[1:]:
            if "raise" in traces and mode in traces and traces[mode] != traces["raise"]:
                failures.append("%s #%d: %s differs from raise: %s" % (
                    entry, index, mode, _difference(traces["raise"], traces[mode])))
    assert not failures, "\n".join(failures)


def _difference(a, b):
    for name, x, y in zip(("events", "requests", "surfaced"), a, b):
        if x != y:
            n = next((i for i, (p, q) in enumerate(zip(x, y)) if p != q), min(len(x), len(y)))
            return "%s differ at %d: %r / %r" % (name, n, x[n:n + 3], y[n:n + 3])
    return "?"
