# A short host: one event thread (this one), http.client on worker threads, the
# authentication data kept in push-auth.json for the next run. Ctrl-C ends it.
#   /usr/bin/python3 sketch_host.py https://push.example.org [connection]
import contextlib, http.client, json, os, queue, socket, sys, threading, urllib.parse
from zerin.client.base.task_executor import TaskExecutor
from zerin.client.common.http_client import HttpClient
from zerin.client.common.metrics_delegate import MetricsDelegate
from zerin.client.proto.invalidations_proto import QmxImplementationType
from zerin.client.proto.status_proto import Status
from zerin.invalidations.push_notification_manager import (
    PushNotificationManager, PushNotificationManagerOptions)
from zerin.invalidations.qmx import NetworkDelegate, QmxAuthData

events = queue.Queue()                    # the event thread's work: (fn, args)
def post(fn, *args): events.put((fn, args))
def later(delay_ms, fn):                  # post fn once delay_ms has passed
    timer = threading.Timer(delay_ms / 1000, post, (fn,))
    timer.daemon = True                   # a pending retry must not keep the process alive
    timer.start()

class Executor(TaskExecutor):
    def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        later(delay_ms, schedule_work_closure)

class Network(NetworkDelegate):
    def IsOnline(self): return True
    def RecordQuaselHttpError(self, qmx_implementation_type, http_code): pass
    def ListenForNetworkStatusChange(self, callback): callback(True)

class Client(HttpClient):
    def Execute(self, rc, delegate):
        body = None
        if rc.has_body_data_sender:       # body holds exactly n bytes
            n, body = delegate.OnRequestDataRequested(rc.request_body_size)
        # Idle timeout: a stream silent for max_idle_seconds is dead (-1: none for the
        # long-lived bind stream, a GET; 30 s for a one-shot request). Connecting
        # gives up after 30 s whatever the request.
        idle = (rc.max_idle_seconds if rc.max_idle_seconds > 0
                else None if rc.http_method.name == "GET" else 30)
        exchange = Exchange(delegate)
        threading.Thread(target=exchange.work, daemon=True,
                         args=(rc.http_method.name, rc.url, rc.headers, body, idle)).start()
        later(50, exchange.poll)

class Exchange:
    """One request: the I/O on a worker thread, every delegate call on the event thread."""
    def __init__(self, delegate):
        self.delegate = delegate          # None once the request has completed
        self.lock, self.sock, self.aborted = threading.Lock(), None, False

    def poll(self):                       # every 50 ms until the request completes
        if self.delegate and self.delegate.ShouldCancelRequest():
            self.complete(Status(58), abort=True)
        elif self.delegate:
            later(50, self.poll)

    def code(self, code):
        if self.delegate: self.delegate.OnResponseCodeReceived(code)

    def chunk(self, data):                # False: the manager wants the request aborted
        if self.delegate and not self.delegate.OnResponseDataChunkReceived(data):
            self.complete(Status(58), abort=True)

    def complete(self, status, abort=False):
        if not self.delegate: return      # completed already: exactly once
        delegate, self.delegate = self.delegate, None
        if abort:                         # wakes the worker's blocked read
            with self.lock, contextlib.suppress(OSError):
                self.aborted = True
                if self.sock: self.sock.shutdown(socket.SHUT_RDWR)
        delegate.OnResponseComplete(status)

    def work(self, method, url, headers, body, idle):
        status = Status(58)               # a transport error, unless the response arrives whole
        try:
            parts = urllib.parse.urlsplit(url)
            # HTTPS; plain HTTP only for a local test service (http://127.0.0.1:port).
            connection = (http.client.HTTPConnection if parts.scheme == "http"
                          else http.client.HTTPSConnection)(parts.hostname, parts.port,
                                                            timeout=30)
            connection.connect()
            connection.sock.settimeout(idle)   # from here on, the idle timeout
            with self.lock:
                if self.aborted: return
                self.sock = connection.sock
            connection.putrequest(method, url.split(parts.netloc, 1)[1] or "/",
                                  skip_accept_encoding=True)
            for name, value in headers:   # a list of (name, value), sent in its order
                connection.putheader(name, value)
            if body is not None:
                connection.putheader("Content-Length", str(len(body)))
            connection.endheaders(body)
            response = connection.getresponse()
            post(self.code, response.status)
            while chunk := response.read1(65536):
                post(self.chunk, chunk)
            status = Status.SUCCESS
        except Exception as error:        # anything, not only OSError: e.g. a stream cut short
            if not self.aborted: print("request failed:", repr(error))
        finally:                          # whatever happened, the request completes
            post(self.complete, status)

origin = sys.argv[1]                      # one origin for the five services, in this sketch
options = PushNotificationManagerOptions()
options.zvt_stream_base_uri = options.zvt_connection_base_uri = origin
options.device_checkin_base_uri = options.device_registration_base_uri = origin
options.velko_base_uri = origin
if sys.argv[2:] == ["connection"]:        # the default is QmxImplementationType.ZVT_STREAM
    options.qmx_implementation_type = QmxImplementationType.ZVT_CONNECTION
    options.qmx_web_api_key = "your-api-key"
    options.app_identifier = "org.example.app"
options.exponential_backoff_start_ms = 1000   # all three: they default to 0
options.exponential_backoff_limit_ms = 600000
options.exponential_backoff_multiplier = 2

STORE = "push-auth.json"
def stored_auth_data():
    auth_data = QmxAuthData()             # empty: register afresh
    if os.path.exists(STORE):
        with open(STORE) as f:
            token, credentials = json.load(f)
        auth_data.token.ParseFromString(bytes.fromhex(token))
        auth_data.credentials.ParseFromString(bytes.fromhex(credentials))
    return auth_data

def on_connection(status, auth_data):
    print("connection:", int(status), status.name)   # an unnamed code's name is ???
    if status == Status.SUCCESS:
        with open(STORE, "w") as f:
            json.dump([auth_data.token.SerializeAsString().hex(),
                       auth_data.credentials.SerializeAsString().hex()], f)

def on_notification(topic, version):
    print("notification:", topic, version)

def on_failure(status):
    print("gave up:", int(status))

# Built on the event thread (this one), before the loop runs: the constructor
# calls ListenForNetworkStatusChange, whose callback calls into the manager.
manager = PushNotificationManager(options, Network(), MetricsDelegate(), Executor(), Client())
post(manager.Start, stored_auth_data(), -1, on_connection, on_notification, on_failure)
try:
    while True:                           # the event thread
        fn, args = events.get()
        try:                              # a call that raised was still made:
            fn(*args)                     # report it and go on with the next
        except Exception as error:
            print("event failed:", repr(error))
except KeyboardInterrupt:                 # the event thread stops before the interpreter exits
    pass
