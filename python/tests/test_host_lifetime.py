"""A careless host and the manager's lifetime: a manager dropped from inside
one of its own callbacks, a constructor that fails after the host kept the
connectivity listener, and services or callbacks that refer back to the
manager (reference cycles the garbage collector must be able to break).

Cases that would crash on a fault run in a child process, so that a crash is
a failed test rather than a dead test run; under a sanitizer build the child
inherits the preloaded runtimes.
"""

import gc
import os
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

from zerin.client.common.metrics_delegate import MetricsDelegate
from zerin.client.proto.status_proto import Status
from zerin.invalidations.push_notification_manager import PushNotificationManager

from memory_host import (MemoryClient as Http, MemoryExecutor as Executor,
                         MemoryNetwork as Network, fps, options, stream_auth)

TRANSPORT_ERROR = Status(58)


def stored_auth_data():
    """Stream authentication data the manager reuses: Start connects at once."""
    return stream_auth("stored")


def run_child(script):
    """Runs `script` (after this module's helpers) in a new interpreter."""
    source = textwrap.dedent("""
        import gc, sys, weakref
        sys.path.insert(0, {tests!r})
        from memory_host import *
        from test_host_lifetime import *
    """).format(tests=os.path.dirname(os.path.abspath(__file__)))
    result = subprocess.run([sys.executable, "-c", source + textwrap.dedent(script)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-4000:]
    return result.stdout


# ---------------------------------------------------------------------------
# The host drops the manager inside a callback.

# Each scenario leaves the manager with a retry that the named host event
# runs; the retry's request fails inside Execute, and the connection callback
# drops the host's only reference to the manager.
DROP_INSIDE_CALLBACK = """
    class Host:
        def __init__(self, online):
            self.network, self.executor, self.http = Network(online), Executor(), Http()
            self.statuses = []
            self.manager = PushNotificationManager(
                options(), self.network, MetricsDelegate(), self.executor, self.http)
            self.manager.Start(stored_auth_data(), -1, self.on_connection,
                               lambda topic, version: None, lambda status: None)

        def on_connection(self, status, auth_data):
            self.statuses.append(status)
            if self.drop:
                self.manager = None

    host = Host(online=True)
    host.drop = False
    [bind] = host.http.delegates
    gone = weakref.ref(host.manager)
    # Later requests complete inside Execute, with a transport error.
    host.http.on_execute = lambda delegate: delegate.OnResponseComplete(TRANSPORT_ERROR)
    {setup}
    host.drop = True
    {event}
    assert host.manager is None and gone() is None, "manager still alive"
    assert host.statuses[-1] == TRANSPORT_ERROR, host.statuses
    print("ok")
"""


@pytest.mark.parametrize("setup, event", [
    # The stream ended while offline: the retry waits for the next online
    # report, and the host's connectivity listener runs it.
    ("host.network.report(False); bind.OnResponseComplete(Status.UNAVAILABLE_WHILE_OFFLINE)",
     "host.network.report(True)"),
    # The stream failed: the retry is posted, and the host's executor runs it.
    ("bind.OnResponseComplete(TRANSPORT_ERROR); assert len(host.executor.posted) == 1",
     "host.executor.run_posted()"),
], ids=["connectivity report", "executor closure"])
def test_manager_dropped_by_a_callback_goes_once_the_event_returns(setup, event):
    assert run_child(DROP_INSIDE_CALLBACK.format(setup=setup, event=event)) == "ok\n"


def test_a_listener_kept_by_a_failed_constructor_is_harmless():
    assert run_child("""
        class KeepThenRaise(Network):
            def ListenForNetworkStatusChange(self, callback):
                self.listener = callback
                raise ValueError("no listener today")

        network = KeepThenRaise()
        try:
            PushNotificationManager(options(), network, MetricsDelegate(), Executor(), Http())
        except ValueError as e:
            assert str(e) == "no listener today"
        else:
            raise AssertionError("constructor did not raise")
        gc.collect()
        for online in (False, True, True):
            network.listener(online)
        print("ok")
    """) == "ok\n"


# ---------------------------------------------------------------------------
# Reference cycles through the manager.

class Referring:
    """A host whose services, and whose callbacks, refer back to the manager."""

    def __init__(self, start):
        self.network, self.executor, self.http = Network(), Executor(), Http()
        self.manager = PushNotificationManager(
            options(), self.network, MetricsDelegate(), self.executor, self.http)
        for service in (self.network, self.executor, self.http):
            service.manager = self.manager
        if start:
            self.manager.Start(stored_auth_data(), -1, self.on_connection,
                               self.on_notification, self.on_failure)

    def on_connection(self, status, auth_data):
        pass

    def on_notification(self, topic, version):
        pass

    def on_failure(self, status):
        pass


class ReferringOperations(Referring):
    """A started host that also waits for a topic request and a purge whose
    callbacks refer back to the manager."""

    def __init__(self):
        super().__init__(start=True)
        self.manager.SubscribeToMyOrvel("access", "subscriber", self.on_subscribed)
        self.manager.PurgeAuthData(stored_auth_data(), self.on_purged)

    def on_subscribed(self, status):
        pass

    def on_purged(self, status):
        pass


@pytest.mark.parametrize("make_host", [
    lambda: Referring(False), lambda: Referring(True), ReferringOperations],
    ids=["built", "started", "with a subscription and a purge"])
def test_managers_in_reference_cycles_are_collected(make_host):
    gc.collect()
    managers, services = [], []
    for _ in range(2000):
        host = make_host()
        managers.append(weakref.ref(host.manager))
        services.append(weakref.ref(host.http))
        del host
    gc.collect()
    assert sum(ref() is not None for ref in managers) == 0
    assert sum(ref() is not None for ref in services) == 0


def test_a_collection_inside_a_callback_leaves_the_running_manager_alone():
    # The host drops the whole cycle from inside the connection callback and
    # collects at once: the manager is still running the delegate call that
    # led to the callback, so it must survive that collection and go with the
    # next one.
    assert run_child("""
        class Host(Referring):
            def on_connection(self, status, auth_data):
                gone = weakref.ref(self.manager)
                holder.clear()
                gc.collect()
                assert gone() is not None, "collected while running"
                seen.append(gone)

        holder, seen = [Host(start=True)], []
        [delegate] = holder[0].http.delegates
        delegate.OnResponseComplete(TRANSPORT_ERROR)
        [gone] = seen
        del delegate
        gc.collect()
        assert gone() is None, "not collected after the event"
        print("ok")
    """) == "ok\n"


def test_services_stay_alive_with_the_manager():
    network, executor, http = Network(), Executor(), Http()
    manager = PushNotificationManager(options(), network, MetricsDelegate(), executor, http)
    refs = [weakref.ref(s) for s in (network, executor, http)]
    del network, executor, http
    gc.collect()
    assert all(ref() is not None for ref in refs)
    del manager
    gc.collect()
    assert all(ref() is None for ref in refs)


# ---------------------------------------------------------------------------
# Events that reach a manager the host let go of in another way.

@pytest.mark.parametrize("event", ["report", "complete"])
@pytest.mark.parametrize("known", [False, True], ids=["first event", "after an event"])
def test_a_subclassed_manager_released_under_an_event_is_freed_once(event, known):
    # A slot of the subclass is released while its object is being
    # deallocated, before the native manager is destroyed: a finalizer run by
    # that release reaches the manager, which must not take a reference to
    # its dying object (the release would free it a second time).
    assert run_child("""
        class Manager(PushNotificationManager):
            __slots__ = ("helper",)

        class Helper:
            def __init__(self, network, delegate):
                self.network, self.delegate = network, delegate

            def __del__(self):
                if {event!r} == "report":
                    self.network.listener(True)
                else:
                    self.delegate.OnResponseComplete(TRANSPORT_ERROR)

        network, http = Network(), Http()
        manager = Manager(options(), network, MetricsDelegate(), Executor(), http)
        manager.Start(stored_auth_data(), -1, lambda s, a: None, lambda t, v: None,
                      lambda s: None)
        if {known!r}:
            http.delegates[0].OnResponseCodeReceived(200)
        manager.helper = Helper(network, http.requests.pop().delegate)
        gone = weakref.ref(manager)
        del manager
        gc.collect()
        assert gone() is None
        print("ok")
    """.format(event=event, known=known)) == "ok\n"


@pytest.mark.parametrize("then", ["Restart", "Start"])
def test_a_stream_delegate_let_go_unanswered_counts_as_a_failed_stream(then):
    # The host's worker died and took the open stream's delegate with it,
    # outside any call into the module: the next call takes the stream as
    # failed first, so that it does not wait for that stream's end for good.
    network, executor, http = Network(), Executor(), Http()
    manager = PushNotificationManager(options(), network, MetricsDelegate(), executor, http)
    statuses = []
    callbacks = (lambda s, a: statuses.append(s), lambda t, v: None, lambda s: None)
    manager.Start(stored_auth_data(), -1, *callbacks)
    http.requests.pop().delegate.OnResponseCodeReceived(200)
    gc.collect()
    assert statuses == [Status.SUCCESS]
    if then == "Restart":
        manager.Restart()
    else:
        manager.Start(stored_auth_data(), -1, *callbacks)
    assert statuses == [Status.SUCCESS, Status.GENERIC_ERROR]
    assert len(http.requests) == 1  # the token request, or the new stream


@pytest.mark.parametrize("where", ["during a host call", "before a host call"])
def test_a_stream_delegate_let_go_on_another_thread_is_heard_when_a_host_call_ends(where):
    # A worker thread lets go of the open stream's last reference, either
    # while the event thread is inside a host call into the manager (the
    # worker joined from the notification callback) or before that call:
    # the stream's failure is heard by the time that call returns.
    network, executor, http = Network(), Executor(), Http()
    manager = PushNotificationManager(options(), network, MetricsDelegate(), executor, http)
    statuses, during = [], []

    def on_notification(topic, version):
        for f in during:
            f()
    manager.Start(stored_auth_data(), -1, lambda s, a: statuses.append(s), on_notification,
                  lambda s: None)
    stream = [http.requests.pop().delegate]
    stream[0].OnResponseCodeReceived(200)
    stream[0].OnResponseDataChunkReceived(fps.frame(fps.data_message("m1", "topic", 1)))
    [(_, _, ack)] = [tuple(r) for r in http.requests]

    def let_go():
        worker = threading.Thread(target=stream.clear)
        worker.start()
        worker.join()
    if where == "during a host call":
        during.append(let_go)
    else:
        let_go()
    gc.collect()
    ack.OnResponseCodeReceived(200)
    ack.OnResponseComplete(Status.SUCCESS)
    assert statuses == [Status.SUCCESS, Status.GENERIC_ERROR]
    assert len(executor.posted) == 1  # the reconnection
