"""Instances of the module's classes that no constructor made
(`T.__new__(T)` without `__init__`, or whose `__init__` raised): every way
into the module refuses them with a TypeError naming the type, as `self`
and as an argument, through the module's own entry points and through the
binding library's functions, and never hands native code storage no
constructor filled. No object of the module's classes is pickled or
copied: at every protocol that is a TypeError, never an abort.

Each row runs in a child process: without the refusal most of them end the
process (a sanitizer report, or SIGSEGV without one); under a sanitizer
build the child inherits the preloaded runtimes.
"""

import os
import re
import textwrap
import types

import pytest

import zerin
import zerin_testing
from zerin.client.proto.status_proto import Status
from zerin.invalidations.qmx import QmxAuthData

from memory_host import MemoryHost
import new_interpreter

PRELUDE = """
    import sys
    sys.path.insert(0, {tests!r})
    import zerin_testing
    from memory_host import *
    from zerin.client.base.buffer import Buffer
    from zerin.client.base.chunked_buffer import ChunkedBuffer
    from zerin.client.base.location import Location
    from zerin.client.common.http_delegate import HttpDelegate
    from zerin.client.base.instrumentation import Instrumentation, InstrumentationProvider
    from zerin.client.proto.status_proto import Status

    def bare(cls):
        return cls.__new__(cls)

    def started():
        host = MemoryHost()
        host.start()
        return host

    def delegate():
        return started().client.requests[0].delegate

    def closure():
        executor = MemoryExecutor()
        zerin_testing.post_empty_task(executor)
        return executor.posted[0].closure

    def listener():
        return MemoryHost().net.listener

    def unbuilt_manager():
        manager = bare(PushNotificationManager)
        try:
            manager.__init__(options(), "not a service", MemoryMetrics(),
                             MemoryExecutor(), MemoryClient())
        except TypeError:
            return manager
        raise AssertionError("the constructor took a string for a service")

    class Keeping(PushNotificationManager):
        # Keeps itself when its base's constructor raises.
        def __init__(self, *args):
            try:
                super().__init__(*args)
            except ValueError:
                pass

    class Unsure(MemoryNetwork):
        def IsOnline(self):
            raise ValueError("cannot tell")

    def kept_manager():
        manager = Keeping.__new__(Keeping)
        manager.__init__(options(), Unsure(), MemoryMetrics(), MemoryExecutor(),
                         MemoryClient())
        return manager

    class AuthData(QmxAuthData):
        pass

    class Forgetful(QmxAuthData):
        def __init__(self):
            pass
"""

# The row's statement, run after PRELUDE.
CHILD = """
    import json
    try:
        {call}
    except TypeError as error:
        print(json.dumps(str(error)))
    else:
        print(json.dumps(None))
"""


def run_child(call):
    """Runs `call` in a new interpreter; the text of the TypeError it
    raised, None when it raised none."""
    source = textwrap.dedent(PRELUDE).format(
        tests=os.path.dirname(os.path.abspath(__file__)))
    return new_interpreter.run(source + textwrap.dedent(CHILD).format(call=call))


MANAGER = "zerin.invalidations.push_notification_manager.PushNotificationManager"
DELEGATE = "zerin.client.common.http_delegate.HttpDelegate"
AUTH_DATA = "zerin.invalidations.qmx.QmxAuthData"
CHUNKED = "zerin.client.base.chunked_buffer.ChunkedBuffer"
STATUS = "zerin.client.proto.status_proto.Status"
NO_AUTH = "bare(QmxAuthData)"
CALLBACKS = "None, None, None"

# (row, call, the TypeError's text, or a compiled pattern of it). The
# module's own entry points (manager calls, request delegate events, the
# executor closure and the connectivity listener) first, then the binding
# library's functions.
ROWS = [
    ("manager call, self",
     "bare(PushNotificationManager).Restart()",
     MANAGER + " holds no native object"),
    ("manager call with arguments, self",
     "bare(PushNotificationManager).Start(QmxAuthData(), -1, %s)" % CALLBACKS,
     MANAGER + " holds no native object"),
    ("manager call, self whose constructor refused its arguments",
     "unbuilt_manager().Restart()",
     MANAGER + " holds no native object"),
    # A manager whose constructor raised in the host's code (IsOnline)
    # kept by a subclass that swallows the error: every call refused.
    ("manager Restart, self whose constructor raised, kept",
     "kept_manager().Restart()",
     "Keeping holds no native object"),
    ("manager Start, self whose constructor raised, kept",
     "kept_manager().Start(QmxAuthData(), -1, %s)" % CALLBACKS,
     "Keeping holds no native object"),
    ("manager SubscribeToMyOrvel, self whose constructor raised, kept",
     "kept_manager().SubscribeToMyOrvel('access', 'subscriber', None)",
     "Keeping holds no native object"),
    ("manager PurgeAuthData, self whose constructor raised, kept",
     "kept_manager().PurgeAuthData(QmxAuthData(), None)",
     "Keeping holds no native object"),
    ("manager built by a subclass that swallows its constructor's error",
     "Keeping(options(), Unsure(), MemoryMetrics(), MemoryExecutor(), MemoryClient())",
     MANAGER + ".__init__() must be called when overriding __init__"),
    ("manager Start, QmxAuthData argument",
     "started().manager.Start(%s, -1, %s)" % (NO_AUTH, CALLBACKS),
     "Start() argument 'auth_data': %s holds no native object" % AUTH_DATA),
    ("manager PurgeAuthData, QmxAuthData argument",
     "started().manager.PurgeAuthData(%s, None)" % NO_AUTH,
     "PurgeAuthData() argument 'auth_data': %s holds no native object" % AUTH_DATA),
    ("manager Start, a Python subclass's QmxAuthData argument",
     "started().manager.Start(bare(AuthData), -1, %s)" % CALLBACKS,
     "Start() argument 'auth_data': AuthData holds no native object"),
    # The manager's constructor names its argument, as its calls do.
    ("manager constructor, options",
     "PushNotificationManager(bare(PushNotificationManagerOptions), MemoryNetwork(), "
     "MemoryMetrics(), MemoryExecutor(), MemoryClient())",
     "__init__() argument 'options': "
     "zerin.invalidations.push_notification_manager.PushNotificationManagerOptions "
     "holds no native object"),
    ("manager constructor, service",
     "PushNotificationManager(options(), bare(MemoryNetwork), MemoryMetrics(), "
     "MemoryExecutor(), MemoryClient())",
     "__init__() argument 'network_delegate': MemoryNetwork holds no native object"),
    ("manager constructor, service by keyword",
     "PushNotificationManager(options(), MemoryNetwork(), MemoryMetrics(), "
     "MemoryExecutor(), http_client=bare(MemoryClient))",
     "__init__() argument 'http_client': MemoryClient holds no native object"),
    ("request delegate event, self",
     "bare(HttpDelegate).OnResponseCodeReceived(200)",
     DELEGATE + " holds no native object"),
    ("request delegate chunk event, self",
     "bare(HttpDelegate).OnResponseDataChunkReceived(b'x')",
     DELEGATE + " holds no native object"),
    ("request delegate chunk event, ChunkedBuffer argument",
     "delegate().OnResponseDataChunkReceived(bare(ChunkedBuffer))",
     "OnResponseDataChunkReceived() argument 'buffer': %s holds no native object"
     % CHUNKED),
    ("request delegate completion, Status argument",
     "delegate().OnResponseComplete(bare(Status))",
     "OnResponseComplete() argument 'transport_status': %s holds no native object"
     % STATUS),
    # The callables the module hands the host take no bound object, and
    # cannot be made without the module: an object of a bound class is
    # refused as any other value they do not take.
    ("executor closure, made without the module",
     "type(closure())()",
     "cannot create 'builtin_function_or_method' instances"),
    ("executor closure, an argument",
     "closure()(bare(QmxAuthData))",
     "PyCapsule.() takes no arguments (1 given)"),
    ("connectivity listener, an argument",
     "listener()(bare(QmxAuthData))",
     re.compile(re.escape(
         "(): incompatible function arguments. The following argument types are "
         "supported:\n    1. (arg0: bool) -> None\n\nInvoked with: <" + AUTH_DATA
         + " object at ") + "0x[0-9a-f]+>")),
    # The binding library's functions: the same refusal, without the
    # argument's name (the library does not say which argument it was
    # converting).
    ("bound method, self",
     "bare(Location).ToString()",
     "zerin.client.base.location.Location holds no native object"),
    ("bound property, self",
     "bare(QmxAuthData).token",
     AUTH_DATA + " holds no native object"),
    ("bound operator, argument",
     "QmxAuthData() == bare(QmxAuthData)",
     AUTH_DATA + " holds no native object"),
    ("enumeration, self",
     "int(bare(Status))",
     STATUS + " holds no native object"),
    ("bound constructor, argument",
     "ChunkedBuffer(bare(Buffer))",
     "zerin.client.base.buffer.Buffer holds no native object"),
    ("instrumentation provider, argument",
     "Instrumentation.Initialize(bare(InstrumentationProvider))",
     "zerin.client.base.instrumentation.InstrumentationProvider holds no native object"),
    ("instrumentation provider, a Python subclass's argument",
     "Instrumentation.Initialize(bare(MemoryLog))",
     "zerin.client.base.instrumentation.InstrumentationProvider holds no native object"),
    # As before: None for a bound object is a value the call does not take.
    ("manager Start, None for the QmxAuthData",
     "started().manager.Start(None, -1, %s)" % CALLBACKS,
     re.compile(r"Start\(\): incompatible function arguments\. .*\n\n"
                r"Invoked with: <.*>, None, -1, None, None, None", re.DOTALL)),
    # The binding library's base of every bound class holds no native
    # object of its own: neither it nor a class derived from it alone makes
    # an instance.
    ("the classes' common base",
     "type(delegate()).__base__()",
     "cannot create 'pybind11_object' instances"),
    ("the common base's __new__",
     "type(delegate()).__base__.__new__(type(delegate()).__base__)",
     "cannot create 'pybind11_object' instances"),
    ("a Python class derived from the common base alone",
     "type('Own', (type(QmxAuthData()).__base__,), {})()",
     "cannot create 'Own' instances"),
    # Already refused by the binding library as the object is made.
    ("a subclass whose __init__ skips the base's",
     "Forgetful()",
     AUTH_DATA + ".__init__() must be called when overriding __init__"),
]


@pytest.mark.parametrize("call, expected", [row[1:] for row in ROWS],
                         ids=[row[0] for row in ROWS])
def test_an_object_no_constructor_made_is_refused(call, expected):
    text = run_child(call)
    if isinstance(expected, re.Pattern):
        assert text is not None and expected.fullmatch(text), text
    else:
        assert text == expected


def bound_classes():
    """Every class the module binds, from its submodules."""
    found = {}

    def walk(module):
        for value in vars(module).values():
            if isinstance(value, types.ModuleType) and value.__name__.startswith("zerin."):
                walk(value)
            elif isinstance(value, type) and value.__module__ == module.__name__:
                found[value.__module__ + "." + value.__qualname__] = value

    walk(zerin)
    return found


def test_every_bound_class_refuses_an_instance_without_native_object():
    classes = bound_classes()
    assert len(classes) >= 22 and "zerin.client.base.buffer.Buffer" in classes
    for name, cls in sorted(classes.items()):
        with pytest.raises(TypeError) as raised:
            zerin_testing.converts_to_native(cls.__new__(cls))
        assert str(raised.value) == name + " holds no native object"


# Every way to pickle or copy, for the child below: (row, statement setting
# `back`, what the object became again, or None when not made again),
# whether an enumeration's member pickles that way (protocol 2 and up, as
# before), and the refusal's text when it is the same for every object
# (None: "cannot pickle ..."). `object.__reduce__` and `copyreg` below
# protocol 2 reduce past the classes' own `__reduce__`, to their common
# base, which makes no instance.
BASE_REFUSAL = "cannot create 'pybind11_object' instances"
PICKLING = [("__reduce__()", "obj.__reduce__(); back = None", False, None)] + [
    ("protocol %d" % p, "back = pickle.loads(pickle.dumps(obj, %d))" % p, p >= 2, None)
    for p in range(6)] + [
    ("__reduce_ex__(%d)" % p, "obj.__reduce_ex__(%d); back = None" % p, p >= 2, None)
    for p in (0, 1, 2)] + [
    ("copy.copy", "back = copy.copy(obj)", True, None),
    ("copy.deepcopy", "back = copy.deepcopy(obj)", True, None),
    ("object.__reduce__", "object.__reduce__(obj); back = None", False, BASE_REFUSAL),
    ("copyreg._reduce_ex(0)", "copyreg._reduce_ex(obj, 0); back = None", False, BASE_REFUSAL),
    ("copyreg._reduce_ex(1)", "copyreg._reduce_ex(obj, 1); back = None", False, BASE_REFUSAL)]

# Objects a constructor or the module made, beside one of each class no
# constructor made.
PICKLED_MADE = """
    made = {
        "a manager": started().manager,
        "a request delegate": delegate(),
        "a request context": started().client.requests[0].context,
        "auth data": QmxAuthData(),
        "an enumeration's member": Status.AUTH_ERROR,
        "an enumeration's unnamed value": Status(58),
        "a Python subclass's object": MemoryNetwork(),
    }
"""

# Prints, for each object: its type's name, whether its class pickles by
# state (an enumeration), whether it was made by a constructor, and the
# TypeError's text or, when none was raised, whether what came back equals
# it (None: nothing came back).
SWEEP = """
    import copy, copyreg, json, pickle, types, zerin
    def walk(module, found):
        for value in vars(module).values():
            if isinstance(value, types.ModuleType) and value.__name__.startswith("zerin."):
                walk(value, found)
            elif isinstance(value, type) and value.__module__ == module.__name__:
                found[value.__module__ + "." + value.__qualname__] = value
        return found
    objects = {{name: (bare(cls), False) for name, cls in walk(zerin, {{}}).items()}}
    objects.update((name, (obj, True)) for name, obj in made.items())
    texts = {{}}
    for name, (obj, constructed) in sorted(objects.items()):
        by_state = "__setstate__" in vars(type(obj))
        try:
            {statement}
        except TypeError as error:
            texts[name] = [type(obj).__name__, by_state, constructed, str(error), None]
        else:
            texts[name] = [type(obj).__name__, by_state, constructed, None,
                           None if back is None else back == obj]
    print(json.dumps(texts))
"""


@pytest.mark.parametrize("statement, kept, refusal", [row[1:] for row in PICKLING],
                         ids=[row[0] for row in PICKLING])
def test_no_object_of_the_module_is_pickled_or_copied(statement, kept, refusal):
    """Each way in a child process: without the refusal protocols 0 and 1
    end the process. An enumeration's member still pickles and copies at
    protocol 2 and up, as it did, and comes back equal."""
    source = textwrap.dedent(PRELUDE).format(
        tests=os.path.dirname(os.path.abspath(__file__)))
    child = (source + textwrap.dedent(PICKLED_MADE)
             + textwrap.dedent(SWEEP).format(statement=statement))
    texts = new_interpreter.run(child)
    assert len(texts) >= 29 and "zerin.client.base.buffer.Buffer" in texts
    assert texts["an enumeration's member"][1]
    for name, (type_name, by_state, constructed, text, same) in texts.items():
        if refusal is not None:
            assert text == refusal, (name, text)
        elif by_state and kept and constructed:
            assert text is None and same in (None, True), (name, text, same)
        elif by_state and kept:
            # Its state cannot be read: it holds no native object.
            assert text is not None and text.endswith(" holds no native object"), (name, text)
        else:
            assert text is not None and re.fullmatch(
                r"cannot pickle '(\S+\.)?%s' object%s" % (
                    re.escape(type_name), " below protocol 2" if by_state else ""),
                text), (name, text)


def test_objects_the_module_or_a_constructor_made_still_convert():
    host = MemoryHost()
    host.start()
    request = host.client.requests[0]
    # A delegate and a request context the module handed out (it keeps
    # them), objects Python made, an enumeration's member.
    for made in (request.delegate, request.context, QmxAuthData(), host.manager,
                 host.net, Status.SUCCESS, Status(58)):
        assert zerin_testing.converts_to_native(made), made
