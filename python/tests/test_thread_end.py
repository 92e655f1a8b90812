"""A thread that ends inside the module.

The interpreter ends a daemon thread that asks for the interpreter lock while
it finalizes with pthread_exit: the thread's native frames, the module's among
them, unwind as a forced unwind, without the lock, while the main thread
finalizes. The process must end with its own exit status whatever its threads
are doing inside the module: the unwind must go through (a catch-all that
swallows it aborts the process), and must touch no Python object (the lock is
not held: a release there crashes or waits forever).

`zerin_testing.end_thread()` ends a thread the same way at a chosen point of
the host's code, so that each way out of a call out is checked
deterministically; the exit itself is then checked in child processes whose
main thread returns while a daemon thread delivers notifications.

Each case runs in a child process, so that a crash is a failed test rather
than a dead test run; under a sanitizer build the child inherits the
preloaded runtimes.
"""

import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import os, sys, threading, time
sys.path.insert(0, {tests!r})
import zerin_testing
from zerin.client.base.instrumentation import Instrumentation, InstrumentationProvider
from zerin.client.base.location import LogLevel
from zerin.client.proto.invalidations_proto import QmxImplementationType
from zerin.client.proto.status_proto import Status
from memory_host import *

STREAM = QmxImplementationType.ZVT_STREAM
CONNECTION = QmxImplementationType.ZVT_CONNECTION


class Flow(MemoryHost):
    '''A started manager whose stream is open: push() sends one more
    notification on it and answers its acknowledgement.'''

    def __init__(self, transport=STREAM):
        super().__init__(options(transport))
        stream = transport == STREAM
        self.stream_path, self.ack_path = (BIND, ACK) if stream else (DOWNSTREAM, CONNECTION_ACK)
        self.encode = ((lambda mid, v: fps.frame(fps.data_message(mid, "topic", v))) if stream
                       else (lambda mid, v: fps.stream_message(mid, "topic", {{"version": str(v)}})))
        self.start(stream_auth() if stream else connection_auth())
        self.stream = self.client.last(self.stream_path)
        self.stream.OnResponseCodeReceived(200)
        self.stream.OnResponseHeaderReceived("Content-Type", "application/json")
        self.sent = 0

    def push(self, count=1):
        chunk = b""
        for _ in range(count):
            self.sent += 1
            chunk += self.encode("m%d" % self.sent, self.sent)
        self.stream.OnResponseDataChunkReceived(chunk)
        acks = self.client.with_path(self.ack_path)
        self.client.requests = [r for r in self.client.requests if r.path != self.ack_path]
        for request in acks:
            request.delegate.OnResponseCodeReceived(200)
            request.delegate.OnResponseComplete(Status.SUCCESS)
"""


def run_child(script, timeout=120):
    """Runs `script` (after PRELUDE) in a new interpreter; its result."""
    source = PRELUDE.format(tests=os.path.dirname(os.path.abspath(__file__)))
    return subprocess.run([sys.executable, "-c", source + textwrap.dedent(script)],
                          capture_output=True, text=True, timeout=timeout)


# ---------------------------------------------------------------------------
# A thread ended at a chosen point of the host's code.

# Each case arranges for the host's code at one call out to end the worker
# thread, and `trigger` is the worker's host call that reaches it.
END_THREAD_CASES = {
    "notification callback": (
        "setattr(host, 'record', lambda kind, *a: end() if kind == 'notification' else None)",
        "host.push()"),
    "HttpClient.Execute": (
        "setattr(host.client, 'on_execute', lambda delegate: end())",
        "host.push()"),
    "TaskExecutor.ScheduleWork": (
        "setattr(host.executor, 'ScheduleWork', lambda *a: end())",
        "host.stream.OnResponseComplete(Status(58))"),
    "InstrumentationProvider.Log": (
        # The module does not keep the provider: the host does.
        "Instrumentation.Initialize(setattr(host, 'log', EndingLog()) or host.log)",
        "host.stream.OnResponseComplete(Status(58))"),
    "a completion callback": (
        "None",
        "host.stream.FlushReceivedDataChunksAsync(end)"),
    # Ended while the module reports an exception to sys.unraisablehook.
    # Every line of this host call is logged by a Log that raises: the first
    # exception is held, the next ones are reported.
    "the report of a second Log exception": (
        "Instrumentation.Initialize(setattr(host, 'log', RaisingLog()) or host.log)"
        " or setattr(sys, 'unraisablehook', end)",
        "host.stream.OnResponseComplete(Status(58))"),
    # ScheduleWork raises (held), then so does its call that asks for a
    # later turn: the second exception of the host call is reported.
    "the report of a second exception in the work of a later turn": (
        "setattr(host.executor, 'ScheduleWork', fail) or setattr(host.client, 'on_execute', fail)"
        " or setattr(sys, 'unraisablehook', end)",
        "host.stream.OnResponseComplete(Status(58))"),
    # Log raises where no host call is open: reported at once.
    "the report of a Log exception outside a host call": (
        "Instrumentation.Initialize(setattr(host, 'log', RaisingLog()) or host.log)"
        " or setattr(sys, 'unraisablehook', end)",
        "zerin_testing.provider_log(host.log, 2, b'a line')"),
    # Ended inside work due on a later turn: ScheduleWork raises, so the
    # retry is due on the manager's next event, whose Execute ends the
    # thread; the main thread's next host call must find no stray work of it.
    "work due on a later turn": (
        "setattr(host.executor, 'ScheduleWork', fail) or setattr(host.client, 'on_execute', end)",
        "(quietly(host.stream.OnResponseComplete, Status(58)), host.net.report(True))"),
}
TRANSPORTS = ("STREAM", "CONNECTION")

# One child runs every case in turn, each on a thread of its own (a child
# costs seconds under the sanitizers): the worker's host call ends the
# worker; the main thread waits for it, then uses the manager again. The
# child prints one line per case that held.
END_THREAD = """
    def end(*args):
        if threading.current_thread() is not threading.main_thread():
            zerin_testing.end_thread()

    class EndingLog(MemoryLog):
        def Log(self, level, line):
            end()
            super().Log(level, line)

    class RaisingLog(MemoryLog):
        def Log(self, level, line):
            super().Log(level, line)
            raise HostFailure("Log")

    def fail(*args):
        raise HostFailure("host")

    def quietly(call, *args):
        try:
            call(*args)
        except HostFailure:
            pass

    ended = 0

    def case(name, transport, setup, trigger):
        global ended
        host = Flow(transport)
        setup(host)
        worker = threading.Thread(target=trigger, args=(host,), daemon=True)
        worker.start()
        ended += 1
        assert zerin_testing.wait_for_ended_threads(ended, 30), "the thread did not end cleanly"
        # The manager goes on on the main thread.
        Instrumentation.Initialize(None)
        sys.unraisablehook = sys.__unraisablehook__
        host.client.on_execute = None
        vars(host.executor).pop("ScheduleWork", None)
        host.manager.Restart()
        host.executor.run_until_idle()
        print("ok", name, flush=True)
"""


def end_thread_script():
    lines = [END_THREAD]
    for where, (setup, trigger) in END_THREAD_CASES.items():
        for transport in TRANSPORTS:
            lines.append("case(%r, %s, lambda host: %s, lambda host: %s)" % (
                "%s %s" % (where, transport), transport, setup, trigger))
    return "\n".join(textwrap.dedent(line) for line in lines)


@pytest.fixture(scope="module")
def end_thread_child():
    return run_child(end_thread_script())


@pytest.mark.parametrize("transport", TRANSPORTS, ids=["stream", "connection"])
@pytest.mark.parametrize("where", list(END_THREAD_CASES))
def test_a_thread_ended_inside_a_call_out_ends_alone(end_thread_child, where, transport):
    result = end_thread_child
    assert "ok %s %s" % (where, transport) in result.stdout.splitlines(), (
        result.returncode, result.stdout, result.stderr[-4000:])


def test_the_process_with_threads_ended_inside_call_outs_ends_cleanly(end_thread_child):
    result = end_thread_child
    assert result.returncode == 0, result.stderr[-4000:]


# Work due when a thread ends before it has all been heard: the stream and
# an acknowledgement are let go of with no host call open (both failures due
# on the manager's next event, in that order); a worker's host call runs
# them as it begins, and the first connection callback ends the worker.
# What it had left must wait for the next host call; had it been lost with
# the thread, no retry would ever come and the manager would stay without a
# stream.
DUE_REST = """
    for transport in (STREAM, CONNECTION):
        host = Flow(transport)
        host.stream.OnResponseDataChunkReceived(host.encode("m1", 1))
        [ack] = host.client.with_path(host.ack_path)
        host.client.requests = []
        host.stream = None
        ack.delegate = None
        host.record = lambda kind, *a: end() if kind == "connection" else None
        worker = threading.Thread(target=host.net.report, args=(True,), daemon=True)
        worker.start()
        ended += 1
        assert zerin_testing.wait_for_ended_threads(ended, 30), "the thread did not end cleanly"
        host.record = lambda *a: None
        host.net.report(True)
        host.executor.advance(60000)
        print(transport.name, host.client.paths() == [host.stream_path], flush=True)
"""


def test_due_work_a_thread_ended_inside_runs_at_the_next_host_call():
    result = run_child(textwrap.dedent(END_THREAD) + textwrap.dedent(DUE_REST))
    assert result.stdout.splitlines() == ["ZVT_%s True" % t for t in TRANSPORTS], (
        result.returncode, result.stdout, result.stderr[-4000:])


# ---------------------------------------------------------------------------
# The interpreter's exit with a daemon event thread inside the module.

# Each run costs an interpreter's finalization (about a third of a second,
# more under the sanitizers); before the module let such a thread end, nearly
# every run aborted.
EXIT_RUNS = 50
PARALLEL = max(2, min(8, os.cpu_count() or 2))

# One child imports everything once, then forks each run: the run starts a
# daemon thread that delivers notifications (its host's code giving up the
# lock inside a call out, as a host doing I/O does), and its main thread
# returns while they flow. The child reports how each run ended.
AT_EXIT = """
    import random

    class SlowRaisingLog(MemoryLog):
        def Log(self, level, line):
            time.sleep(0.0002)
            raise HostFailure("Log")

    def run(index):
        transport = (STREAM, CONNECTION)[index % 2]
        where = ("notification", "execute", "log", "second")[index // 2 % 4]
        host = Flow(transport)
        count = 1
        if where == "notification":
            host.record = lambda *a: time.sleep(0.0002)
        elif where == "execute":
            executes = host.client.Execute
            def execute(context, delegate):
                time.sleep(0.0002)
                executes(context, delegate)
            host.client.Execute = execute
        elif where == "log":
            # Log raises where no host call is open: reported to
            # sys.unraisablehook, whose writes give up the lock.
            host.log = SlowRaisingLog()
            Instrumentation.Initialize(host.log)
            pushes = host.push
            def push(count):
                pushes(count)
                zerin_testing.provider_log(host.log, 2, b"a line")
            host.push = push
        else:
            # Two notifications a call, each raising: the second is reported.
            def record(kind, *args):
                if kind == "notification":
                    raise HostFailure("notification")
            host.record = record
            count = 2

        def loop():
            while True:
                try:
                    host.push(count)
                except HostFailure:
                    pass

        threading.Thread(target=loop, daemon=True).start()
        time.sleep(random.uniform(0.002, 0.01))
        print("run", index, "returns with", host.sent, "sent")
        raise SystemExit(7)

    ended = []
    running = 0
    for index in range({runs}):
        if running == {parallel}:
            ended.append(os.wait()[1])
            running -= 1
        sys.stdout.flush()
        if os.fork() == 0:
            run(index)
        running += 1
    while running:
        ended.append(os.wait()[1])
        running -= 1
    signals = [os.WTERMSIG(s) for s in ended if os.WIFSIGNALED(s)]
    codes = sorted(set(os.WEXITSTATUS(s) for s in ended if os.WIFEXITED(s)))
    print(len(ended), signals, codes)
"""


def test_a_daemon_event_thread_inside_the_module_at_exit():
    result = run_child(AT_EXIT.format(runs=EXIT_RUNS, parallel=PARALLEL), timeout=300)
    assert result.returncode == 0, result.stderr[-4000:]
    # Every run ended with its own exit status: none by a signal (an abort
    # included).
    assert result.stdout.splitlines()[-1] == "%d [] [7]" % EXIT_RUNS, result.stderr[-4000:]
