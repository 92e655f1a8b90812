"""The local push service (python/examples/fake_push_service.py) on its own,
and the example host's HTTP client against it, without the module.

The end-to-end tests of the module rely on both: the service must frame its
replies byte for byte as the module expects and must reject every request
that is not exactly what the module is meant to send, while taking whatever
headers a client's HTTP library adds beside the module's; the host's client must
deliver the events of one exchange in order, on its event loop, and finish
each exchange exactly once.
"""

import http.client
import itertools
import json
import os
import socket
import struct
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))

import fake_push_service as fps  # noqa: E402
import host  # noqa: E402

ENTITY = "123456789012"
FORM = "application/x-www-form-urlencoded"


@pytest.fixture
def service():
    threads = set(threading.enumerate())
    svc = fps.FakePushService(entity=ENTITY, api_key="key", app="app").start()
    yield svc
    svc.stop()
    assert set(threading.enumerate()) <= threads, "the service left threads running"


def call(svc, method, target, headers=(), body=None):
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=5)
    try:
        conn.putrequest(method, target, skip_accept_encoding=True)
        for k, v in headers:
            conn.putheader(k, v)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def subscribe(svc):
    status, body = call(svc, "POST", "/zvt/connect/subscribe", [("Content-Type", FORM)],
                        ("authorized_entity=%s&ttl=604800" % ENTITY).encode())
    assert status == 200
    return json.loads(body)["token"]


def check_in(svc):
    status, body = call(svc, "POST", "/checkin", [("Content-Type", "application/json")],
                        b"{'checkin': {}, 'version': 3}")
    assert status == 200
    creds = json.loads(body)
    return creds["sorvik_id"], creds["security_token"], creds["version_info"]


def connection_headers(cid, tok, ver):
    return [("X-Vand-Api-Key", "key"), ("Authorization", "checkin %s:%s %s" % (cid, tok, ver)),
            ("Content-Type", "application/x-protobuf")]


def test_wire_helpers_match_the_documented_bytes():
    assert fps.frame({"message_id": "m1", "from": "Orvel", "data": {"version": "41"}}) == \
        b'66\n[[0,[{"message_id":"m1","from":"Orvel","data":{"version":"41"}}]]]'
    assert fps.stream_message("m1", "t", {"a": "b"}).hex(" ") == \
        "0a 11 0a 0f 0a 02 6d 31 22 06 0a 01 61 12 01 62 32 01 74"
    assert fps.ack_request("abc") == bytes.fromhex("0a 05 0a 03 61 62 63")
    assert fps.ack_request("") == b"\x0a\x00"
    long_id = "x" * 200
    assert fps.parse_ack_request(fps.ack_request(long_id)) == long_id.encode()
    assert fps.NOOP == b"\x7a\x00"
    assert fps.quoted_ack_body("T1", "m1") == b"{'token': 'T1',message_id: 'm1'}"
    assert fps.escape_url_component("a b/c") == "a%20b%2Fc"
    assert fps.escape_url_component("~x-y_z.!") == "~x-y_z.%21"
    assert fps.escape_url_component(b"\xe9") == "%E9"
    assert fps.token_record("abc", 5) == bytes.fromhex("0a 03 61 62 63 10 05")
    assert fps.decode_fields(fps.credentials_record("1", "2", "v")) == {1: b"1", 2: b"2", 3: b"v"}
    with pytest.raises(ValueError):
        fps.parse_ack_request(b"\x0a\x05\x0a\x03ab")


def test_bind_stream_is_chunked_exactly(service):
    token = subscribe(service)
    sock = socket.create_connection(("127.0.0.1", service.port), timeout=5)
    sock.sendall(b"GET /zvt/connect/bind?token=%s HTTP/1.1\r\nHost: x\r\n\r\n" % token.encode())
    stream = service.wait_stream()
    two = [("m1", "Orvel", 41), ("m2", "team-orvel-7", 7)]
    stream.send_notifications(*two)
    stream.drain()
    received = b""
    while True:
        data = sock.recv(65536)
        if not data:
            break
        received += data
    sock.close()
    head, _, body = received.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 ") and b"Transfer-Encoding: chunked" in head
    first = b"".join(fps.frame(fps.data_message(*n)) for n in two)
    drain = fps.frame(fps.DRAIN_NOTICE)
    assert body == b"%x\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n" % (len(first), first, len(drain), drain)
    assert stream.closed_by == "end"
    service.check()


GOOD_SUBSCRIBE = ("POST", "/zvt/connect/subscribe", [("Content-Type", FORM)],
                  ("authorized_entity=%s&ttl=604800" % ENTITY).encode())


@pytest.mark.parametrize("method,target,headers,body,problem", [
    ("POST", "/zvt/connect/subscribe", [], GOOD_SUBSCRIBE[3], "headers"),
    ("POST", "/zvt/connect/subscribe", [("Content-Type", FORM)],
     b"authorized_entity=999999999999&ttl=604800", "entity"),
    ("POST", "/zvt/connect/subscribe", [("Content-Type", FORM)], b"ttl=1", "body"),
    ("POST", "/zvt/connect/subscribe?x=1", *GOOD_SUBSCRIBE[2:], "query"),
    ("GET", "/zvt/connect/bind?token=unknown", [], None, "never issued"),
    ("GET", "/zvt/connect/bind?token=T1", [("Content-Type", "application/json")], None, "headers"),
    ("POST", "/zvt/connect/ack", [("Content-Type", "application/json")],
     b'{"token": "T1", "message_id": "m1"}', "quoted"),
    ("POST", "/checkin", [("Content-Type", "application/json")],
     b"{'checkin': {}, 'version':3}", "body"),
    ("POST", "/register", [("Authorization", "QelLogin 1:2"), ("Content-Type", FORM),
                           ("content-type", FORM)],
     b"&device=1&info=v1&app=app&sender=%s&X-scope=*" % ENTITY.encode(), "repeated Content-Type"),
    ("POST", "/register", [("Authorization", "QelLogin 9:2"), ("Content-Type", FORM)],
     b"&device=9&info=v1&app=app&sender=%s&X-scope=*" % ENTITY.encode(), "unknown device"),
    ("GET", "/v1alpha1:connectDownstream", [("Authorization", "checkin 1:2 v1")], None, "headers"),
    ("POST", "/v1/perusertopics/%s/rel/topics/?subscriber_token=s" % ENTITY,
     [("Content-Type", "application/json"), ("Authorization", "OAuth a")],
     b'{"public_topic_name": "Orvel"}', "body"),
    ("DELETE", "/v1/perusertopics/%s/rel/topics/team-orvel-1?subscriber_token=s" % ENTITY,
     [("Content-Type", "application/json"), ("Authorization", "OAuth a")], None,
     "subscription.is_public=true&"),
    ("GET", "/nowhere", [], None, "no such endpoint"),
    ("GET", "/zvt/connect/ack", [], None, "no such endpoint"),  # a route's wrong method
    # What an HTTP library adds never hides a header the module must not send,
    # nor a wrong value of one it sends.
    ("POST", "/zvt/connect/subscribe", [("User-Agent", "python-urllib3/2.0"),
                                        ("Content-Type", FORM), ("Authorization", "OAuth a")],
     GOOD_SUBSCRIBE[3], "unexpected Authorization"),
    ("POST", "/zvt/connect/subscribe", [("Accept", "*/*"), ("Content-Type", "text/plain")],
     GOOD_SUBSCRIBE[3], "headers"),
    ("GET", "/zvt/connect/bind?token=T1", [("Authorization", "QelLogin 1:2")], None, "headers"),
    ("GET", "/v1alpha1:connectDownstream",
     [("X-Vand-Api-Key", "other"), ("Authorization", "checkin 1:2 v1"),
      ("Content-Type", "application/x-protobuf")], None, "api key"),
    # In any order and any case, each of the module's headers still comes once.
    ("GET", "/v1alpha1:connectDownstream",
     [("Authorization", "checkin 1:2 v1"), ("X-Vand-Api-Key", "key"),
      ("Content-Type", "application/x-protobuf"), ("X-Vand-Api-Key", "key")], None,
     "repeated X-Vand-Api-Key"),
    ("POST", "/v1alpha1:ack",
     [("Content-Type", "application/x-protobuf"), ("X-Vand-Api-Key", "key"),
      ("Authorization", "checkin 1:2 v1"), ("content-type", "application/x-protobuf")],
     fps.ack_request("m1"), "repeated Content-Type"),
    ("POST", "/v1alpha1:ack",
     [("Content-Type", "application/x-protobuf"), ("Authorization", "checkin 1:2 v1")],
     fps.ack_request("m1"), "missing X-Vand-Api-Key"),
    # Malformed: where the request goes, or where its body ends, is ambiguous.
    ("POST", "/zvt/connect/subscribe", [("Content-Length", "5"), *GOOD_SUBSCRIBE[2]],
     GOOD_SUBSCRIBE[3], "content-length sent more than once"),
    ("POST", "/zvt/connect/subscribe", [("Host", "elsewhere"), *GOOD_SUBSCRIBE[2]],
     GOOD_SUBSCRIBE[3], "host sent more than once"),
])
def test_requests_that_differ_are_rejected_and_reported(service, method, target, headers, body,
                                                         problem):
    subscribe(service)  # issues T1
    service.add_device("1", "2", "v1")
    status, _ = call(service, method, target, headers, body)
    assert status in (400, 404)
    assert len(service.problems) == 1 and problem in service.problems[0], service.problems
    with pytest.raises(AssertionError):
        service.check()


LIBRARY_HEADERS = [("User-Agent", "python-urllib3/2.0"), ("Accept-Encoding", "identity"),
                   ("Accept", "*/*"), ("Connection", "keep-alive")]


def test_headers_an_http_library_adds_are_accepted(service):
    # Before the module's headers, as libraries put them, and between them.
    status, body = call(service, "POST", "/zvt/connect/subscribe",
                        LIBRARY_HEADERS + [("Content-Type", FORM)], GOOD_SUBSCRIBE[3])
    assert status == 200, body
    cid, tok, ver = check_in(service)
    auth, form = ("QelLogin %s:%s" % (cid, tok),
                  "&device=%s&info=%s&app=app&sender=%s&X-scope=*" % (cid, ver, ENTITY))
    status, body = call(service, "POST", "/register",
                        [("Authorization", auth)] + LIBRARY_HEADERS + [("Content-Type", FORM)],
                        form.encode())
    assert status == 200, body
    assert service.requests_for("register")[0].module_headers == [("Authorization", auth),
                                                                  ("Content-Type", FORM)]
    service.check()


# Headers clients and their libraries add beside the module's, sets as they
# come: a service ignores every one it does not know.
CLIENT_HEADER_SETS = {
    # QNetworkAccessManager: always Accept-Language, and Cache-Control and
    # Pragma when told to bypass its cache (AlwaysNetwork).
    "qt": [("Accept-Encoding", "gzip, deflate"), ("Accept-Language", "en-US,*"),
           ("User-Agent", "Mozilla/5.0"), ("Cache-Control", "no-cache"),
           ("Pragma", "no-cache"), ("Connection", "Keep-Alive")],
    "browser": [("DNT", "1"), ("Origin", "http://localhost:8080"), ("Accept", "*/*"),
                ("Sec-Fetch-Mode", "cors"), ("Accept-Language", "de-CH, de;q=0.9")],
    "custom": [("X-Request-Id", "4f2a-91"), ("X-Trace", "1"), ("x-trace", "2")],
    # An offer to switch protocols, which a server that does not take it ignores.
    "upgrade": [("Connection", "Upgrade, HTTP2-Settings"), ("Upgrade", "h2c"),
                ("HTTP2-Settings", "AAMAAABkAAQAAP__")],
}


def good_requests(svc):
    """One request per route as the module sends it:
    {route: (method, target, the module's headers, body)}."""
    token, (cid, tok, ver) = subscribe(svc), check_in(svc)
    # Plain replies for the two stream routes: no stream left to end.
    svc.always("bind", fps.Reply(200))
    svc.always("downstream", fps.Reply(200))
    topics = "/v1/perusertopics/%s/rel/topics/" % ENTITY
    topic_headers = [("Content-Type", "application/json"), ("Authorization", "OAuth a")]
    return {
        "subscribe": GOOD_SUBSCRIBE[1:],
        "bind": ("/zvt/connect/bind?token=" + token, [], None),
        "ack": ("/zvt/connect/ack", [("Content-Type", "application/json")],
                fps.quoted_ack_body(token, "m1")),
        "checkin": ("/checkin", [("Content-Type", "application/json")],
                    b"{'checkin': {}, 'version': 3}"),
        "register": ("/register", [("Authorization", "QelLogin %s:%s" % (cid, tok)),
                                   ("Content-Type", FORM)],
                     ("&device=%s&info=%s&app=app&sender=%s&X-scope=*"
                      % (cid, ver, ENTITY)).encode()),
        "downstream": ("/v1alpha1:connectDownstream", connection_headers(cid, tok, ver), None),
        "connection_ack": ("/v1alpha1:ack", connection_headers(cid, tok, ver),
                           fps.ack_request("m1")),
        "topic_subscribe": (topics + "?subscriber_token=s", topic_headers,
                            b"{'public_topic_name': 'Orvel'}"),
        "topic_unsubscribe": (topics + "Orvel?subscriber_token=s", topic_headers, None),
    }


METHODS = {"bind": "GET", "downstream": "GET", "topic_unsubscribe": "DELETE"}


def interleaved(module, added):
    """`added` before, between and after the module's headers."""
    out = []
    for i in range(max(len(module), len(added))):
        out += added[i:i + 1] + module[i:i + 1]
    return out


@pytest.mark.parametrize("added", CLIENT_HEADER_SETS.values(), ids=CLIENT_HEADER_SETS)
def test_headers_a_client_adds_are_accepted_and_recorded_on_every_route(service, added):
    for route, (target, module, body) in good_requests(service).items():
        status, reply = call(service, METHODS.get(route, "POST"), target,
                             interleaved(module, added), body)
        assert status == 200, (route, reply)
        request = service.requests_for(route)[-1]
        assert request.module_headers == module, route
        # What http.client adds itself (Host, Content-Length) beside them.
        assert [h for h in request.other_headers
                if h[0] not in ("Host", "Content-Length")] == added, route
    service.check()


def _fault(fault, module):
    """The module's headers with one fault; None where the route has none
    that can have it."""
    names = {k.lower() for k, _ in module}
    if fault == "missing":
        return module[1:] if module else None
    if fault == "wrong":
        return ([(k, "text/plain" if k == "Content-Type" else v) for k, v in module]
                if "content-type" in names else None)
    if fault == "repeated":
        return module + [(module[-1][0].upper(), module[-1][1])] if module else None
    absent = [n for n in ("Content-Type", "Authorization", "X-Vand-Api-Key")
              if n.lower() not in names]
    return module + [(absent[0], "x")] if absent else None


@pytest.mark.parametrize("fault,problem", [
    ("missing", "; missing {}"), ("wrong", "'text/plain'"), ("repeated", "; repeated {}"),
    ("unexpected", "; unexpected {}")])
def test_the_modules_headers_missing_wrong_repeated_or_unexpected_are_refused(service, fault,
                                                                            problem):
    # With a client's own headers beside them, which change nothing.
    refused = 0
    for route, (target, module, body) in good_requests(service).items():
        headers = _fault(fault, module)
        if headers is None:
            continue
        status, reply = call(service, METHODS.get(route, "POST"), target,
                             interleaved(headers, CLIENT_HEADER_SETS["qt"]), body)
        named = {"missing": module[:1], "repeated": module[-1:],
                 "unexpected": headers[-1:]}.get(fault, [("",)])[0][0]
        assert status == 400 and problem.format(named) in reply.decode(), (route, reply)
        assert service.requests_for(route)[-1].status == 400
        refused += 1
    assert refused >= 7  # every route but bind, or but the two with all three headers


def test_the_modules_headers_are_accepted_in_any_order(service):
    # A library may write them in any order (some put Authorization and
    # Content-Type before the rest) and in any case, as HTTP allows.
    cid, tok, ver = check_in(service)
    service.always("downstream", fps.Reply(200))  # a plain reply: no stream to end
    for route, method, target, body in [
            ("downstream", "GET", "/v1alpha1:connectDownstream", None),
            ("connection_ack", "POST", "/v1alpha1:ack", fps.ack_request("m1"))]:
        for order in itertools.permutations(connection_headers(cid, tok, ver)):
            assert call(service, method, target, order, body)[0] == 200, service.problems
        lower = [(k.lower(), v) for k, v in connection_headers(cid, tok, ver)[::-1]]
        assert call(service, method, target, lower, body)[0] == 200, service.problems
        assert [r.fields["client_id"] for r in service.requests_for(route)] == [cid] * 7
    auth = ("Authorization", "QelLogin %s:%s" % (cid, tok))
    form = "&device=%s&info=%s&app=app&sender=%s&X-scope=*" % (cid, ver, ENTITY)
    assert call(service, "POST", "/register", [("Content-Type", FORM), auth],
                form.encode())[0] == 200
    assert call(service, "POST", "/v1/perusertopics/%s/rel/topics/?subscriber_token=s" % ENTITY,
                [("Authorization", "OAuth a"), ("Content-Type", "application/json")],
                b"{'public_topic_name': 'Orvel'}")[0] == 200
    service.check()


SECRET = "s3cr3t-t0ken-77"
DEVICE_1_FORM = b"&device=1&info=v1&app=app&sender=%s&X-scope=*" % ENTITY.encode()


@pytest.mark.parametrize("method,target,headers,body,shown", [
    ("GET", "/v1alpha1:connectDownstream",  # a wrong security token
     [("X-Vand-Api-Key", "key"), ("Authorization", "checkin 1:%s v1" % SECRET),
      ("Content-Type", "application/x-protobuf")], None, False),
    ("POST", "/v1alpha1:ack",  # a wrong API key
     [("X-Vand-Api-Key", SECRET), ("Authorization", "checkin 1:2 v1"),
      ("Content-Type", "application/x-protobuf")], fps.ack_request("m1"), True),
    ("GET", "/v1alpha1:connectDownstream",  # an authorization of another form
     [("X-Vand-Api-Key", "key"), ("Authorization", "Bearer " + SECRET),
      ("Content-Type", "application/x-protobuf")], None, True),
    ("GET", "/v1alpha1:connectDownstream",  # a header repeated: the list is shown
     [("X-Vand-Api-Key", SECRET), ("Authorization", "checkin 1:%s v1" % SECRET),
      ("Content-Type", "application/x-protobuf"), ("Content-Type", "text/plain")], None, True),
    ("POST", "/register",
     [("Authorization", "QelLogin 1:" + SECRET), ("Content-Type", FORM)], DEVICE_1_FORM, False),
    ("GET", "/zvt/connect/bind?token=" + SECRET, [], None, True),  # never issued
    ("POST", "/zvt/connect/ack", [("Content-Type", "application/json"), ("X-Trace", "1")],
     fps.quoted_ack_body(SECRET, "m1"), True),
    ("POST", "/v1/perusertopics/%s/rel/topics/?subscriber_token=%s" % (ENTITY, SECRET),
     [("Authorization", "OAuth " + SECRET)], b"{'public_topic_name': 'Orvel'}", True),
], ids=["security_token", "api_key", "other_scheme", "listed", "register", "bind_query",
        "ack_body", "topic"])
def test_a_refused_credential_is_masked_in_every_problem(service, method, target, headers,
                                                          body, shown):
    service.add_device("1", "2", "v1")
    status, reply = call(service, method, target, headers, body)
    assert status == 400
    with pytest.raises(AssertionError) as raised:
        service.check()
    text = str(raised.value) + "\n" + reply.decode()
    assert not any(SECRET[i:i + 4] in text for i in range(len(SECRET) - 3)), text
    # Where it is shown at all, as the module's log lines mask it.
    assert ("<Redacted>     " in text) == shown, text


def test_connection_transport_round_trip(service):
    cid, tok, ver = check_in(service)
    auth = [("Authorization", "QelLogin %s:%s" % (cid, tok)), ("Content-Type", FORM)]
    form = "&device=%s&info=%s&app=app&sender=%s&X-scope=*" % (cid, ver, ENTITY)
    assert call(service, "POST", "/register", auth, form.encode()) == (200, b"token=R1")

    conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=5)
    conn.request("GET", "/v1alpha1:connectDownstream", headers=dict(connection_headers(cid, tok, ver)))
    stream = service.wait_stream()
    response = conn.getresponse()
    stream.send_notifications(("m1", "Orvel", 41), ("m2", "Orvel", 42))
    stream.push(fps.NOOP, fps.stream_status(0))
    stream.end()
    assert response.read() == (fps.stream_message("m1", "Orvel", {"version": "41"})
                               + fps.stream_message("m2", "Orvel", {"version": "42"})
                               + b"\x7a\x00\x12\x00")
    conn.close()

    assert call(service, "POST", "/v1alpha1:ack", connection_headers(cid, tok, ver),
                fps.ack_request("m2"))[0] == 200
    assert call(service, "POST", "/register", auth, (form + "&delete=1").encode())[0] == 200
    assert service.deleted_devices == [cid]
    routes = [(r.route, r.fields.get("message_id")) for r in service.requests]
    assert routes == [("checkin", None), ("register", None), ("downstream", None),
                      ("connection_ack", "m2"), ("register", None)]
    service.check()


def test_scripted_replies_then_defaults(service):
    service.script("subscribe", fps.Reply(500, "busy"), fps.Reply(201, '{"token":12345}'))
    service.script("ack", fps.Reply(200, delay=0.3), fps.Reply(401))
    assert call(service, "POST", *GOOD_SUBSCRIBE[1:]) == (500, b"busy")
    assert json.loads(call(service, "POST", *GOOD_SUBSCRIBE[1:])[1]) == {"token": 12345}
    assert "12345" in service.stream_tokens  # a scripted token is accepted later on
    assert subscribe(service) == "T1"
    ack = ("POST", "/zvt/connect/ack", [("Content-Type", "application/json")],
           fps.quoted_ack_body("12345", "m1"))
    started = time.monotonic()
    assert call(service, *ack)[0] == 200
    assert time.monotonic() - started >= 0.3
    assert call(service, *ack)[0] == 401
    assert call(service, *ack)[0] == 200
    service.always("ack", fps.Reply(500))
    service.script("ack", fps.Reply(429))
    assert [call(service, *ack)[0] for _ in range(3)] == [429, 500, 500]
    service.always("ack")
    assert call(service, *ack)[0] == 200
    service.script("bind", fps.Reply(429))
    assert call(service, "GET", "/zvt/connect/bind?token=T1")[0] == 429
    service.script("ack", fps.Reply(0))  # the connection closes without a reply
    with pytest.raises(http.client.RemoteDisconnected):
        call(service, *ack)
    service.check()


def test_stop_ends_streams_and_idle_connections(service):
    token = subscribe(service)
    idle = http.client.HTTPConnection("127.0.0.1", service.port, timeout=5)
    idle.request("POST", "/zvt/connect/ack", body=fps.quoted_ack_body(token, "m"),
                 headers={"Content-Type": "application/json"})
    idle.getresponse().read()  # the connection stays open (HTTP/1.1)
    streaming = http.client.HTTPConnection("127.0.0.1", service.port, timeout=5)
    streaming.request("GET", "/zvt/connect/bind?token=" + token)
    stream = service.wait_stream()
    service.stop()  # the fixture checks that every thread is gone
    assert stream.closed_by == "shutdown"
    idle.close()
    streaming.close()


def new_client(svc, kind):
    """A stream token (bind) or device credentials (downstream), freshly issued."""
    return subscribe(svc) if kind == "bind" else check_in(svc)


def open_stream(svc, kind, client, conn=None):
    """Opens a stream on `conn` (a new connection by default)."""
    conn = conn or http.client.HTTPConnection("127.0.0.1", svc.port, timeout=5)
    if kind == "bind":
        conn.request("GET", "/zvt/connect/bind?token=" + client)
    else:
        conn.request("GET", "/v1alpha1:connectDownstream",
                     headers=dict(connection_headers(*client)))
    stream = svc.wait_stream()
    return conn, conn.getresponse(), stream


def end_stream(opened):
    """Ends the stream cleanly; returns its body."""
    conn, response, stream = opened
    stream.end()
    body = response.read()
    conn.close()
    return body


def acknowledge(svc, kind, client, message_id):
    if kind == "bind":
        return call(svc, "POST", "/zvt/connect/ack", [("Content-Type", "application/json")],
                    fps.quoted_ack_body(client, message_id))[0]
    return call(svc, "POST", "/v1alpha1:ack", connection_headers(*client),
                fps.ack_request(message_id))[0]


@pytest.mark.parametrize("resend", [True, False], ids=["resend", "send_once"])
@pytest.mark.parametrize("kind", ["bind", "downstream"])
def test_unacknowledged_messages_open_the_clients_next_stream(kind, resend):
    threads = set(threading.enumerate())
    with fps.FakePushService(entity=ENTITY, api_key="key", app="app",
                             resend_unacknowledged=resend) as svc:
        client, other = new_client(svc, kind), new_client(svc, kind)
        burst = [("m1", "Orvel", 41), ("m2", "team-orvel-7", 7), ("m3", "Orvel", 42)]
        first = open_stream(svc, kind, client)
        first[2].send_notifications(*burst)
        end_stream(first)
        svc.script("ack" if kind == "bind" else "connection_ack", fps.Reply(500))
        assert [acknowledge(svc, kind, client, m) for m in ("m1", "m3")] == [500, 200]
        assert svc.unacknowledged() == ["m1", "m2"]  # kept whether sent again or not

        # Another client's stream carries none of them.
        assert end_stream(open_stream(svc, kind, other)) == b""
        # The client's next stream starts with them, in the order first sent.
        again = open_stream(svc, kind, client)
        kept = burst[:2] if resend else []
        resent = b"".join(again[2].encode_notification(*n) for n in kept)
        assert end_stream(again) == resent
        assert again[2].resent == [m for m, _, _ in kept]
        assert again[2].chunks_sent == ([resent] if kept else [])  # one chunk

        assert [acknowledge(svc, kind, client, m) for m in ("m2", "m1")] == [200, 200]
        assert svc.unacknowledged() == []
        assert end_stream(open_stream(svc, kind, client)) == b""
        svc.check()
    assert set(threading.enumerate()) <= threads, "the service left threads running"


def raw_stream_body(svc, kind, client):
    """Opens a stream over a plain socket; returns (socket, stream)."""
    sock = socket.create_connection(("127.0.0.1", svc.port), timeout=5)
    if kind == "bind":
        head = b"GET /zvt/connect/bind?token=%s HTTP/1.1\r\nHost: x\r\n" % client.encode()
    else:
        head = b"GET /v1alpha1:connectDownstream HTTP/1.1\r\nHost: x\r\n" + b"".join(
            b"%s: %s\r\n" % (k.encode(), v.encode()) for k, v in connection_headers(*client))
    sock.sendall(head + b"\r\n")
    return sock, svc.wait_stream()


def read_to_end(sock):
    received = b""
    while data := sock.recv(65536):
        received += data
    sock.close()
    return received.partition(b"\r\n\r\n")[2]


@pytest.mark.parametrize("kind", ["bind", "downstream"])
def test_a_stream_cut_inside_an_http_chunk(service, kind):
    # The size line of the chunk, then only part of its data: the body is
    # cut inside an HTTP chunk, not between two.
    client = new_client(service, kind)
    sock, stream = raw_stream_body(service, kind, client)
    message = stream.encode_notification("m1", "Orvel", 41)
    stream.push(b"whole")
    stream.abort_inside_chunk(message, keep=5)
    assert read_to_end(sock) == b"5\r\nwhole\r\n%x\r\n%s" % (len(message), message[:5])
    assert stream.wait_closed(5) and stream.closed_by == "abort"
    assert stream.chunks_sent == [b"whole", message[:5]]

    # By default all but the last byte; a client's library reports the cut.
    # Messages sent so are kept, and sent again on the next stream.
    conn, response, stream = open_stream(service, kind, client)
    stream.send_notifications(("m1", "Orvel", 41), cut_inside=True)
    read = b""
    with pytest.raises(http.client.IncompleteRead):
        while data := response.read1(65536):
            read += data
    assert read == message[:-1]
    conn.close()
    assert service.unacknowledged() == ["m1"]
    assert end_stream(open_stream(service, kind, client)) == message
    for keep in (-1, len(message)):
        with pytest.raises(ValueError, match="keep"):
            stream.abort_inside_chunk(message, keep=keep)
    with pytest.raises(ValueError, match="keep"):
        stream.abort_inside_chunk(b"")
    service.check()


@pytest.mark.parametrize("kind", ["bind", "downstream"])
def test_streams_are_numbered_in_the_order_their_requests_arrived(service, kind,
                                                                  monkeypatch):
    # Two clients' stream requests, the first one's head written only after
    # the second request has arrived: the first is still stream 0, and each
    # stream says whose it is.
    route = "bind" if kind == "bind" else "downstream"
    clients = [new_client(service, kind), new_client(service, kind)]
    end_headers, held = fps._Handler.end_headers, []

    def first_head_late(handler):
        if handler.command == "GET" and not held:
            held.append(handler)
            service.wait_requests(route, 2)
        end_headers(handler)
    monkeypatch.setattr(fps._Handler, "end_headers", first_head_late)

    conns = []
    for count, client in enumerate(clients, 1):
        conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=5)
        if kind == "bind":
            conn.request("GET", "/zvt/connect/bind?token=" + client)
        else:
            conn.request("GET", "/v1alpha1:connectDownstream",
                         headers=dict(connection_headers(*client)))
        service.wait_requests(route, count)
        conns.append(conn)
    streams = [service.wait_stream(i) for i in (0, 1)]
    owners = [(kind, client if kind == "bind" else client[0]) for client in clients]
    assert [s.client for s in streams] == owners
    assert [s.index for s in streams] == [0, 1]
    assert [s.request for s in streams] == service.requests_for(route)
    for conn, stream in zip(conns, streams):
        response = conn.getresponse()
        stream.end()
        assert response.read() == b""
        conn.close()
    service.check()


ACK_ROUTE = {"bind": "ack", "downstream": "connection_ack"}


def client_with_one_message(svc, kind):
    """A fresh client whose stream sent m1 and ended; m1 is not acknowledged yet."""
    client = new_client(svc, kind)
    opened = open_stream(svc, kind, client)
    opened[2].send_notifications(("m1", "Orvel", 41))
    end_stream(opened)
    return client


@pytest.mark.parametrize("kind", ["bind", "downstream"])
@pytest.mark.parametrize("reply,kept", [
    (fps.Reply(0), ["m1"]),               # not taken: m1 is sent again
    (fps.Reply(200, cut=True), []),       # taken, the answer lost: m1 is not
    (fps.Reply(500, cut=True), ["m1"]),   # refused, the answer lost: m1 is
], ids=["not_taken", "taken", "refused"])
def test_a_cut_acknowledgement_counts_as_its_status_says(service, kind, reply, kept):
    client = client_with_one_message(service, kind)
    service.script(ACK_ROUTE[kind], reply)
    with pytest.raises(http.client.RemoteDisconnected):  # not a byte of a reply
        acknowledge(service, kind, client, "m1")
    recorded = service.requests_for(ACK_ROUTE[kind])[-1]
    assert (recorded.status, recorded.cut) == (reply.status, True)
    assert service.unacknowledged() == kept
    again = open_stream(service, kind, client)
    end_stream(again)
    assert again[2].resent == kept
    service.check()


@pytest.mark.parametrize("kind", ["bind", "downstream"])
def test_a_late_acknowledgement_is_taken_when_it_arrives(service, kind):
    client = client_with_one_message(service, kind)
    service.script(ACK_ROUTE[kind], fps.Reply(200, delay=1.0))
    statuses = []
    acking = threading.Thread(target=lambda: statuses.append(
        acknowledge(service, kind, client, "m1")))
    acking.start()
    service.wait_requests(ACK_ROUTE[kind])
    assert service.unacknowledged() == [] and acking.is_alive()  # before its reply
    acking.join()
    assert statuses == [200]
    service.check()


def test_a_held_reply_is_taken_on_arrival_and_answered_when_released(service):
    # Held until the test releases it, whatever the time: a refusal the
    # module hears at the moment a scenario needs it. One never released is
    # ended by the service's stop, and leaves no thread behind.
    client = client_with_one_message(service, "bind")
    release = threading.Event()
    service.script("ack", fps.Reply(200, hold=release), fps.Reply(403, hold=threading.Event()))
    answers = []

    def acknowledge_in_background():
        thread = threading.Thread(target=lambda: answers.append(
            _answer_or_error(lambda: acknowledge(service, "bind", client, "m1"))))
        thread.start()
        return thread

    taken = acknowledge_in_background()
    service.wait_requests("ack", 1)
    assert service.unacknowledged() == []  # taken before its answer
    taken.join(0.3)
    assert taken.is_alive() and not answers  # still held
    release.set()
    taken.join(5)
    assert answers == [200]

    never = acknowledge_in_background()
    service.wait_requests("ack", 2)
    service.stop()
    never.join(5)
    assert len(answers) == 2 and isinstance(answers[1], str), answers  # closed, unanswered
    service.check()


def _answer_or_error(call_it):
    try:
        return call_it()
    except (http.client.HTTPException, OSError) as e:
        return type(e).__name__


def test_a_cut_needs_a_status_to_act_as():
    with pytest.raises(ValueError, match="cut=True"):
        fps.Reply(0, cut=True)
    with pytest.raises(TypeError):
        fps.Reply(200, cut="yes")


@pytest.mark.parametrize("ending", ["end", "drain", "abort"])
@pytest.mark.parametrize("kind", ["bind", "downstream"])
def test_a_pooled_connection_is_not_reused_after_a_stream(service, kind, ending):
    # http.client, like any pooling client, keeps a connection for the next
    # request unless the response says it closes.
    client = new_client(service, kind)
    conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=5)
    _, response, stream = open_stream(service, kind, client, conn)
    assert response.getheader("Connection") == "close"
    stream.send_notifications(("m1", "Orvel", 41))
    getattr(stream, ending)()
    if ending == "abort":
        with pytest.raises(http.client.IncompleteRead):
            response.read()
    else:
        response.read()
    assert stream.wait_closed(5) and stream.closed_by == ending.replace("drain", "end")
    # The next request on the same pooled connection object gets its answer.
    if kind == "bind":
        conn.request("POST", "/zvt/connect/ack", body=fps.quoted_ack_body(client, "m1"),
                     headers={"Content-Type": "application/json"})
    else:
        conn.request("POST", "/v1alpha1:ack", body=fps.ack_request("m1"),
                     headers=dict(connection_headers(*client)))
    assert conn.getresponse().status == 200
    conn.close()
    assert service.unacknowledged() == []
    service.check()


@pytest.mark.parametrize("headers,status,closes", [
    (b"Content-Length: %d\r\n", 200, False),
    (b"Connection: keep-alive\r\nContent-Length: %d\r\n", 200, False),
    (b"Connection: close\r\nContent-Length: %d\r\n", 200, True),
    (b"Content-Length: %d0x\r\n", 400, True),  # the body cannot be read
], ids=["plain", "keep_alive", "close", "unreadable"])
def test_a_reply_says_whether_the_connection_closes(service, headers, status, closes):
    token = subscribe(service)
    body = fps.quoted_ack_body(token, "m1")
    request = (b"POST /zvt/connect/ack HTTP/1.1\r\nHost: x\r\n"
               b"Content-Type: application/json\r\n" + headers % len(body) + b"\r\n" + body)
    with socket.create_connection(("127.0.0.1", service.port), timeout=5) as sock:
        for _ in range(1 if closes else 2):  # an open connection serves a second one
            sock.sendall(request)
            response = http.client.HTTPResponse(sock)
            response.begin()
            response.read()
            assert response.status == status
            assert response.getheader("Connection") == ("close" if closes else None)
        sock.settimeout(0.5)
        if closes:
            assert sock.recv(1) == b""
        else:
            with pytest.raises(socket.timeout):
                sock.recv(1)
    if status == 400:
        assert "bad Content-Length" in service.problems[0], service.problems
    else:
        service.check()


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_a_request_aborted_before_its_body_is_whole_is_no_fault(service, framing):
    # A host that shuts down aborts what it has out, a request still sending
    # its body included: the service drops it without a problem or a record.
    token = subscribe(service)
    body = fps.quoted_ack_body(token, "m1")
    framed = (b"Content-Length: %d\r\n\r\n" % len(body) + body[:5]
              if framing == "length" else
              b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % len(body) + body[:5])
    acks = len(service.requests_for("ack"))
    with socket.create_connection(("127.0.0.1", service.port), timeout=5) as sock:
        sock.sendall(b"POST /zvt/connect/ack HTTP/1.1\r\nHost: x\r\n"
                     b"Content-Type: application/json\r\n" + framed)
        sock.shutdown(socket.SHUT_WR)
        sock.settimeout(5)
        assert sock.recv(1) == b""  # closed without an answer
    assert len(service.requests_for("ack")) == acks
    service.check()


def reset(sock):
    """Closes `sock` with a reset instead of a clean end, as a client's abort
    of a kept connection may (an abortive close: SO_LINGER with no time)."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


# A client that resets its connection has left, wherever its exchange was:
# the service ends that connection quietly, keeps what it took before, and
# marks a stream closed by the client. A reset of a kept connection between
# two requests printed a ConnectionResetError traceback.
@pytest.mark.parametrize("where,taken", [
    ("between requests", 1),     # the one it answered
    ("inside the body", 0),      # dropped, as a body cut short is
    ("before the answer", 1),    # taken on arrival, the answer held back
    ("on a stream", 0),
])
def test_a_client_that_resets_its_connection_has_left(service, capfd, where, taken):
    token = subscribe(service)
    body = fps.quoted_ack_body(token, "m1")
    ack = (b"POST /zvt/connect/ack HTTP/1.1\r\nHost: x\r\n"
           b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body))
    if where == "before the answer":
        service.script("ack", fps.Reply(200, delay=0.3))
    sock = socket.create_connection(("127.0.0.1", service.port), timeout=5)
    if where == "between requests":
        sock.sendall(ack + body)
        response = http.client.HTTPResponse(sock)
        response.begin()
        response.read()
    elif where == "inside the body":
        sock.sendall(ack + body[:5])
    elif where == "before the answer":
        sock.sendall(ack + body)
        service.wait_requests("ack")
    else:
        sock.sendall(b"GET /zvt/connect/bind?token=%s HTTP/1.1\r\nHost: x\r\n\r\n"
                     % token.encode())
        stream = service.wait_stream()
    time.sleep(0.05)  # the service is reading, or holding its answer back
    reset(sock)
    deadline = time.monotonic() + 5
    while service._sockets and time.monotonic() < deadline:
        time.sleep(0.01)  # the handler is done with the connection
    assert not service._sockets
    assert "Traceback" not in capfd.readouterr().err
    assert [r.status for r in service.requests_for("ack")] == [200] * taken
    if where == "on a stream":
        assert stream.closed_by == "client"
    service.check()


def register(svc, cid, tok, ver, delete=False):
    form = "&device=%s&info=%s&app=app&sender=%s&X-scope=*" % (cid, ver, ENTITY)
    return call(svc, "POST", "/register",
                [("Authorization", "QelLogin %s:%s" % (cid, tok)), ("Content-Type", FORM)],
                (form + ("&delete=1" if delete else "")).encode())


def test_a_deleted_device_is_refused_until_a_fresh_check_in(service):
    device = client_with_one_message(service, "downstream")
    assert register(service, *device)[0] == 200
    assert register(service, *device, delete=True)[0] == 200
    assert service.unacknowledged() == []  # nothing is kept for a deleted device
    service.script("connection_ack", fps.Reply(500))  # left for the next device

    streams = len(service.streams)
    assert call(service, "GET", "/v1alpha1:connectDownstream",
                connection_headers(*device))[0] == 401
    assert acknowledge(service, "downstream", device, "m1") == 401
    assert len(service.streams) == streams
    assert service.unauthorized == [("downstream", device[0]), ("connection_ack", device[0])]
    service.check()  # a refusal, not a bad request

    fresh = check_in(service)
    assert fresh[0] != device[0] and register(service, *fresh)[0] == 200
    opened = open_stream(service, "downstream", fresh)
    opened[2].send_notifications(("m2", "Orvel", 42))
    end_stream(opened)
    assert [acknowledge(service, "downstream", fresh, "m2") for _ in range(2)] == [500, 200]
    assert service.unacknowledged() == [] and len(service.unauthorized) == 2
    service.check()


# ---------------------------------------------------------------------------
# The example host's HTTP client, with a stand-in for the module's delegate.

class Method:
    def __init__(self, name):
        self.name = name


class Request:
    def __init__(self, method, url, headers=(), body=None, max_idle_seconds=-1):
        self.http_method = Method(method)
        self.url = url
        self.headers = list(headers)
        self.has_body_data_sender = body is not None
        self.request_body_size = len(body) if body is not None else -1
        self.max_idle_seconds = max_idle_seconds


class Delegate:
    """Records every call with whether it ran on the event loop."""

    def __init__(self, loop, body=b"", accept_chunks=True):
        self.loop = loop
        self.body = body
        self.accept_chunks = accept_chunks
        self.cancel = False
        self.calls = []
        self.completed = threading.Event()

    def _note(self, *call):
        self.calls.append(call)
        assert self.loop.in_loop() or call[0] == "body"

    def OnRequestDataRequested(self, size):
        self._note("body", size)
        return len(self.body), self.body

    def OnResponseCodeReceived(self, code):
        self._note("code", code)

    def OnResponseHeaderReceived(self, key, value):
        self._note("header", key)

    def OnResponseDataChunkReceived(self, data):
        self._note("chunk", bytes(data))
        return self.accept_chunks

    def ShouldCancelRequest(self):
        return self.cancel

    def OnResponseComplete(self, status):
        self._note("complete", int(status))
        self.completed.set()

    def chunks(self):
        return b"".join(c[1] for c in self.calls if c[0] == "chunk")

    def kinds(self):
        return [c[0] for c in self.calls if c[0] != "header"]


@pytest.fixture
def client():
    loop = host.EventLoop().start()
    http_client = host.HostHttpClient(loop)
    yield http_client
    loop.stop()
    http_client.abort_all()
    assert not loop.errors


def test_host_client_one_shot_exchange_in_order(service, client):
    body = GOOD_SUBSCRIBE[3]
    d = Delegate(client.loop, body)
    client.loop.call(client.Execute, Request("POST", service.base_uri + "/zvt/connect/subscribe",
                                             [("Content-Type", FORM)], body), d)
    assert d.completed.wait(5)
    assert d.kinds() == ["body", "code", "chunk", "complete"]
    assert d.calls[0] == ("body", len(body)) and d.calls[1] == ("code", 200)
    assert json.loads(d.chunks()) == {"token": "T1"} and d.calls[-1] == ("complete", 1)
    assert service.requests[0].body == body
    service.check()


@pytest.mark.parametrize("end", ["cancel", "refuse", "server_abort", "server_end"])
def test_host_client_stream_endings(service, client, end):
    token = subscribe(service)
    d = Delegate(client.loop, accept_chunks=(end != "refuse"))
    client.loop.call(client.Execute,
                     Request("GET", service.base_uri + "/zvt/connect/bind?token=" + token), d)
    stream = service.wait_stream()
    stream.send_notifications(("m1", "Orvel", 41), ("m2", "Orvel", 42))
    if end == "cancel":
        deadline = time.monotonic() + 5
        while "chunk" not in d.kinds() and time.monotonic() < deadline:
            time.sleep(0.01)
        d.cancel = True
    elif end == "server_abort":
        stream.abort()
    elif end == "server_end":
        stream.end()
    assert d.completed.wait(5)
    assert stream.wait_closed(5)
    assert d.kinds() == ["code", "chunk", "complete"]  # both frames arrive in one chunk
    assert d.calls[-1] == ("complete", 1 if end == "server_end" else host.NETWORK_TRANSPORT_ERROR)
    assert stream.closed_by == {"cancel": "client", "refuse": "client", "server_abort": "abort",
                                "server_end": "end"}[end]
    assert client.in_flight() == 0
    time.sleep(0.1)  # nothing arrives after the completion
    assert d.calls[-1][0] == "complete" and d.kinds().count("complete") == 1


def test_host_client_reports_connection_failure(client):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # nothing listens here once closed
    d = Delegate(client.loop)
    client.loop.call(client.Execute, Request("GET", "http://127.0.0.1:%d/x" % port), d)
    assert d.completed.wait(5)
    assert d.calls == [("complete", host.NETWORK_TRANSPORT_ERROR)]


def test_host_client_completes_a_request_whose_body_cannot_be_read(client):
    class Unreadable(Delegate):
        def OnRequestDataRequested(self, size):
            raise UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte")
    d = Unreadable(client.loop)
    client.loop.call(client.Execute, Request("POST", "http://127.0.0.1:9/x", body=b"\xff"), d)
    assert d.completed.wait(5)
    assert d.calls == [("complete", host.NETWORK_TRANSPORT_ERROR)]
    assert [type(e) for e in client.loop.errors] == [UnicodeDecodeError]
    client.loop.errors.clear()


def test_host_client_failure_while_offline_is_reported_as_offline(service, client):
    client.network = host.HostNetworkDelegate(client.loop, online=False)
    token = subscribe(service)
    service.script("ack", fps.Reply(0))
    body = fps.quoted_ack_body(token, "m1")
    d = Delegate(client.loop, body)
    client.loop.call(client.Execute, Request("POST", service.base_uri + "/zvt/connect/ack",
                                             [("Content-Type", "application/json")], body), d)
    assert d.completed.wait(5)
    assert d.calls[-1] == ("complete", int(host.Status.UNAVAILABLE_WHILE_OFFLINE))
    service.check()


def test_demo_without_the_module_fails_after_checking_the_service(tmp_path):
    import subprocess
    env = dict(os.environ, PYTHONPATH=str(tmp_path))  # no zerin here
    demo = os.path.join(os.path.dirname(__file__), os.pardir, "examples", "demo.py")
    done = subprocess.run([sys.executable, demo], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 1, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert "every endpoint answered as expected" in done.stdout
    assert lines[-1] == "FAILED: the module zerin is not built"
