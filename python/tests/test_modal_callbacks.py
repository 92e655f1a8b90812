"""A host callback that runs a nested event loop (a modal dialog) holds back
nothing of the push path, and callbacks never run inside one another.

The host here is the example host (python/examples/host.py) with an event
loop that a callback can run again from inside itself for a while, as a GUI
toolkit's modal dialog does: it keeps delivering the executor's closures,
the HTTP delegate events and the host's own timers. Every callback is
recorded with its entry and exit; one that begins while another is still
running is a fault, whatever else the row checks. Each row runs on both
transports against the local push service, with a backoff short enough
that a modal of twice its start outlasts a retry.
"""

import heapq
import threading
import time

import pytest

from zerin.client.proto.status_proto import Status
from zerin.invalidations.qmx import QmxAuthData

import push_env  # noqa: F401  (puts the examples on the path)
import host
from fake_push_service import Reply

TRANSPORTS = ("stream", "connection")
BACKOFF_MS = 200
MODAL_S = 2 * BACKOFF_MS / 1000.0  # shortest modal: outlasts the first retry
MODAL_MAX_S = 2.5                  # longest: a modal waiting in vain ends the row
GRACE_S = 0.3                      # for the events that follow what a modal waits for
ACK_DELAY_S = 0.6                  # an acknowledgement's answer held at the service
TIMEOUT = 8.0


# ---------------------------------------------------------------------------
# A host whose callbacks can run the event loop from inside themselves.

class ModalLoop(host.EventLoop):
    """An event loop that can also be run from inside one of its callbacks."""

    def run_nested(self, min_s, until=None, max_s=MODAL_MAX_S):
        """Runs what falls due, on this thread, for at least `min_s`, then
        until `until()` holds, at most `max_s`, or until the loop stops.
        Returns whether `until` held (True without one)."""
        assert self.in_loop(), "a nested run belongs on the loop's own thread"
        start = time.monotonic()
        while True:
            with self._cond:
                if self._stopped:
                    break
                now = time.monotonic()
                if now - start >= max_s or (
                        now - start >= min_s and (until is None or until())):
                    break
                if self._heap and self._heap[0][0] <= now:
                    _, _, fn, args = heapq.heappop(self._heap)
                else:
                    # Woken by a post; `until` watches the service, which
                    # posts nothing here: look again every 10 ms.
                    due = self._heap[0][0] if self._heap else now + 0.01
                    self._cond.wait(max(min(due, now + 0.01) - now, 0))
                    continue
            try:
                fn(*args)
            except Exception as e:  # as the loop itself does
                self.errors.append(e)
                if self.on_error:
                    self.on_error(e)
            del fn, args
        return until is None or bool(until())


class ModalHost(host.Host):
    """host.Host on a ModalLoop."""

    loop_class = ModalLoop

    def let_go_of_stream(self):
        """Aborts the stream request's I/O and drops its delegate without
        completing it, as a shutdown does, but only that request."""
        with self.http._lock:
            streams = [e for e in self.http._exchanges if e.method == "GET"]
            self.http._exchanges.difference_update(streams)
        for exchange in streams:
            exchange.abandon()


class Modal:
    """What one modal saw: when it ran, and whether what it waited for came."""

    def __init__(self):
        self.held = None
        self.done = threading.Event()

    def expect(self, what):
        """Waits for the modal to end; fails unless `what` came during it."""
        assert self.done.wait(TIMEOUT), "the modal never ran"
        assert self.held, what + " did not happen during the modal"


class Recorder:
    """Every callback, with its entry and exit; the first callback a `plan`
    matches runs that plan's action inside it."""

    def __init__(self, run):
        self.run = run
        self.log = []            # (what, name, value): what is "enter" or "exit"
        self.depth = 0
        self.nested = []         # (running, beginning): a callback inside another
        self.running = []
        self.plans = []          # [match, action, fired]
        self.dropped_at = None   # len(log) when the host let go of the manager
        self.dropped_in = None   # the host's own call that held the callback
        self.requests_at_drop = None

    def callback(self, name):
        return lambda *args: self.hear(name, args)

    def hear(self, name, args):
        value = _value(name, args)
        if self.dropped_at is not None:
            self.log.append(("after the drop", name, value))
            return
        if self.depth:
            self.nested.append((_shown(*self.running[-1]), _shown(name, value)))
        self.depth += 1
        self.running.append((name, value))
        self.log.append(("enter", name, value))
        try:
            for plan in self.plans:
                if not plan[2] and plan[0](name, value):
                    plan[2] = True
                    plan[1]()
                    break
        finally:
            self.log.append(("exit", name, value))
            self.running.pop()
            self.depth -= 1

    def when(self, name, status=None, action=None):
        """Runs `action` inside the first callback `name` (with `status`)."""
        def match(n, value):
            return n == name and (status is None or _status_of(n, value) == status)
        self.plans.append([match, action, False])

    def heard(self, name=None):
        """The callbacks heard so far (before any drop), in order of entry."""
        return [(n, v) for what, n, v in self.log
                if what == "enter" and (name is None or n == name)]

    def after_drop(self):
        """What was heard after the host let go of the manager."""
        return [entry for entry in self.log if entry[0] == "after the drop"]

    def drop(self):
        """The README's shutdown, from wherever the host is now."""
        self.dropped_at = len(self.log)
        self.dropped_in = self.run.calling
        self.requests_at_drop = len(self.run.service.requests)
        self.run.host.shutdown()


def _value(name, args):
    if name == "connection":
        return (Status(args[0]), args[1])
    if name == "notification":
        return tuple(args)
    return Status(args[0])


def _shown(name, value):
    if name == "notification":
        return "notification %s %d" % value
    return "%s %s" % (name, host.status_name(_status_of(name, value)))


def _status_of(name, value):
    return value[0] if name == "connection" else value


# ---------------------------------------------------------------------------
# One row's host, service and record.

class Run:
    def __init__(self, env, transport):
        self.service = env.service
        self.stream_route = "bind" if transport == "stream" else "downstream"
        self.ack_route = "ack" if transport == "stream" else "connection_ack"
        self.rec = Recorder(self)
        self.soft_assertions = 0
        self.calling = None        # the host's own call into the manager under way
        self.host = ModalHost(on_error=env.errors.append)
        env.hosts.append(self.host)
        options = push_env.options(transport, self.service.base_uri)
        options.exponential_backoff_start_ms = BACKOFF_MS
        options.exponential_backoff_limit_ms = 2 * BACKOFF_MS
        options.exponential_backoff_multiplier = 2
        self.host.create_manager(options)

    def start(self, auth_data=None):
        self.host.call(self.host.manager.Start, auth_data or QmxAuthData(), -1,
                       *self.start_callbacks())

    def start_callbacks(self):
        return (self.rec.callback("connection"), self.rec.callback("notification"),
                self.rec.callback("failure"))

    def call(self, name, *args, before=None):
        """The host's own call into the manager, on its loop, right after
        `before()` when given (no other event comes between)."""
        def made():
            if before is not None:
                before()
            method = getattr(self.host.manager, name)
            self.calling = name
            try:
                return method(*args)
            finally:
                self.calling = None
        return self.host.call(made, timeout=TIMEOUT)

    def modal(self, until=None, timer=None, then=None, grace=0.0):
        """An action for Recorder.when: a modal of at least MODAL_S, running
        until `until()` holds. `timer()` is a host timer that fires shortly
        after the modal begins; `then()` is posted to the loop once `until`
        holds, and the modal goes on for `grace` more."""
        modal = Modal()

        def action():
            loop = self.host.loop
            try:
                if timer is not None:
                    loop.call_later(BACKOFF_MS // 4, timer)
                modal.held = loop.run_nested(MODAL_S, until)
                if then is not None:
                    loop.post(then)
                if grace:
                    loop.run_nested(grace)
            finally:
                modal.done.set()
        return modal, action

    def restart(self):
        """Restart, as a host timer or a posted task calls it."""
        self.host.manager.Restart()

    def wait(self, condition, what):
        """Waits for `condition()`; `what()` says what failed to come."""
        deadline = time.monotonic() + TIMEOUT
        while not condition():
            assert time.monotonic() < deadline, "waited in vain for " + what()
            time.sleep(0.01)

    def wait_heard(self, name, count=1, status=None):
        def found():
            return [v for n, v in self.rec.heard(name)
                    if status is None or _status_of(n, v) == status]
        self.wait(lambda: len(found()) >= count, lambda: "%d %s %s; heard %s" % (
            count, name, status, [_shown(*h) for h in self.rec.heard()]))
        return found()

    def settle(self, quiet=GRACE_S):
        """Waits until nothing has been heard for `quiet` seconds."""
        while True:
            before = len(self.rec.log)
            time.sleep(quiet)
            if len(self.rec.log) == before:
                return

    def connected(self):
        """Starts, waits for SUCCESS; returns the service's stream and the data."""
        self.start()
        (_, auth_data), = self.wait_heard("connection", status=Status.SUCCESS)
        return self.service.wait_stream(0, timeout=TIMEOUT), auth_data

    def sent_after_drop(self):
        """The routes of the requests that reached the service after the drop."""
        return [r.route for r in self.service.requests[self.rec.requests_at_drop:]]

    def registrations(self):
        """Registration requests so far (a deletion is not one)."""
        return (len(self.service.requests_for("subscribe"))
                + len(self.service.requests_for("checkin"))
                + len([r for r in self.service.requests_for("register")
                       if not r.fields.get("delete")]))


def held_for(condition, seconds):
    """A condition that holds once `condition` has held for `seconds` (time
    for the events that follow what it sees at the service)."""
    since = []

    def check():
        if not condition():
            return False
        since[:] = since or [time.monotonic()]
        return time.monotonic() - since[0] >= seconds
    return check


def statuses(heard):
    return [(n, _status_of(n, v) if n != "notification" else v) for n, v in heard]


# ---------------------------------------------------------------------------
# The rows. Each makes its modal (or its shutdown) happen and checks what
# the row is about; the test checks for every row that no callback ran
# inside another and that the host's loop raised nothing.

def _retry_during_modal(run):
    # A stream answered 503: its retry, due after the backoff delay, goes
    # out while the connection callback's modal still runs.
    run.service.script(run.stream_route, Reply(503, b"busy"))
    modal, action = run.modal(until=lambda: len(run.service.requests_for(run.stream_route)) >= 2)
    run.rec.when("connection", Status.TEMPORARILY_UNAVAILABLE, action)
    run.start()
    modal.expect("the retried stream request")
    run.wait_heard("connection", status=Status.SUCCESS)
    run.settle()
    assert statuses(run.rec.heard()) == [("connection", Status.TEMPORARILY_UNAVAILABLE),
                                         ("connection", Status.SUCCESS)]


def _fresh_registration_during_modal(run):
    # An acknowledgement refused 401: the fresh registration goes out while
    # the modal of the AUTH_ERROR it brings runs.
    run.service.script(run.ack_route, Reply(401))
    stream, old = run.connected()
    before = run.registrations()
    modal, action = run.modal(until=lambda: run.registrations() > before)
    run.rec.when("connection", Status.AUTH_ERROR, action)
    stream.send_notifications(("m1", "Orvel", 41))
    modal.expect("the fresh registration")
    run.wait_heard("connection", 2, Status.SUCCESS)
    run.settle()
    heard = run.rec.heard()
    assert statuses(heard) == [("connection", Status.SUCCESS), ("notification", ("Orvel", 42)),
                               ("connection", Status.AUTH_ERROR), ("connection", Status.SUCCESS)]
    assert heard[-1][1][1] != old


def _burst_acknowledged_during_modal(run):
    # The first notification of a burst of three runs a modal: the other two
    # are acknowledged meanwhile, and heard after it, in order, once each.
    stream, _ = run.connected()
    modal, action = run.modal(until=lambda: len(run.service.requests_for(run.ack_route)) >= 3)
    run.rec.when("notification", action=action)
    stream.send_notifications(("m1", "Orvel", 41), ("m2", "Orvel", 42), ("m3", "Orvel", 43))
    modal.expect("the next acknowledgements")
    run.wait_heard("notification", 3)
    run.settle()
    assert [v for _, v in run.rec.heard("notification")] == [
        ("Orvel", 42), ("Orvel", 44), ("Orvel", 43)]


def _restart_inside_modal(run):
    # A host timer restarts the manager while the first SUCCESS's modal
    # runs: the Restart takes effect at once (its stream opens during the
    # modal), and its SUCCESS is heard after that callback, and last.
    modal, action = run.modal(timer=run.restart, until=lambda: len(run.service.streams) >= 2,
                              grace=GRACE_S)
    run.rec.when("connection", Status.SUCCESS, action)
    run.start()
    modal.expect("the Restart's stream")
    run.wait_heard("connection", 2, Status.SUCCESS)
    run.settle()
    heard = run.rec.heard()
    assert statuses(heard) == [("connection", Status.SUCCESS)] * 2
    assert heard[1][1][1] != heard[0][1][1], "the second SUCCESS has the old data"


def _restart_drops_unheard_news(run):
    # A stream answered 503; during the modal of its TEMPORARILY_UNAVAILABLE
    # the retried stream opens (its SUCCESS waits for the modal), then the
    # host restarts: that SUCCESS of the replaced chain is no news any more.
    # Only the Restart's SUCCESS, with new data, is heard.
    run.service.script(run.stream_route, Reply(503, b"busy"))
    modal, action = run.modal(until=held_for(lambda: len(run.service.streams) >= 1, GRACE_S),
                              then=run.restart, grace=GRACE_S)
    run.rec.when("connection", Status.TEMPORARILY_UNAVAILABLE, action)
    run.start()
    modal.expect("the retried stream")
    run.wait(lambda: len(run.service.streams) >= 2, lambda: "the Restart's stream")
    run.wait_heard("connection", status=Status.SUCCESS)
    run.settle()
    heard = run.rec.heard()
    assert statuses(heard) == [("connection", Status.TEMPORARILY_UNAVAILABLE),
                               ("connection", Status.SUCCESS)]
    assert heard[1][1][1] != heard[0][1][1], "the SUCCESS heard is the replaced stream's"


def _restart_keeps_handed_on_notifications(run):
    # The first notification of a burst runs a modal; once the other two
    # have been acknowledged (handed on, not heard yet) the host restarts:
    # they are still heard, once each, in order, and the SUCCESS after them.
    stream, old = run.connected()

    def acknowledged():
        return (len(run.service.requests_for(run.ack_route)) >= 3
                and run.host.http.in_flight() == 1)  # only the stream is out
    modal, action = run.modal(until=acknowledged, then=run.restart, grace=GRACE_S)
    run.rec.when("notification", action=action)
    stream.send_notifications(("m1", "Orvel", 41), ("m2", "Orvel", 42), ("m3", "Orvel", 43))
    modal.expect("the end of the next acknowledgements")
    run.wait_heard("connection", 2, Status.SUCCESS)
    run.settle()
    heard = run.rec.heard()
    assert statuses(heard) == [("connection", Status.SUCCESS), ("notification", ("Orvel", 42)),
                               ("notification", ("Orvel", 44)), ("notification", ("Orvel", 43)),
                               ("connection", Status.SUCCESS)]
    assert heard[-1][1][1] != old


def _purge_modal_then_restart(run):
    # Sign-out, then sign-in: the purge's callback runs a modal while the
    # Restart's registration goes out; the SUCCESS follows it.
    _, auth_data = run.connected()
    before = run.registrations()
    modal, action = run.modal(until=lambda: run.registrations() > before)
    run.rec.when("purge", action=action)
    run.call("PurgeAuthData", auth_data, run.rec.callback("purge"))
    run.call("Restart")
    modal.expect("the Restart's registration")
    run.wait_heard("connection", 2, Status.SUCCESS)
    run.settle()
    assert statuses(run.rec.heard()) == [("connection", Status.SUCCESS),
                                         ("purge", Status.SUCCESS),
                                         ("connection", Status.SUCCESS)]


def _topic_modal_in_restart(run):
    # The waiting topic request's CANCELLED, which the Restart brings, runs
    # a modal: the Restart's registration goes out meanwhile (its stream is
    # closed by the poll the modal delivers), and its SUCCESS follows.
    run.connected()
    run.call("SubscribeToMyOrvel", "access", "subscriber", run.rec.callback("topic"))
    before = run.registrations()
    modal, action = run.modal(until=lambda: run.registrations() > before)
    run.rec.when("topic", Status.CANCELLED, action)
    run.call("Restart")
    modal.expect("the Restart's registration")
    run.wait_heard("connection", 2, Status.SUCCESS)
    run.settle()
    assert statuses(run.rec.heard()) == [("connection", Status.SUCCESS),
                                         ("topic", Status.CANCELLED),
                                         ("connection", Status.SUCCESS)]


def _drop_inside_modal(run):
    # While the first SUCCESS's modal runs, a timer restarts the manager and,
    # once the new stream is open, the host lets go of the manager: that
    # stream's SUCCESS, not heard yet, never is, and nothing more goes out.
    modal, action = run.modal(timer=run.restart,
                              until=held_for(lambda: len(run.service.streams) >= 2, GRACE_S),
                              then=run.rec.drop, grace=GRACE_S)
    run.rec.when("connection", Status.SUCCESS, action)
    run.start()
    modal.expect("the Restart's stream")
    assert run.rec.dropped_at is not None, "the drop"
    time.sleep(2 * BACKOFF_MS / 1000.0 + GRACE_S)
    assert run.rec.after_drop() == [], "heard after the drop: %r" % run.rec.after_drop()
    assert statuses(run.rec.heard()) == [("connection", Status.SUCCESS)]
    assert run.sent_after_drop() == [], "sent after the drop"
    assert run.service.streams[1].wait_closed(TIMEOUT)


def _shutdown_held_by(call):
    """The host shuts down from inside a callback that its own `call` holds,
    with an acknowledgement out whose answer the service holds back: nothing
    is heard after it (not even that acknowledgement's notification, which
    the shutdown lets go of), and nothing is sent.

    Restart, Start and PurgeAuthData hold the CANCELLED of a waiting topic
    request. SubscribeToMyOrvel holds the failure of a stream request that
    the host let go of, uncompleted, outside any call into the manager: the
    manager hears of it as its next call begins."""
    def row(run):
        run.service.script(run.ack_route, Reply(200, delay=ACK_DELAY_S))
        stream, auth_data = run.connected()
        if call == "SubscribeToMyOrvel":
            held = ("connection", Status.GENERIC_ERROR)
            args = ("access", "subscriber", run.rec.callback("topic"))
        else:
            run.call("SubscribeToMyOrvel", "access", "subscriber", run.rec.callback("topic"))
            held = ("topic", Status.CANCELLED)
            args = {"Start": (QmxAuthData(), -1) + run.start_callbacks(),
                    "Restart": (),
                    "PurgeAuthData": (auth_data, run.rec.callback("purge"))}[call]
            run.soft_assertions = 2 if call == "Start" else 0  # its callbacks were set
        run.rec.when(*held, action=run.rec.drop)
        stream.send_notifications(("m1", "Orvel", 41))
        ack, = run.service.wait_requests(run.ack_route, timeout=TIMEOUT)
        run.call(call, *args,
                 before=run.host.let_go_of_stream if call == "SubscribeToMyOrvel" else None)
        assert run.rec.dropped_in == call, "%s %s was not heard in %s" % (held + (call,))
        time.sleep(max(ack.time + ACK_DELAY_S + GRACE_S - time.monotonic(), 0))
        assert run.rec.after_drop() == [], "heard after the drop: %r" % run.rec.after_drop()
        assert run.sent_after_drop() == [], "sent after the drop"
    return row


ROWS = {
    "retry during a modal after a 5xx stream": _retry_during_modal,
    "registration during a modal after an ack refused 401": _fresh_registration_during_modal,
    "burst acknowledged during a notification modal": _burst_acknowledged_during_modal,
    "Restart from a timer inside a SUCCESS modal": _restart_inside_modal,
    "Restart inside a modal drops the news it replaces": _restart_drops_unheard_news,
    "Restart inside a modal keeps what was handed on": _restart_keeps_handed_on_notifications,
    "purge callback modal, then Restart": _purge_modal_then_restart,
    "topic callback modal inside Restart": _topic_modal_in_restart,
    "manager dropped inside a modal": _drop_inside_modal,
    "shutdown in a callback held by Restart": _shutdown_held_by("Restart"),
    "shutdown in a callback held by Start": _shutdown_held_by("Start"),
    "shutdown in a callback held by PurgeAuthData": _shutdown_held_by("PurgeAuthData"),
    "shutdown in a callback held by SubscribeToMyOrvel": _shutdown_held_by("SubscribeToMyOrvel"),
}


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("row", ROWS)
def test_a_modal_callback_holds_nothing_back_and_none_nests(env, row, transport):
    play(env, transport, ROWS[row])


def play(env, transport, row):
    """Plays `row` on a new run; no callback may begin inside another, and
    nothing may be raised or asserted beyond what the row expects."""
    run = Run(env, transport)
    row(run)
    assert run.rec.nested == [], "a callback ran inside another: %r" % run.rec.nested
    assert not env.errors, env.errors
    assert len(run.host.metrics.assertions) == run.soft_assertions, run.host.metrics.assertions


# ---------------------------------------------------------------------------
# Data the manager judged unusable (data it purged or was asked to purge,
# data whose acknowledgement the service refused as unauthorized) is never
# used by it again, whether or not the host has heard the news yet: a Start
# with that data, made from a callback or a modal before the news, registers
# afresh, and on_connection never hands that data back.

def _start_with(run, auth_data):
    """Start with `auth_data` and the same callbacks, from where the host is."""
    def start():
        run.host.manager.Start(auth_data, -1, *run.start_callbacks())
    run.soft_assertions = 2  # a second Start: its callbacks were set
    return start


class Judged:
    """What the host has heard when `data` is judged unusable; `check()`,
    once the row has made its Start, checks that the data goes out in no
    stream request from then on and that on_connection hands over a fresh
    registration's data, never this one."""

    def __init__(self, run, data):
        self.run, self.data = run, data
        self.connections = len(run.rec.heard("connection"))
        self.successes = len([v for _, v in run.rec.heard("connection")
                              if v[0] == Status.SUCCESS])
        self.registrations = run.registrations()
        self.requests = len(run.service.requests)

    def check(self):
        run = self.run
        run.wait_heard("connection", self.successes + 1, Status.SUCCESS)
        run.settle()
        after = [(_shown("connection", v), v[1])
                 for _, v in run.rec.heard("connection")[self.connections:]]
        handed_back = [shown for shown, data in after if data == self.data]
        assert not handed_back, "on_connection handed the unusable data back: %s (heard: %s)" % (
            handed_back, ", ".join(shown + (" (it)" if data == self.data else " (other)")
                                   for shown, data in after))
        assert after[-1][0] == "connection SUCCESS", [shown for shown, _ in after]
        assert run.registrations() > self.registrations, "no fresh registration"
        if run.stream_route == "bind":
            reused = [r for r in run.service.requests[self.requests:] if r.route == "bind"
                      and r.fields.get("token") == self.data.token.value()]
            assert not reused, "%d stream requests with the unusable token" % len(reused)
        assert not run.service.unauthorized, "refused as deleted: %r" % run.service.unauthorized


def _start_in_a_callback_of_the_purge(stream_open):
    """The purge cancels a subscription waiting for its turn in the paced
    queue; inside that CANCELLED, heard before the purge's callback, the
    host starts with the data it is purging. With a stream open, the purge
    waits for it to close, so its answer comes later. With none (the stream
    was refused and its retry waits), the stream transport has nothing to
    close or delete and answers the purge inside its own call, before the
    CANCELLED is heard; the connection transport's deletion is still out."""
    def purge(run, data):
        run.host.manager.SubscribeToMyOrvel("access", "subscriber", run.rec.callback("topic"))
        judged = Judged(run, data)
        run.rec.when("topic", Status.CANCELLED, _start_with(run, data))
        run.host.manager.PurgeAuthData(data, run.rec.callback("purge"))
        return judged

    def row(run):
        judged = []
        if stream_open:
            _, data = run.connected()
            judged.append(run.host.call(purge, run, data))
        else:
            run.service.script(run.stream_route, Reply(503, b"busy"))
            run.rec.when("connection", Status.TEMPORARILY_UNAVAILABLE,
                         lambda: judged.append(purge(run, run.rec.heard()[-1][1][1])))
            run.start()
        run.wait_heard("topic")
        assert statuses(run.rec.heard("topic")) == [("topic", Status.CANCELLED)]
        judged[0].check()
    return row


def _start_in_a_modal_after_the_purge_was_answered(run):
    # The callback that asks for the purge runs a modal: the stream closes,
    # the service answers the purge (the stream transport has nothing to
    # delete: the closed stream is its answer), and only then, with the
    # purge's callback still to come, the host starts with the purged data
    # from inside the modal.
    def answered():
        if run.stream_route == "downstream":
            done = [r for r in run.service.requests_for("register")
                    if r.fields.get("delete") and r.status == 200]
        else:
            done = run.service.streams[0].closed
        return bool(done) and run.host.http.in_flight() == 0
    state = {}

    def purge_then_modal():
        (_, (_, data)), = run.rec.heard("connection")
        state["judged"] = Judged(run, data)
        run.host.manager.PurgeAuthData(data, run.rec.callback("purge"))
        modal, action = run.modal(until=answered, then=_start_with(run, data), grace=GRACE_S)
        state["modal"] = modal
        action()
    run.rec.when("connection", Status.SUCCESS, purge_then_modal)
    run.start()
    run.wait(lambda: "modal" in state, lambda: "the first SUCCESS")
    state["modal"].expect("the purge's answer")
    state["judged"].check()
    assert statuses(run.rec.heard())[:2] == [("connection", Status.SUCCESS),
                                             ("purge", Status.SUCCESS)]


def _start_in_the_notification_of_a_refused_acknowledgement(run):
    # The acknowledgement is refused 401: its message is heard before the
    # AUTH_ERROR, and in it the host starts with the data just refused.
    run.service.script(run.ack_route, Reply(401))
    stream, data = run.connected()
    judged = Judged(run, data)
    run.rec.when("notification", action=_start_with(run, data))
    stream.send_notifications(("m1", "Orvel", 41))
    run.wait_heard("notification")
    judged.check()


UNUSABLE_ROWS = {
    "purged, Start in the purge's topic CANCELLED, stream open":
        _start_in_a_callback_of_the_purge(stream_open=True),
    "purged, Start in the purge's topic CANCELLED, no stream":
        _start_in_a_callback_of_the_purge(stream_open=False),
    "purged, Start in a modal after the purge was answered":
        _start_in_a_modal_after_the_purge_was_answered,
    "refused 401, Start in the refused message's notification":
        _start_in_the_notification_of_a_refused_acknowledgement,
}


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("row", UNUSABLE_ROWS)
def test_data_judged_unusable_is_never_used_again(env, row, transport):
    play(env, transport, UNUSABLE_ROWS[row])
