"""A child forked while a manager runs holds a copy of it, made in and for
the parent: the copy acts on nothing. Forked inside a callback, with a retry
scheduled or with notifications still to hear and acknowledge, and
returning into the module (what the README forbids, and what a child does
that forgets `os._exit`), the child's copy sends nothing, acknowledges
nothing and calls none of the child's callbacks; every call into it raises a
RuntimeError that names the rule, and so does every call into what the
child kept of it (a request's delegate, a closure, the connectivity
listener) once it let go of the copy itself. The parent's manager goes on
as if nothing had happened: it hears every notification, its stream stays
up, and the service sees no request but the parent's.
"""

import gc
import os
import re
import select
import signal
import weakref

import pytest

import push_env
from fake_push_service import Reply
from push_env import TIMEOUT, ack_route, host, stream_route
from zerin.client.proto.status_proto import Status
from zerin.invalidations.qmx import QmxAuthData

COPY_REFUSED = ("PushNotificationManager: refused %s in a forked child: this "
                "manager is the child's copy of its parent's")
# Any call into the copy that the child's loop makes, refused.
REFUSAL = re.compile("loop kept RuntimeError: " + re.escape(COPY_REFUSED).replace("%s", ".+"))
# A call into what the child kept of its copy, refused.
KEPT_REFUSED = re.compile("kept .+ raised " + re.escape(COPY_REFUSED).replace("%s", ".+"))


class KeepingExecutor(host.HostTaskExecutor):
    """The example host's executor, keeping every closure it was handed."""

    def __init__(self, loop):
        super().__init__(loop)
        self.closures = []

    def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        self.closures.append(schedule_work_closure)
        super().ScheduleWork(delay_ms, location, schedule_work_closure)


class ForkingEvents(push_env.Events):
    """Forks in the first callback `fork_in(kind, args)` picks. The child
    reports on a pipe, a line each, the outcome of a call into its copy,
    each exception its event loop keeps and every callback it hears; it
    then returns into the module, and has its loop say when it next turns.
    A child that lets go (`let_go`) drops its copy as it returns, and its
    loop then calls what it kept of it: the stream's delegate, the last
    closure the executor was handed, the connectivity listener."""

    def __init__(self, fork_in, let_go=False):
        super().__init__()
        self.fork_in = fork_in
        self.let_go = let_go
        self.host = None
        self.child = None
        self.read_end, self.write_end = os.pipe()

    def report(self, line):
        os.write(self.write_end, (line.replace("\n", " ") + "\n").encode())

    def heard(self, kind, *args):
        if self.child == 0:
            self.report("heard %s %s" % (kind, args))
            return True
        if self.child is None and self.fork_in(kind, args):
            self.child = os.fork()
            if self.child == 0:
                self.in_child()
        return False

    def in_child(self):
        loop = self.host.loop
        loop.on_error = lambda e: self.report("loop kept %s: %s" % (type(e).__name__, e))
        try:
            self.host.manager.Restart()
        except RuntimeError as error:
            self.report("Restart raised %s" % error)
        else:
            self.report("Restart returned")
        if self.let_go:
            self.let_go_of_the_copy()
        loop.post(self.report, "loop turned")

    def let_go_of_the_copy(self):
        h = self.host
        # The stream is the one GET of either transport.
        (stream,) = [e for e in h.http._exchanges if e.method == "GET"]
        kept = [("delegate ShouldCancelRequest()", stream.delegate.ShouldCancelRequest),
                ("delegate IsOnline()", stream.delegate.IsOnline),
                ("closure", h.executor.closures[-1]),
                ("listener", lambda: h.network._listener(True))]
        copy = weakref.ref(h.manager)
        h.manager = None  # the copy goes once this callback has returned

        def call_kept():
            gc.collect()
            self.report("copy %s" % ("gone" if copy() is None else "held"))
            for name, call in kept:
                try:
                    self.report("kept %s returned %r" % (name, call()))
                except RuntimeError as error:
                    self.report("kept %s raised %s" % (name, error))
        h.loop.post(call_kept)

    def on_connection(self, status, auth_data):
        if not self.heard("on_connection", status):
            super().on_connection(status, auth_data)

    def on_notification(self, topic, version):
        if not self.heard("on_notification", topic, version):
            super().on_notification(topic, version)

    def child_says(self, timeout):
        return bool(select.select([self.read_end], [], [], timeout)[0])

    def child_lines(self, *starts):
        """What the child said until a line began with each of `starts`
        (fails when it has not within the time limit), and then until it
        has nothing more to say now."""
        text = b""
        while not all(any(line.startswith(start) for line in text.decode().splitlines())
                      for start in starts):
            assert self.child_says(TIMEOUT), ("the child said only", text.decode(), starts)
            text += os.read(self.read_end, 4096)
        while self.child_says(0):
            text += os.read(self.read_end, 4096)
        return text.decode().splitlines()

    def end_child(self):
        if self.child:
            os.kill(self.child, signal.SIGKILL)
            os.waitpid(self.child, 0)
        os.close(self.read_end)
        os.close(self.write_end)


def retry_pending(env, transport, events):
    """Forked as the host hears the stream's 503, the retry scheduled."""
    h, _ = env.start(transport, events=events)
    events.host = h
    assert events.expect("connection")[0] == Status.TEMPORARILY_UNAVAILABLE
    # The retry the copy was handed before the fork, when the child's loop
    # runs it (the starts of the child's lines).
    yield ["loop turned",
           "loop kept RuntimeError: " + COPY_REFUSED % "an executor closure"]
    assert events.expect("connection")[0] == Status.SUCCESS
    env.service.wait_stream().send_notifications(("m1", "Orvel", 5))
    assert events.notifications(1) == [("Orvel", 6)]
    yield ["m1"]


def notifications_to_hear(env, transport, events):
    """Forked as the host hears the first of two notifications: the second
    is still to hear, its acknowledgement to send."""
    h, _ = env.start(transport, events=events)
    events.host = h
    assert events.expect("connection")[0] == Status.SUCCESS
    env.service.wait_stream().send_notifications(("m1", "Orvel", 5), ("m2", "Orvel", 8))
    push_env.wait_until(lambda: events.child is not None)
    yield ["loop turned"]
    assert sorted(events.notifications(2)) == [("Orvel", 6), ("Orvel", 9)]
    yield ["m1", "m2"]


def copy_let_go(env, transport, events):
    """Forked as the host hears its stream open, after a refused one: the
    child lets go of its copy, and its loop runs on, polling the stream's
    delegate it kept (the example host's cancellation poll) and calling the
    rest of what it kept. Once the child let go, the parent's stream stays
    up: nothing in the child cut it (a kept delegate that answered "cancel"
    would have the child's host shut the socket both processes share)."""
    h = host.Host(on_error=env.errors.append)
    env.hosts.append(h)
    h.executor = KeepingExecutor(h.loop)
    h.create_manager(push_env.options(transport, env.service.base_uri))
    events.host = h
    h.call(h.manager.Start, QmxAuthData(), -1, events.on_connection,
           events.on_notification, events.on_failure)
    assert events.expect("connection")[0] == Status.TEMPORARILY_UNAVAILABLE
    push_env.wait_until(lambda: events.child is not None)
    refused = [COPY_REFUSED % what for what in (
        "ShouldCancelRequest()", "IsOnline()", "an executor closure",
        "a connectivity report")]
    yield (["copy gone"]
           + ["kept %s raised %s" % (name, text) for name, text in zip(
               ("delegate ShouldCancelRequest()", "delegate IsOnline()", "closure",
                "listener"), refused)]
           # The host's own poll of the delegate, refused: it cut nothing.
           + ["loop turned", "loop kept RuntimeError: " + refused[0]])
    assert events.expect("connection")[0] == Status.SUCCESS
    env.service.wait_stream().send_notifications(("m1", "Orvel", 5))
    assert events.notifications(1) == [("Orvel", 6)]
    yield ["m1"]


SCENARIOS = {
    "a retry pending": (
        lambda kind, args: args == (Status.TEMPORARILY_UNAVAILABLE,), retry_pending, True,
        False),
    "notifications to hear": (
        lambda kind, args: kind == "on_notification", notifications_to_hear, False, False),
    "the copy let go of": (
        lambda kind, args: args == (Status.SUCCESS,), copy_let_go, True, True),
}


@pytest.mark.parametrize("transport", ["stream", "connection"])
@pytest.mark.parametrize("scenario", SCENARIOS)
def test_a_child_forked_in_a_callback_that_returns_into_the_module_acts_on_nothing(
        env, transport, scenario):
    fork_in, steps, refused_first, let_go = SCENARIOS[scenario]
    if refused_first:
        env.service.script(stream_route(transport), Reply(503, b"busy"))
    events = ForkingEvents(fork_in, let_go)
    try:
        run = steps(env, transport, events)
        child_says = next(run)
        assert events.child > 0
        # Every call into the copy is refused, and the child hears nothing.
        # Its loop may run more of the host's own work for the copy (the
        # example host polls its requests' ShouldCancelRequest()): refused
        # too.
        said = events.child_lines("Restart raised", *child_says)
        assert said[0].startswith("Restart raised " + COPY_REFUSED % "Restart()"), said
        # The parent hears every notification, each acknowledged once, by
        # the parent alone.
        acknowledged = next(run)
        acks = env.service.wait_requests(ack_route(transport), len(acknowledged))
        assert sorted(a.fields["message_id"] for a in acks) == acknowledged
        routes = [r.route for r in env.service.requests]
        assert routes.count(stream_route(transport)) == 1 + refused_first, routes
        assert env.service.unacknowledged() == []
        said += events.child_lines()
        assert [line for line in said[1:]
                if line != "loop turned" and not REFUSAL.match(line)
                and not (let_go and KEPT_REFUSED.match(line))
                and line != "copy gone"] == [], said
        # The parent heard only what the scenario expected: its stream is
        # still the one it opened.
        assert events.queue.empty(), list(events.queue.queue)
    finally:
        events.end_child()
