"""zerin beside a module of another project built with the same binding
library (`neighbour`, python/testing/neighbour_module.cc): importing zerin,
before or after it, changes none of its classes. Its objects copy, pickle
and make bare instances exactly as in a process without zerin, and zerin's
own refusals stay as they are.

Each row runs in a new interpreter, since what is compared is what an
import leaves behind.
"""

import textwrap

import pytest

import new_interpreter

# What a process does with the neighbour's objects: each probe's outcome,
# "ok" or the exception's type and text.
PROBE = """
    import builtins, copy, copyreg, json, pickle
    {imports}
    from neighbour import Point

    def outcome(probe):
        try:
            return ["ok", probe()]
        except Exception as error:
            return [type(error).__name__, str(error)]

    p = Point(3, 4)
    probes = {{
        "copy.copy": lambda: copy.copy(p) == p,
        "copy.deepcopy": lambda: copy.deepcopy(p) == p,
        "Point.__new__(Point)": lambda: type(Point.__new__(Point)).__name__,
    }}
    # Below protocol 2 the binding library's own base is called to reduce
    # the object, which ends any process: not a way the neighbour pickles.
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        probes["pickle %d" % protocol] = (
            lambda protocol=protocol: pickle.loads(pickle.dumps(p, protocol)) == p)
    result = {{"neighbour": {{name: outcome(probe) for name, probe in probes.items()}}}}
    if "zerin" in sys.modules:
        from zerin.invalidations.qmx import QmxAuthData
        obj = QmxAuthData()
        base = type(obj).__mro__[-2]
        result["same base"] = base is type(p).__mro__[-2]
        result["zerin"] = {{
            name: outcome(probe) for name, probe in {{
                "object.__reduce__": lambda: object.__reduce__(obj),
                "copyreg._reduce_ex(0)": lambda: copyreg._reduce_ex(obj, 0),
                "the common base": lambda: base(),
                "pickle 4": lambda: pickle.dumps(obj, 4),
            }}.items()}}
    print(json.dumps(result))
"""

ORDERS = {
    "without zerin": "import neighbour",
    "neighbour first": "import neighbour; import zerin",
    "zerin first": "import zerin; import neighbour",
}


def probe(order):
    return new_interpreter.run(
        "import sys\n" + textwrap.dedent(PROBE).format(imports=ORDERS[order]))


@pytest.fixture(scope="module")
def alone():
    found = probe("without zerin")["neighbour"]
    # The neighbour's objects copy, pickle by state and make bare instances:
    # the comparison below has something to lose.
    for name in ("copy.copy", "copy.deepcopy", "pickle 2", "pickle 5"):
        assert found[name] == ["ok", True], (name, found[name])
    assert found["Point.__new__(Point)"] == ["ok", "Point"]
    return found


@pytest.mark.parametrize("order", ["neighbour first", "zerin first"])
def test_zerin_changes_nothing_of_another_module_of_the_same_library(order, alone):
    found = probe(order)
    assert found["neighbour"] == alone
    assert found["same base"] is False
    base_refusal = ["TypeError", "cannot create 'pybind11_object' instances"]
    assert found["zerin"] == {
        "object.__reduce__": base_refusal,
        "copyreg._reduce_ex(0)": base_refusal,
        "the common base": base_refusal,
        "pickle 4": ["TypeError", "cannot pickle 'zerin.invalidations.qmx.QmxAuthData' object"],
    }
