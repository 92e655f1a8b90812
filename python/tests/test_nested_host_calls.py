"""A host method that the module calls again from inside itself.

A host's override may make a call into the module that leads the module to
call that same override again, on the same object, while the override's
own frame is still the innermost Python frame: an Execute that starts a
second manager over the same client, which executes its own request; a Log
that logs; an IsOnline that asks a request delegate whether it is online.
(A manager's own events made from inside its override wait until its work
is done, so only another manager's reach the override nested.) The module must reach the override every time, whatever Python
frame is running when it calls; and `super().Method()` must reach the
interface's own method (the pure-method error at once for a pure method,
the interface's behaviour for one that has one) without ever coming back to
the override.

Every overridable method is swept: one row for the nested call, one for
`super()`, each made both from the override's own body and from a helper
method it calls, with the same outcome. Then Execute answers each request at
once on every path of both transports' connection flows, and every
notification arrives.

Each override must be a method of that name whose own body makes the call
(a call through a Python function would put that function's frame on top),
so the probe services are written once as a template and made for each
interface.
"""

import ast
import os
import subprocess
import sys

import pytest

import zerin_testing
from zerin.client.base.instrumentation import InstrumentationProvider
from zerin.client.base.task_executor import TaskExecutor
from zerin.client.common.http_client import HttpClient
from zerin.client.common.metrics_delegate import MetricsDelegate
from zerin.client.proto.invalidations_proto import QmxImplementationType
from zerin.client.proto.status_proto import Status
from zerin.invalidations.push_notification_manager import PushNotificationManager
from zerin.invalidations.qmx import NetworkDelegate, QmxAuthData

from memory_host import (ACK, BIND, CHECKIN, CONNECTION_ACK, DOWNSTREAM, REGISTER, SUBSCRIBE,
                         MemoryClient, MemoryExecutor, MemoryLog, MemoryMetrics, MemoryNetwork,
                         connection_auth, fps, options, path_of, stream_auth)

STREAM = QmxImplementationType.ZVT_STREAM
CONNECTION = QmxImplementationType.ZVT_CONNECTION

HOWS = ("from the body", "from a helper")


# ---------------------------------------------------------------------------
# Probe services.

class Rig:
    """What the probe services do: `target` names the method probed; while
    `armed`, its next call makes `kind` ("override": the `nested_calls`;
    "super()": `super().Method(*args)` with its own arguments) `how` (from
    its own body or from a helper). `depths` has the depth of each call of
    the target (2: nested in itself); `outcome` what super() gave."""

    def __init__(self, target, kind, how, repeat=False):
        self.target, self.mode, self.repeat = target, kind + " " + how, repeat
        self.nesting = int(kind == "override")  # calls the nested calls add
        self.armed = False
        self.nested_calls = lambda args: []
        self.depth = 0
        self.depths = []
        self.outcome = None
        self.kept = []  # what the nested calls returned

    def enter(self, name):
        if name != self.target:
            return None
        self.depth += 1
        self.depths.append(self.depth)
        if not self.armed:
            return None
        self.armed = self.repeat
        return self.mode

    def leave(self, name):
        if name == self.target:
            self.depth -= 1


# Each method first does what the memory host's service does, then what the
# rig asks; the nested calls are bound methods of the module, so that the
# override's frame stays the innermost one.
PROBE = '''
class Probe(interface):
    def __init__(self, rig, memory):
        super().__init__()
        self.rig, self.memory = rig, memory

    def nest(self, args):
        for call, call_args in self.rig.nested_calls(args):
            self.rig.kept.append(call(*call_args))
'''

METHOD = '''
    def {name}(self, *args):
        result = self.memory.{name}(*args)
        mode = self.rig.enter("{name}")
        try:
            if mode == "override from the body":
                for call, call_args in self.rig.nested_calls(args):
                    self.rig.kept.append(call(*call_args))
            elif mode == "override from a helper":
                self.nest(args)
            elif mode == "super() from the body":
                try:
                    self.rig.outcome = ("returned", super().{name}(*args))
                except Exception as error:
                    self.rig.outcome = ("raised", repr(error))
            elif mode == "super() from a helper":
                self.super_{name}(args)
        finally:
            self.rig.leave("{name}")
        return result

    def super_{name}(self, args):
        try:
            self.rig.outcome = ("returned", super().{name}(*args))
        except Exception as error:
            self.rig.outcome = ("raised", repr(error))
'''


def probe_class(interface, methods):
    source = PROBE + "".join(METHOD.format(name=name) for name in methods)
    namespace = {"interface": interface}
    exec(source, namespace)
    return namespace["Probe"]


# Every interface that Python implements, with every method it may override.
INTERFACES = {
    HttpClient: ("Execute",),
    TaskExecutor: ("ScheduleWork",),
    NetworkDelegate: ("IsOnline", "RecordQuaselHttpError", "ListenForNetworkStatusChange"),
    MetricsDelegate: ("RecordAssertion",),
    InstrumentationProvider: ("RecordTraceEvent", "BeginFieldEvent", "EndFieldEvent", "Log"),
}
PROBES = {interface: probe_class(interface, methods)
          for interface, methods in INTERFACES.items()}
QUALIFIED = {name: "%s::%s" % (interface.__name__, name)
             for interface, methods in INTERFACES.items() for name in methods}


class Host:
    """Probe services over the memory host's, a manager over them (and a
    log provider), and the manager's callbacks' events."""

    def __init__(self, rig, transport=STREAM):
        self.rig = rig
        self.memory_client = MemoryClient(read_body=True)
        self.memory_executor = MemoryExecutor()
        self.memory_net = MemoryNetwork()
        self.memory_log = MemoryLog()
        self.client = PROBES[HttpClient](rig, self.memory_client)
        self.executor = PROBES[TaskExecutor](rig, self.memory_executor)
        self.net = PROBES[NetworkDelegate](rig, self.memory_net)
        self.metrics = PROBES[MetricsDelegate](rig, MemoryMetrics())
        self.log = PROBES[InstrumentationProvider](rig, self.memory_log)
        self.transport = transport
        self.events = []
        self.manager = None

    def new_manager(self):
        return PushNotificationManager(options(self.transport), self.net, self.metrics,
                                       self.executor, self.client)

    def start(self, auth_data):
        self.manager = self.manager or self.new_manager()
        self.manager.Start(auth_data, -1,
                           lambda status, _: self.events.append(("connection", status)),
                           lambda topic, version: self.events.append(("notification", version)),
                           lambda status: self.events.append(("failure", status)))

    def request(self, path, index=-1):
        return self.memory_client.with_path(path)[index].delegate


def answer(delegate, code, *chunks, complete=True):
    """The delegate calls of an answer, to make in turn."""
    calls = [(delegate.OnResponseCodeReceived, (code,))]
    calls += [(delegate.OnResponseDataChunkReceived, (chunk,)) for chunk in chunks]
    if complete:
        calls.append((delegate.OnResponseComplete, (Status.SUCCESS,)))
    return calls


TOKEN_REPLY = b'{"token":"T1"}'
CHECKIN_REPLY = b'{"sorvik_id":"1111","security_token":"2222","version_info":"v1"}'
REGISTER_REPLY = b"token=R1"
# A registration after a refusal makes a new client, as a service does: the
# refused data (T1, R1: stream_auth(), connection_auth()) is spent, and no
# request carries it again (README, "Spent data").
FRESH_TOKEN_REPLIES = (b'{"token":"T2"}', b'{"token":"T3"}')
FRESH_CHECKIN_REPLY = b'{"sorvik_id":"1112","security_token":"2223","version_info":"v1"}'
FRESH_REGISTER_REPLY = b"token=R2"


# ---------------------------------------------------------------------------
# The sweep of every method. Each case arms the rig where the method's first
# call is the one to probe, makes the host call that leads to it, and gives
# the module calls that lead to a second call of it, on the same object.

def execute_case(host, rig):
    # A second manager over the same client starts from inside the first
    # one's Execute: it executes its stream's request. (One manager's own
    # answer given inside its Execute waits until its work is done.)
    other = host.new_manager()
    rig.nested_calls = lambda args: [(other.Start, (stream_auth(), -1, None, None, None))]
    rig.armed = True
    host.start(QmxAuthData())
    return lambda: host.memory_client.paths() == [SUBSCRIBE, BIND][:1 + rig.nesting]


def schedule_work_case(host, rig):
    post = (zerin_testing.post_task, (host.executor, 0, lambda: None))
    rig.nested_calls = lambda args: [post]
    rig.armed = True
    zerin_testing.post_task(host.executor, 0, lambda: None)
    return lambda: len(host.memory_executor.posted) == 1 + rig.nesting


def is_online_case(host, rig):
    # A request delegate answers whether it is online by asking the host.
    host.start(stream_auth())
    bind = host.request(BIND)
    rig.nested_calls = lambda args: [(bind.IsOnline, ())]
    rig.armed = True
    online = bind.IsOnline()
    return lambda: online is True and rig.kept == [True] * rig.nesting


def http_error_case(host, rig):
    # Two managers over the same services, each opening its stream: the
    # first stream's refusal is recorded, and the second one's is another.
    host.start(stream_auth())
    other = host.new_manager()
    other.Start(stream_auth(), -1, None, None, None)
    first, second = host.request(BIND, 0), host.request(BIND, 1)
    rig.nested_calls = lambda args: [(second.OnResponseCodeReceived, (503,))]
    rig.armed = True
    first.OnResponseCodeReceived(503)
    return lambda: len(host.memory_net.http_errors) == 1 + rig.nesting


def listen_case(host, rig):
    # A second manager over the same network delegate asks it to listen too.
    rig.nested_calls = lambda args: [(PushNotificationManager, (
        options(), host.net, host.metrics, host.executor, host.client))]
    rig.armed = True
    host.manager = host.new_manager()
    return lambda: host.memory_net.calls.count("ListenForNetworkStatusChange") == 1 + rig.nesting


def record_assertion_case(host, rig):
    # An event after a request's completion is a soft assertion; from inside
    # its report, a late event of a second manager's request is another.
    # (One manager's own event there waits until its work is done.)
    host.start(QmxAuthData())
    other = host.new_manager()
    other.Start(QmxAuthData(), -1, lambda s, a: None, lambda t, v: None, lambda s: None)
    first, second = host.request(SUBSCRIBE, 0), host.request(SUBSCRIBE, 1)
    for delegate in (first, second):
        for call, args in answer(delegate, 200, TOKEN_REPLY):
            call(*args)
    recorded = len(host.metrics.memory.assertions)
    rig.nested_calls = lambda args: [(second.OnResponseCodeReceived, (200,))]
    rig.armed = True
    first.OnResponseCodeReceived(200)
    return lambda: len(host.metrics.memory.assertions) == recorded + 1 + rig.nesting


def log_case(host, rig):
    rig.nested_calls = lambda args: [(zerin_testing.log, (2, b"nested line"))]
    rig.armed = True
    zerin_testing.log(2, b"first line")
    return lambda: [line.split()[-2] for _, line in host.memory_log.lines] == [
        "first", "nested"][:1 + rig.nesting]


def trace_case(host, rig):
    # The provider's three trace methods, called as the tracer does.
    rig.nested_calls = lambda args: [(zerin_testing.emit_trace_calls, (host.log,))]
    rig.armed = True
    zerin_testing.emit_trace_calls(host.log)
    return lambda: len(rig.depths) == 1 + rig.nesting


CASES = {
    "Execute": execute_case,
    "ScheduleWork": schedule_work_case,
    "IsOnline": is_online_case,
    "RecordQuaselHttpError": http_error_case,
    "ListenForNetworkStatusChange": listen_case,
    "RecordAssertion": record_assertion_case,
    "RecordTraceEvent": trace_case,
    "BeginFieldEvent": trace_case,
    "EndFieldEvent": trace_case,
    "Log": log_case,
}


def super_outcome(name):
    """What `super().<name>()` gives: the interface's own method."""
    if name == "RecordAssertion":
        return ("returned", None)  # the interface's hook does nothing
    return ("raised", repr(RuntimeError(
        'Tried to call pure virtual function "%s"' % QUALIFIED[name])))


def test_every_overridable_method_is_swept():
    for interface, methods in INTERFACES.items():
        bound = {name for name in vars(interface) if not name.startswith("_")}
        assert bound == set(methods), interface
    assert sorted(CASES) == sorted(QUALIFIED)


def run_case(name, kind, how, logger):
    """The failures of one case, made `how`; none when it held."""
    rig = Rig(name, kind, how)
    host = Host(rig)
    reports, hook = [], sys.unraisablehook
    sys.unraisablehook = reports.append
    try:
        logger.Initialize(host.log)
        check = CASES[name](host, rig)
        error = None
    except Exception as e:
        error = e
    finally:
        sys.unraisablehook = hook
        logger.Initialize(None)
    wrong = []
    if error is not None:
        wrong.append("raised %r" % error)
    if reports:
        wrong.append("reported %r" % [report.exc_value for report in reports])
    if rig.armed:
        wrong.append("never called")
    if kind == "override":
        if max(rig.depths, default=0) != 2:
            wrong.append("the nested call did not reach the override: depths %s" % rig.depths)
    else:
        if max(rig.depths, default=0) != 1:
            wrong.append("super() came back to the override: depths %s" % rig.depths)
        if rig.outcome != super_outcome(name):
            wrong.append("super() gave %r" % (rig.outcome,))
    if error is None and not check():
        wrong.append("the host's services saw something else")
    return ["%s %s: %s" % (kind, how, w) for w in wrong]


@pytest.mark.parametrize("kind", ["override", "super()"])
@pytest.mark.parametrize("name", list(CASES))
def test_a_nested_call_reaches_the_override_and_super_reaches_the_interface(
        name, kind, logger):
    # The same outcome from the override's own body and from a helper.
    wrong = run_case(name, kind, HOWS[0], logger) + run_case(name, kind, HOWS[1], logger)
    assert not wrong, wrong


# ---------------------------------------------------------------------------
# Execute answering at once, on every path of the connection flows.

def stream_message(message_id, version):
    return fps.frame(fps.data_message(message_id, "topic", version))


def connection_message(message_id, version):
    return fps.stream_message(message_id, "topic", {"version": str(version)})


def done(code, body=b""):
    """A reply: its code, its body in one chunk, and the completion."""
    return (code, body, True)


OPEN = (200, b"", False)  # a stream that opens, and stays open


def streamed(chunk):
    """A stream that opens with `chunk`, and stays open."""
    return (200, chunk, False)


# (name, transport, stored authentication data, the replies by path (each
# request to that path takes the next one; one that has none stays
# unanswered), the paths executed, the events heard).
PATHS = [
    ("token, then bind", STREAM, QmxAuthData,
     {SUBSCRIBE: [done(200, TOKEN_REPLY)], BIND: [OPEN]},
     [SUBSCRIBE, BIND], [("connection", Status.SUCCESS)]),
    ("bind 401, then a fresh registration", STREAM, stream_auth,
     {BIND: [done(401), OPEN], SUBSCRIBE: [done(200, FRESH_TOKEN_REPLIES[0])]},
     [BIND, SUBSCRIBE, BIND], [("connection", Status.AUTH_ERROR), ("connection", Status.SUCCESS)]),
    ("bind 200 with a message, then its acknowledgement", STREAM, stream_auth,
     {BIND: [streamed(stream_message("m1", 7))], ACK: [done(200)]},
     [BIND, ACK], [("connection", Status.SUCCESS), ("notification", 8)]),
    ("checkin, then register, then downstream", CONNECTION, QmxAuthData,
     {CHECKIN: [done(200, CHECKIN_REPLY)], REGISTER: [done(200, REGISTER_REPLY)],
      DOWNSTREAM: [OPEN]},
     [CHECKIN, REGISTER, DOWNSTREAM], [("connection", Status.SUCCESS)]),
    ("downstream 401, then checkin and register", CONNECTION, connection_auth,
     {DOWNSTREAM: [done(401), OPEN], CHECKIN: [done(200, FRESH_CHECKIN_REPLY)],
      REGISTER: [done(200, FRESH_REGISTER_REPLY)]},
     [DOWNSTREAM, CHECKIN, REGISTER, DOWNSTREAM],
     [("connection", Status.AUTH_ERROR), ("connection", Status.SUCCESS)]),
    ("downstream 200 with a message, then its acknowledgement", CONNECTION, connection_auth,
     {DOWNSTREAM: [streamed(connection_message("m1", 7))], CONNECTION_ACK: [done(200)]},
     [DOWNSTREAM, CONNECTION_ACK], [("connection", Status.SUCCESS), ("notification", 8)]),
]


def run_path(transport, auth, replies, how):
    """Starts a manager whose requests are answered inside Execute (`how`);
    the paths executed, the events heard and what was raised or reported."""
    rig = Rig("Execute", "override", how, repeat=True)
    host = Host(rig, transport)
    left = {path: list(path_replies) for path, path_replies in replies.items()}

    def nested_calls(args):
        request_context, delegate = args
        waiting = left.get(path_of(request_context.url))
        if not waiting:
            return []
        code, body, complete = waiting.pop(0)
        return answer(delegate, code, *([body] if body else []), complete=complete)

    rig.nested_calls = nested_calls
    rig.armed = True
    reports, hook = [], sys.unraisablehook
    sys.unraisablehook = reports.append
    failures = []
    try:
        host.start(auth())
    except Exception as e:
        failures.append(e)
    finally:
        sys.unraisablehook = hook
    failures += [report.exc_value for report in reports]
    return host.memory_client.paths(), host.events, failures


@pytest.mark.parametrize("name,transport,auth,replies,paths,events", PATHS,
                         ids=[p[0] for p in PATHS])
def test_execute_answering_at_once_loses_nothing(name, transport, auth, replies, paths, events):
    for how in HOWS:
        assert run_path(transport, auth, replies, how) == (paths, events, []), how


# ---------------------------------------------------------------------------
# ScheduleWork running work due at once from its own body, as Execute may
# answer at once. The manager posts work without delay only with backoff
# settings of 0 (every retry, every wait between repeats); on each path that
# posts it, running it inside ScheduleWork sends the same requests and
# tells the same callbacks as running it after ScheduleWork has returned:
# the manager takes it as due on a later turn of the host's loop.

class AtOnceExecutor(MemoryExecutor):
    """Runs work without delay inside ScheduleWork while `at_once`."""

    def __init__(self, at_once):
        super().__init__()
        self.at_once = at_once
        self.ran_at_once = 0

    def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        if self.at_once and delay_ms == 0:
            self.ran_at_once += 1
            schedule_work_closure()
            return
        super().ScheduleWork(delay_ms, location, schedule_work_closure)


KILLED = (200, fps.frame(fps.DEATH_NOTICE), False)
# A `messages` field of 10001 bytes, one more than the transport takes.
OVERSIZED = (200, b"\x0a\x91\x4e" + b"p" * 10001, False)

# (name, transport, stored authentication data, the replies by path as in
# PATHS, the paths executed, the events heard).
RETRY_PATHS = [
    ("bind 500, retried", STREAM, stream_auth,
     {BIND: [done(500), OPEN]}, [BIND, BIND],
     [("connection", Status.TEMPORARILY_UNAVAILABLE), ("connection", Status.SUCCESS)]),
    ("bind sent away, retried", STREAM, stream_auth,
     {BIND: [KILLED, OPEN]}, [BIND, BIND],
     [("connection", Status.SUCCESS), ("connection", Status.TEMPORARILY_UNAVAILABLE),
      ("connection", Status.SUCCESS)]),
    ("bind 401 twice, the second registration waits", STREAM, stream_auth,
     {BIND: [done(401), done(401), OPEN],
      SUBSCRIBE: [done(200, FRESH_TOKEN_REPLIES[0]), done(200, FRESH_TOKEN_REPLIES[1])]},
     [BIND, SUBSCRIBE, BIND, SUBSCRIBE, BIND],
     [("connection", Status.AUTH_ERROR), ("connection", Status.AUTH_ERROR),
      ("connection", Status.SUCCESS)]),
    ("acknowledgement 503, the stream closed and reopened", STREAM, stream_auth,
     {BIND: [streamed(stream_message("m1", 7)), OPEN], ACK: [done(503)]},
     [BIND, ACK, BIND],
     [("connection", Status.SUCCESS), ("connection", Status.SUCCESS)]),
    ("token request 500, retried", STREAM, QmxAuthData,
     {SUBSCRIBE: [done(500), done(200, TOKEN_REPLY)], BIND: [OPEN]},
     [SUBSCRIBE, SUBSCRIBE, BIND], [("connection", Status.SUCCESS)]),
    ("downstream 500, retried", CONNECTION, connection_auth,
     {DOWNSTREAM: [done(500), OPEN]}, [DOWNSTREAM, DOWNSTREAM],
     [("connection", Status.TEMPORARILY_UNAVAILABLE), ("connection", Status.SUCCESS)]),
    ("downstream field too large, retried", CONNECTION, connection_auth,
     {DOWNSTREAM: [OVERSIZED, OPEN]}, [DOWNSTREAM, DOWNSTREAM],
     [("connection", Status.SUCCESS), ("connection", Status(32)),
      ("connection", Status.SUCCESS)]),
    ("checkin 500, retried", CONNECTION, QmxAuthData,
     {CHECKIN: [done(500), done(200, CHECKIN_REPLY)], REGISTER: [done(200, REGISTER_REPLY)],
      DOWNSTREAM: [OPEN]},
     [CHECKIN, CHECKIN, REGISTER, DOWNSTREAM], [("connection", Status.SUCCESS)]),
]


def run_retry_path(transport, auth, replies, at_once):
    """Answers each request from `replies` after Execute has returned (a
    stream the manager closes is completed CANCELLED) and runs the work due
    until nothing moves; the paths, the events, what was raised or
    reported, and how many closures ran at once."""
    executor = AtOnceExecutor(at_once)
    client = MemoryClient(read_body=True)
    metrics = MemoryMetrics()
    manager = PushNotificationManager(options(transport, backoff=False), MemoryNetwork(),
                                      metrics, executor, client)
    events, left, open_streams, done_with = [], {}, set(), set()
    for path, path_replies in replies.items():
        left[path] = list(path_replies)
    reports, hook = [], sys.unraisablehook
    sys.unraisablehook = reports.append
    failures = []
    try:
        manager.Start(auth(), -1,
                      lambda status, _: events.append(("connection", status)),
                      lambda topic, version: events.append(("notification", version)),
                      lambda status: events.append(("failure", status)))
        moved = True
        while moved:
            moved = False
            for index, request in enumerate(list(client.requests)):
                delegate = request.delegate
                if index in done_with or delegate is None:
                    continue
                if index in open_streams:
                    if delegate.ShouldCancelRequest():
                        done_with.add(index)
                        delegate.OnResponseComplete(Status.CANCELLED)
                        moved = True
                    continue
                waiting = left.get(request.path)
                if not waiting:
                    continue
                code, body, complete = waiting.pop(0)
                moved = True
                delegate.OnResponseCodeReceived(code)
                if body and not delegate.OnResponseDataChunkReceived(body):
                    complete = True  # refused: the host aborts the request
                    code = None
                if complete:
                    done_with.add(index)
                    delegate.OnResponseComplete(
                        Status.SUCCESS if code is not None else Status.CANCELLED)
                else:
                    open_streams.add(index)
            # A closure run inside ScheduleWork is due on a later turn: the
            # manager asks for it with a delay of 1 ms.
            while executor.run_next(executor.now_ms + 1):
                moved = True
    except Exception as e:
        failures.append(e)
    finally:
        sys.unraisablehook = hook
    failures += [report.exc_value for report in reports]
    return (client.paths(), events, failures, metrics.assertions), executor.ran_at_once


@pytest.mark.parametrize("name,transport,auth,replies,paths,events", RETRY_PATHS,
                         ids=[p[0] for p in RETRY_PATHS])
def test_schedule_work_running_work_due_at_once_changes_nothing(
        name, transport, auth, replies, paths, events):
    later, ran_later = run_retry_path(transport, auth, replies, at_once=False)
    at_once, ran_at_once = run_retry_path(transport, auth, replies, at_once=True)
    assert later[:3] == (paths, events, [])
    assert at_once == later
    assert ran_later == 0 and ran_at_once > 0


# A service that fails every request at once, backoff settings of 0 (every
# retry due at once) and an executor that runs work due at once inside
# ScheduleWork: each retry is due on a later turn of the host's loop, so
# `Start` returns after the first failure, and each turn the host's loop
# runs makes one more attempt. (A host call that never returned would hang
# the test, hence a child with a timeout.)
RETRY_CHAIN = """
import sys
sys.path.insert(0, {tests!r})
from test_nested_host_calls import *

executor = AtOnceExecutor(at_once=True)
client = MemoryClient()
attempts, heard = [], []


def fail(delegate):
    attempts.append(1)
    delegate.OnResponseComplete(Status(58))


client.on_execute = fail
manager = PushNotificationManager(options({transport}, backoff=False), MemoryNetwork(),
                                  MemoryMetrics(), executor, client)
manager.Start({auth}(), -1, lambda status, _: heard.append(int(status)),
              lambda topic, version: heard.append("failure"), lambda status: None)
turns = [(len(attempts), len(heard), [w.delay_ms for w in executor.posted])]
for _ in range(5):
    assert executor.run_next(executor.now_ms + 1)
    turns.append((len(attempts), len(heard), [w.delay_ms for w in executor.posted]))
print(turns)
print(heard)
"""


@pytest.mark.parametrize("transport,auth", [("STREAM", "stream_auth"),
                                            ("CONNECTION", "connection_auth")],
                         ids=["stream", "connection"])
def test_a_chain_of_retries_returns_and_goes_on_turn_by_turn(transport, auth):
    script = RETRY_CHAIN.format(tests=os.path.dirname(os.path.abspath(__file__)),
                                transport=transport, auth=auth)
    try:
        result = subprocess.run([sys.executable, "-c", script], capture_output=True,
                                text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("Start never returned")
    assert result.returncode == 0, result.stderr[-3000:]
    turns, heard = (ast.literal_eval(line) for line in result.stdout.splitlines()[-2:])
    # One attempt a turn, each heard, and only the manager's next turn posted.
    assert turns == [(n, n, [1]) for n in range(1, 7)], turns
    assert heard == [58] * 6
