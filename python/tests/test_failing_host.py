"""A host whose code raises, at every way into the module.

A Python exception raised by a host override or callback leaves the native
call and surfaces, unchanged, in the host call that delivered the event. The
manager must stay consistent while it unwinds: afterwards it goes on as if
that call had failed in the ordinary way. Each test raises at one host entry
point (HttpClient.Execute, a delegate event, an executor closure, a
connectivity report, a connection, notification, purge or failure
callback) and then checks that the manager still works. Topic requests,
paced by the token bucket, are raised at in virtual time by the fault sweep
(test_host_fault_sweep.py).

Everything runs in memory on the test's thread: the HttpClient records each
request and its delegate, the executor records posted work, and the test
makes every delegate call itself.
"""

import gc
import sys
import threading

import pytest

from zerin.client.base.instrumentation import Instrumentation, InstrumentationProvider
from zerin.client.proto.status_proto import Status
from zerin.invalidations.qmx import QmxAuthData

from memory_host import (ACK, BIND, SUBSCRIBE, TOPICS, Faults, HostFailure, MemoryHost,
                         VirtualClock, fps, stream_auth)


class Rig(MemoryHost):
    """A stream-transport manager over recording services.

    `raising` names the host callbacks that raise HostFailure; every call
    is recorded in `events` first.
    """

    def __init__(self, max_retries=-1):
        super().__init__()
        self.max_retries = max_retries

    def start(self, auth_data=None):
        super().start(auth_data or stream_auth(), self.max_retries)

    def open_stream(self):
        """Starts with stored data and answers the stream's response code."""
        self.start()
        self.client.last(BIND).OnResponseCodeReceived(200)
        assert self.events == [("connection", Status.SUCCESS)]
        self.events.clear()

    def push(self, *message_ids, version=7):
        body = b"".join(fps.frame(fps.data_message(m, "topic", version)) for m in message_ids)
        return self.client.last(BIND).OnResponseDataChunkReceived(body)

    def answer(self, delegate, code=200, body=b"", status=Status.SUCCESS):
        delegate.OnResponseCodeReceived(code)
        if body:
            delegate.OnResponseDataChunkReceived(body)
        delegate.OnResponseComplete(status)

    def answer_acks(self):
        """Answers acknowledgements, each as it is sent, until none is left."""
        answered = 0
        while answered < self.client.paths().count(ACK):
            self.answer([d for p, _, d in self.requests(ACK)][answered])
            answered += 1

    def requests(self, path):
        return self.client.with_path(path)


# ---------------------------------------------------------------------------
# HttpClient.Execute raises.

def test_a_raising_acknowledgement_does_not_stop_later_notifications():
    rig = Rig()
    rig.open_stream()
    rig.client.failing = True
    with pytest.raises(HostFailure, match="cannot start a thread"):
        rig.push("m1")
    # Taken as an acknowledgement that went unanswered (the service may
    # have taken it): heard at once, and the stream is reconnected later (a
    # resend of m1 is not heard again).
    assert rig.notifications() == [("notification", "topic", 8)]
    assert len(rig.executor.posted) == 1

    rig.client.failing = False
    assert rig.push("m2", "m3")
    rig.answer_acks()
    assert len(rig.requests(ACK)) == 2
    assert rig.notifications() == [("notification", "topic", 8)] * 3


def test_a_raising_stream_request_leaves_the_manager_able_to_connect():
    rig = Rig()
    rig.client.failing = True
    with pytest.raises(HostFailure):
        rig.start()
    # As a stream that failed to open: reported, and retried.
    assert rig.events == [("connection", Status.GENERIC_ERROR)]
    assert len(rig.executor.posted) == 1

    # The retry, run by the executor, raises the same way and posts the next.
    with pytest.raises(HostFailure):
        rig.executor.run_posted()
    assert len(rig.executor.posted) == 1

    rig.client.failing = False
    rig.events.clear()
    rig.manager.PurgeAuthData(stream_auth(), rig.callback("purge"))
    assert rig.events == [("purge", Status.SUCCESS)]
    rig.manager.Restart()
    assert rig.client.paths() == [SUBSCRIBE]


def test_a_raising_token_request_is_retried():
    rig = Rig()
    rig.client.failing = True
    with pytest.raises(HostFailure):
        rig.start(QmxAuthData())
    assert len(rig.executor.posted) == 1
    rig.client.failing = False
    rig.executor.run_posted()
    rig.answer(rig.client.last(SUBSCRIBE), body=b'{"token":"T2"}')
    assert rig.client.paths() == [SUBSCRIBE, BIND]


# ---------------------------------------------------------------------------
# Host callbacks raise, inside the delegate event or closure that reached them.

def test_a_raising_connection_callback_keeps_the_retry():
    rig = Rig()
    rig.open_stream()
    rig.raising.add("connection")
    with pytest.raises(HostFailure):
        rig.client.last(BIND).OnResponseComplete(Status.TEMPORARILY_UNAVAILABLE)
    assert rig.events == [("connection", Status.TEMPORARILY_UNAVAILABLE)]
    assert len(rig.executor.posted) == 1
    rig.executor.run_posted()
    assert rig.client.paths().count(BIND) == 2


def test_a_raising_notification_callback_lets_the_waiting_messages_through():
    rig = Rig()
    rig.open_stream()
    rig.raising.add("notification")
    assert rig.push("m1", "m2")
    first, = rig.requests(ACK)
    with pytest.raises(HostFailure):
        rig.answer(first[2])
    rig.raising.clear()
    second = rig.requests(ACK)[1][2]
    rig.answer(second)
    assert len(rig.notifications()) == 2


def test_raising_notification_callbacks_with_acknowledgements_answered_inside_execute(
        monkeypatch):
    rig = Rig()
    rig.open_stream()
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    stream = rig.client.last(BIND)
    assert stream.OnResponseDataChunkReceived(b"".join(
        fps.frame(fps.data_message(m, "topic", v)) for m, v in (("x", 1), ("a", 2), ("b", 3),
                                                                 ("c", 4))))
    first, = rig.requests(ACK)
    rig.raising.add("notification")
    rig.client.on_execute = rig.answer  # every later acknowledgement answered at once
    with pytest.raises(HostFailure):
        rig.answer(first[2])
    # Every waiting message went out and was delivered, newest first; the
    # first exception surfaced, the others went to the unraisable hook.
    assert [e[2] for e in rig.notifications()] == [2, 5, 4, 3]
    assert len(unraisable) == 3
    # Nothing is left outstanding: the next message is acknowledged at once.
    with pytest.raises(HostFailure):
        stream.OnResponseDataChunkReceived(fps.frame(fps.data_message("d", "topic", 5)))
    assert rig.notifications()[-1] == ("notification", "topic", 6)


@pytest.mark.parametrize("kind", ["purge", "failure"])
def test_a_raising_final_callback_leaves_the_manager_usable(kind):
    rig = Rig(max_retries=0)
    rig.raising.add(kind)
    if kind == "purge":
        with pytest.raises(HostFailure):
            rig.manager.PurgeAuthData(stream_auth(), rig.callback("purge"))
    else:
        rig.open_stream()
        with pytest.raises(HostFailure):
            rig.client.last(BIND).OnResponseComplete(Status.TEMPORARILY_UNAVAILABLE)
    assert rig.events[-1] == (kind, Status.SUCCESS if kind == "purge"
                              else Status.TEMPORARILY_UNAVAILABLE)
    rig.raising.clear()
    rig.start(QmxAuthData())
    assert rig.client.paths()[-1] == SUBSCRIBE


@pytest.mark.parametrize("waiting", ["purge", "subscription"])
def test_a_raising_cancelled_callback_does_not_stop_the_operation_replacing_it(waiting):
    # A topic request waits for its token: Restart cancels it, and goes on
    # when the host's callback raises on CANCELLED. A purge waits for the
    # open stream to close: nothing cancels a deletion, so the Restart waits
    # for its answer, and goes on when the purge's callback raises on it.
    rig = Rig()
    rig.open_stream()
    rig.raising.add(waiting)
    if waiting == "purge":
        rig.manager.PurgeAuthData(stream_auth(), rig.callback("purge"))
        rig.manager.Restart()
        assert rig.events == []
        stream = rig.client.last(BIND)
        assert stream.ShouldCancelRequest()
        with pytest.raises(HostFailure):
            stream.OnResponseComplete(Status.CANCELLED)
        assert rig.events == [("purge", Status.SUCCESS)]
        assert rig.client.paths()[-1] == SUBSCRIBE
        return
    rig.manager.SubscribeToMyOrvel("access", "subscriber", rig.callback("subscription"))
    with pytest.raises(HostFailure):
        rig.manager.Restart()
    assert rig.events == [(waiting, Status.CANCELLED)]
    stream = rig.client.last(BIND)
    assert stream.ShouldCancelRequest()
    stream.OnResponseComplete(Status.CANCELLED)
    assert rig.client.paths()[-1] == SUBSCRIBE


def test_a_raising_connectivity_report_keeps_the_retry():
    rig = Rig()
    rig.net.listener(False)
    rig.open_stream()
    rig.client.last(BIND).OnResponseComplete(Status.UNAVAILABLE_WHILE_OFFLINE)
    assert rig.executor.posted == []  # parked until online
    rig.client.failing = True
    with pytest.raises(HostFailure):
        rig.net.listener(True)
    assert len(rig.executor.posted) == 1
    rig.client.failing = False
    rig.executor.run_posted()
    assert rig.client.paths().count(BIND) == 2


# ---------------------------------------------------------------------------
# Hooks whose raise stands for a call that did its work.

def test_a_raising_http_error_record_still_fails_the_acknowledgement():
    rig = Rig()
    rig.open_stream()
    rig.net.faults = Faults("RecordQuaselHttpError", 0)
    assert rig.push("m1")
    with pytest.raises(HostFailure, match="RecordQuaselHttpError #0"):
        rig.answer(rig.requests(ACK)[0][2], code=503)
    # As after a 503 without the raise: not delivered, a reconnection posted;
    # the next message is acknowledged and delivered.
    assert rig.notifications() == [] and len(rig.executor.posted) == 1
    assert rig.push("m2")
    rig.answer_acks()
    assert rig.notifications() == [("notification", "topic", 8)]


def test_a_raising_assertion_record_keeps_the_rest_of_the_chunk():
    rig = Rig()
    rig.open_stream()
    rig.metrics.faults = Faults("RecordAssertion", 0)
    chunk = (fps.frame({"message_id": "m0", "from": "topic", "data": {}})
             + fps.frame(fps.data_message("m1", "topic", 1))
             + fps.frame(fps.data_message("m2", "topic", 2)))
    with pytest.raises(HostFailure, match="RecordAssertion #0"):
        rig.client.last(BIND).OnResponseDataChunkReceived(chunk)
    rig.answer_acks()
    assert len(rig.requests(ACK)) == 3
    # Newest first; the message without data has no version.
    assert sorted(v for _, _, v in rig.notifications()) == [0, 2, 3]


# ---------------------------------------------------------------------------
# Topic requests and retries over an executor that raises, in virtual time.

def answer_topic_requests(host, code=200):
    """Answers every open topic request with `code`."""
    for request in host.client.requests:
        if request.path.startswith(TOPICS) and not request.ended:
            request.ended = True
            request.delegate.OnResponseCodeReceived(code)
            request.delegate.OnResponseDataChunkReceived(b"{}")
            request.delegate.OnResponseComplete(Status.SUCCESS)


def settle(host, code=200):
    """Runs due work and answers topic requests until nothing is left."""
    for _ in range(50):
        host.executor.run_until_idle()
        answer_topic_requests(host, code)
        if not host.executor.posted:
            return


@pytest.mark.parametrize("fault", ["paced", "retry", "answer"])
def test_topic_requests_go_on_after_a_raising_host(fault):
    # paced: ScheduleWork raises while the first request waits for its
    # token; retry: it raises for the retry of a request answered 500;
    # answer: RecordQuaselHttpError raises for that 500. Each callback
    # still hears SUCCESS once, and later requests are sent.
    with VirtualClock() as clock:
        host = MemoryHost(clock=clock)
        if fault == "paced":
            host.executor.faults = Faults("ScheduleWork", 0)
            with pytest.raises(HostFailure, match="ScheduleWork #0"):
                host.manager.SubscribeToMyOrvel("a", "s", host.callback("first"))
        else:
            host.manager.SubscribeToMyOrvel("a", "s", host.callback("first"))
            host.executor.run_until_idle()
            if fault == "retry":
                host.executor.faults = Faults("ScheduleWork", 0)
            else:
                host.net.faults = Faults("RecordQuaselHttpError", 0)
            with pytest.raises(HostFailure):
                answer_topic_requests(host, 500)
        settle(host)
        host.manager.SubscribeToMyOrvel("a", "s", host.callback("second"))
        settle(host)
        assert host.events == [("first", Status.SUCCESS), ("second", Status.SUCCESS)]


@pytest.mark.parametrize("fault", ["execute", "callback"])
def test_a_topic_request_whose_execute_or_callback_raises_does_not_stop_the_queue(fault):
    # execute: Execute raises for the first topic request, a failed request
    # that is retried; callback: the first callback raises on SUCCESS.
    with VirtualClock() as clock:
        host = MemoryHost(clock=clock)
        if fault == "execute":
            host.client.faults = Faults("Execute", 0)
        else:
            host.raising.add("first")
        host.manager.SubscribeToMyOrvel("a", "s", host.callback("first"))
        with pytest.raises(HostFailure):
            settle(host)
        settle(host)
        host.manager.SubscribeToMyOrvel("a", "s", host.callback("second"))
        settle(host)
        assert host.events == [("first", Status.SUCCESS), ("second", Status.SUCCESS)]


def test_an_online_report_runs_every_waiting_retry():
    # Offline, the stream and then a topic request fail and wait for the
    # network. The online report runs both retries although the stream's
    # raises from Execute: the topic request is answered, the stream retried.
    with VirtualClock() as clock:
        host = MemoryHost(clock=clock)
        host.start(stream_auth())
        host.manager.SubscribeToMyOrvel("a", "s", host.callback("subscribed"))
        host.executor.run_until_idle()
        host.net.report(False)
        host.client.last(BIND).OnResponseComplete(Status.UNAVAILABLE_WHILE_OFFLINE)
        topic, = [r for r in host.client.requests if r.path.startswith(TOPICS)]
        topic.ended = True
        topic.delegate.OnResponseComplete(Status.UNAVAILABLE_WHILE_OFFLINE)
        binds = host.client.paths().count(BIND)
        host.client.faults = Faults("Execute", 0)
        with pytest.raises(HostFailure, match="Execute #0"):
            host.net.report(True)
        settle(host)
        assert host.events[-1] == ("subscribed", Status.SUCCESS)
        assert host.client.paths().count(BIND) == binds + 1


def test_a_second_exception_of_one_host_call_goes_to_the_unraisable_hook():
    rig = Rig()
    rig.open_stream()
    rig.metrics.faults = Faults("RecordAssertion", 0)
    second = Faults("RecordAssertion", 0)  # counts afresh
    rig.metrics.faults.on_raise = lambda error: setattr(rig.metrics, "faults", second)
    unraisable = []
    hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
    try:
        # Two messages without data: two soft assertions in one call.
        with pytest.raises(HostFailure, match="RecordAssertion #0"):
            rig.client.last(BIND).OnResponseDataChunkReceived(
                fps.frame({"message_id": "m0", "from": "topic", "data": {}})
                + fps.frame({"message_id": "m1", "from": "topic", "data": {}}))
    finally:
        sys.unraisablehook = hook
    assert [str(u.exc_value) for u in unraisable] == ["RecordAssertion #0"]
    assert unraisable[0].exc_value is second.raised[0]


@pytest.mark.parametrize("thread", ["same", "other"])
def test_an_executor_that_keeps_raising_loses_no_work(thread):
    # Work the executor refused is due on a later turn of the host's loop:
    # the call that asks the executor for that turn is refused too, so it
    # waits for the manager's next host call, on whichever thread. The call
    # that refused it returns; none of the work is lost.
    with VirtualClock() as clock:
        host = MemoryHost(clock=clock)
        refused = []

        def refuse(delay_ms, location, closure):
            refused.append(location.ToString())
            raise HostFailure("executor down")
        host.executor.ScheduleWork = refuse
        unraisable = []
        hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
        raised = []

        def subscribe():
            try:
                host.manager.SubscribeToMyOrvel("a", "s", host.callback("subscribed"))
            except HostFailure as e:
                raised.append(e)
        try:
            if thread == "same":
                subscribe()
            else:
                worker = threading.Thread(target=subscribe)
                worker.start()
                worker.join()
        finally:
            sys.unraisablehook = hook
        # The topic request's pacing, then the one ask for a later turn.
        assert len(raised) == 1 and len(unraisable) == len(refused) - 1
        assert refused[-1].startswith("host_queue.cc:")
        assert host.client.requests == []
        del host.executor.ScheduleWork
        host.start(stream_auth())  # the next host call runs what was due
        settle(host)
        assert host.events.count(("subscribed", Status.SUCCESS)) == 1


def test_a_reconnection_the_executor_refused_runs_and_frees_the_slot():
    # The host keeps the exception (and with it the closure it was handed):
    # the reconnection runs all the same, on a later turn, and a later
    # failure reconnects again.
    rig = Rig()
    rig.open_stream()
    rig.executor.faults = Faults("ScheduleWork", 0)
    try:
        rig.client.last(BIND).OnResponseComplete(Status.TEMPORARILY_UNAVAILABLE)
    except HostFailure as kept:
        error = kept
    assert rig.client.paths().count(BIND) == 1
    rig.executor.run_posted()
    assert rig.client.paths().count(BIND) == 2
    rig.client.last(BIND).OnResponseComplete(Status.TEMPORARILY_UNAVAILABLE)
    rig.executor.run_posted()
    assert rig.client.paths().count(BIND) == 3
    del error


# ---------------------------------------------------------------------------
# A delegate after its request ended.

def test_an_acknowledgement_completed_twice_delivers_once():
    rig = Rig()
    rig.open_stream()
    assert rig.push("m1", "m2")
    first = rig.requests(ACK)[0][2]
    rig.answer(first)
    rig.answer(first)
    assert len(rig.notifications()) == 1
    assert len(rig.requests(ACK)) == 2  # m2's, and only one in flight
    assert rig.metrics.assertions


def test_a_request_kept_by_a_raising_execute_is_answered_once():
    # The raise already counted as the failed answer; what the host later
    # reports on the delegate it kept must not answer again.
    rig = Rig()
    rig.open_stream()
    rig.client.keep_then_fail = True
    with pytest.raises(HostFailure):
        rig.push("m1")
    rig.client.keep_then_fail = False
    heard = [("notification", "topic", 8)]  # unanswered: heard at once
    assert rig.notifications() == heard and len(rig.executor.posted) == 1
    rig.answer(rig.requests(ACK)[0][2])
    assert rig.notifications() == heard
    assert len(rig.executor.posted) == 1

    # The same for a stream: the kept one stays ended.
    rig = Rig()
    rig.client.keep_then_fail = True
    with pytest.raises(HostFailure):
        rig.start()
    rig.client.keep_then_fail = False
    assert rig.events == [("connection", Status.GENERIC_ERROR)]
    kept = rig.client.last(BIND)
    assert kept.ShouldCancelRequest()  # the host is told to abort it
    kept.OnResponseCodeReceived(200)
    kept.OnResponseDataChunkReceived(fps.frame(fps.data_message("m1", "topic", 1)))
    kept.OnResponseComplete(Status.SUCCESS)
    assert rig.requests(ACK) == []
    assert rig.events == [("connection", Status.GENERIC_ERROR)]
    assert rig.client.paths().count(BIND) == 1 and len(rig.executor.posted) == 1


def test_a_token_request_kept_by_a_raising_execute_answers_once():
    rig = Rig()
    rig.client.keep_then_fail = True
    with pytest.raises(HostFailure):
        rig.start(QmxAuthData())
    rig.client.keep_then_fail = False
    rig.executor.run_posted()                       # the retry
    kept, retry = [r.delegate for r in rig.requests(SUBSCRIBE)]
    assert kept.ShouldCancelRequest()
    rig.answer(kept, body=b'{"token":"T2"}')        # ignored
    rig.answer(retry, body=b'{"token":"T2"}')
    assert rig.client.paths().count(BIND) == 1


def test_an_acknowledgement_dropped_unanswered_does_not_hold_back_later_ones():
    # The host lets go of the acknowledgement's delegate without answering:
    # the next message takes it as unanswered (m1 heard, a reconnection)
    # instead of queueing behind it for good.
    rig = Rig()
    rig.open_stream()
    rig.client.dropping = {ACK}
    assert rig.push("m1")
    rig.client.dropping = set()
    assert rig.push("m2")
    assert len(rig.requests(ACK)) == 2
    assert rig.notifications() == [("notification", "topic", 8)]
    assert len(rig.executor.posted) == 1
    rig.answer(rig.requests(ACK)[1][2])
    assert rig.notifications() == [("notification", "topic", 8)] * 2


def test_an_ended_stream_delivers_nothing_and_opens_no_second_stream():
    rig = Rig()
    rig.open_stream()
    stream = rig.client.last(BIND)
    stream.OnResponseComplete(Status.SUCCESS)  # drained: one new stream
    assert rig.client.paths().count(BIND) == 2
    stream.OnResponseComplete(Status.SUCCESS)
    assert rig.client.paths().count(BIND) == 2
    body = fps.frame(fps.data_message("m1", "topic", 1))
    assert not stream.OnResponseDataChunkReceived(body)
    assert rig.requests(ACK) == []
    stream.OnResponseCodeReceived(200)
    assert rig.events == []


# ---------------------------------------------------------------------------
# The request body.

@pytest.mark.parametrize("size", [10 ** 12, 2 ** 62, 2 ** 64 - 1])
def test_a_huge_body_request_gets_the_body_only(size):
    rig = Rig()
    rig.start(QmxAuthData())
    _, rc, delegate = rig.client.requests[0]
    n, body = delegate.OnRequestDataRequested(size)
    assert n == len(body) == rc.request_body_size
    got = []
    delegate.OnRequestDataRequestedAsync(size, lambda n, data: got.append((n, data)))
    assert got == [(n, body)]


# ---------------------------------------------------------------------------
# Exceptions that stop the host.

@pytest.mark.parametrize("first, second, raised", [
    (HostFailure, KeyboardInterrupt, 1),
    (HostFailure, SystemExit, 1),
    (KeyboardInterrupt, HostFailure, 0),
    (KeyboardInterrupt, SystemExit, 0),
    (SystemExit, KeyboardInterrupt, 0),
], ids=lambda v: v.__name__ if isinstance(v, type) else None)
def test_an_exception_that_stops_the_host_is_the_one_raised(first, second, raised):
    # Two soft assertions in one host call, each RecordAssertion raising: an
    # exception that is not an Exception (Ctrl-C, sys.exit()) is raised even
    # after an ordinary one, which goes to the unraisable hook; of two of one
    # kind, the first is raised.
    rig = Rig()
    rig.open_stream()
    errors = [first("first"), second("second")]
    pending = list(errors)

    def record(location):
        raise pending.pop(0)
    rig.metrics.RecordAssertion = record
    unraisable = []
    hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
    try:
        with pytest.raises(BaseException) as info:
            rig.client.last(BIND).OnResponseDataChunkReceived(
                fps.frame({"message_id": "m0", "from": "topic", "data": {}})
                + fps.frame({"message_id": "m1", "from": "topic", "data": {}}))
    finally:
        sys.unraisablehook = hook
    assert not pending
    assert info.value is errors[raised]
    assert [u.exc_value for u in unraisable] == [errors[1 - raised]]


# ---------------------------------------------------------------------------
# The host's log sink.

@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, HostFailure],
                         ids=lambda v: v.__name__)
def test_what_log_raises_comes_out_of_the_host_call_that_logged(error, capfd):
    # A stream cut by a transport error is logged ("schedule retry"): Log
    # raises (Ctrl-C arriving inside it, say), the line goes to standard
    # error, the manager goes on as if it had been logged, and the exception
    # comes out of the delegate call, as from any other callback.
    rig = Rig()
    rig.open_stream()
    raised = []

    class Sink(InstrumentationProvider):
        def Log(self, log_level, line):
            raised.append(error("in Log"))
            raise raised[-1]
    sink = Sink()
    Instrumentation.Initialize(sink)
    unraisable = []
    hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
    try:
        with pytest.raises(error) as info:
            rig.client.last(BIND).OnResponseComplete(Status(58))
    finally:
        sys.unraisablehook = hook
        Instrumentation.Initialize(None)
    assert info.value is raised[0]
    # Every line after the first raised too: reported, as a second exception
    # of one host call is.
    assert [u.exc_value for u in unraisable] == raised[1:]
    logged = [line for line in capfd.readouterr().err.splitlines() if "schedule retry" in line]
    assert len(logged) == 1, logged
    # The retry was scheduled all the same.
    rig.executor.run_until_idle()
    assert rig.client.paths().count(BIND) == 2


# ---------------------------------------------------------------------------
# A completion callback of a request that is over for the manager.

@pytest.mark.parametrize("over", ["live", "kept by a raising Execute", "manager gone"])
@pytest.mark.parametrize("call", ["OnRequestDataRequestedAsync", "FlushReceivedDataChunksAsync"])
def test_a_raising_completion_callback_raises_from_the_delegate_call(call, over):
    rig = Rig()
    rig.client.keep_then_fail = over == "kept by a raising Execute"
    try:
        rig.start(QmxAuthData())
    except HostFailure:
        pass
    rig.client.keep_then_fail = False
    delegate = rig.client.requests[0].delegate
    if over == "manager gone":
        rig.manager = None
        gc.collect()

    def complete(*args):
        raise HostFailure("completion")
    unraisable = []
    hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
    try:
        with pytest.raises(HostFailure, match="completion"):
            if call == "OnRequestDataRequestedAsync":
                delegate.OnRequestDataRequestedAsync(1000, complete)
            else:
                delegate.FlushReceivedDataChunksAsync(complete)
    finally:
        sys.unraisablehook = hook
    assert unraisable == []


# ---------------------------------------------------------------------------
# A host call into one manager nested in a host call into another.

def test_a_nested_host_call_into_another_manager_raises_only_its_own_work():
    # A's notification callback reports B's stream failure (a host call into
    # B) and catches what it raises. B's executor refuses the reconnection,
    # which is then due on B's own later turn, and B's client raises for it
    # there: each exception surfaces in a call into B; A's call raises
    # nothing of B's.
    a, b = Rig(), Rig()
    a.open_stream()
    b.open_stream()
    b.executor.faults = Faults("ScheduleWork", 0)
    b.client.failing = True
    caught, heard = [], []

    def on_a(kind, *args):
        a.events.append((kind,) + args)
        if kind == "notification":
            try:
                b.client.last(BIND).OnResponseComplete(Status(58))
            except HostFailure as e:
                caught.append(e)
            heard.extend(b.events)
    a.record = on_a
    unraisable = []
    hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
    try:
        assert a.push("m1")
        a.answer(a.requests(ACK)[0][2])
    finally:
        sys.unraisablehook = hook
    assert a.notifications() == [("notification", "topic", 8)]
    assert [str(e) for e in caught] == ["ScheduleWork #0"] and unraisable == []
    assert heard == [("connection", Status(58))]
    # B's later turn: the reconnection's stream fails to open, in B's call.
    with pytest.raises(HostFailure, match="cannot start a thread"):
        b.executor.run_posted()
    assert b.events[-1] == ("connection", Status.GENERIC_ERROR)
