"""Client base bindings: buffers, locations, the task executor and the
instrumentation provider, driven from native code through zerin_testing."""

import contextlib
import gc
import re
import sys

import pytest

import zerin_testing
from zerin.client.base.buffer import Buffer
from zerin.client.base.chunked_buffer import ChunkedBuffer
from zerin.client.base.instrumentation import (Instrumentation,
                                               InstrumentationProvider)
from zerin.client.base.location import Location, LogLevel
from zerin.client.base.task_executor import TaskExecutor
from zerin.client.proto.field_event_proto import FieldEvent
from zerin.client.proto.trace_event_proto import TraceEvent

PURE = 'Tried to call pure virtual function "%s"'
AFTER_CLEANUP = "WARNING: Zerin logger is being used after Cleanup!\n"


# Buffers.

@pytest.mark.parametrize("make, contents", [
    (lambda: Buffer(b"abc", 3), b"abc"),
    (lambda: Buffer(b"abc"), b"abc"),
    (lambda: Buffer("abc", 3), b"abc"),
    (lambda: Buffer("\u00e9"), b"\xc3\xa9"),
    (lambda: Buffer(b"abcdef", 2), b"ab"),
    (lambda: Buffer(buf=b"\x00\xff", size=2), b"\x00\xff"),
    (lambda: Buffer(None, 0), b""),
    (lambda: Buffer(b""), b""),
])
def test_buffer_holds_a_copy_of_the_bytes(make, contents):
    buffer = make()
    assert zerin_testing.buffer_bytes(buffer) == contents
    assert zerin_testing.buffer_capacity(buffer) == len(contents)


@pytest.mark.parametrize("buf, size, message", [
    (b"abc", 4, "Buffer size 4 exceeds the 3 bytes of buf"),
    ("\u00e9", 3, "Buffer size 3 exceeds the 2 bytes of buf"),
    (b"abc", -1, "Buffer size must not be negative, got -1"),
    (None, 1, "Buffer buf is None but size is 1"),
])
def test_buffer_rejects_a_size_beyond_buf(buf, size, message):
    with pytest.raises(ValueError, match="^%s$" % re.escape(message)):
        Buffer(buf, size)


def test_buffer_rejects_what_is_not_text_or_bytes():
    with pytest.raises(TypeError):
        Buffer(3)
    with pytest.raises(TypeError):
        Buffer("\udc80\ud800")  # a lone surrogate that no escape made


def test_chunked_buffer_moves_a_buffer_and_copies_text():
    buffer = Buffer(b"abc")
    assert zerin_testing.chunks(ChunkedBuffer(buffer)) == [b"abc"]
    assert zerin_testing.buffer_bytes(buffer) == b""
    assert zerin_testing.buffer_capacity(buffer) == 0
    # The emptied buffer is still a valid buffer: one empty chunk.
    assert zerin_testing.chunks(ChunkedBuffer(buffer)) == [b""]
    assert zerin_testing.chunks(ChunkedBuffer(b"\x00\xff")) == [b"\x00\xff"]
    assert zerin_testing.chunks(ChunkedBuffer(buffer="\u00e9")) == [b"\xc3\xa9"]
    with pytest.raises(TypeError):
        ChunkedBuffer(None)


# Locations and levels.

def test_location_has_no_constructor():
    with pytest.raises(TypeError, match="^zerin.client.base.location.Location: "
                                        "No constructor defined!$"):
        Location()


def test_location_without_basename_is_empty_text():
    assert zerin_testing.null_basename_location().ToString() == ""


def test_log_level_is_scoped():
    assert {n: int(v) for n, v in LogLevel.__members__.items()} == {
        "kFine": 0, "kInfo": 1, "kError": 2, "kNone": 3, "kUnassigned": 4}
    assert LogLevel.kInfo != 1
    assert LogLevel(1) == LogLevel.kInfo
    assert LogLevel.__doc__.startswith(
        "Represents the severity of the logged message.")


# The task executor.

class RecordingExecutor(TaskExecutor):
    def __init__(self):
        super().__init__()
        self.posted = []

    def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        self.posted.append((delay_ms, location, schedule_work_closure))


def test_python_executor_receives_the_posted_closure_and_its_location():
    executor = RecordingExecutor()
    ran = []
    site = zerin_testing.post_task(executor, 250, lambda: ran.append(True))
    assert re.fullmatch(r"zerin_testing_module\.cc:\d+:PostTestTask", site)

    [(delay_ms, location, closure)] = executor.posted
    assert delay_ms == 250 and type(delay_ms) is int
    assert isinstance(location, Location) and location.ToString() == site
    assert closure.__doc__.startswith("() -> None")
    assert ran == [] and zerin_testing.tasks_run(executor) == 0
    closure()
    assert ran == [True] and zerin_testing.tasks_run(executor) == 1


def test_closure_and_location_outlive_the_posting_call():
    executor = RecordingExecutor()
    ran = []
    zerin_testing.post_task(executor, 0, lambda: ran.append(1))
    gc.collect()
    executor.posted[0][2]()
    assert ran == [1]
    assert executor.posted[0][1].ToString().endswith(":PostTestTask")


def test_executor_without_schedule_work_raises_in_the_poster():
    class Lazy(TaskExecutor):
        pass

    with pytest.raises(RuntimeError, match="^%s$" % re.escape(
            PURE % "TaskExecutor::ScheduleWork")):
        zerin_testing.post_task(Lazy(), 0, lambda: None)


def test_python_errors_travel_back_unchanged():
    class Raising(TaskExecutor):
        def ScheduleWork(self, delay_ms, location, schedule_work_closure):
            raise KeyError("from ScheduleWork")

    with pytest.raises(KeyError, match="from ScheduleWork"):
        zerin_testing.post_task(Raising(), 0, lambda: None)

    executor = RecordingExecutor()

    def fail():
        raise ValueError("from the task")

    zerin_testing.post_task(executor, 0, fail)
    with pytest.raises(ValueError, match="from the task") as raised:
        executor.posted[0][2]()
    assert raised.traceback[-1].name == "fail"


def test_an_empty_native_function_raises_bad_function_call():
    executor = RecordingExecutor()
    zerin_testing.post_empty_task(executor)
    with pytest.raises(RuntimeError, match="^bad function call$"):
        executor.posted[0][2]()


def test_trampolines_take_the_interpreter_lock_on_foreign_threads(logger):
    executor = RecordingExecutor()
    provider = LineProvider()
    logger.Initialize(provider)
    zerin_testing.post_and_log_from_thread(executor, 2, b"from a thread")
    [(delay_ms, location, closure)] = executor.posted
    assert delay_ms == 0
    closure()
    assert zerin_testing.tasks_run(executor) == 1
    [(level, line)] = provider.lines
    assert level == LogLevel.kError and line.endswith(" from a thread")


# The instrumentation provider and the process logger.

class LineProvider(InstrumentationProvider):
    """Defines only Log, which is all the logger needs."""

    def __init__(self):
        super().__init__()
        self.lines = []

    def Log(self, log_level, line):
        self.lines.append((log_level, line))


def _message(line):
    """The message part of a logged line, after its "[tid] site " prefix."""
    return re.fullmatch(r"\[\d+\] zerin_testing_module\.cc:\d+:LogTestLine (.*)",
                        line, re.S).group(1)


def test_provider_receives_log_lines_decoded_leniently(logger):
    provider = LineProvider()
    logger.Initialize(provider)
    zerin_testing.log(1, b"plain")
    zerin_testing.log(2, b"caf\xc3\xa9 \xff\xfe end")
    zerin_testing.log(0, b"suppressed at the default level")
    assert [level for level, _ in provider.lines] == [LogLevel.kInfo,
                                                     LogLevel.kError]
    assert [_message(line) for _, line in provider.lines] == [
        "plain", "caf\u00e9 \\xff\\xfe end"]


def test_bound_log_of_a_python_provider_is_the_pure_method():
    # The interface's own Log, as super().Log() reaches it: it never calls the
    # provider's override back, whatever the line (text or bytes).
    provider = LineProvider()
    pure = 'Tried to call pure virtual function "InstrumentationProvider::Log"'
    with pytest.raises(RuntimeError, match=pure):
        InstrumentationProvider.Log(provider, LogLevel.kError, "\u00e9")
    with pytest.raises(RuntimeError, match=pure):
        InstrumentationProvider.Log(provider, log_level=LogLevel.kFine,
                                    line=b"\xff")
    assert provider.lines == []


@contextlib.contextmanager
def unraisable():
    """Collects what is reported as unraisable while the block runs."""
    reports, hook = [], sys.unraisablehook
    sys.unraisablehook = reports.append
    try:
        yield reports
    finally:
        sys.unraisablehook = hook


@pytest.mark.parametrize("error", [ValueError, KeyboardInterrupt], ids=lambda v: v.__name__)
def test_a_raising_log_outside_a_host_call_is_reported_and_swallowed(error):
    # No host call is open to raise it from, not even Ctrl-C.
    class Raising(InstrumentationProvider):
        def Log(self, log_level, line):
            raise error("sink is down")

    with unraisable() as reports:
        zerin_testing.provider_log(Raising(), 2, b"line")
    [report] = reports
    assert type(report.exc_value) is error
    assert str(report.exc_value) == "sink is down"


def test_a_missing_log_is_reported_and_swallowed():
    with unraisable() as reports:
        zerin_testing.provider_log(InstrumentationProvider(), 1, b"line")
    [report] = reports
    assert type(report.exc_value) is RuntimeError
    assert str(report.exc_value) == PURE % "InstrumentationProvider::Log"


def test_trace_methods_reach_the_python_provider():
    class Recorder(InstrumentationProvider):
        calls = []

        def RecordTraceEvent(self, event):
            self.calls.append(("trace", type(event)))

        def BeginFieldEvent(self, event, id):
            self.calls.append(("begin", event, id))

        def EndFieldEvent(self, event, cancelled, id):
            self.calls.append(("end", event, cancelled, id))

        def Log(self, log_level, line):
            pass

    zerin_testing.emit_trace_calls(Recorder())
    assert Recorder.calls == [("trace", TraceEvent), ("begin", FieldEvent(22), 7),
                              ("end", FieldEvent(22), True, 7)]

    with pytest.raises(RuntimeError, match="^%s$" % re.escape(
            PURE % "InstrumentationProvider::RecordTraceEvent")):
        zerin_testing.emit_trace_calls(LineProvider())


def test_without_a_live_provider_lines_go_to_stderr(logger, capfd):
    provider = LineProvider()
    logger.Initialize(provider)
    logger.Initialize(None)
    zerin_testing.log(1, b"after None")
    assert provider.lines == []

    provider = LineProvider()
    logger.Initialize(provider)
    del provider
    gc.collect()
    zerin_testing.log(2, b"after the provider went")
    err = capfd.readouterr().err.splitlines()
    assert [_message(line) for line in err] == ["after None",
                                                 "after the provider went"]


def test_cleanup_then_initialize(logger, capfd):
    logger.Cleanup()
    zerin_testing.log(2, b"lost")
    err = capfd.readouterr().err
    assert AFTER_CLEANUP in err and "lost" not in err

    provider = LineProvider()
    logger.Initialize(provider)
    zerin_testing.log(2, b"back")
    assert [_message(line) for _, line in provider.lines] == ["back"]
    assert capfd.readouterr().err == ""


def test_initialize_needs_a_constructed_provider(logger):
    with pytest.raises(TypeError):
        logger.Initialize("not a provider")
