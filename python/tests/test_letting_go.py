"""A host that lets go of the manager from inside one of its callbacks, as the
README's shutdown steps allow, hears nothing more of it, and nothing more goes
out for it: not the rest of the event that called back (further
notifications, topic or purge callbacks), nor the failures of its own aborted
requests. What the manager sent for that event went out before the first
callback ran (the host hears last). Each row drops the manager from inside one
callback, on both transports, against the local push service.
"""

import re
import time

import pytest

from zerin.client.proto.status_proto import Status

import push_env  # noqa: F401  (puts the examples on the path)
from fake_push_service import Reply

TRANSPORTS = ("stream", "connection")


class Dropper:
    """Records every callback; the first callback named `at` shuts the host
    down there, following the README's steps (host.Host.shutdown)."""

    def __init__(self, at):
        self.at, self.host, self.heard, self.dropped_after = at, None, [], None
        self.auth_data = None
        self.executed_before_drop = None
        self.lines_by_close = None  # the log lines once the close routine has returned

    def hear(self, name, *value):
        if self.dropped_after is not None:
            self.heard.append(("after the drop", name) + value)
            return
        self.heard.append((name,) + value)
        if name == self.at:
            self.dropped_after = len(self.heard)
            self.executed_before_drop = len(self.host.http.executed)
            self.host.shutdown()
            self.lines_by_close = len(self.provider.lines)

    def on_connection(self, status, auth_data):
        if status == Status.SUCCESS:
            self.auth_data = auth_data
        self.hear("connection", Status(status))

    def on_notification(self, topic, version):
        self.hear("notification", topic, version)

    def on_failure(self, status):
        self.hear("failure", Status(status))

    def callback(self, name):
        return lambda status: self.hear(name, Status(status))

    def notifications(self):
        """(topic, version) of each notification heard before the drop."""
        return [tuple(e[1:]) for e in self.heard if e[0] == "notification"]


def ack_route(transport):
    return "ack" if transport == "stream" else "connection_ack"


def stream_route(transport):
    return "bind" if transport == "stream" else "downstream"


def start(env, transport, dropper, max_retries=-1):
    dropper.provider = env.provider
    h, _ = env.start(transport, max_retries=max_retries, events=dropper)
    dropper.host = h
    return h


def wait_for(condition, timeout=60.0):
    # The bound only ends a wait for what never comes: a loaded machine
    # under the sanitizers takes seconds where an idle one takes milliseconds.
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert condition()


# Each row: the callback that drops the manager, and how the test brings it
# about (an event that would go on to call back again or send a request).
def _first_success(env, transport, dropper):
    start(env, transport, dropper)


def _one_of_two_notifications(env, transport, dropper):
    # Refused as unauthorized: both messages are handed on in one event,
    # which would then register afresh.
    env.service.script(ack_route(transport), Reply(401))
    start(env, transport, dropper)
    env.service.wait_stream(0).send_notifications(("m1", "Orvel", 1), ("m2", "Orvel", 2))


def _give_up(env, transport, dropper):
    env.service.always(stream_route(transport), Reply(503, b"busy"))
    start(env, transport, dropper, max_retries=0)


def _one_of_two_topic_callbacks(env, transport, dropper):
    # A stream refused as unauthorized registers afresh, which cancels the
    # waiting topic requests: both callbacks would hear CANCELLED in that
    # event, and a registration would go out.
    h = start(env, transport, dropper)
    wait_for(lambda: len(dropper.heard) == 1)
    h.call(h.manager.SubscribeToMyOrvel, "at", "sub", dropper.callback("topic"))
    h.call(h.manager.SubscribeToMyOrvel, "at", "sub2", dropper.callback("topic"))
    env.service.script(stream_route(transport), Reply(401))
    env.service.wait_stream(0).kill() if transport == "stream" else \
        env.service.wait_stream(0).abort()


def _purge_answered(env, transport, dropper):
    # A Restart waits for the deletion: its registration would go out in the
    # event that answers the purge.
    h = start(env, transport, dropper)
    wait_for(lambda: len(dropper.heard) == 1)
    h.call(h.manager.PurgeAuthData, dropper.auth_data, dropper.callback("purge"))
    h.call(h.manager.Restart)


ROWS = {
    "connection": _first_success,
    "notification": _one_of_two_notifications,
    "failure": _give_up,
    "topic": _one_of_two_topic_callbacks,
    "purge": _purge_answered,
}


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("at", ROWS)
def test_a_manager_let_go_of_in_a_callback_is_heard_no_more(env, transport, at):
    dropper = Dropper(at)
    ROWS[at](env, transport, dropper)
    wait_for(lambda: dropper.dropped_after is not None)
    time.sleep(0.3)
    assert dropper.heard[dropper.dropped_after:] == []
    executed = dropper.host.http.executed
    assert len(executed) == dropper.executed_before_drop, executed[dropper.executed_before_drop:]
    assert not env.errors


# Notifications already handed on to the host's queue when it lets go of the
# manager are never heard, and the service, which took their
# acknowledgements or was refused them, does not send them again: that loss
# is logged, once, with their count and ids, so that a host can tell it from
# a quiet stream. A shutdown with nothing handed on logs no such line.
LOST = re.compile(r"(\d+) notifications lost for good, the manager was let go of before "
                  r"they were heard: (.*)$")
BURST = (("m1", "Orvel", 10), ("m2", "Orvel", 20), ("m3", "Orvel", 30), ("m4", "Orvel", 40))


def _let_go_in_the_first_of_four(env, transport, dropper):
    # The first acknowledgement is refused as unauthorized: all four
    # messages are handed on in one event, and the host lets go inside the
    # first one's callback.
    env.service.script(ack_route(transport), Reply(401))
    start(env, transport, dropper)
    env.service.wait_stream(0).send_notifications(*BURST)
    wait_for(lambda: dropper.dropped_after is not None)
    return BURST


def _let_go_in_the_only_one(env, transport, dropper):
    start(env, transport, dropper)
    env.service.wait_stream(0).send_notifications(BURST[0])
    wait_for(lambda: dropper.dropped_after is not None)
    return BURST[:1]


def _shutdown_after_all_were_heard(env, transport, dropper):
    h = start(env, transport, dropper)
    env.service.wait_stream(0).send_notifications(*BURST)
    wait_for(lambda: len(dropper.notifications()) == len(BURST))
    h.loop.post(h.shutdown)
    wait_for(lambda: h.manager is None)
    return BURST


LOSS_ROWS = {
    "let go in the first of four handed on at once": ("notification", _let_go_in_the_first_of_four),
    "let go in the only notification": ("notification", _let_go_in_the_only_one),
    "shutdown from the loop after all were heard": (None, _shutdown_after_all_were_heard),
}


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("row", LOSS_ROWS)
def test_notifications_lost_with_the_manager_are_logged_once(env, transport, row):
    at, make = LOSS_ROWS[row]
    dropper = Dropper(at)
    sent = make(env, transport, dropper)
    heard = {version for _, version in dropper.notifications()}
    lost = sorted(mid for mid, _, version in sent if version + 1 not in heard)
    if lost:   # logged as the host call that let go unwinds, on the loop's thread
        wait_for(lambda: env.errors_logged("notifications lost for good"))
    time.sleep(0.3)  # a second line, or one where none is due, shows by now
    lines = env.errors_logged("notifications lost for good")
    assert not env.errors
    if not lost:
        assert lines == []
        return
    assert len(lines) == 1, "%d lines for %s: %r" % (len(lines), lost, lines)
    found = LOST.search(lines[0])
    assert found, lines[0]
    assert (int(found[1]), sorted(found[2].split(", "))) == (len(lost), lost), lines[0]
    # Let go of inside a callback, the manager logs the line as that
    # callback's host call unwinds: after the host's close routine returned.
    logged_at = [line for _, line in env.provider.lines].index(lines[0])
    assert logged_at >= dropper.lines_by_close


# The example host shut down from its log sink, on a line the module logs
# inside a chunk call that then refuses the chunk: the shutdown has let go of
# the request's delegate by the time the call returns, and the host must not
# complete it. It did, and raised AttributeError on its event loop.
def _kill(stream):
    stream.kill()


def _unreadable(stream):
    stream.push(b"\x0e")


@pytest.mark.parametrize("transport, send, line", [
    ("stream", _kill, "Got DataMessageOfDeath"),
    ("connection", _unreadable, "Unreadable stream body"),
], ids=["kill message", "unreadable bytes"])
def test_a_shutdown_from_the_log_sink_inside_a_chunk_call(env, transport, send, line):
    dropper = Dropper(None)
    h = start(env, transport, dropper)
    stream = env.service.wait_stream(0)
    wait_for(lambda: dropper.heard == [("connection", Status.SUCCESS)])

    def echo(level, text):
        if line in text and h.manager is not None:
            h.shutdown()
    env.provider.echo = echo
    send(stream)
    assert stream.wait_closed() and stream.closed_by == "client"
    wait_for(lambda: h.manager is None)
    time.sleep(0.2)
    assert dropper.heard == [("connection", Status.SUCCESS)]
    assert not env.errors
