"""HTTP, metrics, connectivity and manager bindings, driven in memory.

A manager runs over an HttpClient that only records each request and its
delegate, and an executor that only records posted work, all on the test's
thread, so every delegate call is made by the test itself.
"""

import gc
import weakref

import pytest

from zerin.client.base.buffer import Buffer
from zerin.client.base.chunked_buffer import ChunkedBuffer
from zerin.client.common.http_client import HttpClient, HttpMethod, RequestContext
from zerin.client.common.http_delegate import HttpDelegate
from zerin.client.common.metrics_delegate import MetricsDelegate
from zerin.client.proto.invalidations_proto import QmxImplementationType
from zerin.client.proto.status_proto import Status
from zerin.invalidations.push_notification_manager import (
    PushNotificationManager, PushNotificationManagerOptions)
from zerin.invalidations.qmx import NetworkDelegate, QmxAuthData

from memory_host import (BASE, FORM, MemoryClient, MemoryExecutor as Executor, MemoryHost,
                         MemoryMetrics as Metrics, MemoryNetwork as Net, Unjudged,
                         connection_auth, fps, options, stream_auth)


class Rig(MemoryHost):
    """A manager over recording services; `events` collects its callbacks."""

    def __init__(self, opts=None):
        super().__init__(opts, with_auth_data=True)

    def complete(self, index, code, body=b""):
        delegate = self.client.requests[index].delegate
        delegate.OnResponseCodeReceived(code)
        if body:
            assert delegate.OnResponseDataChunkReceived(body)
        delegate.OnResponseComplete(Status.SUCCESS)


def stored_connection_auth():
    return connection_auth("1111", "2222", "R1")


def test_http_method_is_scoped_and_built_from_integers():
    assert [m.name for m in (HttpMethod.GET, HttpMethod.POST, HttpMethod.PUT,
                             HttpMethod.HEAD, HttpMethod.DELETE)] == \
        ["GET", "POST", "PUT", "HEAD", "DELETE"]
    assert HttpMethod.DELETE == HttpMethod(4) and int(HttpMethod.DELETE) == 4
    assert HttpMethod.GET != 0


@pytest.mark.parametrize("cls", [RequestContext, HttpDelegate])
def test_records_handed_out_by_the_module_have_no_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined!"):
        cls()


def test_request_context_and_body_of_a_token_subscription():
    rig = Rig()
    rig.start()
    (_, rc, delegate), = rig.client.requests
    body = ("authorized_entity=%s&ttl=604800" % "123456789012").encode()
    assert (rc.http_method, rc.url) == (HttpMethod.POST, BASE + "/zvt/connect/subscribe")
    assert rc.headers == [("Content-Type", FORM)]
    assert (rc.has_body_data_sender, rc.has_async_data_reader, rc.low_priority) == \
        (True, False, False)
    assert (rc.request_body_size, rc.max_idle_seconds) == (len(body), -1)

    # The body as bytes, whole, for any size that holds it (decision 1).
    assert delegate.OnRequestDataRequested(1000) == (len(body), body)
    assert delegate.OnRequestDataRequested(len(body)) == (len(body), body)
    got = []
    assert delegate.OnRequestDataRequestedAsync(len(body), lambda n, d: got.append((n, d))) \
        is None
    assert got == [(len(body), body)]  # called before the method returned
    with pytest.raises(TypeError, match="^OnRequestDataRequestedAsync\\(\\) argument 'callback'"):
        delegate.OnRequestDataRequestedAsync(len(body), None)

    # A size below the body: nothing is written past it, an assertion is reported.
    assert delegate.OnRequestDataRequested(3) == (0, b"")
    assert any("OnRequestDataRequested" in a for a in rig.metrics.assertions)

    # headers: a new list on every read; assignment replaces every header.
    headers = rc.headers
    headers.append(("X", "y"))
    assert rc.headers == [("Content-Type", FORM)]
    rc.headers = [("A", "1"), (b"B", b"2")]
    rc.url, rc.http_method, rc.max_idle_seconds = "http://x/", HttpMethod.PUT, 5
    assert (rc.headers, rc.url, rc.http_method, rc.max_idle_seconds) == \
        ([("A", "1"), ("B", "2")], "http://x/", HttpMethod.PUT, 5)

    # The method reads as the member itself, every time; a value that is no
    # member, as a new object equal to it.
    assert rc.http_method is rc.http_method is HttpMethod.PUT
    rc.http_method = HttpMethod(7)
    assert rc.http_method == HttpMethod(7) and int(rc.http_method) == 7
    assert rc.http_method is not HttpMethod.PUT


def test_binary_acknowledgement_body_reaches_python_as_bytes():
    # A message id of 200 bytes makes the varint lengths of the connection
    # transport's acknowledgement non-UTF-8 bytes.
    rig = Rig(options(QmxImplementationType.ZVT_CONNECTION))
    rig.start(stored_connection_auth())
    (_, rc, downstream), = rig.client.requests
    assert (rc.http_method, rc.url, rc.max_idle_seconds) == \
        (HttpMethod.GET, BASE + "/v1alpha1:connectDownstream", 7200)
    assert not rc.has_body_data_sender and rc.request_body_size == -1
    assert rc.headers == [("X-Vand-Api-Key", "key"), ("Authorization", "checkin 1111:2222 v1"),
                          ("Content-Type", "application/x-protobuf")]
    downstream.OnResponseCodeReceived(200)
    message_id = "m" * 200
    assert downstream.OnResponseDataChunkReceived(
        fps.stream_message(message_id, "Orvel", {"version": "41"}) + fps.NOOP)
    _, rc, ack = rig.client.requests[1]
    assert rc.url == BASE + "/v1alpha1:ack"
    n, body = ack.OnRequestDataRequested(rc.request_body_size)
    assert n == len(body) == rc.request_body_size
    assert fps.parse_ack_request(body) == message_id.encode()
    ack.OnResponseCodeReceived(200)
    ack.OnResponseComplete(Status.SUCCESS)
    assert rig.events[-1] == ("notification", "Orvel", 42)


def test_response_chunks_as_chunked_buffer_bytes_or_str():
    rig = Rig()
    rig.start(stream_auth())
    (_, _, bind), = rig.client.requests
    bind.OnResponseCodeReceived(200)
    bind.OnResponseHeaderReceived("Content-Type", b"text/plain")
    frame = fps.frame(fps.data_message("m1", "Orvel", 1))
    chunk = ChunkedBuffer(frame[:5])
    assert bind.OnResponseDataChunkReceived(chunk)
    assert bind.OnResponseDataChunkReceived(chunk)  # moved out: now empty, no bytes
    assert bind.OnResponseDataChunkReceived(frame[5:10])
    assert bind.OnResponseDataChunkReceived(frame[10:].decode())
    assert len(rig.client.requests) == 2  # the acknowledgement of the whole frame
    # What neither overload takes is refused with both signatures listed.
    for wrong in (None, 7, bytearray(b"x")):
        with pytest.raises(TypeError, match=r"(?s)ChunkedBuffer\) -> bool.*bytes\) -> bool"):
            bind.OnResponseDataChunkReceived(wrong)
    assert not bind.ShouldCancelRequest() and bind.IsOnline()
    flushed = []
    bind.FlushReceivedDataChunksAsync(lambda: flushed.append(True))
    assert flushed == [True]


def test_header_values_round_trip_bytes_that_are_not_utf8():
    rig = Rig(options(QmxImplementationType.ZVT_CONNECTION, api_key=b"k\xff".decode(
        "utf-8", "surrogateescape")))
    rig.start(stored_connection_auth())
    (_, rc, _), = rig.client.requests
    value = rc.headers[0][1]
    assert value == "k\udcff" and value.encode("utf-8", "surrogateescape") == b"k\xff"


def test_metrics_delegate_itself_ignores_assertions_and_a_subclass_hears_each():
    class Silent(MetricsDelegate):
        pass
    for metrics in (MetricsDelegate(), Silent()):
        metrics.RecordAssertion  # bound, callable from Python
        assert PushNotificationManager(options(backoff=False), Net(), metrics,
                                       Executor(), MemoryClient()) is not None
    rig = Rig(options(backoff=False))
    assert len(rig.metrics.assertions) == 3
    assert all("PushNotificationManager" in a for a in rig.metrics.assertions)


def test_options_defaults_and_no_sender_identity():
    o = PushNotificationManagerOptions()
    assert o.qmx_implementation_type == QmxImplementationType.ZVT_STREAM
    assert (o.qmx_web_api_key, o.app_identifier, o.qmx_token_ttl_secs) == ("", "", 604800)
    assert (o.exponential_backoff_start_ms, o.exponential_backoff_limit_ms,
            o.exponential_backoff_multiplier) == (0, 0, 0)
    assert o.zvt_stream_base_uri.startswith("https://")
    assert not hasattr(o, "qmx_authorized_entity")


def test_network_delegate_is_asked_then_listened_to():
    rig = Rig()
    assert rig.net.calls == ["IsOnline", "ListenForNetworkStatusChange"]
    assert rig.net.listener.__doc__.startswith("(arg0: bool) -> None")
    rig.net.listener(False)
    rig.net.listener(True)


def unreadable(base, name, error):
    """A subclass of `base` whose method `name` cannot be read: its lookup
    raises `error`, through a property or through `__getattribute__`."""
    def fail(self):
        raise error
    if isinstance(error, BaseException) and not isinstance(error, Exception):
        def lookup(self, attribute):
            if attribute == name:
                fail(self)
            return object.__getattribute__(self, attribute)
        return type("Unreadable", (base,), {"__getattribute__": lookup})
    return type("Unreadable", (base,), {name: property(fail)})


def pure(name):
    return RuntimeError('Tried to call pure virtual function "%s"' % name)


# (the delegate's class, what the constructor raises): a method left to the
# interface, or one whose lookup raises the host's own exception, which
# comes out unchanged.
@pytest.mark.parametrize("cls, error", [
    (type("Partial", (Net,), {"ListenForNetworkStatusChange":
                              NetworkDelegate.__dict__["ListenForNetworkStatusChange"]}),
     pure("NetworkDelegate::ListenForNetworkStatusChange")),
    (type("Partial", (Net,), {"IsOnline": NetworkDelegate.__dict__["IsOnline"]}),
     pure("NetworkDelegate::IsOnline")),
    (unreadable(Net, "IsOnline", LookupError("no route")), LookupError("no route")),
    (unreadable(Net, "ListenForNetworkStatusChange", ValueError("gone")), ValueError("gone")),
    (unreadable(Net, "IsOnline", KeyboardInterrupt()), KeyboardInterrupt()),
], ids=["ListenForNetworkStatusChange missing", "IsOnline missing",
        "IsOnline property raises", "ListenForNetworkStatusChange property raises",
        "IsOnline lookup interrupted"])
def test_network_delegate_without_a_method_leaves_no_manager(cls, error):
    with pytest.raises(type(error)) as raised:
        PushNotificationManager(options(), cls(), Metrics(), Executor(), MemoryClient())
    assert str(raised.value) == str(error)


def test_is_online_result_must_be_a_bool():
    class Bad(Net):
        def IsOnline(self):
            return "yes"
    with pytest.raises(TypeError, match=r"^IsOnline\(\) returned str, not bool$"):
        PushNotificationManager(options(), Bad(), Metrics(), Executor(), MemoryClient())


class NoExecute(HttpClient):
    pass


# (the client's class, what Start raises): Execute left to the interface,
# or unreadable (the host's own exception, unchanged).
@pytest.mark.parametrize("cls, error", [
    (NoExecute, pure("HttpClient::Execute")),
    (unreadable(NoExecute, "Execute", LookupError("no transport")), LookupError("no transport")),
    (unreadable(NoExecute, "Execute", KeyboardInterrupt()), KeyboardInterrupt()),
], ids=["missing", "property raises", "lookup interrupted"])
def test_http_client_without_execute_fails_the_request_only(cls, error):
    metrics = Metrics()
    manager = PushNotificationManager(options(), Net(), metrics, Executor(), cls())
    with pytest.raises(type(error)) as raised:
        manager.Start(QmxAuthData(), -1, None, None, None)
    assert str(raised.value) == str(error)
    assert len(metrics.assertions) == 2  # the two None callbacks
    pure_execute = str(pure("HttpClient::Execute"))

    # The bound method, called from Python, reaches the same error and leaves
    # the Python delegate usable.
    rig = Rig()
    rig.start()
    _, rc, delegate = rig.client.requests[0]
    with pytest.raises(RuntimeError, match=pure_execute):
        HttpClient.Execute(NoExecute(), rc, delegate)
    assert delegate.OnRequestDataRequested(rc.request_body_size)[0] == rc.request_body_size


@pytest.mark.parametrize("position", range(4))
def test_none_for_a_service_is_a_type_error(position):
    services = [Net(), Metrics(), Executor(), MemoryClient()]
    services[position] = None
    with pytest.raises(TypeError):
        PushNotificationManager(options(), *services)


def test_manager_keeps_its_services_alive():
    client, executor, net, metrics = MemoryClient(), Executor(), Net(), Metrics()
    refs = [weakref.ref(o) for o in (client, executor, net, metrics)]
    manager = PushNotificationManager(options(), net, metrics, executor, client)
    del client, executor, net, metrics
    gc.collect()
    assert all(r() is not None for r in refs)
    manager.Start(QmxAuthData(), -1, None, None, None)  # asserts; still uses the services
    assert len(refs[0]().requests) == 1
    del manager
    gc.collect()
    assert all(r() is None for r in refs)


def test_a_dropped_manager_ignores_its_requests_and_tasks():
    rig = Rig()
    rig.start(stream_auth())
    (_, _, bind), = rig.client.requests
    bind.OnResponseCodeReceived(200)
    frame = fps.frame(fps.data_message("m1", "Orvel", 1))
    assert bind.OnResponseDataChunkReceived(frame)
    _, _, ack = rig.client.requests[1]
    # A failing acknowledgement leaves a backoff retry posted.
    rig.complete(1, 500)
    assert rig.executor.posted
    client, executor, net = rig.client, rig.executor, rig.net
    rig.manager = None
    gc.collect()
    # Everything the host still holds now does nothing.
    assert bind.ShouldCancelRequest()
    assert not bind.OnResponseDataChunkReceived(frame)
    assert not bind.IsOnline()
    assert bind.OnRequestDataRequested(10) == (0, b"")
    bind.OnResponseCodeReceived(200)
    bind.OnResponseComplete(Status.SUCCESS)
    ack.OnResponseComplete(Status.SUCCESS)
    got = []
    bind.OnRequestDataRequestedAsync(4, lambda n, d: got.append((n, d)))
    assert got == [(0, b"")]
    for work in executor.posted:
        work.closure()
    net.listener(False)
    net.listener(True)
    assert len(client.requests) == 2
    assert rig.events == [("connection", Status.SUCCESS, stream_auth())]


class Number:
    """An argument whose `__index__` raises `error`, and whose `__int__`
    (the binding library's fallback) answers 1."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error

    def __int__(self):
        return 1


class OnlyInt:
    """An argument converted by its `__int__` alone, which raises."""

    def __init__(self, error):
        self.error = error

    def __int__(self):
        raise self.error


class Truncated:
    """An argument converted by its `__trunc__` alone (a number that has
    only `__float__` besides), which raises."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        return 1.0

    def __trunc__(self):
        raise self.error


class Truth:
    """An argument whose `__bool__` raises."""

    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error


def assign(target, name, value):
    setattr(target, name, value)


def answering(net, is_online):
    """`net`, whose IsOnline is `is_online`."""
    net.IsOnline = is_online
    return net


def ask(rig, is_online):
    """A request's delegate asks IsOnline, which is `is_online`."""
    answering(rig.net, is_online)
    return rig.delegate.IsOnline()


# Every kind of call that converts an integer or a truth value from the
# host, with an argument (made from the error) whose conversion raises:
# the module's entry points (a delegate event, a manager call, the
# connectivity listener) and the binding library's functions (a field, a
# constructor, an enumeration); and the answer of an override, whose
# conversion, or the module's look at it (an awaitable's `send`), raises.
CONVERTED = {
    "response code": lambda rig, arg: rig.delegate.OnResponseCodeReceived(Number(arg)),
    "request data size": lambda rig, arg: rig.delegate.OnRequestDataRequested(Number(arg)),
    "async request data size": lambda rig, arg: rig.delegate.OnRequestDataRequestedAsync(
        Number(arg), lambda n, data: None),
    "Start's max_retries": lambda rig, arg: rig.manager.Start(
        QmxAuthData(), OnlyInt(arg), None, None, None),
    "Start's max_retries, by __trunc__": lambda rig, arg: rig.manager.Start(
        QmxAuthData(), Truncated(arg), None, None, None),
    "connectivity listener": lambda rig, arg: rig.net.listener(Truth(arg)),
    "options field": lambda rig, arg: assign(options(), "exponential_backoff_limit_ms",
                                             OnlyInt(arg)),
    "request flag": lambda rig, arg: assign(rig.context, "low_priority", Truth(arg)),
    "request integer": lambda rig, arg: assign(rig.context, "max_idle_seconds", Number(arg)),
    "enumeration value": lambda rig, arg: Status(Number(arg)),
    "buffer size": lambda rig, arg: Buffer(b"abc", Number(arg)),
    "IsOnline's answer, to a delegate": lambda rig, arg: ask(rig, lambda: Truth(arg)),
    "IsOnline's answer, to the constructor": lambda rig, arg: PushNotificationManager(
        options(), answering(Net(), lambda: Truth(arg)), Metrics(), Executor(),
        MemoryClient()),
    "IsOnline's awaitable answer": lambda rig, arg: ask(rig, lambda: Unjudged(arg)),
}


@pytest.mark.filterwarnings("ignore:The delegation of int:DeprecationWarning")
@pytest.mark.parametrize("error", [LookupError("no digits"), TypeError("no digits either"),
                                   KeyboardInterrupt()],
                         ids=["LookupError", "TypeError", "KeyboardInterrupt"])
@pytest.mark.parametrize("call", CONVERTED)
def test_an_argument_whose_conversion_raises_raises_it(call, error):
    """What the host's `__index__`, `__int__`, `__trunc__` or `__bool__`
    raised comes out of the call unchanged: never dropped for the binding
    library's fallback (`__int__` in place of `__index__`) or for a
    TypeError, not even a TypeError of the host's own, which the
    interpreter's refusal of an object with no integer value would look
    like."""
    rig = Rig()
    rig.start()
    rig.context, rig.delegate = rig.client.requests[0][1:]
    with pytest.raises(type(error)) as raised:
        CONVERTED[call](rig, error)
    assert raised.value is error
    # The request goes on: a good argument is taken.
    rig.delegate.OnResponseCodeReceived(200)


class Unprintable:
    """What no call takes, whose `__repr__` raises (the first time: a
    failing test's report shows it)."""

    def __init__(self, error):
        self.error = error

    def fail(self):
        error, self.error = self.error, None
        if error is not None:
            raise error

    def __repr__(self):
        self.fail()
        return "Unprintable()"


async def _unawaited():
    raise AssertionError("a coroutine the module was handed ran")


class Nameless(Unprintable):
    """An override (a callable object, which has no `__qualname__`) that
    returns a coroutine."""

    def __call__(self):
        return _unawaited()


class Misnamed(Nameless):
    """Such an override whose lookup of a name it lacks (its
    `__qualname__`) raises, as a proxy's does."""

    def __getattr__(self, name):
        self.fail()
        raise AttributeError(name)


class Label(str):
    """Text of the host's own class, whose repr is the host's code."""

    def __repr__(self):
        return "Label()"


class Unclosable(Unjudged):
    """A coroutine of another implementation, whose `close` raises."""

    def send(self, value):
        raise AssertionError("a coroutine the module was handed ran")

    def close(self):
        raise self.error


# Every refusal of the module's that shows a host object (its repr, its
# name) or closes what the host returned, with that object (made from the
# error) whose code raises there: the module's entry points' refusal of an
# argument, and of a coroutine that an override returned.
WORDED = {
    "connectivity listener": lambda rig, arg: rig.net.listener(Unprintable(arg)),
    "manager call": lambda rig, arg: rig.manager.Start(
        QmxAuthData(), Unprintable(arg), None, None, None),
    "manager call, plain values after it": lambda rig, arg: rig.manager.Start(
        Unprintable(arg), 12345, "plain-text-arg", b"raw", 2.5, True, None, 10 ** 5000,
        Label("x"), on_failure=0),
    "override without a name": lambda rig, arg: ask(rig, Nameless(arg)),
    "override whose name raises": lambda rig, arg: ask(rig, Misnamed(arg)),
    "override's coroutine whose close raises": lambda rig, arg: ask(
        rig, lambda: Unclosable(arg)),
}


# How the rows above that show more than the failing object end the
# refusal's text: a plain value (an int, str, bytes, float, bool or None of
# those types themselves), whose repr calls none of the host's methods, is
# shown after the host's code raised, but for an int too long to print
# (beyond the interpreter's limit of digits), whose ValueError is not kept;
# an object of the host's class is not shown.
SHOWN = {
    "manager call, plain values after it": ", <unprintable>, 12345, 'plain-text-arg', b'raw', "
                                           "2.5, True, None, <unprintable>, <unprintable>; "
                                           "kwargs: on_failure=0",
}


@pytest.mark.parametrize("error", [LookupError("no words"), KeyboardInterrupt()],
                         ids=["LookupError", "KeyboardInterrupt"])
@pytest.mark.parametrize("call", WORDED)
def test_a_refusal_that_shows_a_host_object_keeps_what_its_code_raised(call, error):
    """The refusal's TypeError has what the host's code raised as its
    context, as an exception raised while handling it would, and shows
    what it can without more of the host's code (SHOWN); what is not an
    `Exception` (KeyboardInterrupt) comes out in its place, unchanged."""
    rig = Rig()
    rig.start()
    rig.context, rig.delegate = rig.client.requests[0][1:]
    stops = not isinstance(error, Exception)
    with pytest.raises(type(error) if stops else TypeError) as raised:
        WORDED[call](rig, error)
    assert (raised.value if stops else raised.value.__context__) is error
    if not stops and call in SHOWN:
        assert str(raised.value).endswith(SHOWN[call])
    rig.delegate.OnResponseCodeReceived(200)


def test_signatures_name_python_types():
    assert "Callable[[str, int], None]" in PushNotificationManager.Start.__doc__
    assert "zerin.client.common.http_delegate.HttpDelegate" in HttpClient.Execute.__doc__
    assert "-> Tuple[int, bytes]" in HttpDelegate.OnRequestDataRequested.__doc__
    assert "Callable[[bool], None]" in NetworkDelegate.ListenForNetworkStatusChange.__doc__


@pytest.mark.parametrize("dropped_in", ["notification", "connection", "failure"])
def test_a_host_callback_may_drop_the_last_reference_to_the_manager(dropped_in):
    rig = Rig()
    manager = weakref.ref(rig.manager)

    def drop(*args):
        rig.events.append((dropped_in,) + args)
        rig.manager = None
    callbacks = {"connection": lambda s, a: None, "notification": lambda t, v: None,
                 "failure": lambda s: None}
    callbacks[dropped_in] = drop
    if dropped_in == "failure":
        rig.manager.Start(QmxAuthData(), 0, callbacks["connection"],
                          callbacks["notification"], callbacks["failure"])
        rig.complete(0, 500, b"down")
    else:
        rig.manager.Start(stream_auth(), -1, callbacks["connection"],
                          callbacks["notification"], callbacks["failure"])
        (_, _, bind), = rig.client.requests
        bind.OnResponseCodeReceived(200)  # the connection callback
        if dropped_in == "notification":
            # Two messages: the second acknowledgement goes out before the
            # first one's notification is heard (the host hears last); a
            # manager let go of in that notification sends nothing more.
            assert bind.OnResponseDataChunkReceived(
                fps.frame(fps.data_message("m1", "Orvel", 1))
                + fps.frame(fps.data_message("m2", "Orvel", 2)))
            rig.complete(1, 200)
            assert len(rig.client.requests) == 3
    # The manager lived until the delegate call that reached the callback had
    # returned, and then went.
    assert [e[0] for e in rig.events] == [dropped_in]
    gc.collect()
    assert manager() is None
    for _, _, delegate in rig.client.requests:
        assert delegate.ShouldCancelRequest()
        delegate.OnResponseCodeReceived(200)
        delegate.OnResponseComplete(Status.SUCCESS)
    assert [e[0] for e in rig.events] == [dropped_in]
