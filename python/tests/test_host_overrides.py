"""Host services that fail: an InstrumentationProvider whose Log raises (the
line it was handed still reaches standard error, the failure is reported as
unraisable, and the code that logged carries on), and the example host when
a worker thread cannot start."""

import os
import re
import sys
import threading
import types

import pytest

import zerin_testing
from zerin.client.base.instrumentation import InstrumentationProvider

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))
import host  # noqa: E402


class Raising(InstrumentationProvider):
    def Log(self, log_level, line):
        raise ValueError("sink is down")


class UnreadableLog(InstrumentationProvider):
    @property
    def Log(self):
        raise LookupError("sink not configured")


class InterruptedLog(InstrumentationProvider):
    # Ctrl-C landing while the module looks the override up.
    def __getattribute__(self, name):
        if name == "Log":
            raise KeyboardInterrupt
        return super().__getattribute__(name)


@pytest.mark.parametrize("provider, error", [
    (Raising, ValueError),
    (InstrumentationProvider, RuntimeError),  # no Log override at all
    (UnreadableLog, LookupError),  # the host's own, not the pure-method error
    (InterruptedLog, KeyboardInterrupt),
], ids=["raising Log", "missing Log", "Log lookup raises", "Log lookup interrupted"])
def test_a_failing_log_leaves_the_line_to_stderr(logger, capfd, provider, error):
    provider = provider()
    reports, hook = [], sys.unraisablehook
    sys.unraisablehook = reports.append
    try:
        logger.Initialize(provider)
        zerin_testing.log(2, b"through the logger access_token=secret")
        zerin_testing.provider_log(provider, 1, b"straight to the provider")
    finally:
        sys.unraisablehook = hook
    assert [type(report.exc_value) for report in reports] == [error, error]
    err = capfd.readouterr().err.splitlines()
    assert len(err) == 2
    # The logger's line, prefix and masking included, then the given line.
    assert re.fullmatch(r"\[\d+\] zerin_testing_module\.cc:\d+:LogTestLine "
                        r"through the logger access_token=<Redac", err[0])
    assert err[1] == "straight to the provider"


def test_example_host_shuts_down_after_a_failed_thread_start(monkeypatch):
    def refuse(thread):
        raise RuntimeError("can't start new thread")

    h = host.Host()
    try:
        request = types.SimpleNamespace(
            http_method=types.SimpleNamespace(name="GET"), url="http://127.0.0.1:9/",
            headers=[], max_idle_seconds=0, has_body_data_sender=False)
        with monkeypatch.context() as patch:
            patch.setattr(threading.Thread, "start", refuse)
            with pytest.raises(RuntimeError, match="can't start new thread"):
                h.http.Execute(request, delegate=None)
        assert h.http.in_flight() == 0
    finally:
        h.shutdown()  # raised "cannot join thread before it is started"
