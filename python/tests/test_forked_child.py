"""A child forked while a manager runs holds a copy of it, made in and for
the parent: the copy acts on nothing. Forked inside a callback with a retry
scheduled, and returning into the module (what the README forbids, and what
a child does that forgets `os._exit`), the child's copy sends nothing,
acknowledges nothing and calls none of the child's callbacks; every call
into it raises a RuntimeError that names the rule. The parent's manager
goes on as if nothing had happened: it hears every notification, and the
service sees no request but the parent's.
"""

import os
import select
import signal

import pytest

import push_env
from fake_push_service import Reply
from push_env import TIMEOUT, ack_route, stream_route
from zerin.client.proto.status_proto import Status

COPY_REFUSED = "in a forked child: this manager is the child's copy of its parent's"


class ForkingEvents(push_env.Events):
    """Forks at the first TEMPORARILY_UNAVAILABLE. The child reports on
    `report` (one line each) the outcome of a call into its copy, each
    exception its event loop keeps, and every callback it hears; then it
    returns into the module."""

    def __init__(self):
        super().__init__()
        self.host = None
        self.child = None
        self.read_end, self.write_end = os.pipe()

    def report(self, line):
        os.write(self.write_end, (line.replace("\n", " ") + "\n").encode())

    def on_connection(self, status, auth_data):
        if self.child == 0:
            self.report("heard on_connection %s" % status)
            return
        if status == Status.TEMPORARILY_UNAVAILABLE and self.child is None:
            self.child = os.fork()
            if self.child == 0:
                self.host.loop.on_error = lambda e: self.report(
                    "loop kept %s: %s" % (type(e).__name__, e))
                try:
                    self.host.manager.Restart()
                except RuntimeError as error:
                    self.report("Restart raised %s" % error)
                else:
                    self.report("Restart returned")
                return
        super().on_connection(status, auth_data)

    def on_notification(self, topic, version):
        if self.child == 0:
            self.report("heard on_notification %s" % topic)
            return
        super().on_notification(topic, version)

    def child_lines(self, count):
        """The child's first `count` lines (fails when it says fewer within
        the time limit)."""
        text = b""
        while text.count(b"\n") < count:
            assert self.child_says(TIMEOUT), ("the child said only", text)
            text += os.read(self.read_end, 4096)
        return text.decode().splitlines()

    def child_says(self, timeout):
        return bool(select.select([self.read_end], [], [], timeout)[0])

    def end_child(self):
        if self.child:
            os.kill(self.child, signal.SIGKILL)
            os.waitpid(self.child, 0)
        os.close(self.read_end)
        os.close(self.write_end)


@pytest.mark.parametrize("transport", ["stream", "connection"])
def test_a_child_forked_in_a_callback_with_a_retry_pending_acts_on_nothing(env, transport):
    events = ForkingEvents()
    env.service.script(stream_route(transport), Reply(503, b"busy"))
    try:
        h, _ = env.start(transport, events=events)
        events.host = h
        assert events.expect("connection")[0] == Status.TEMPORARILY_UNAVAILABLE
        assert events.child > 0
        # The child's copy refuses the call made into it, and the retry it
        # was handed before the fork, when the child's loop runs it.
        restart, retry = events.child_lines(2)
        assert restart.startswith("Restart raised PushNotificationManager: refused "
                                  "Restart() " + COPY_REFUSED), restart
        assert retry.startswith("loop kept RuntimeError: PushNotificationManager: "
                                "refused an executor closure " + COPY_REFUSED), retry
        # The parent retries and hears the notification; it is acknowledged
        # once, by the parent.
        assert events.expect("connection")[0] == Status.SUCCESS
        env.service.wait_stream().send_notifications(("m1", "Orvel", 5))
        assert events.notifications(1) == [("Orvel", 6)]
        env.service.wait_requests(ack_route(transport))
        routes = [r.route for r in env.service.requests]
        assert routes.count(stream_route(transport)) == 2, routes
        assert routes.count(ack_route(transport)) == 1, routes
        assert env.service.unacknowledged() == []
        # Nor did the child hear anything.
        assert not events.child_says(0)
    finally:
        events.end_child()
