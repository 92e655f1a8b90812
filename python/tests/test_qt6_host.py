"""The Qt host's rows (test_qt_host.py) on Qt 6, through PyQt6.

PyQt5 and PyQt6 cannot be loaded into one process, so the rows run again in
a child pytest with ZERIN_TEST_QT=6.  The child is bounded: a row that
outlives ROW_DUMP_S has every thread's stack written to its output (pytest's
faulthandler), and a child still running after CHILD_LIMIT_S is killed with
everything it had written shown.
"""

import importlib.util
import os
import signal
import subprocess
import sys

import pytest

ROW_DUMP_S = 30        # no row takes near this, even on a loaded machine
CHILD_LIMIT_S = 180    # about 40 s, idle or under 32 busy loops
HERE = os.path.dirname(os.path.abspath(__file__))


def test_the_qt_host_rows_on_qt6():
    if importlib.util.find_spec("PyQt6") is None:
        pytest.skip("python3-pyqt6 is not installed (scripts/install-deps.sh)")
    env = dict(os.environ, ZERIN_TEST_QT="6", QT_QPA_PLATFORM="offscreen")
    child = subprocess.Popen(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         "-o", "faulthandler_timeout=%d" % ROW_DUMP_S, os.path.join(HERE, "test_qt_host.py")],
        cwd=os.path.dirname(os.path.dirname(HERE)), env=env, stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        output, _ = child.communicate(timeout=CHILD_LIMIT_S)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        output, _ = child.communicate()
        pytest.fail("the Qt 6 rows did not end within %d s:\n%s"
                    % (CHILD_LIMIT_S, output.decode(errors="replace")))
    text = output.decode(errors="replace")
    assert child.returncode == 0, "the Qt 6 rows failed:\n" + text
    assert " passed" in text and " skipped" not in text, text
