"""A stream's next chunk delivered from inside the call still reading the
chunk before it.

A host on one thread may deliver events from inside the module's calls out
to it: here the stream's next chunk, from inside a callback that the reading
of the previous chunk leads to (the notification callback, Execute of the
acknowledgement, ScheduleWork, Log). Cut at every byte of a stream of
several notifications, on both transports, every notification arrives, once,
with its own version: the nested chunk is read after the rest of the chunk
being read, never spliced into it nor dropped. (The order among them is the
acknowledgements' own: the host answers each inside Execute, and that answer
waits until the module's work is done, so messages of one chunk wait behind
the first acknowledgement and go newest first.)

The first message carries no version, which the module logs as it reads it;
its notification callback subscribes to a topic, which schedules work.
"""

import pytest

from zerin.client.base.instrumentation import Instrumentation
from zerin.client.proto.invalidations_proto import QmxImplementationType
from zerin.client.proto.status_proto import Status
from zerin.invalidations.push_notification_manager import PushNotificationManager

from memory_host import (ACK, BIND, CONNECTION_ACK, DOWNSTREAM, MemoryClient, MemoryExecutor,
                         MemoryLog, MemoryMetrics, MemoryNetwork, connection_auth, fps, options,
                         stream_auth)

STREAM = QmxImplementationType.ZVT_STREAM
CONNECTION = QmxImplementationType.ZVT_CONNECTION
CALLBACKS = ("notification", "Execute", "ScheduleWork", "Log")
IDS = ("m0", "m1", "m2", "m3")


def encode(transport, message_id):
    """One notification on `transport`, its version taken from its id; the
    first one has none."""
    number = int(message_id[1:])
    data = {"version": str(100 + number)} if number else {"other": "x"}
    topic = "topic-" + message_id
    if transport == STREAM:
        return fps.frame({"message_id": message_id, "from": topic, "data": data})
    return fps.stream_message(message_id, topic, data)


class Nesting:
    """Calls `hook` once, from inside the first call of the callback `where`
    made while `armed`."""

    def __init__(self, where):
        self.where = where
        self.armed = False
        self.hook = None
        self.fired = False

    def reached(self, where):
        if where == self.where and self.armed and not self.fired:
            self.fired = True
            self.hook()


class Client(MemoryClient):
    """Answers every acknowledgement inside Execute, so that its notification
    is handed to the host inside the reading of the chunk that carried it."""

    def __init__(self, nesting):
        super().__init__(read_body=True)
        self.nesting = nesting

    def Execute(self, request_context, delegate):
        super().Execute(request_context, delegate)
        if self.requests[-1].path in (ACK, CONNECTION_ACK):
            self.nesting.reached("Execute")
            answer(delegate)


def answer(delegate):
    delegate.OnResponseCodeReceived(200)
    delegate.OnResponseComplete(Status.SUCCESS)


class Executor(MemoryExecutor):
    def __init__(self, nesting):
        super().__init__()
        self.nesting = nesting

    def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        super().ScheduleWork(delay_ms, location, schedule_work_closure)
        self.nesting.reached("ScheduleWork")


class Log(MemoryLog):
    def __init__(self, nesting):
        super().__init__()
        self.nesting = nesting

    def Log(self, log_level, line):
        super().Log(log_level, line)
        self.nesting.reached("Log")


@pytest.fixture
def log_provider():
    providers = []

    def install(provider):
        providers.append(provider)
        Instrumentation.Initialize(provider)

    yield install
    Instrumentation.Initialize(None)


def run(transport, where, cut, log_provider):
    """Delivers the stream's bytes in two chunks cut at `cut` bytes into the
    messages after the first; the second from inside `where`. Returns the
    notifications heard and the answers to both chunk calls."""
    nesting = Nesting(where)
    client, executor = Client(nesting), Executor(nesting)
    log_provider(Log(nesting))
    manager = PushNotificationManager(options(transport), MemoryNetwork(), MemoryMetrics(),
                                      executor, client)
    heard = []

    def on_notification(topic, version):
        heard.append((topic, version))
        if len(heard) == 1:
            manager.SubscribeToMyOrvel("access", "subscriber", lambda status: None)
        nesting.reached("notification")

    manager.Start(stream_auth() if transport == STREAM else connection_auth(), -1,
                  lambda status, auth_data: None, on_notification, lambda status: None)
    stream = client.last(BIND if transport == STREAM else DOWNSTREAM)
    stream.OnResponseCodeReceived(200)
    executor.run_posted()
    first = encode(transport, IDS[0])
    rest = b"".join(encode(transport, m) for m in IDS[1:])
    answers = []
    nesting.hook = lambda: answers.append(stream.OnResponseDataChunkReceived(rest[cut:]))
    nesting.armed = True
    answers.insert(0, stream.OnResponseDataChunkReceived(first + rest[:cut]))
    nesting.armed = False
    assert nesting.fired, "%s was not called while the chunk was read" % where
    stream.OnResponseComplete(Status.SUCCESS)
    return heard, answers, len(rest)


@pytest.mark.parametrize("transport", [STREAM, CONNECTION], ids=["stream", "connection"])
@pytest.mark.parametrize("where", CALLBACKS)
def test_a_chunk_delivered_inside_the_reading_of_the_last_is_read_after_it(
        transport, where, log_provider):
    # The notification's version is one past the message's.
    expected = [("topic-m0", 0)] + [("topic-" + m, 101 + int(m[1:])) for m in IDS[1:]]
    _, _, size = run(transport, where, 0, log_provider)
    wrong = []
    for cut in range(size + 1):
        heard, answers, _ = run(transport, where, cut, log_provider)
        if sorted(heard) != sorted(expected) or answers != [True, True]:
            wrong.append((cut, heard, answers))
    assert not wrong, "%d of %d cuts went wrong, first: %r" % (len(wrong), size + 1, wrong[0])
