"""Host code written as coroutines or generators, which the module calls and
never awaits nor iterates.

An asyncio author's reflex is `async def on_notification(topic, version)`.
The module calls its callbacks and the services' overrides and never awaits
what they return: the coroutine would be dropped unrun, and what it was for
(hearing a notification, sending a request) would never happen, with no
more than Python's "never awaited" warning; a generator function's body
(`def` with `yield`, `async def` with `yield`, a `types.coroutine`
generator) would not run either. So such a function handed as a callback
is refused by the call that takes it, and a coroutine or generator that a
callback or override returns anyway (a plain function around an `async
def`, a callable object, an override written as one) is closed and refused
with a `TypeError` that comes out of the host call that led to it, as a
raising callback's exception does; the manager goes on as it does after
such a callback.

The check reads what the interpreter keeps in a function, a bound method
or a partial, and runs none of the host's code: a callable whose attribute
lookup raises (a remote-object proxy) is taken as before.

In memory and in virtual time, against the scripted server of
scripted_host.py, on both transports.
"""

import asyncio
import functools
import gc
import re
import types
import warnings

import pytest

from zerin.client.proto.status_proto import Status
from zerin.invalidations.qmx import QmxAuthData

from zerin.invalidations.push_notification_manager import PushNotificationManager

from memory_host import (MemoryClient, MemoryExecutor, MemoryLog, MemoryMetrics, MemoryNetwork,
                         Unjudged, options)
from scripted_host import CONNECTION, STREAM, ScenarioFailure, ScriptedHost

TRANSPORTS = pytest.mark.parametrize("transport", [STREAM, CONNECTION],
                                     ids=["stream", "connection"])
NEVER_RUNS = "never runs: zerin calls the host's callbacks and overrides and never awaits"


async def coroutine_function(*args):
    raise AssertionError("a coroutine the module was handed ran")


def generator_function(*args):
    raise AssertionError("a generator the module was handed ran")
    yield


async def async_generator_function(*args):
    raise AssertionError("an async generator the module was handed ran")
    yield


@types.coroutine
def generator_coroutine_function(*args):
    raise AssertionError("a generator the module was handed ran")
    yield


class Owner:
    async def method(self, *args):
        raise AssertionError("a coroutine the module was handed ran")

    def generator(self, *args):
        raise AssertionError("a generator the module was handed ran")
        yield

    async def async_generator(self, *args):
        raise AssertionError("an async generator the module was handed ran")
        yield

    @types.coroutine
    def generator_coroutine(self, *args):
        raise AssertionError("a generator the module was handed ran")
        yield


class Partial(functools.partial):
    """A partial of the host's own class, which calls as a partial does."""


# What the refusal calls each kind of function.
COROUTINE = "a coroutine function (async def)"
GENERATOR = "a generator function (def with yield)"
ASYNC_GENERATOR = "an async generator function (async def with yield)"
GENERATOR_COROUTINE = "a generator-based coroutine function (types.coroutine)"

# The forms in which a host hands over a function whose body runs only as
# its caller drives what it returns: (the callable, what it is called).
FORMS = {
    "async def": (coroutine_function, COROUTINE),
    "bound async method": (Owner().method, COROUTINE),
    "partial of an async def": (functools.partial(coroutine_function, "bound"), COROUTINE),
    "partial of a bound async method": (functools.partial(Owner().method), COROUTINE),
    "partial subclass of an async def": (Partial(coroutine_function), COROUTINE),
    "generator function": (generator_function, GENERATOR),
    "bound generator method": (Owner().generator, GENERATOR),
    "partial of a generator function": (functools.partial(generator_function, "bound"),
                                        GENERATOR),
    "async generator function": (async_generator_function, ASYNC_GENERATOR),
    "bound async generator method": (Owner().async_generator, ASYNC_GENERATOR),
    "partial of an async generator function": (
        functools.partial(async_generator_function, "bound"), ASYNC_GENERATOR),
    "types.coroutine function": (generator_coroutine_function, GENERATOR_COROUTINE),
    "bound types.coroutine method": (Owner().generator_coroutine, GENERATOR_COROUTINE),
    "partial of a types.coroutine function": (
        functools.partial(generator_coroutine_function, "bound"), GENERATOR_COROUTINE),
}


class Run(ScriptedHost):
    """The scripted host, with callbacks the test may swap."""

    def __init__(self, transport, build=True):
        super().__init__(transport)
        if build:
            self.build()

    def start(self, on_connection=None, on_notification=None, on_failure=None,
              max_retries=-1):
        return self.call(self.manager.Start, QmxAuthData(), max_retries,
                         on_connection or self.on_connection,
                         on_notification or self.on_notification,
                         on_failure or self.on_failure, what="Start")

    def never_awaited(self, caught):
        gc.collect()
        return [str(w.message) for w in caught if "never awaited" in str(w.message)]

    def type_errors(self):
        return [str(e) for _, e in self.surfaced if isinstance(e, TypeError)]


@pytest.fixture
def caught():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield caught


# What a plain callback may return that runs only as its caller drives it,
# by what the refusal calls it: the function that makes one. Last, an
# awaitable that the module's look at it (its `send`) makes raise: that
# exception, the host's own, is what the callback raised.
UNJUDGED = LookupError("the proxy has no 'send'")
RETURNED = {"a coroutine": coroutine_function, "a generator": generator_function,
            "an async generator": async_generator_function,
            "an awaitable whose lookup raises": lambda *args: Unjudged(UNJUDGED)}


def returning(callback, what):
    """A plain function that calls `callback` and returns `what` (see
    RETURNED), as a lambda around an `async def` does."""
    def plain(*args):
        callback(*args)
        return RETURNED[what](*args)
    return plain


# ---------------------------------------------------------------------------
# A coroutine function handed as a callback: the call refuses it.

@TRANSPORTS
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("parameter", ["on_connection_callback", "notification_callback",
                                       "failure_callback"])
def test_start_refuses_a_coroutine_function_and_keeps_nothing(transport, form, parameter):
    run = Run(transport)
    try:
        callbacks = [run.on_connection, run.on_notification, run.on_failure]
        index = ["on_connection_callback", "notification_callback",
                 "failure_callback"].index(parameter)
        callbacks[index], kind = FORMS[form]
        with pytest.raises(TypeError) as refused:
            run.manager.Start(QmxAuthData(), -1, *callbacks)
        assert str(refused.value) == (
            "Start(): %s is %s, which would never run: "
            "zerin calls the host's callbacks and overrides and never awaits what they "
            "return: make it a plain function (to run async code, schedule a task from "
            "it)" % (parameter, kind))
        # Nothing was kept or sent: the first Start proper reports no second
        # Start, and registers.
        assert run.client.requests == []
        run.start()
        run.pump()
        assert run.events == [("connection", Status.SUCCESS)]
        assert run.metrics.assertions == [] and run.surfaced == []
    finally:
        run.tear_down()


@TRANSPORTS
@pytest.mark.parametrize("form", FORMS)
def test_topic_and_purge_calls_refuse_a_coroutine_function(transport, form):
    run = Run(transport)
    try:
        run.start()
        run.pump()
        sent = len(run.client.requests)
        callable_, kind = FORMS[form]
        with pytest.raises(TypeError, match=r"^SubscribeToMyOrvel\(\): callback is %s, "
                           % re.escape(kind)):
            run.manager.SubscribeToMyOrvel("access", "subscriber", callable_)
        with pytest.raises(TypeError, match=r"^PurgeAuthData\(\): callback is %s, "
                           % re.escape(kind)):
            run.manager.PurgeAuthData(run.auth_data, callable_)
        run.pump()
        # Neither ran: the stream is still the one open, nothing more was sent.
        assert len(run.client.requests) == sent
        assert run.current_stream() is not None and run.callbacks == {}
    finally:
        run.tear_down()


# What a delegate call refuses as its completion, and the end of the
# refusal after the method's name: every form above, and what is not
# callable at all (the delegate always calls its completion).
COMPLETIONS = dict(
    {form: (callable_, r"\(\): callback is %s, " % re.escape(kind))
     for form, (callable_, kind) in FORMS.items()},
    **{"None": (None, r"\(\) argument 'callback': 'NoneType' object is not callable$"),
       "an int": (7, r"\(\) argument 'callback': 'int' object is not callable$")})


@pytest.mark.parametrize("form", COMPLETIONS)
def test_a_delegate_call_refuses_a_coroutine_function_as_its_completion(form):
    run = Run(STREAM)
    try:
        run.start()
        delegate = run.client.requests[0].delegate
        callable_, refusal = COMPLETIONS[form]
        with pytest.raises(TypeError, match=r"^OnRequestDataRequestedAsync" + refusal):
            delegate.OnRequestDataRequestedAsync(10, callable_)
        with pytest.raises(TypeError, match=r"^FlushReceivedDataChunksAsync" + refusal):
            delegate.FlushReceivedDataChunksAsync(callable_)
        # The request goes on as if neither call had been made.
        run.pump()
        assert run.events == [("connection", Status.SUCCESS)]
    finally:
        run.tear_down()


# ---------------------------------------------------------------------------
# Judged without running the host's code: a callable whose attribute lookup
# raises is taken, and a let-go in the host's code that runs in the call
# around the check is honoured.

class Proxy:
    """A remote-object proxy: a call goes through; a name it does not know
    raises (and is recorded)."""

    def __init__(self, target, asked):
        self.__dict__.update(target=target, asked=asked)

    def __call__(self, *args):
        return self.target(*args)

    def __getattr__(self, name):
        self.asked.append(name)
        raise ConnectionError("the proxy has no %r" % name)


class Unclassed:
    """A callable whose `__class__` raises (and is recorded)."""

    def __init__(self, target, asked):
        self.target, self.asked = target, asked

    def __call__(self, *args):
        return self.target(*args)

    @property
    def __class__(self):
        self.asked.append("__class__")
        raise ConnectionError("no class")


WRAPPERS = {"proxy whose __getattr__ raises": Proxy, "__class__ that raises": Unclassed}


@TRANSPORTS
@pytest.mark.parametrize("wrapper", WRAPPERS)
def test_a_callable_whose_lookup_raises_is_taken_as_a_callback(transport, wrapper):
    run = Run(transport)
    asked = []

    def wrap(callback):
        return WRAPPERS[wrapper](callback, asked)
    try:
        run.start(on_connection=wrap(run.on_connection),
                  on_notification=wrap(run.on_notification), on_failure=wrap(run.on_failure))
        run.pump()
        run.push()
        topic = run.status_callback("topic", "orvel")
        run.call(run.manager.SubscribeToMyOrvel, "access", "subscriber", wrap(topic),
                 what="SubscribeToMyOrvel")
        run.pump()
        completions = []
        delegate = run.current_stream().delegate
        run.call(delegate.FlushReceivedDataChunksAsync, wrap(lambda: completions.append("flush")),
                 what="FlushReceivedDataChunksAsync")
        purge = run.status_callback("purge", "purge")
        run.call(run.manager.PurgeAuthData, run.auth_data, wrap(purge), what="PurgeAuthData")
        run.pump()
        assert run.surfaced == [] and run.unraisable == [], run.surfaced
        assert run.events == [("connection", Status.SUCCESS), ("notification", "Orvel", 102),
                              ("topic", "orvel", Status.SUCCESS),
                              ("purge", "purge", Status.SUCCESS)], run.events
        assert completions == ["flush"]
        # Nothing of the host's ran to judge them.
        assert asked == []
    finally:
        run.tear_down()


class LettingGo:
    """A `max_retries` whose conversion lets go of the manager: host code
    that runs inside Start just before its callbacks are judged."""

    def __init__(self, run):
        self.run = run

    def __index__(self):
        self.run.manager = None
        return -1


@TRANSPORTS
def test_a_let_go_around_the_callback_check_is_honoured(transport):
    run = Run(transport)
    try:
        # The host's reference goes inside the call, before the callbacks
        # are judged: the call sends nothing, and nothing of the manager is
        # heard.
        run.manager.Start(QmxAuthData(), LettingGo(run), run.on_connection,
                          run.on_notification, run.on_failure)
        assert run.manager is None
        assert run.client.requests == []
        run.pump()
        assert run.client.requests == []
        assert run.events == [] and run.surfaced == [] and run.unraisable == []
    finally:
        run.tear_down()


# ---------------------------------------------------------------------------
# A callback that returns a coroutine or a generator: closed, and refused
# as it returns.

def _connection(run, what):
    run.start(on_connection=returning(run.on_connection, what))
    run.pump()
    return [("connection", Status.SUCCESS)], "OnResponseCodeReceived"


def _notification(run, what):
    run.start(on_notification=returning(run.on_notification, what))
    run.pump()
    run.push(count=2)
    run.check_delivery(every=True)  # each heard once, none sent again
    return [("notification", "Orvel", 102), ("notification", "Orvel", 103)], "OnResponseComplete"


def _failure(run, what):
    run.scripts["token" if run.transport == STREAM else "checkin"].append(503)
    run.start(on_failure=returning(run.on_failure, what), max_retries=0)
    run.pump()
    return [("failure", run.events[-1][1])], "OnResponseComplete"


def _topic(run, what):
    run.start()
    run.pump()
    callback = run.status_callback("topic", "orvel")
    run.call(run.manager.SubscribeToMyOrvel, "access", "subscriber",
             returning(callback, what), what="SubscribeToMyOrvel")
    run.pump()
    return [("topic", "orvel", Status.SUCCESS)], "OnResponseComplete"


def _purge(run, what):
    run.start()
    run.pump()
    callback = run.status_callback("purge", "purge")
    run.call(run.manager.PurgeAuthData, run.auth_data, returning(callback, what),
             what="PurgeAuthData")
    run.pump()
    return [("purge", "purge", Status.SUCCESS)], None


CALLBACKS = {"on_connection": _connection, "on_notification": _notification,
             "on_failure": _failure, "topic callback": _topic, "purge callback": _purge}


@TRANSPORTS
@pytest.mark.parametrize("what", RETURNED)
@pytest.mark.parametrize("callback", CALLBACKS)
def test_a_callback_that_returns_a_coroutine_raises_from_its_host_call(
        transport, callback, what, caught):
    run = Run(transport)
    try:
        heard, site = CALLBACKS[callback](run, what)
        # Called once each, as any callback: what it did before returning
        # stands; each call's coroutine or generator is refused from its
        # host call, unrun.
        assert [e for e in run.events if e[0] == heard[0][0]] == heard, run.events
        assert len(run.surfaced) == len(heard) and run.unraisable == [], run.surfaced
        for where, error in run.surfaced:
            assert error is UNJUDGED if what == "an awaitable whose lookup raises" else (
                isinstance(error, TypeError) and str(error).startswith(
                    "returning.<locals>.plain returned %s, which %s" % (what, NEVER_RUNS)))
            assert site is None or where == site
        assert run.never_awaited(caught) == []
        # The manager goes on: a stream is open (none after a give-up or
        # a purge, as after any).
        run.pump()
        if callback not in ("on_failure", "purge callback"):
            assert run.current_stream() is not None
    finally:
        run.tear_down()


# ---------------------------------------------------------------------------
# An override written as a coroutine function: every call of it is refused.

async def async_override(self, *args):
    raise AssertionError("a coroutine the module was handed ran")


def generator_override(self, *args):
    raise AssertionError("a generator the module was handed ran")
    yield


async def async_generator_override(self, *args):
    raise AssertionError("an async generator the module was handed ran")
    yield


@types.coroutine
def generator_coroutine_override(self, *args):
    raise AssertionError("a generator the module was handed ran")
    yield


def unjudged_override(self, *args):
    return Unjudged(UNJUDGED)


# How an override may be written whose body never runs, by what its call
# returns: the function, what the refusal calls what it returned. Last, one
# that returns an awaitable that the module's look at it makes raise: the
# function, that exception, which each call raises.
OVERRIDE_FORMS = {
    "async def": (async_override, "a coroutine"),
    "generator": (generator_override, "a generator"),
    "async generator": (async_generator_override, "an async generator"),
    "types.coroutine generator": (generator_coroutine_override, "a generator"),
    "awaitable whose lookup raises": (unjudged_override, UNJUDGED),
}


class OverrideRun(Run):
    """The scripted host whose service override `name` is written as `form`
    (see OVERRIDE_FORMS)."""

    def __init__(self, transport, name, form="async def"):
        self.name = name
        self.form = form
        super().__init__(transport, build=False)

    def make(self, base, *args):
        if not hasattr(base, self.name):
            return base(*args)
        function = OVERRIDE_FORMS[self.form][0]
        override = types.FunctionType(function.__code__, function.__globals__,
                                      self.name, function.__defaults__, function.__closure__)
        override.__qualname__ = "Async%s.%s" % (base.__name__, self.name)
        return type("Async" + base.__name__, (base,), {self.name: override})(*args)

    def make_log(self):
        return self.make(MemoryLog)

    def make_client(self):
        return self.make(MemoryClient, True)

    def make_executor(self, clock):
        return self.make(MemoryExecutor, clock)

    def services_built(self):
        self.net = self.make(MemoryNetwork)
        self.metrics = self.make(MemoryMetrics)


OVERRIDES = ["Execute", "ScheduleWork", "RecordQuaselHttpError", "RecordAssertion", "Log",
             "IsOnline", "ListenForNetworkStatusChange"]


@TRANSPORTS
@pytest.mark.parametrize("form", OVERRIDE_FORMS)
@pytest.mark.parametrize("name", OVERRIDES)
def test_an_override_written_as_a_coroutine_function_is_refused_at_each_call(
        transport, name, form, caught):
    run = OverrideRun(transport, name, form)
    try:
        try:
            run.build()
        except ScenarioFailure:
            # The constructor asks, listens and logs: it fails as it does
            # when one of them raises.
            assert name in ("IsOnline", "ListenForNetworkStatusChange", "Log")
        if run.manager is not None:
            run.start()
            run.pump(settle=False)
            run.start()  # a second Start: two soft assertions
            run.pump(settle=False)
            if run.current_stream() is not None:
                run.scripts["ack"].append(500)
                run.push()
        returned = OVERRIDE_FORMS[form][1]
        if returned is UNJUDGED:
            raised = [e for _, e in run.surfaced] + [u.exc_value for u in run.unraisable]
            assert raised and all(e is UNJUDGED for e in raised), raised
        else:
            refused = run.type_errors() + [str(u.exc_value) for u in run.unraisable]
            assert refused
            for text in refused:
                assert re.fullmatch(r"Async\w+\.%s returned %s, which %s.*" % (
                    name, returned, re.escape(NEVER_RUNS)), text), refused
        assert run.never_awaited(caught) == []
    finally:
        run.tear_down()


# ---------------------------------------------------------------------------
# An IsOnline that answers with something other than a bool (a future, a
# task, a string): refused with a TypeError naming IsOnline and what it
# returned, as the constructor and a delegate's IsOnline ask it.

def _future():
    loop = asyncio.new_event_loop()
    try:
        return loop.create_future()
    finally:
        loop.close()


class Answering(MemoryNetwork):
    def __init__(self, answer):
        super().__init__()
        self.answer = answer

    def IsOnline(self):
        return self.answer() if callable(self.answer) else self.answer


NOT_BOOL = {"a future": (_future, "_asyncio.Future"), "a string": ("online", "str")}


@pytest.mark.parametrize("answer", NOT_BOOL)
def test_an_is_online_that_answers_no_bool_is_refused_naming_it(answer):
    value, type_name = NOT_BOOL[answer]
    with pytest.raises(TypeError) as refused:
        PushNotificationManager(options(), Answering(value), MemoryMetrics(),
                                MemoryExecutor(), MemoryClient())
    assert str(refused.value) == "IsOnline() returned %s, not bool" % type_name
    # Asked through a request's delegate: that call raises it.
    network = Answering(True)
    client = MemoryClient()
    manager = PushNotificationManager(options(), network, MemoryMetrics(), MemoryExecutor(),
                                      client)
    manager.Start(QmxAuthData(), -1, None, None, None)
    network.answer = value
    with pytest.raises(TypeError) as refused:
        client.requests[0].delegate.IsOnline()
    assert str(refused.value) == "IsOnline() returned %s, not bool" % type_name


@pytest.mark.parametrize("answer", [True, False, 1, 0, None], ids=repr)
def test_an_is_online_answer_taken_before_is_taken(answer):
    # What converts to a bool as before (None as offline).
    network = Answering(answer)
    manager = PushNotificationManager(options(), network, MemoryMetrics(), MemoryExecutor(),
                                      MemoryClient())
    assert manager is not None
