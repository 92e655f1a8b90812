"""Host calls into one manager from two threads at once.

The module takes no locks: while one thread has a host call into a manager
open, a host call into it that begins on another thread is refused with a
RuntimeError, before it takes anything, so that making it again later loses
nothing. Calls nested on one thread pass; the two questions
(ShouldCancelRequest, IsOnline) are answered on any thread; a delegate let
go of on another thread is heard once the open call ends.

Each case holds a call open on a worker thread (the reading of a chunk,
waiting inside Execute of the acknowledgement it sends), makes one call from
the test's thread, lets the worker's call end, then makes the call again.
"""

import heapq
import threading

import pytest

from zerin.client.base.chunked_buffer import ChunkedBuffer
from zerin.client.proto.status_proto import Status
from zerin.invalidations.push_notification_manager import PushNotificationManager

from memory_host import (ACK, BIND, TOPICS, MemoryClient, MemoryExecutor, MemoryMetrics,
                         MemoryNetwork, VirtualClock, fps, options, stream_auth)

REFUSED = "another thread's call into this manager is still open"


def frame(message_id):
    """A message whose notification carries version 8 (m1) or 10 (m2)."""
    return fps.frame(fps.data_message(message_id, "topic", {"m1": 7, "m2": 9}[message_id]))


def answer(delegate, body=b""):
    delegate.OnResponseCodeReceived(200)
    if body:
        delegate.OnResponseDataChunkReceived(body)
    delegate.OnResponseComplete(Status.SUCCESS)


class Hold:
    """Holds the first host callback that reaches it after `arm()` until
    the test lets it go on."""

    def __init__(self):
        self.armed = False
        self.opened = threading.Event()
        self.release = threading.Event()

    def reached(self):
        if self.armed:
            self.armed = False
            self.opened.set()
            assert self.release.wait(30)


class Client(MemoryClient):
    """Answers each acknowledgement inside Execute, once the hold lets go."""

    def __init__(self, hold):
        super().__init__()
        self.hold = hold

    def Execute(self, request_context, delegate):
        super().Execute(request_context, delegate)
        if self.requests[-1].path == ACK:
            self.hold.reached()
            answer(delegate)  # a call nested in the open one: it passes


class Executor(MemoryExecutor):
    def __init__(self, hold, clock):
        super().__init__(clock)
        self.hold = hold

    def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        super().ScheduleWork(delay_ms, location, schedule_work_closure)
        self.hold.reached()

    def take_new(self, before):
        """The one closure posted since `before` (a list of `posted`), which
        the test runs itself from now on."""
        work, = [w for w in self.posted if w not in before]
        self._queue.remove(work)
        heapq.heapify(self._queue)
        return work.closure


class Host:
    def __init__(self, clock):
        self.hold = Hold()
        self.client, self.executor = Client(self.hold), Executor(self.hold, clock)
        self.net, self.metrics = MemoryNetwork(), MemoryMetrics()
        self.manager = PushNotificationManager(options(), self.net, self.metrics,
                                               self.executor, self.client)
        self.events = []
        self.start()
        self.bind = self.client.last(BIND)
        self.bind.OnResponseCodeReceived(200)
        self.thread = None
        self.opened_by = None

    def start(self):
        self.manager.Start(stream_auth(), -1,
                           lambda status, auth_data: self.events.append(("connection", status)),
                           lambda topic, version: self.events.append(("notification", version)),
                           lambda status: self.events.append(("failure", status)))

    def open_call(self, call):
        """Makes `call(host)` on a worker thread and holds it open inside the
        first Execute of an acknowledgement or ScheduleWork it leads to."""
        self.hold.armed = True
        self.thread = threading.Thread(target=lambda: setattr(self, "opened_by", call(self)))
        self.thread.start()
        assert self.hold.opened.wait(30)

    def close_call(self):
        self.hold.release.set()
        self.thread.join(30)
        assert not self.thread.is_alive()

    def subscribe(self):
        self.manager.SubscribeToMyOrvel("access", "subscriber",
                                        lambda status: self.events.append(("topic", status)))

    def topic_requests(self):
        return [r for r in self.client.requests if r.path.startswith(TOPICS)]


def read_chunk(host):
    """The open call of most cases: it reads a chunk and waits inside the
    acknowledgement's Execute; its notification follows."""
    return host.bind.OnResponseDataChunkReceived(frame("m1"))


def retry_closure(host, clock):
    """The closure that reconnects a stream cut by a transport error."""
    before = host.executor.posted
    host.bind.OnResponseComplete(Status(58))
    return host.executor.take_new(before)


def subscribe(host):
    """The open call for a stream that is down: it waits inside the
    ScheduleWork of the subscription's pacing."""
    host.subscribe()
    return True


# (name, how the refusal names it, prepare(host, clock) -> state, call(host,
# state), check(host, result, closures posted) after the call was made again
# once the worker's call ended, the worker's call).
REFUSED_CASES = [
    ("a chunk as bytes", "a chunk (OnResponseDataChunkReceived)", None,
     lambda host, _: host.bind.OnResponseDataChunkReceived(frame("m2")),
     lambda host, result, posted: result is True and host.events[-1:] == [("notification", 10)],
     read_chunk),
    ("a chunk as ChunkedBuffer", "a chunk (OnResponseDataChunkReceived)",
     lambda host, clock: ChunkedBuffer(frame("m2")),
     lambda host, chunks: host.bind.OnResponseDataChunkReceived(chunks),
     lambda host, result, posted: result is True and host.events[-1:] == [("notification", 10)],
     read_chunk),
    ("the end of the stream", "OnResponseComplete()", None,
     lambda host, _: host.bind.OnResponseComplete(Status(58)),
     lambda host, result, posted: posted == 1,  # the reconnection
     read_chunk),
    ("an executor closure", "an executor closure", retry_closure,
     lambda host, closure: closure(),
     lambda host, result, posted: host.client.paths().count(BIND) == 2,
     subscribe),
    ("a connectivity report", "a connectivity report", None,
     lambda host, _: host.net.listener(False),
     lambda host, result, posted: result is None,
     read_chunk),
    ("Start", "Start()", None,
     lambda host, _: host.start(),
     # Made once: the soft assertions of a second Start.
     lambda host, result, posted: len(host.metrics.assertions) == 2,
     read_chunk),
    ("Restart", "Restart()", None,
     lambda host, _: host.manager.Restart(),
     lambda host, result, posted: host.bind.ShouldCancelRequest() is True,  # reconnecting
     read_chunk),
    ("SubscribeToMyOrvel", "SubscribeToMyOrvel()", None,
     lambda host, _: host.subscribe(),
     lambda host, result, posted: posted >= 1,  # its pacing
     read_chunk),
]


@pytest.fixture
def clock():
    with VirtualClock() as clock:
        yield clock


@pytest.mark.parametrize("name,named,prepare,call,check,opener", REFUSED_CASES,
                         ids=[c[0] for c in REFUSED_CASES])
def test_a_call_from_a_second_thread_is_refused_and_loses_nothing(
        clock, name, named, prepare, call, check, opener):
    host = Host(clock)
    state = prepare(host, clock) if prepare else None
    host.open_call(opener)
    posted = len(host.executor.posted)
    requests = len(host.client.requests)
    events = list(host.events)
    try:
        with pytest.raises(RuntimeError, match=REFUSED) as refused:
            call(host, state)
        # It names the call, and tells what a call not made again loses.
        message = str(refused.value)
        assert "refused %s from a second thread" % named in message
        assert "a chunk or an executor closure that is not made again is lost" in message
        # Refused before it did anything.
        assert len(host.executor.posted) == posted
        assert len(host.client.requests) == requests
        assert host.events == events
    finally:
        host.close_call()
    # The worker's call went on as if nothing had happened meanwhile.
    assert host.opened_by is True
    if opener is read_chunk:
        assert host.events[-1:] == [("notification", 8)]
    posted = len(host.executor.posted)
    result = call(host, state)
    assert check(host, result, len(host.executor.posted) - posted), host.events


def test_questions_and_letting_go_are_allowed_on_any_thread(clock):
    host = Host(clock)
    # A topic request, which only the host references.
    host.subscribe()
    host.executor.run_until_idle()
    topic, = host.topic_requests()
    host.open_call(read_chunk)
    try:
        assert host.bind.ShouldCancelRequest() is False
        assert host.bind.IsOnline() is True
        topic.delegate = None  # destroyed on this thread: nothing raised
    finally:
        host.close_call()
    assert host.opened_by is True
    # The open call heard the request fail as it ended: the subscription is
    # retried.
    host.executor.run_until_idle()
    assert len(host.topic_requests()) == 2
    assert ("topic", Status.GENERIC_ERROR) not in host.events
