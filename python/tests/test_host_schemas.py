"""The host's own protobuf schemas beside the module's. Debian's
python3-protobuf (its C++ implementation, on the process's one protobuf
runtime) builds its default descriptor pool over the generated pool the
module registers its schema files in, and a file that the host's generated
code adds is taken from there when that pool already has a file of its name.
So the module's files have names of their own (`zerin/rpc/status.proto`,
`zerin/api/http.proto`, ...): a host schema file named like one of them
without that prefix (`rpc/status.proto`, `api/http.proto`) is the host's,
with the host's fields, whichever of the two is imported first, and the
module's files and messages are still there as they were. A library with
the generated C++ code of such a file loads beside the module too; one that
declares one of the module's message names is refused by protobuf, as
docs/foundation.md says.

Each row runs in a new interpreter, since what is compared is what the
imports leave behind. The host's Python modules are made by protoc at test
time; its libraries are built beside zerin_testing
(python/testing/host_schemas).
"""

import os
import signal
import subprocess
import textwrap

import pytest

import new_interpreter
import zerin_testing

pytest.importorskip("google.protobuf",
                    reason="python3-protobuf is not installed (scripts/install-deps.sh)")

# The host's libraries are built beside zerin_testing.
TESTING_DIR = os.path.dirname(zerin_testing.__file__)
FILE_NAME_LIBRARY = os.path.join(TESTING_DIR, "libzerin_host_file_name_library.so")
MESSAGE_NAMES_LIBRARY = os.path.join(TESTING_DIR,
                                     "libzerin_host_message_names_library.so")

# Debian's protoc, of the version of Debian's protobuf runtime.
PROTOC = "/usr/bin/protoc"

# The host's schemas. Its `rpc/status.proto` is its own copy of a schema the
# module also carries: the same package and message, a field more. Its
# `api/http.proto` is a schema of its own that only shares the name, and
# imports the other by its name.
HOST_SCHEMAS = {
    "rpc/status.proto": """
        syntax = "proto3";
        package vandor.rpc;
        message Status {
          int32 code = 1;
          string message = 2;
          string host_trace = 9;
        }
    """,
    "api/http.proto": """
        syntax = "proto3";
        package hostapp.api;
        import "rpc/status.proto";
        message HttpRule {
          string host_route = 1;
          vandor.rpc.Status failure = 2;
        }
    """,
}

# Every schema file of the module, by the name it had before it was given
# one of its own (`zerin/` in front).
MODULE_FILES = [
    "api/annotations.proto",
    "api/authz.proto",
    "api/http.proto",
    "api/media.proto",
    "api/visibility.proto",
    "client/proto/cache_type.proto",
    "client/proto/field_event.proto",
    "client/proto/invalidations.proto",
    "client/proto/options.proto",
    "client/proto/orvel_api_options.proto",
    "client/proto/trace_event.proto",
    "common/data/request_descriptor.proto",
    "dataservice/proto/action_item.proto",
    "dataservice/proto/approval.proto",
    "dataservice/proto/dataservice_request_descriptor.proto",
    "dataservice/proto/date.proto",
    "dataservice/proto/delta_type.proto",
    "dataservice/proto/enterprise_metadata.proto",
    "dataservice/proto/formatting.proto",
    "dataservice/proto/item.proto",
    "dataservice/proto/item_suggest.proto",
    "dataservice/proto/permission.proto",
    "dataservice/proto/promotion.proto",
    "dataservice/proto/query.proto",
    "dataservice/proto/status.proto",
    "dataservice/proto/suggest.proto",
    "framework/data/caching_annotations.proto",
    "kiro.proto",
    "logs/proto/logs_annotations/logs_annotations.proto",
    "quasel/zvt/connection/v1alpha1/connection_api.proto",
    "rpc/status.proto",
    "rpc/stream_body.proto",
    "storage/datapol/annotations/proto/retention_annotations.proto",
    "storage/datapol/annotations/proto/semantic_annotations.proto",
]

# What a process does with the host's schemas (and, where it imported
# zerin, with the module's): each probe's outcome, "ok" and its value or
# the exception's type and text.
PROBE = """
    import json, sys
    sys.path.insert(0, {generated!r})
    {imports}
    from google.protobuf import descriptor_pool
    from google.protobuf.internal import api_implementation

    def outcome(probe):
        try:
            return ["ok", probe()]
        except Exception as error:
            return [type(error).__name__, str(error)]

    def status_round_trip():
        sent = status_pb2.Status(code=7, message="slow", host_trace="t-1")
        back = status_pb2.Status.FromString(sent.SerializeToString())
        return [back.code, back.message, back.host_trace]

    def rule_round_trip():
        sent = http_pb2.HttpRule(host_route="/items")
        sent.failure.host_trace = "t-2"
        back = http_pb2.HttpRule()
        back.ParseFromString(sent.SerializeToString())
        return [back.host_route, back.failure.host_trace]

    def in_pool(file_name, message_name):
        pool = descriptor_pool.Default()
        message = pool.FindMessageTypeByName(message_name)
        return [pool.FindFileByName(file_name).package, message.file.name,
                sorted(message.fields_by_name)]

    pool = descriptor_pool.Default()
    result = {{"implementation": api_implementation.Type(), "host": {{
        "status file": [status_pb2.DESCRIPTOR.name, status_pb2.DESCRIPTOR.package,
                        status_pb2.DESCRIPTOR.pool is pool],
        "http file": [http_pb2.DESCRIPTOR.name, http_pb2.DESCRIPTOR.package,
                      http_pb2.DESCRIPTOR.pool is pool],
        "Status round trip": outcome(status_round_trip),
        "HttpRule round trip": outcome(rule_round_trip),
        "Status in the pool": outcome(
            lambda: in_pool("rpc/status.proto", "vandor.rpc.Status")),
        "HttpRule in the pool": outcome(
            lambda: in_pool("api/http.proto", "hostapp.api.HttpRule")),
    }}}}
    if "zerin" in sys.modules:
        from zerin.invalidations.qmx import QmxAuthData
        token = QmxAuthData().token

        def token_round_trip():
            parsed = token.ParseFromString(b"\\x0a\\x02ab\\x10\\x05")
            return [parsed, token.value(), token.SerializeAsString().hex()]

        def stream_body():
            body = pool.FindMessageTypeByName("vandor.rpc.StreamBody")
            return [body.file.name, body.fields_by_name["status"].message_type.file.name,
                    pool.FindMessageTypeByName("vandor.api.HttpRule").file.name]

        result["zerin"] = {{"token round trip": outcome(token_round_trip),
                           "its schemas in the pool": outcome(stream_body)}}
    print(json.dumps(result))
"""

ORDERS = {
    "without zerin": "from rpc import status_pb2; from api import http_pb2",
    "host first": "from rpc import status_pb2; from api import http_pb2; import zerin",
    "zerin first": "import zerin; from rpc import status_pb2; from api import http_pb2",
}


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    """The host's generated modules, in a folder to put on sys.path."""
    top = tmp_path_factory.mktemp("host_schemas")
    protos, out = top / "protos", top / "generated"
    for name, text in HOST_SCHEMAS.items():
        (protos / name).parent.mkdir(parents=True, exist_ok=True)
        (protos / name).write_text(textwrap.dedent(text))
        # Packages of their own, found before any namespace package of the
        # same name further along sys.path.
        (out / name).parent.mkdir(parents=True, exist_ok=True)
        (out / name).parent.joinpath("__init__.py").touch()
    # protoc is not built with the sanitizers: it runs without their runtimes.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([PROTOC, "-I", str(protos), "--python_out", str(out)] + list(HOST_SCHEMAS),
                   cwd=protos, env=env, check=True, capture_output=True, timeout=60)
    return str(out)


def probe(generated, order):
    return new_interpreter.run(PROBE.format(generated=generated, imports=ORDERS[order]))


@pytest.fixture(scope="module")
def alone(generated):
    found = probe(generated, "without zerin")
    assert found["implementation"] == "cpp"
    # The host's schemas work as the host wrote them: the comparison below
    # has something to lose.
    assert found["host"] == {
        "status file": ["rpc/status.proto", "vandor.rpc", True],
        "http file": ["api/http.proto", "hostapp.api", True],
        "Status round trip": ["ok", [7, "slow", "t-1"]],
        "HttpRule round trip": ["ok", ["/items", "t-2"]],
        "Status in the pool": ["ok", ["vandor.rpc", "rpc/status.proto",
                                      ["code", "host_trace", "message"]]],
        "HttpRule in the pool": ["ok", ["hostapp.api", "api/http.proto",
                                        ["failure", "host_route"]]],
    }
    return found["host"]


@pytest.mark.parametrize("order", ["host first", "zerin first"])
def test_host_schemas_named_like_the_modules_are_the_hosts_in_either_order(
        generated, alone, order):
    found = probe(generated, order)
    assert found["host"] == alone
    assert found["zerin"] == {
        "token round trip": ["ok", [True, "ab", "0a0261621005"]],
        # The host's copy of `vandor.rpc.Status` is the host's pool's; the
        # module's files still import the module's own.
        "its schemas in the pool": ["ok", ["zerin/rpc/stream_body.proto",
                                           "zerin/rpc/status.proto",
                                           "zerin/api/http.proto"]],
    }


def test_module_files_are_registered_under_its_own_names_only():
    found = new_interpreter.run("""
        import json, zerin
        from google.protobuf import descriptor_pool
        pool = descriptor_pool.Default()

        def name_of(name):
            try:
                return pool.FindFileByName(name).name
            except KeyError:
                return None

        print(json.dumps({name: [name_of("zerin/" + name), name_of(name)]
                          for name in %r}))
    """ % MODULE_FILES)
    assert found == {name: ["zerin/" + name, None] for name in MODULE_FILES}


# A process that loads one of the host's libraries with ctypes and imports
# zerin, in the order given.
LOAD = "import ctypes; ctypes.CDLL(%r)"
LIBRARY_ORDERS = {
    "library first": "{load}; import zerin",
    "zerin first": "import zerin; {load}",
}

LIBRARY_PROBE = """
    import json
    {imports}
    from google.protobuf import descriptor_pool
    from zerin.invalidations.qmx import QmxAuthData
    pool = descriptor_pool.Default()
    token = QmxAuthData().token
    parsed = token.ParseFromString(b"\\x0a\\x02ab\\x10\\x05")
    print(json.dumps({{
        "host file": [pool.FindFileByName("rpc/status.proto").package,
                      sorted(pool.FindMessageTypeByName("hostapp.rpc.Status").fields_by_name)],
        "module file": pool.FindMessageTypeByName("vandor.rpc.Status").file.name,
        "token": [parsed, token.value()],
    }}))
"""


def library_source(probe, library, order):
    load = LOAD % library
    return probe.format(imports=LIBRARY_ORDERS[order].format(load=load))


@pytest.mark.parametrize("order", LIBRARY_ORDERS)
def test_a_library_with_a_schema_file_named_like_the_modules_loads_beside_it(order):
    assert new_interpreter.run(library_source(LIBRARY_PROBE, FILE_NAME_LIBRARY, order)) == {
        "host file": ["hostapp.rpc", ["code", "host_trace"]],
        "module file": "zerin/rpc/status.proto",
        "token": [True, "ab"],
    }


@pytest.mark.parametrize("order", LIBRARY_ORDERS)
def test_a_library_declaring_one_of_the_modules_message_names_is_refused(order):
    # Message names are one per process: protobuf refuses the second
    # registration of one by throwing from the registering library's static
    # initializers, where nothing can catch it, and the process ends.
    result = new_interpreter.start(library_source("{imports}\nprint('loaded')", MESSAGE_NAMES_LIBRARY, order))
    assert result.returncode == -signal.SIGABRT, result.stderr[-4000:]
    assert "loaded" not in result.stdout
    assert ('Symbol name "vandor.rpc.Status" conflicts with the existing symbol '
            '"vandor.rpc.Status".') in result.stderr
    assert "CHECK failed: GeneratedDatabase()->Add(" in result.stderr
