"""A host that lets go of the manager from inside one of its service calls,
its log sink or its Execute, hears nothing more of it, and nothing more goes
out for it: no call reaches any of the manager's services after the let-go
(no request is sent, no closure posted, no HTTP code or soft assertion
reported, no connectivity asked), and no callback runs, exactly as when it
lets go from inside a callback (test_letting_go.py). The module calls its
services in the middle of its own work for an event; the rest of that work
is for a manager nobody holds any more. Only log lines may follow: the log
sink is the process's.

In memory and in virtual time, against the scripted server of
scripted_host.py, on both transports. The log sink lets go at each line the
module logs in three scenarios (a start and a burst of notifications; an
acknowledgement answered 503, which closes the stream and reconnects after
the backoff delay; a second Start, whose soft assertions are logged, then
reported); Execute lets go at each of its calls in the second, and in two
where the host performs the first acknowledgement's exchange inside
Execute itself, answered 400 or 500, and lets go before Execute returns. The host
lets go as the README's shutdown does: it drops its one reference to the
manager, delivers no event after the host call under way returns, and then
lets go of its requests and posted closures unanswered and unrun.
"""

import collections
import gc
import weakref

import pytest

from zerin.client.proto.status_proto import Status
from zerin.invalidations.qmx import QmxAuthData

from memory_host import (ACK, BIND, CONNECTION_ACK, DOWNSTREAM, MemoryClient, MemoryExecutor,
                         MemoryHost, MemoryLog, MemoryMetrics, MemoryNetwork, connection_auth, fps,
                         options, path_of, stream_auth)
from scripted_host import CONNECTION, STREAM, ScriptedHost


class DroppingLog(MemoryLog):
    def __init__(self, run):
        super().__init__()
        self.run = run

    def Log(self, log_level, line):
        super().Log(log_level, line)
        self.run.service_called("Log", line)


class DroppingClient(MemoryClient):
    def __init__(self, run):
        super().__init__(read_body=True)
        self.run = run

    def Execute(self, request_context, delegate):
        path = path_of(request_context.url)
        inside = (self.run.answer_inside is not None and path in (ACK, CONNECTION_ACK)
                  and not self.run.dropped)
        if inside:
            # The whole exchange, inside Execute: the service answers it
            # `answer_inside` and takes nothing.
            super().Execute(request_context, delegate)
            self.requests[-1].ended = True
            code, self.run.answer_inside = self.run.answer_inside, None  # the first only
            self.run.call(delegate.OnResponseCodeReceived, code)
            self.run.call(delegate.OnResponseDataChunkReceived, b"refused")
            self.run.call(delegate.OnResponseComplete, Status.SUCCESS)
        self.run.service_called("Execute", path)
        if self.run.dropped or inside:
            return  # the host sends nothing for a manager it let go of
        super().Execute(request_context, delegate)


class DroppingExecutor(MemoryExecutor):
    def __init__(self, run, clock):
        super().__init__(clock)
        self.run = run

    def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        self.run.service_called("ScheduleWork", location.ToString())
        if self.run.dropped:
            return  # nor runs anything for it
        super().ScheduleWork(delay_ms, location, schedule_work_closure)


class RecordingNetwork(MemoryNetwork):
    def __init__(self, run):
        super().__init__()
        self.run = run

    def IsOnline(self):
        self.run.service_called("IsOnline", "")
        return super().IsOnline()

    def RecordQuaselHttpError(self, qmx_implementation_type, http_code):
        self.run.service_called("RecordQuaselHttpError", str(http_code))
        super().RecordQuaselHttpError(qmx_implementation_type, http_code)

    def ListenForNetworkStatusChange(self, callback):
        self.run.service_called("ListenForNetworkStatusChange", "")
        super().ListenForNetworkStatusChange(callback)


class RecordingMetrics(MemoryMetrics):
    def __init__(self, run):
        super().__init__()
        self.run = run

    def RecordAssertion(self, location):
        self.run.service_called("RecordAssertion", location.ToString())
        super().RecordAssertion(location)


class Run(ScriptedHost):
    """One run of `scenario` on `transport`; the host lets go of the manager
    inside call number `at` of the service `where` ("Log" or "Execute"),
    or nowhere when `where` is None (to count the calls)."""

    def __init__(self, transport, scenario, where=None, at=None):
        super().__init__(transport)
        self.scenario, self.where, self.at = scenario, where, at
        self.counting = False
        self.answer_inside = None    # the code of the acknowledgement answered inside Execute
        self.seen = collections.defaultdict(list)  # service -> what each call was about
        self.dropped = False
        self.dropped_in = None       # the call the host let go inside
        self.after = []              # what the module did for it after the let-go

    def make_log(self):
        return DroppingLog(self)

    def make_client(self):
        return DroppingClient(self)

    def make_executor(self, clock):
        return DroppingExecutor(self, clock)

    def services_built(self):
        self.net = RecordingNetwork(self)
        self.metrics = RecordingMetrics(self)

    # -- the let-go
    def service_called(self, service, what):
        if not self.counting:
            return
        if self.dropped:
            if service != "Log":  # a line more is no harm; a request or a retry is
                self.after.append("%s %s" % (service, what))
            return
        self.seen[service].append(what)
        if service == self.where and len(self.seen[service]) - 1 == self.at:
            self.dropped = True
            self.dropped_in = "%s #%d (%s)" % (service, self.at, what)
            self.manager = None  # the host's one reference

    def after_callback(self, name):
        if self.dropped:
            self.after.append("callback " + name)

    def call(self, fn, *args, what=None):
        # The host delivers nothing once it has let go (its event thread
        # has stopped); the host call under way runs to its end.
        if self.dropped and not self.stack:
            return None
        return super().call(fn, *args, what=what)

    def idle(self):
        return self.dropped

    def play(self):
        self.build()
        watched = weakref.ref(self.manager)
        self.counting = True
        try:
            SCENARIOS[self.scenario](self)
            # The rest of the shutdown: the requests and closures go unanswered
            # and unrun, and with them the last of the manager.
            for request in self.client.requests:
                request.delegate = None
            self.executor._queue.clear()
            self.net.listener = None
            self.manager = None
            gc.collect()
            self.gone = watched() is None
        finally:
            self.counting = False
            self.tear_down()
        return self


def start(run):
    run.call(run.manager.Start, QmxAuthData(), -1, run.on_connection, run.on_notification,
             run.on_failure, what="Start")


def _burst(run):
    start(run)
    run.pump()
    if not run.dropped:
        run.push(count=3)


def _acknowledgement_refused(run):
    start(run)
    run.pump()
    if not run.dropped:
        run.scripts["ack"].append(503)
        run.push()


def _second_start(run):
    start(run)
    run.pump()
    if not run.dropped:
        start(run)  # reports its two soft assertions: a line, then RecordAssertion
        run.pump()


def _answered_inside_execute(code):
    def scenario(run):
        run.answer_inside = code
        _burst(run)
    return scenario


SCENARIOS = {
    "start and a burst": _burst,
    "acknowledgement answered 503": _acknowledgement_refused,
    "a second Start": _second_start,
    "acknowledgement answered 400 inside Execute": _answered_inside_execute(400),
    "acknowledgement answered 500 inside Execute": _answered_inside_execute(500),
}

# Where the host lets go: (service, scenario).
SWEEPS = [("Log", "start and a burst"), ("Log", "acknowledgement answered 503"),
          ("Log", "a second Start"),
          ("Execute", "acknowledgement answered 503"),
          ("Execute", "acknowledgement answered 400 inside Execute"),
          ("Execute", "acknowledgement answered 500 inside Execute")]


@pytest.mark.parametrize("transport", [STREAM, CONNECTION], ids=["stream", "connection"])
@pytest.mark.parametrize("where, scenario", SWEEPS)
def test_a_manager_let_go_of_in_a_service_call_does_nothing_more(where, scenario, transport):
    count = Run(transport, scenario).play()
    assert not count.surfaced and count.seen[where], (count.surfaced, count.seen)
    failures = []
    for at in range(len(count.seen[where])):
        run = Run(transport, scenario, where, at).play()
        problems = []
        if not run.dropped:
            problems.append("the call never came")
        if run.after:
            problems.append("after the let-go: " + ", ".join(run.after))
        if run.surfaced or run.unraisable:
            problems.append("raised: %r" % (run.surfaced + run.unraisable))
        if not run.gone:
            problems.append("the manager outlived the shutdown")
        if problems:
            failures.append("%s on %s, let go in %s: %s" % (
                scenario, transport.name, run.dropped_in, "; ".join(problems)))
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("transport", [STREAM, CONNECTION], ids=["stream", "connection"])
def test_an_answer_read_after_the_let_go_counts_in_the_lost_line(transport, logger):
    # The host answers an acknowledgement inside its own Execute (the answer
    # waits for the work that executed it) and lets go of the manager in
    # that same Execute. The answer is read as the rest of that work: the
    # notification it hands on, whose acknowledgement the service took, is
    # named in the lost-for-good line; nothing is heard or sent after it.
    log = MemoryLog()
    logger.Initialize(log)
    stream = transport == STREAM
    host = MemoryHost(options(transport))
    host.start(stream_auth() if stream else connection_auth())
    opened = host.client.last(BIND if stream else DOWNSTREAM)
    opened.OnResponseCodeReceived(200)
    executed = []

    def answer_then_let_go(delegate):
        executed.append(delegate)
        delegate.OnResponseCodeReceived(200)
        delegate.OnResponseComplete(Status.SUCCESS)
        host.manager = None
    host.client.on_execute = answer_then_let_go
    message = (fps.frame(fps.data_message("m1", "Orvel", 41)) if stream
               else fps.stream_message("m1", "Orvel", {"version": "41"}))
    opened.OnResponseDataChunkReceived(message)
    gc.collect()
    assert len(executed) == 1
    assert host.notifications() == []
    lost = [line for level, line in log.lines if "lost for good" in line]
    assert len(lost) == 1 and lost[0].endswith(
        "1 notifications lost for good, the manager was let go of before they were "
        "heard: m1"), log.lines
