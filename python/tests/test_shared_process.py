"""The module in a process that other users of abseil share: a library that
installs abseil's log hooks, or one that defines flags under the module's
flag names (`v`; `minloglevel` and others with other types), loaded before
or after `import zerin`, with RTLD_LOCAL or RTLD_GLOBAL, does not end the
host, and the module's log and flags still work. The one order abseil itself
refuses (a library defining one of the module's flag names after the module)
is checked as documented."""

import os
import re
import subprocess
import sys

import pytest

import zerin_testing

# The helper libraries are built beside zerin_testing.
TESTING_DIR = os.path.dirname(zerin_testing.__file__)
HOOKS_LIBRARY = os.path.join(TESTING_DIR, "libzerin_abseil_hooks_library.so")
FLAG_V_LIBRARY = os.path.join(TESTING_DIR, "libzerin_abseil_flag_v_library.so")
SAME_NAMES_LIBRARY = os.path.join(TESTING_DIR,
                                  "libzerin_abseil_same_names_library.so")

LOAD = "import ctypes\nother = ctypes.CDLL(%r)\n"
LOAD_GLOBAL = "import ctypes\nother = ctypes.CDLL(%r, mode=ctypes.RTLD_GLOBAL)\n"
USE_MODULE = (
    "import zerin, zerin_testing\n"
    "zerin_testing.foundation_log(1, 'foundation line')\n"
    "zerin_testing.log(2, b'client line')\n")


def run_python(code):
    env = dict(os.environ)
    for name in ("VANDOR_LOGTOSTDERR", "VANDOR_ALSOLOGTOSTDERR"):
        env.pop(name, None)
    return subprocess.run([sys.executable, "-c", code], env=env,
                          capture_output=True, text=True, timeout=120)


def assert_module_logged(result):
    """The process ended normally and both logs of the module wrote."""
    assert result.returncode == 0, result.stderr
    assert re.search(r"^W\d{4} [\d:.]+ +\d+ zerin_testing_module\.cc:\d+\] "
                     r"foundation line$", result.stderr, re.M), result.stderr
    assert re.search(r"client line$", result.stderr, re.M), result.stderr


@pytest.mark.parametrize("library", [HOOKS_LIBRARY, FLAG_V_LIBRARY],
                         ids=["hooks", "flag_v"])
def test_library_loaded_before_the_module(library):
    result = run_python(LOAD % library + USE_MODULE)
    assert_module_logged(result)


def test_hooks_library_loaded_after_the_module():
    result = run_python("import zerin\n" + LOAD % HOOKS_LIBRARY + USE_MODULE)
    assert_module_logged(result)


def test_the_module_keeps_its_own_v_when_another_library_has_one():
    result = run_python(
        LOAD % FLAG_V_LIBRARY + USE_MODULE +
        "info = zerin_testing.find_flag_info('v')\n"
        "print(info['type'], info['default_value'], info['filename'])\n"
        "print(zerin_testing.set_flag_value('v', '2'), end='')\n"
        "print(zerin_testing.find_flag_info('v')['current_value'])\n"
        "print(other.OtherLibraryV())\n")
    assert_module_logged(result)
    assert result.stdout == ("int32 0 base/vlog_is_on\n"
                             "v set to 2\n"
                             "2\n"
                             "7\n")


@pytest.mark.parametrize("load", [LOAD, LOAD_GLOBAL], ids=["local", "global"])
def test_the_module_keeps_its_own_flags_whatever_comes_first_in_the_process(
        load):
    # The other library's minloglevel (3) would drop the module's lines, its
    # flags of these names have other types, and its flag lookup finds
    # nothing. Loaded with RTLD_GLOBAL, its symbols come before the module's
    # in every lookup the process makes.
    result = run_python(
        load % SAME_NAMES_LIBRARY + USE_MODULE +
        "zerin_testing.foundation_log(2, 'error line')\n"
        "for name in ('minloglevel', 'dump_all_maps_on_failure', 'chroot'):\n"
        "    info = zerin_testing.find_flag_info(name)\n"
        "    print(name, repr(info['current_value']), info['filename'])\n"
        "print(zerin_testing.set_flag_value('minloglevel', '0'), end='')\n"
        "print(zerin_testing.set_flag_value('dump_all_maps_on_failure', 'yes'),"
        " end='')\n"
        "print(other.OtherLibraryMinloglevel())\n")
    assert_module_logged(result)
    assert re.search(r"^E\d{4} .* zerin_testing_module\.cc:\d+\] error line$",
                     result.stderr, re.M), result.stderr
    assert result.stdout == ("minloglevel '0' base/logging\n"
                             "dump_all_maps_on_failure 'false' "
                             "base/examine_stack\n"
                             "chroot '' base/init_vandor\n"
                             "minloglevel set to 0\n"
                             "dump_all_maps_on_failure set to true\n"
                             "3\n"), result.stderr


def test_the_module_exports_no_flag_variable():
    # A program linking the module that set FLAGS_v would otherwise get its
    # own copy of it (a copy relocation) that the module never reads.
    import zerin
    symbols = subprocess.run(["nm", "-D", "--defined-only", zerin.__file__],
                             capture_output=True, text=True, check=True).stdout
    assert "zerin" in symbols  # the table was read
    assert [line for line in symbols.splitlines() if "FLAGS_" in line] == []


def test_flag_library_loaded_after_the_module_is_refused_by_abseil():
    # Documented: abseil refuses the second definition while the other
    # library loads; nothing on the module's side can prevent it.
    result = run_python("import zerin\n" + LOAD % FLAG_V_LIBRARY)
    assert result.returncode == 1
    assert "Flag 'v' was defined more than once" in result.stderr
