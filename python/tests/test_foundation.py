"""The foundation library inside the module: its load-time registrations run
at import, the import is silent and starts no thread, and the environment
defaults of the log flags are read while the module loads."""

import os
import subprocess
import sys

import pytest

import zerin_testing


def run_python(code, **env):
    """Runs `code` in a fresh interpreter with `env` added to the environment."""
    full_env = dict(os.environ)
    for name in ("VANDOR_LOGTOSTDERR", "VANDOR_ALSOLOGTOSTDERR"):
        full_env.pop(name, None)
    full_env.update(env)
    return subprocess.run([sys.executable, "-c", code], env=full_env,
                          capture_output=True, text=True, timeout=120)


def test_import_prints_nothing_and_starts_no_thread():
    result = run_python(
        "import os\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "import zerin\n"
        "after = len(os.listdir('/proc/self/task'))\n"
        "assert before == after, (before, after)\n")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


@pytest.mark.parametrize("variable", ["VANDOR_LOGTOSTDERR",
                                      "VANDOR_ALSOLOGTOSTDERR"])
@pytest.mark.parametrize("value", ["maybe", "", "2"])
def test_bad_environment_value_ends_the_import(variable, value):
    result = run_python("import zerin", **{variable: value})
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == (
        "ERROR: error parsing env variable '%s' with value '%s'\n"
        % (variable, value))


@pytest.mark.parametrize("value, expected", [
    ("1", "true"), ("t", "true"), ("True", "true"), ("y", "true"),
    (" YES ", "true"), ("0", "false"), ("f", "false"), ("FALSE", "false"),
    ("n", "false"), ("no", "false"),
])
def test_environment_value_is_the_flags_default(value, expected):
    result = run_python(
        "import zerin, zerin_testing\n"
        "info = zerin_testing.find_flag_info('logtostderr')\n"
        "print(info['default_value'], info['current_value'], info['is_default'])\n",
        VANDOR_LOGTOSTDERR=value)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "%s %s True\n" % (expected, expected)


@pytest.mark.parametrize("name, type_word, default, filename", [
    ("logtostderr", "bool", "true", "base/logging"),
    ("minloglevel", "", "0", "base/logging"),
    ("symbolize_stacktrace", "bool", "true", "base/examine_stack"),
    ("format_for_double", "string", "%g", "base/inert_flags"),
    ("vmodule", "string", "", "base/vlog_is_on"),
    ("gid", "string", "=uid", "base/init_vandor"),
    ("chroot", "", "", "base/init_vandor"),
])
def test_foundation_flags_are_registered_in_the_module(name, type_word,
                                                       default, filename):
    if "VANDOR_LOGTOSTDERR" in os.environ:
        pytest.skip("the environment sets the default")
    info = zerin_testing.find_flag_info(name)
    assert info is not None
    assert (info["name"], info["type"], info["default_value"],
            info["filename"]) == (name, type_word, default, filename)
    assert zerin_testing.find_flag_info("no_such_flag") is None


def test_flags_parse_inside_the_module():
    # A bool flag of the foundation library is recognised as bool by the
    # flags library's parser across the shared-library boundary: "--noname"
    # works and a bare "--name" needs no value.
    result = run_python(
        "import zerin, zerin_testing\n"
        "left = zerin_testing.parse_flags(\n"
        "    ['prog', '--nolog_prefix', 'a', '--stderrthreshold=1', 'b'])\n"
        "print(left)\n"
        "for name in ('log_prefix', 'stderrthreshold'):\n"
        "    info = zerin_testing.find_flag_info(name)\n"
        "    print(name, info['current_value'], info['is_default'])\n"
        "zerin_testing.parse_flags(['prog', '--log_prefix'])\n"
        "print(zerin_testing.find_flag_info('log_prefix')['current_value'])\n")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == ("['prog', 'a', 'b']\n"
                             "log_prefix false False\n"
                             "stderrthreshold 1 False\n"
                             "true\n")


def test_bad_flag_value_in_the_module_ends_the_parse_with_a_message():
    result = run_python(
        "import zerin, zerin_testing\n"
        "zerin_testing.parse_flags(['prog', '--stderrthreshold=many'])\n")
    assert result.returncode == 1
    assert "Illegal value 'many' specified for flag 'stderrthreshold'" in result.stderr
