"""Host code written as coroutines, which the module calls and never awaits.

An asyncio author's reflex is `async def on_notification(topic, version)`.
The module calls its callbacks and the services' overrides and never awaits
what they return: the coroutine would be dropped unrun, and what it was for
(hearing a notification, sending a request) would never happen, with no
more than Python's "never awaited" warning. So a coroutine function handed
as a callback is refused by the call that takes it, and a coroutine that a
callback or override returns anyway (a plain function around an `async
def`, a callable object) is closed and refused with a `TypeError` that
comes out of the host call that led to it, as a raising callback's
exception does; the manager goes on as it does after such a callback.

In memory and in virtual time, against the scripted server of
scripted_host.py, on both transports.
"""

import functools
import gc
import re
import warnings

import pytest

from zerin.client.proto.status_proto import Status
from zerin.invalidations.qmx import QmxAuthData

from memory_host import MemoryClient, MemoryExecutor, MemoryLog, MemoryMetrics, MemoryNetwork
from scripted_host import CONNECTION, STREAM, ScenarioFailure, ScriptedHost

TRANSPORTS = pytest.mark.parametrize("transport", [STREAM, CONNECTION],
                                     ids=["stream", "connection"])
NEVER_RUNS = "never runs: zerin calls the host's callbacks and overrides and never awaits"


async def coroutine_function(*args):
    raise AssertionError("a coroutine the module was handed ran")


class Owner:
    async def method(self, *args):
        raise AssertionError("a coroutine the module was handed ran")


# The forms in which a host hands over a coroutine function.
FORMS = {
    "async def": coroutine_function,
    "bound async method": Owner().method,
    "partial of an async def": functools.partial(coroutine_function, "bound"),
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


def returning_coroutine(callback):
    """A plain function that calls `callback` and returns a coroutine, as a
    lambda around an `async def` does."""
    def plain(*args):
        callback(*args)
        return coroutine_function(*args)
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
        callbacks[index] = FORMS[form]
        with pytest.raises(TypeError) as refused:
            run.manager.Start(QmxAuthData(), -1, *callbacks)
        assert str(refused.value).startswith(
            "Start(): %s is a coroutine function (async def), which would never run: "
            "zerin calls the host's callbacks and overrides and never awaits what they "
            "return: make it a plain function (to run async code, schedule a task from "
            "it)" % parameter)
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
        with pytest.raises(TypeError, match=r"^SubscribeToMyOrvel\(\): callback is a coroutine"):
            run.manager.SubscribeToMyOrvel("access", "subscriber", FORMS[form])
        with pytest.raises(TypeError, match=r"^PurgeAuthData\(\): callback is a coroutine"):
            run.manager.PurgeAuthData(run.auth_data, FORMS[form])
        run.pump()
        # Neither ran: the stream is still the one open, nothing more was sent.
        assert len(run.client.requests) == sent
        assert run.current_stream() is not None and run.callbacks == {}
    finally:
        run.tear_down()


@pytest.mark.parametrize("form", FORMS)
def test_a_delegate_call_refuses_a_coroutine_function_as_its_completion(form):
    run = Run(STREAM)
    try:
        run.start()
        delegate = run.client.requests[0].delegate
        with pytest.raises(TypeError,
                           match=r"^OnRequestDataRequestedAsync\(\): callback is a coroutine"):
            delegate.OnRequestDataRequestedAsync(10, FORMS[form])
        with pytest.raises(TypeError,
                           match=r"^FlushReceivedDataChunksAsync\(\): callback is a coroutine"):
            delegate.FlushReceivedDataChunksAsync(FORMS[form])
        # The request goes on as if neither call had been made.
        run.pump()
        assert run.events == [("connection", Status.SUCCESS)]
    finally:
        run.tear_down()


# ---------------------------------------------------------------------------
# A callback that returns a coroutine: closed, and refused as it returns.

def _connection(run):
    run.start(on_connection=returning_coroutine(run.on_connection))
    run.pump()
    return [("connection", Status.SUCCESS)], "OnResponseCodeReceived"


def _notification(run):
    run.start(on_notification=returning_coroutine(run.on_notification))
    run.pump()
    run.push(count=2)
    run.check_delivery(every=True)  # each heard once, none sent again
    return [("notification", "Orvel", 102), ("notification", "Orvel", 103)], "OnResponseComplete"


def _failure(run):
    run.scripts["token" if run.transport == STREAM else "checkin"].append(503)
    run.start(on_failure=returning_coroutine(run.on_failure), max_retries=0)
    run.pump()
    return [("failure", run.events[-1][1])], "OnResponseComplete"


def _topic(run):
    run.start()
    run.pump()
    callback = run.status_callback("topic", "orvel")
    run.call(run.manager.SubscribeToMyOrvel, "access", "subscriber",
             returning_coroutine(callback), what="SubscribeToMyOrvel")
    run.pump()
    return [("topic", "orvel", Status.SUCCESS)], "OnResponseComplete"


def _purge(run):
    run.start()
    run.pump()
    callback = run.status_callback("purge", "purge")
    run.call(run.manager.PurgeAuthData, run.auth_data, returning_coroutine(callback),
             what="PurgeAuthData")
    run.pump()
    return [("purge", "purge", Status.SUCCESS)], None


CALLBACKS = {"on_connection": _connection, "on_notification": _notification,
             "on_failure": _failure, "topic callback": _topic, "purge callback": _purge}


@TRANSPORTS
@pytest.mark.parametrize("callback", CALLBACKS)
def test_a_callback_that_returns_a_coroutine_raises_from_its_host_call(
        transport, callback, caught):
    run = Run(transport)
    try:
        heard, site = CALLBACKS[callback](run)
        # Called once each, as any callback: what it did before returning
        # stands; each call's coroutine is refused from its host call.
        assert [e for e in run.events if e[0] == heard[0][0]] == heard, run.events
        assert len(run.surfaced) == len(heard) and run.unraisable == [], run.surfaced
        for where, error in run.surfaced:
            assert isinstance(error, TypeError) and str(error).startswith(
                "returning_coroutine.<locals>.plain returned a coroutine, which " + NEVER_RUNS)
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

class OverrideRun(Run):
    """The scripted host whose service override `name` is an `async def`."""

    def __init__(self, transport, name):
        self.name = name
        super().__init__(transport, build=False)

    def make(self, base, *args):
        async def override(self, *args):
            raise AssertionError("a coroutine the module was handed ran")
        if not hasattr(base, self.name):
            return base(*args)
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
@pytest.mark.parametrize("name", OVERRIDES)
def test_an_override_written_as_a_coroutine_function_is_refused_at_each_call(
        transport, name, caught):
    run = OverrideRun(transport, name)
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
        refused = run.type_errors() + [str(u.exc_value) for u in run.unraisable]
        assert refused
        for text in refused:
            assert re.fullmatch(r"Async\w+\.%s returned a coroutine, which %s.*" % (
                name, re.escape(NEVER_RUNS)), text), refused
        assert run.never_awaited(caught) == []
    finally:
        run.tear_down()
