"""Notifications per second through the whole module, from Python.

For each transport the benchmark builds a notification stream in memory
(10,000 notifications by default, each with its own message id and version)
and cuts it into chunks of a fixed size, so frames straddle chunk boundaries.

  module     A PushNotificationManager on a host whose HttpClient answers
             every request from memory: no sockets, no threads.  The stream's
             chunks are fed one by one; every acknowledgement the module sends
             is completed at once (200).  Timed from the first chunk to the
             last notification callback.
  reference  The same work written in plain Python, as a user would without
             the module: cut the frames, decode them (JSON, or the protobuf
             stream body), build each acknowledgement body and call the
             notification callback with the topic and version + 1.

The reference half needs nothing; the module half needs the built module on
PYTHONPATH (e.g. PYTHONPATH=build-demo/python) and is skipped without it.

    /usr/bin/python3 bench/notifications_benchmark.py [--count N] [--chunk BYTES ...] [--repeat R]
"""

import argparse
import collections
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                os.pardir, "python", "examples"))

from fake_push_service import (ack_request, data_message, frame,  # noqa: E402
                               quoted_ack_body, read_varint, stream_message)

TOKEN = "T1"


# ---------------------------------------------------------------------------
# The streams.

def notifications(count):
    return [("m%d" % i, "Orvel" if i % 4 else "team-orvel-%d" % (i % 97), 1000 + i)
            for i in range(count)]


def stream_transport_body(items):
    return b"".join(frame(data_message(mid, topic, version), seq=i)
                    for i, (mid, topic, version) in enumerate(items))


def connection_transport_body(items):
    return b"".join(stream_message(mid, topic, {"version": str(version)})
                    for mid, topic, version in items)


def cut(body, size):
    return [body[i:i + size] for i in range(0, len(body), size)]


# ---------------------------------------------------------------------------
# The plain-Python reference.

def reference_stream_transport(chunks, send_ack, notify):
    """Length-prefixed JSON frames: [[seq, [message]]]."""
    buffer = bytearray()
    for chunk in chunks:
        buffer += chunk
        pos = 0
        while True:
            newline = buffer.find(b"\n", pos)
            if newline < 0:
                break
            length = int(buffer[pos:newline])
            end = newline + 1 + length
            if end > len(buffer):
                break
            value = json.loads(buffer[newline + 1:end])
            pos = end
            if not (isinstance(value, list) and len(value) == 1 and isinstance(value[0], list)
                    and len(value[0]) == 2 and isinstance(value[0][1], list)
                    and len(value[0][1]) == 1):
                continue
            message = value[0][1][0] or {}
            message_id = str(message.get("message_id") or "")
            if not message_id:
                continue
            data = message.get("data") or {}
            send_ack(("{'token': '" + TOKEN + "',message_id: '" + message_id + "'}").encode())
            notify(str(message.get("from") or ""), _version(data.get("version")))
        del buffer[:pos]


def _fields(buf, pos, end):
    """Yields (tag byte, payload) of the length-delimited fields in buf[pos:end]."""
    while pos < end:
        tag = buf[pos]
        length, pos = read_varint(buf, pos + 1)
        yield tag, buf[pos:pos + length]
        pos += length


def reference_connection_transport(chunks, send_ack, notify):
    """Stream-body fields: 0A <ConnectDownstreamResponse>, 12 status, 7A noop."""
    buffer = bytearray()
    for chunk in chunks:
        buffer += chunk
        pos = 0
        while pos < len(buffer):
            try:
                length, start = read_varint(buffer, pos + 1)
            except ValueError:
                break
            if start + length > len(buffer):
                break
            tag, field = buffer[pos], bytes(buffer[start:start + length])
            pos = start + length
            if tag != 0x0A:
                continue
            for tag, message in _fields(field, 0, len(field)):
                if tag != 0x0A:
                    continue
                message_id, topic, data = "", "", {}
                for tag, value in _fields(message, 0, len(message)):
                    if tag == 0x0A:
                        message_id = value.decode()
                    elif tag == 0x32:
                        topic = value.decode()
                    elif tag == 0x22:
                        entry = dict(_fields(value, 0, len(value)))
                        data[entry.get(0x0A, b"").decode()] = entry.get(0x12, b"").decode()
                send_ack(ack_request(message_id))
                notify(topic, _version(data.get("version")))
        del buffer[:pos]


def _version(text):
    try:
        value = int(str(text)) if text is not None else None
    except ValueError:
        return 0
    return value + 1 if value is not None and value != 2 ** 63 - 1 else 0


def run_reference(transport, chunks, count):
    delivered = []
    acks = []
    run = reference_stream_transport if transport == "stream" else reference_connection_transport
    started = time.perf_counter()
    run(chunks, acks.append, lambda topic, version: delivered.append((topic, version)))
    elapsed = time.perf_counter() - started
    assert len(delivered) == count == len(acks), (len(delivered), len(acks))
    return elapsed


# ---------------------------------------------------------------------------
# The module, fed from memory.

def run_module(transport, chunks, count):
    import host  # the example host: options and the base classes
    from zerin.client.proto.status_proto import Status
    from zerin.invalidations.push_notification_manager import PushNotificationManager
    from zerin.invalidations.qmx import QmxAuthData

    work = collections.deque()

    class Executor(host.TaskExecutor):
        def ScheduleWork(self, delay_ms, location, schedule_work_closure):
            work.append((schedule_work_closure, ()))

    class Network(host.NetworkDelegate):
        def IsOnline(self):
            return True

        def RecordQuaselHttpError(self, qmx_implementation_type, http_code):
            raise AssertionError("HTTP error %d reported" % http_code)

        def ListenForNetworkStatusChange(self, callback):
            callback(True)

    replies = {
        "/zvt/connect/subscribe": b'{"token":"%s"}' % TOKEN.encode(),
        "/checkin": b'{"sorvik_id":"1111","security_token":"2222","version_info":"v1"}',
        "/register": b"token=R1",
        "/zvt/connect/ack": b"",
        "/v1alpha1:ack": b"",
    }

    class MemoryHttpClient(host.HttpClient):
        stream = None

        def Execute(self, request_context, delegate):
            path = request_context.url.split("://", 1)[1].split("/", 1)[1]
            path = "/" + path.split("?", 1)[0]
            if path in ("/zvt/connect/bind", "/v1alpha1:connectDownstream"):
                self.stream = delegate
                work.append((delegate.OnResponseCodeReceived, (200,)))
            else:
                work.append((self.answer, (request_context, delegate, replies[path])))

        @staticmethod
        def answer(request_context, delegate, body):
            if request_context.has_body_data_sender:
                delegate.OnRequestDataRequested(request_context.request_body_size)
            delegate.OnResponseCodeReceived(200)
            if body:
                delegate.OnResponseDataChunkReceived(body)
            delegate.OnResponseComplete(Status.SUCCESS)

    def run_all():
        while work:
            fn, args = work.popleft()
            fn(*args)

    delivered = []
    connected = []
    base = "http://memory.invalid"
    options = host.stream_options(base) if transport == "stream" else host.connection_options(base)
    network, metrics, executor, client = (Network(), host.HostMetricsDelegate(), Executor(),
                                          MemoryHttpClient())
    manager = PushNotificationManager(options, network, metrics, executor, client)
    manager.Start(QmxAuthData(), -1, lambda status, auth: connected.append(status),
                  lambda topic, version: delivered.append((topic, version)),
                  lambda status: connected.append(status))
    run_all()
    assert connected == [Status.SUCCESS] and client.stream is not None, connected

    started = time.perf_counter()
    for chunk in chunks:
        if not client.stream.OnResponseDataChunkReceived(chunk):
            raise AssertionError("the module cancelled the stream")
        run_all()
    elapsed = time.perf_counter() - started
    assert len(delivered) == count, (len(delivered), count)
    assert not metrics.assertions, metrics.assertions
    client.stream = None  # drop the stream's delegate before the manager
    del manager
    return elapsed


# ---------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--chunk", type=int, nargs="+", default=[1024, 8192, 65536],
                        help="chunk sizes in bytes")
    parser.add_argument("--repeat", type=int, default=3, help="best of this many runs")
    args = parser.parse_args()

    try:
        import host
        module_error = host.ZERIN_IMPORT_ERROR
    except ImportError as e:
        module_error = e
    items = notifications(args.count)
    print("%d notifications per run, best of %d" % (args.count, args.repeat))
    for transport, body in (("stream", stream_transport_body(items)),
                            ("connection", connection_transport_body(items))):
        for size in args.chunk:
            chunks = cut(body, size)
            reference = min(run_reference(transport, chunks, args.count)
                            for _ in range(args.repeat))
            line = "%-10s transport, %5d-byte chunks: %8.0f notifications/s plain Python" % (
                transport, size, args.count / reference)
            if module_error is None:
                try:
                    module = min(run_module(transport, chunks, args.count)
                                 for _ in range(args.repeat))
                    line += ", %8.0f through the module (module/reference %.2f)" % (
                        args.count / module, reference / module)
                except AssertionError as e:
                    line += ", module run failed: %s" % e
            print(line)
    if module_error is not None:
        print("module: not measured (%s)" % module_error)
    # Keeps the acknowledgement body helpers honest: same bytes as the module's.
    assert quoted_ack_body(TOKEN, "m1") == b"{'token': 'T1',message_id: 'm1'}"


if __name__ == "__main__":
    main()
