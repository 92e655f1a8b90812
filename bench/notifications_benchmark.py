"""Cost of one notification through the whole module, from Python.

For each transport the benchmark builds a notification stream in memory
(10,000 notifications by default, each with its own message id and version)
and cuts it into chunks of a fixed size, so frames straddle chunk boundaries.
Three clients read the same chunks through the same in-memory host:

  module     A PushNotificationManager.  The host's HttpClient answers every
             request from memory (no sockets, no threads): the stream's chunks
             are fed to the stream's delegate one by one, and every
             acknowledgement the module sends is exchanged in full (the
             request's method, URL and headers read, its body fetched with
             OnRequestDataRequested, response code 200, completion) before the
             next chunk.  The notification callback runs after the
             acknowledgement completes.
  plain      The same client written in plain Python, as a user would without
             the module: cut the frames, decode them (json.loads, or the
             protobuf stream body by hand), check the frame's shape and the
             control members, derive the topic and version, acknowledge each
             message through the same host with the same exchange (one
             acknowledgement at a time, newest waiting first, as the module
             does) and call the notification callback once the acknowledgement
             has completed.
  host       The host alone: a do-nothing stand-in for the module that makes
             the same host calls (one Execute and its exchange per
             notification, the same chunk calls, the same callbacks) with
             everything it would compute prepared in advance.

Each is timed from the first chunk to the last callback; the figures are the
best of --repeat runs, with the spread (worst over best) beside them.  Every
run checks that each notification arrived exactly once with its version and
that each was acknowledged once.

  speed ratio  plain / module time: 1.0 means the module is as fast as the
               plain-Python client.
  own / host   (module - host) / host: the module's own cost per notification
               against the host's own share.

The plain and host halves need nothing; the module half needs the built
module on PYTHONPATH (e.g. PYTHONPATH=build-rel/python) and is skipped
without it.

    /usr/bin/python3 bench/notifications_benchmark.py [--count N] [--chunk BYTES ...]
        [--repeat R] [--transport stream|connection ...] [--clock wall|cpu]
        [--calls N]

It also times single host calls into a manager whose stream is open: an
event the manager ignores (a response header), which is what any host call
pays to enter and leave the module, and a question (ShouldCancelRequest).
"""

import argparse
import collections
import gc
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                os.pardir, "python", "examples"))

import host  # noqa: E402  the example host: options, base classes, Status
from fake_push_service import (ack_request, data_message, frame,  # noqa: E402
                               quoted_ack_body, read_varint, stream_message)

TOKEN = "T1"
BASE = "http://memory.invalid"
SUCCESS = host.Status.SUCCESS
STREAM_PATHS = ("/zvt/connect/bind", "/v1alpha1:connectDownstream")
# The replies of the one-shot requests, by path.
REPLIES = {
    "/zvt/connect/subscribe": b'{"token":"%s"}' % TOKEN.encode(),
    "/checkin": b'{"sorvik_id":"1111","security_token":"2222","version_info":"v1"}',
    "/register": b"token=R1",
    "/zvt/connect/ack": b"",
    "/v1alpha1:ack": b"",
}
ACK_PATHS = ("/zvt/connect/ack", "/v1alpha1:ack")


# ---------------------------------------------------------------------------
# The streams.

def notifications(count):
    return [("m%d" % i, "Orvel" if i % 4 else "team-orvel-%d" % (i % 97), 1000 + i)
            for i in range(count)]


def stream_transport_frames(items):
    return [frame(data_message(mid, topic, version), seq=i)
            for i, (mid, topic, version) in enumerate(items)]


def connection_transport_frames(items):
    return [stream_message(mid, topic, {"version": str(version)})
            for mid, topic, version in items]


def cut(body, size):
    return [body[i:i + size] for i in range(0, len(body), size)]


def frames_per_chunk(frames, size):
    """How many frames each chunk of `size` bytes completes."""
    counts = [0] * ((sum(map(len, frames)) + size - 1) // size)
    end = 0
    for f in frames:
        end += len(f)
        counts[(end - 1) // size] += 1
    return counts


# ---------------------------------------------------------------------------
# The in-memory host, shared by the three clients.

class MemoryExchange:
    """The host's HttpClient.Execute, answering from memory.

    Execute reads the request as a host that sends it would (method, URL,
    headers, body) and queues the exchange; `run()` plays the queued work,
    one event at a time, as the host's event thread would.
    """

    def __init__(self):
        super().__init__()
        self.work = collections.deque()
        self.stream = None
        self.acks = 0

    def Execute(self, request_context, delegate):
        url = request_context.url
        path = url[url.index("/", url.index("//") + 2):].split("?", 1)[0]
        method = request_context.http_method
        headers = request_context.headers
        body = None
        if request_context.has_body_data_sender:
            n, body = delegate.OnRequestDataRequested(request_context.request_body_size)
        if path in STREAM_PATHS:
            self.stream = delegate
            self.work.append((delegate.OnResponseCodeReceived, (200,)))
            return
        if path in ACK_PATHS:
            self.acks += 1
        self.work.append((self.answer, (method, headers, body, delegate, REPLIES[path])))

    @staticmethod
    def answer(method, headers, body, delegate, reply):
        delegate.OnResponseCodeReceived(200)
        if reply:
            delegate.OnResponseDataChunkReceived(reply)
        delegate.OnResponseComplete(SUCCESS)

    def run(self):
        work = self.work
        while work:
            fn, args = work.popleft()
            fn(*args)

    def feed(self, chunks):
        """The timed part: every chunk to the stream, then its queued work."""
        for chunk in chunks:
            if not self.stream.OnResponseDataChunkReceived(chunk):
                raise AssertionError("the client cancelled the stream")
            self.run()


class ModuleClient(MemoryExchange, host.HttpClient):
    pass


class PlainClient(MemoryExchange):
    pass


class PlainRequest:
    """The plain-Python client's request record."""
    __slots__ = ("http_method", "url", "headers", "has_body_data_sender",
                 "request_body_size")

    def __init__(self, http_method, url, headers, body_size):
        self.http_method = http_method
        self.url = url
        self.headers = headers
        self.has_body_data_sender = body_size >= 0
        self.request_body_size = body_size


# ---------------------------------------------------------------------------
# The plain-Python client.

class PlainAck:
    """One acknowledgement exchange."""
    __slots__ = ("acks", "body", "code", "topic", "version")

    def __init__(self, acks, body, topic, version):
        self.acks, self.body, self.topic, self.version = acks, body, topic, version
        self.code = 0

    def OnRequestDataRequested(self, size):
        return len(self.body), self.body

    def OnResponseCodeReceived(self, code):
        self.code = code

    def OnResponseDataChunkReceived(self, chunk):
        return True

    def OnResponseComplete(self, status):
        self.acks.done(status == SUCCESS and self.code == 200, self.topic, self.version)


class PlainAcks:
    """Acknowledges one message at a time, the newest waiting one next, and
    calls `notify` once each acknowledgement has completed."""

    def __init__(self, client, url, headers, ack_body, notify):
        self.client, self.url, self.headers = client, url, headers
        self.ack_body, self.notify = ack_body, notify
        self.busy = False
        self.waiting = []

    def submit(self, message_id, topic, version):
        if self.busy:
            self.waiting.append((message_id, topic, version))
        else:
            self.start(message_id, topic, version)

    def start(self, message_id, topic, version):
        self.busy = True
        body = self.ack_body(message_id)
        self.client.Execute(PlainRequest("POST", self.url, list(self.headers), len(body)),
                            PlainAck(self, body, topic, version))

    def done(self, ok, topic, version):
        self.busy = False
        if not ok:
            self.waiting.clear()
            return
        self.notify(topic, version)
        if self.waiting:
            self.start(*self.waiting.pop())


def _version(text):
    """The change-log version: the message's version + 1, 0 without one."""
    try:
        value = int(text) if text else None
    except ValueError:
        value = None
    return value + 1 if value is not None and value != 2 ** 63 - 1 else 0


def _topic(topic, data):
    return "/topics/private/compliance" if data.get("title") == "SYNC_WITH_EMM" else topic


class PlainStreamTransport:
    """Length-prefixed JSON frames: [[seq, [message]]]."""

    def __init__(self, acks):
        self.acks = acks
        self.buffer = bytearray()
        self.drain = False

    def OnResponseDataChunkReceived(self, chunk):
        buffer = self.buffer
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
            text = buffer[newline + 1:end]
            pos = end
            try:
                value = json.loads(text)
            except ValueError:
                continue
            if not (type(value) is list and len(value) == 1 and type(value[0]) is list
                    and len(value[0]) == 2 and type(value[0][1]) is list
                    and len(value[0][1]) == 1):
                continue
            message = value[0][1][0] or {}
            if message.get("category") == "DataMessageOfDeath":
                return False
            if (message.get("message_type") == "control"
                    and message.get("control_type") == "CONNECTION_DRAINING"):
                self.drain = True
            message_id = message.get("message_id")
            if not message_id:
                continue
            data = message.get("data") or {}
            self.acks.submit(str(message_id), _topic(str(message.get("from") or ""), data),
                             _version(data.get("version")))
        del buffer[:pos]
        return True


def _fields(buf, pos, end):
    """Yields (tag byte, payload) of the length-delimited fields in buf[pos:end]."""
    while pos < end:
        tag = buf[pos]
        length, pos = read_varint(buf, pos + 1)
        yield tag, buf[pos:pos + length]
        pos += length


class PlainConnectionTransport:
    """Stream-body fields: 0A <ConnectDownstreamResponse>, 12 status, 7A noop."""

    def __init__(self, acks):
        self.acks = acks
        self.buffer = bytearray()

    def OnResponseDataChunkReceived(self, chunk):
        buffer = self.buffer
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
                self.acks.submit(message_id, _topic(topic, data), _version(data.get("version")))
        del buffer[:pos]
        return True


def run_plain(transport, chunks, check):
    client = PlainClient()
    delivered = []
    if transport == "stream":
        acks = PlainAcks(client, BASE + "/zvt/connect/ack", [("Content-Type", "application/json")],
                         lambda mid: quoted_ack_body(TOKEN, mid),
                         lambda topic, version: delivered.append((topic, version)))
        stream = PlainStreamTransport(acks)
        url = BASE + "/zvt/connect/bind?token=" + TOKEN
        headers = []
    else:
        headers = [("X-Vand-Api-Key", "demo-api-key"),
                   ("Authorization", "checkin 1111:2222 v1"),
                   ("Content-Type", "application/x-protobuf")]
        acks = PlainAcks(client, BASE + "/v1alpha1:ack", headers, ack_request,
                         lambda topic, version: delivered.append((topic, version)))
        stream = PlainConnectionTransport(acks)
        url = BASE + "/v1alpha1:connectDownstream"
    stream.OnResponseCodeReceived = lambda code: None
    client.Execute(PlainRequest("GET", url, headers, -1), stream)
    client.run()
    return timed(client, chunks, delivered, check)


# perf_counter (wall time) by default; --clock cpu counts only the time this
# thread ran, which a loaded machine disturbs much less.
clock = time.perf_counter


def timed(client, chunks, delivered, check):
    gc.collect()
    started = clock()
    client.feed(chunks)
    elapsed = clock() - started
    check(delivered, client.acks)
    return elapsed


# ---------------------------------------------------------------------------
# The host alone.

class StandInAck:
    """The stand-in's acknowledgement delegate: answers, and delivers."""

    def __init__(self, stand_in, body):
        self.stand_in = stand_in
        self.reply = (len(body), body)

    def OnRequestDataRequested(self, size):
        return self.reply

    def OnResponseCodeReceived(self, code):
        pass

    def OnResponseDataChunkReceived(self, chunk):
        return True

    def OnResponseComplete(self, status):
        self.stand_in.done()


class StandIn:
    """Makes the module's host calls with nothing computed in between."""

    def __init__(self, client, counts, expected, request, ack_body, notify):
        self.client, self.counts, self.expected = client, iter(counts), iter(expected)
        self.request = request
        self.delegate = StandInAck(self, ack_body)
        self.notify = notify
        self.waiting = 0
        self.busy = False

    def OnResponseCodeReceived(self, code):
        pass

    def OnResponseDataChunkReceived(self, chunk):
        self.waiting += next(self.counts)
        if not self.busy and self.waiting:
            self.start()
        return True

    def start(self):
        self.waiting -= 1
        self.busy = True
        self.client.Execute(self.request, self.delegate)

    def done(self):
        self.busy = False
        self.notify(*next(self.expected))
        if self.waiting:
            self.start()


def run_host(transport, chunks, counts, expected, check):
    client = PlainClient()
    delivered = []
    if transport == "stream":
        body, url = quoted_ack_body(TOKEN, "m1000"), BASE + "/zvt/connect/bind?token=" + TOKEN
        request = PlainRequest("POST", BASE + "/zvt/connect/ack",
                               [("Content-Type", "application/json")], len(body))
    else:
        body, url = ack_request("m1000"), BASE + "/v1alpha1:connectDownstream"
        request = PlainRequest("POST", BASE + "/v1alpha1:ack",
                               [("X-Vand-Api-Key", "demo-api-key"),
                                ("Authorization", "checkin 1111:2222 v1"),
                                ("Content-Type", "application/x-protobuf")], len(body))
    stand_in = StandIn(client, counts, expected, request, body,
                       lambda topic, version: delivered.append((topic, version)))
    client.Execute(PlainRequest("GET", url, [], -1), stand_in)
    client.run()
    return timed(client, chunks, delivered, check)


# ---------------------------------------------------------------------------
# The module.

def open_module(transport):
    """A manager over the in-memory host, its stream open; returns the
    manager, the client, the notifications delivered, the metrics delegate
    and the log provider."""
    from zerin.invalidations.push_notification_manager import PushNotificationManager
    from zerin.invalidations.qmx import QmxAuthData

    client = ModuleClient()

    class Executor(host.TaskExecutor):
        def ScheduleWork(self, delay_ms, location, schedule_work_closure):
            client.work.append((schedule_work_closure, ()))

    class Network(host.NetworkDelegate):
        def IsOnline(self):
            return True

        def RecordQuaselHttpError(self, qmx_implementation_type, http_code):
            raise AssertionError("HTTP error %d reported" % http_code)

        def ListenForNetworkStatusChange(self, callback):
            callback(True)

    # Log lines go to a provider that keeps them (the logger holds it weakly).
    provider = host.HostInstrumentationProvider()
    host.Instrumentation.Initialize(provider)
    delivered = []
    connected = []
    options = host.stream_options(BASE) if transport == "stream" else host.connection_options(BASE)
    metrics = host.HostMetricsDelegate()
    manager = PushNotificationManager(options, Network(), metrics, Executor(), client)
    manager.Start(QmxAuthData(), -1, lambda status, auth: connected.append(status),
                  lambda topic, version: delivered.append((topic, version)),
                  lambda status: connected.append(status))
    client.run()
    assert connected == [SUCCESS] and client.stream is not None, connected
    client.acks = 0
    return manager, client, delivered, metrics, provider


def run_module(transport, chunks, check):
    manager, client, delivered, metrics, provider = open_module(transport)
    setup_lines = len(provider.lines)
    try:
        return timed(client, chunks, delivered, check)
    finally:
        assert not metrics.assertions, metrics.assertions
        assert len(provider.lines) == setup_lines, provider.lines[setup_lines:][:3]
        client.stream = None  # the stream's delegate goes before the manager
        del manager


def run_calls(count, call):
    """The time of `count` calls of `call(stream)` on a manager's open stream."""
    manager, client, _, _, _ = open_module("stream")
    stream = client.stream
    try:
        start = clock()
        for _ in range(count):
            call(stream)
        return clock() - start
    finally:
        del stream
        client.stream = None  # the stream's delegate goes before the manager
        del manager


# The host calls timed one by one: an event the manager ignores (what every
# host call pays to enter and leave the module) and a question.
CALLS = [("response header", lambda stream: stream.OnResponseHeaderReceived("k", "v")),
         ("ShouldCancelRequest", lambda stream: stream.ShouldCancelRequest())]


# ---------------------------------------------------------------------------

def measure(runs, repeat):
    """Best time and spread (worst / best - 1) of each run function.

    The functions take turns, so that a change in the machine's load touches
    all of them alike."""
    times = [[] for _ in runs]
    for _ in range(repeat):
        for run, t in zip(runs, times):
            t.append(run())
    return [(min(t), max(t) / min(t) - 1) for t in times]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--chunk", type=int, nargs="+", default=[4096, 64],
                        help="chunk sizes in bytes")
    parser.add_argument("--repeat", type=int, default=5, help="best of this many runs")
    parser.add_argument("--transport", nargs="+", default=["stream", "connection"],
                        choices=["stream", "connection"])
    parser.add_argument("--clock", choices=["wall", "cpu"], default="wall",
                        help="wall time, or the CPU time of this thread")
    parser.add_argument("--calls", type=int, default=100000,
                        help="host calls per run for the cost of one call (0: none)")
    args = parser.parse_args()
    global clock
    clock = time.perf_counter if args.clock == "wall" else time.thread_time

    module_error = host.ZERIN_IMPORT_ERROR
    items = notifications(args.count)
    expected = [(topic, version + 1) for _, topic, version in items]
    wanted = sorted(expected)

    def check(delivered, acks):
        assert acks == args.count, "%d acknowledgements for %d notifications" % (
            acks, args.count)
        assert sorted(delivered) == wanted, "notifications lost, repeated or wrong"

    print("%d notifications per run, best of %d runs (%s time); per notification: "
          "best time (spread = worst/best - 1)" % (args.count, args.repeat, args.clock))
    for transport in args.transport:
        frames = (stream_transport_frames if transport == "stream"
                  else connection_transport_frames)(items)
        body = b"".join(frames)
        for size in args.chunk:
            chunks = cut(body, size)
            counts = frames_per_chunk(frames, size)
            us = 1e6 / args.count
            runs = [lambda: run_plain(transport, chunks, check),
                    lambda: run_host(transport, chunks, counts, expected, check)]
            if module_error is None:
                runs.append(lambda: run_module(transport, chunks, check))
            results = measure(runs, args.repeat)
            (plain, plain_spread), (alone, alone_spread) = results[:2]
            line = ("%-10s %5d-byte chunks: plain Python %5.2f us (%2.0f%%), "
                    "host alone %5.2f us (%2.0f%%)" % (
                        transport, size, plain * us, plain_spread * 100, alone * us,
                        alone_spread * 100))
            if module_error is None:
                module, module_spread = results[2]
                line += (", module %5.2f us (%2.0f%%); speed ratio %.2f, own/host %.2f" % (
                    module * us, module_spread * 100, plain / module, (module - alone) / alone))
            print(line)
    if module_error is None and args.calls:
        runs = [lambda call=call: run_calls(args.calls, call) for _, call in CALLS]
        results = measure(runs, args.repeat)
        print("one host call into a manager, best of %d runs of %d: %s" % (
            args.repeat, args.calls, ", ".join(
                "%s %.0f ns (%2.0f%%)" % (name, best * 1e9 / args.calls, spread * 100)
                for (name, _), (best, spread) in zip(CALLS, results))))
    if module_error is not None:
        print("module: not measured (%s)" % module_error)


if __name__ == "__main__":
    main()
