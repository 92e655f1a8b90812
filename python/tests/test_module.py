"""Import of the `zerin` module: interpreter check, submodule tree, and the
ImportError that a failing registration turns into."""

import importlib
import shutil
import subprocess
import sys

import pytest

import zerin
import zerin_testing

# Every submodule with the docstring its registration sets (None: inner).
TREE = {
    "zerin.client": None,
    "zerin.client.base": None,
    "zerin.client.base.buffer": "buffer.h bindings.",
    "zerin.client.base.chunked_buffer": "chunked_buffer.h bindings.",
    "zerin.client.base.instrumentation": "instrumentation.h bindings.",
    "zerin.client.base.location": "location.h bindings.",
    "zerin.client.base.task_executor": "task_executor.h bindings.",
    "zerin.client.common": None,
    "zerin.client.common.http_client": "http_client.h bindings.",
    "zerin.client.common.http_delegate": "http_delegate.h bindings.",
    "zerin.client.common.metrics_delegate": "metrics_delegate.h bindings.",
    "zerin.client.proto": None,
    "zerin.client.proto.field_event_proto": "field_event.proto.h bindings.",
    "zerin.client.proto.invalidations_proto": "invalidations.proto.h bindings.",
    "zerin.client.proto.status_proto": "status.proto.h bindings.",
    "zerin.client.proto.trace_event_proto": "trace_event.proto.h bindings.",
    "zerin.invalidations": None,
    "zerin.invalidations.qmx": "qmx.h bindings.",
    "zerin.invalidations.push_notification_manager":
        "push_notification_manager.h bindings.",
}

REGISTRATIONS = [
    "init_buffer", "init_status_proto", "init_chunked_buffer",
    "init_http_delegate", "init_location", "init_invalidations_proto",
    "init_metrics_delegate", "init_http_client", "init_task_executor",
    "init_qmx", "init_trace_event_proto", "init_field_event_proto",
    "init_push_notification_manager", "init_instrumentation",
]


def test_tree_is_in_sys_modules_and_reachable_by_attribute():
    assert len(TREE) == 19
    assert zerin.__doc__ is None
    assert sys.modules["zerin"] is zerin
    for dotted, doc in TREE.items():
        module = sys.modules[dotted]
        assert module.__name__ == dotted
        assert module.__doc__ == doc, dotted
        node = zerin
        for part in dotted.split(".")[1:]:
            node = getattr(node, part)
        assert node is module
    names = {n for n in sys.modules if n == "zerin" or n.startswith("zerin.")}
    assert names == {"zerin", *TREE}


def test_dotted_import_after_load_gives_the_same_objects():
    from zerin.client.base.buffer import Buffer
    status_proto = importlib.import_module("zerin.client.proto.status_proto")
    assert Buffer is zerin.client.base.buffer.Buffer
    assert status_proto.Status is zerin.client.proto.status_proto.Status


def test_signatures_name_the_python_types():
    executor = zerin.client.base.task_executor.TaskExecutor
    provider = zerin.client.base.instrumentation.InstrumentationProvider
    assert ("location: zerin.client.base.location.Location, "
            "schedule_work_closure: Callable[[], None]"
            in executor.ScheduleWork.__doc__)
    assert ("event: zerin.client.proto.trace_event_proto.TraceEvent"
            in provider.RecordTraceEvent.__doc__)
    assert ("event: zerin.client.proto.field_event_proto.FieldEvent"
            in provider.BeginFieldEvent.__doc__)
    assert ("log_level: zerin.client.base.location.LogLevel, line: str"
            in provider.Log.__doc__)


def test_a_failing_registration_fails_the_import_with_its_text():
    with pytest.raises(ImportError) as raised:
        import zerin_failing_import  # noqa: F401
    assert type(raised.value) is ImportError
    assert str(raised.value) == "x"
    # What was entered before the failure stays, as with any partial import.
    assert "zerin_failing_import.partial" in sys.modules


@pytest.mark.parametrize("failure, text", [
    ("std", "bad registration"),
    ("python", "ValueError: from Python"),
    ("twice", 'generic_type: type "Buffer" is already registered!'),
])
def test_every_kind_of_registration_failure_becomes_import_error(failure, text):
    with pytest.raises(ImportError) as raised:
        zerin_testing.create_module(failure)
    assert type(raised.value) is ImportError
    assert str(raised.value).startswith(text)


def test_a_registration_that_succeeds_gives_the_module():
    assert zerin_testing.create_module("none").filled is True


@pytest.mark.parametrize("interpreter, matches", [
    ("3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", True),
    ("3.11", True),
    ("3.11+", True),
    ("3.110.1", False),
    ("3.1", False),
    ("3.8.10", False),
    ("2.7.18 (default)", False),
    ("", False),
])
def test_interpreter_version_check(interpreter, matches):
    assert zerin_testing.version_matches("3.11", interpreter) is matches


def test_version_mismatch_message_and_compiled_version():
    assert zerin_testing.version_mismatch_message("3.11", "3.8.10 (default)") == (
        "Python version mismatch: module was compiled for Python 3.11, but the "
        "interpreter version is incompatible: 3.8.10 (default).")
    running = "%d.%d" % sys.version_info[:2]
    assert zerin_testing.compiled_python_version() == running
    assert zerin_testing.version_matches(running, sys.version)

# Flag variables are not exported (test_shared_process.py); the flags the
# module defines are found by name there.
FOUNDATION_SYMBOLS = [
    "zerin::base::SetExitOnFatal(",
    "zerin::base::FindFlagInfo(",
    "zerin::base::RouteInternalLog(",
    "zerin::base::RawLogPrefixHook(",
    "zerin::base::ProtobufLogHandler(",
    "zerin::base::inert_flags::Registered()",
    "absl::debian3::base_internal::FastTypeTag<bool>::dummy_var",
]


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs binutils' nm")
def test_entry_point_and_registrations_are_exported():
    out = subprocess.run(["nm", "-DC", "--defined-only", zerin.__file__],
                         check=True, capture_output=True, text=True).stdout
    symbols = {line.split(" ", 2)[2] for line in out.splitlines()
               if line.count(" ") >= 2}
    assert "PyInit_zerin" in symbols
    for name in REGISTRATIONS:
        assert "zerin::%s(pybind11::module_&)" % name in symbols
    # The foundation library is linked whole, its load-time registrations
    # included; the flags library's bool type tag is shared with abseil's own
    # libraries, so flags registered here parse as bools there.
    for prefix in FOUNDATION_SYMBOLS:
        assert any(s.startswith(prefix) for s in symbols), prefix
