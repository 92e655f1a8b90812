"""The greenlet host (greenlet_host.py) against the local push service, on
gevent and on eventlet, on both transports.

On greenlets every request, timer and callback is a greenlet of one OS
thread, and a greenlet that waits (a socket, a sleep, a dialog's answer)
lets the others run while the module is below it on its stack: other
greenlets then call into the same manager, or another one, and greenlets
leave the module in an order that is not the reverse of the order they
entered it.  Each row makes that happen in a scenario of the host and
states what a sound outcome is; it runs on each library installed.

Each row runs in a process of its own (the monkey patching must never
reach this process, one process takes one library's, and a crash must be
a failed row, not a dead run), in this process's environment: the module
on PYTHONPATH and, in a sanitized build, the sanitizers' runtimes.  Every
row checks, besides what it is about, that the process ended by itself
with status 0 and a result, that nothing wrote a traceback, and, unless
the row says otherwise:

  * each notification the service sent was heard once, no more;
  * callbacks never nest: no callback of a manager began while another
    callback of the same manager had not returned, in any greenlet.  The
    manager has its host hear one callback at a time, in the order it
    decided them: a callback that waits holds back the next ones (a call
    into the manager from another greenlet meanwhile does its work, and
    what it posts is heard after the waiting callback has returned), never
    the work;
  * each callback was heard inside a host call into its own manager;
  * no host call into the module raised, no soft assertion was reported,
    the service refused no request, and nothing was heard once the host
    had shut a manager down.

Under AddressSanitizer the rows add `detect_stack_use_after_return=1`, and
the host tells the sanitizer of every greenlet switch (see
`asan_greenlets.tell_asan_of_greenlet_switches`): greenlet copies stack
slices in and out without a word to it.  The row "waits one at a time",
sound today, shows that this leaves no report of greenlet's own.
"""

import collections
import importlib.util
import json
import os
import re
import signal
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
LIBRARIES = ("gevent", "eventlet")
TRANSPORTS = ("stream", "connection")
# A row waits for the events it needs, never for a time: this bounds only a
# row that went wrong, with room for a machine loaded many times over, under
# the sanitizers.
ROW_TIMEOUT_S = 300
SUCCESS, CANCELLED = 1, 8
STDERR_TAIL = 3000


def play(library, scenario, transport):
    """Runs `scenario` of greenlet_host.py on `library` and `transport` in a
    new process; its result, once the process has ended soundly."""
    if importlib.util.find_spec(library) is None:
        pytest.skip("python3-%s is not installed (scripts/install-deps.sh)" % library)
    env = dict(os.environ)
    if "libasan" in env.get("LD_PRELOAD", ""):
        # The module's frames on fake stacks, one per greenlet
        # (asan_greenlets.tell_asan_of_greenlet_switches says why).
        env["ASAN_OPTIONS"] = ":".join(
            filter(None, [env.get("ASAN_OPTIONS"), "detect_stack_use_after_return=1"]))
    command = [sys.executable, os.path.join(HERE, "greenlet_host.py"), library, scenario,
               transport]
    what = "%r on %s, %s" % (scenario, library, transport)
    try:
        done = subprocess.run(command, env=env, cwd=HERE, capture_output=True, text=True,
                              timeout=ROW_TIMEOUT_S)
    except subprocess.TimeoutExpired as timeout:
        stderr = timeout.stderr or b""
        if isinstance(stderr, bytes):
            stderr = stderr.decode(errors="replace")
        pytest.fail("%s did not end within %d s; stderr ends:\n%s" % (
            what, ROW_TIMEOUT_S, stderr[-STDERR_TAIL:]))
    tail = done.stderr[-STDERR_TAIL:]
    if done.returncode < 0:
        try:
            killer = signal.Signals(-done.returncode).name
        except ValueError:
            killer = "signal %d" % -done.returncode
        pytest.fail("%s was killed by %s; stderr ends:\n%s" % (what, killer, tail))
    assert done.returncode == 0, "%s exited with %d; stderr ends:\n%s" % (
        what, done.returncode, tail)
    assert "Traceback" not in done.stderr and "Exception ignored" not in done.stderr, (
        "%s wrote a traceback:\n%s" % (what, tail))
    lines = done.stdout.strip().splitlines()
    assert lines, "%s ended without a result; stderr ends:\n%s" % (what, tail)
    result = Result(json.loads(lines[-1]), library, transport)
    assert result.raw["failed"] is None, result.raw["failed"]
    return result


class Result:
    """What greenlet_host.py printed, with the checks every row shares."""

    def __init__(self, raw, library, transport):
        self.raw = raw
        self.library = library
        self.transport = transport
        self.facts = raw["facts"]
        self.managers = raw["managers"]

    def heard(self, manager, kind=None, since=0):
        return [h for h in self.managers[manager]["heard"][since:]
                if kind is None or h[0] == kind]

    def values(self, manager, kind, since=0):
        return [h[1][0] if kind != "notification" else h[1][1]
                for h in self.heard(manager, kind, since)]

    def connections(self, manager, since=0):
        """(status, data) of each on_connection heard."""
        return [tuple(h[1]) for h in self.heard(manager, "connection", since)]

    def each_sent_heard_once(self):
        for name, manager in self.managers.items():
            sent = collections.Counter(version + 1 for _, version in manager["sent"])
            heard = collections.Counter(self.values(name, "notification"))
            assert heard == sent, "%s: heard %s, sent %s (each heard as version + 1)" % (
                name, sorted(heard.elements()), sorted(sent.elements()))

    def nothing_nested(self):
        assert self.raw["nested"] == [], "a callback began inside another: %r" % self.raw["nested"]

    def quiet(self):
        for name, manager in self.managers.items():
            assert manager["errors"] == [], "%s: host calls raised %r" % (name, manager["errors"])
            assert manager["assertions"] == [], "%s: soft assertions %r" % (
                name, manager["assertions"])
            assert manager["heard_after_shutdown"] == [], "%s: heard after its shutdown: %r" % (
                name, manager["heard_after_shutdown"])
        assert self.raw["service_problems"] == [], self.raw["service_problems"]

    def heard_inside_its_calls(self):
        stray = ["%s %s %s heard in %s, inside %s" % (name, kind, value, greenlet, inside)
                 for name, manager in self.managers.items()
                 for kind, value, greenlet, inside in manager["heard"]
                 if inside is None or inside[0] != name]
        assert not stray, "callbacks heard outside a call into their manager:\n  " + (
            "\n  ".join(stray))

    def sound(self):
        """What every row checks unless it says otherwise."""
        self.each_sent_heard_once()
        self.nothing_nested()
        self.heard_inside_its_calls()
        self.quiet()

    def left_out_of_order(self):
        """The row did what it is about: a greenlet left the module while
        one that entered it later was still inside."""
        assert self.raw["out_of_order"], "the module was left in reverse order of entry: %r" % (
            self.raw["waits"],)

    def streams_open(self, *per_manager):
        assert [self.facts["open_streams"][name] for name in sorted(self.managers)] == list(
            per_manager), self.facts["open_streams"]
        assert self.facts["service_open_streams"] == sum(per_manager), (
            "open at the service: %d" % self.facts["service_open_streams"])


# ---------------------------------------------------------------------------
# The rows: the scenario each plays, and what a sound outcome of it is.

def no_wait(r):
    """No callback waits: the host itself is sound.  A burst is heard as
    version + 1, the first, then the newest waiting; Restart brings a
    SUCCESS with new data, and one stream is open."""
    r.sound()
    assert r.values("m1", "notification") == [42, 44, 43]
    (first, old), (last, new) = r.connections("m1")
    assert (first, last) == (SUCCESS, SUCCESS) and new != old
    r.streams_open(1)


def waits_one_at_a_time(r):
    """A callback waits while another manager connects and hears a
    notification, every call of it made and returned during the wait: no
    greenlet leaves the module before one that entered after it, so this
    row is sound today as well.  It shows that the greenlet host, and a
    sanitized run with greenlets switching inside the module, report
    nothing of their own: what fails in the rows below is the module's."""
    r.sound()
    assert r.raw["out_of_order"] == [], r.raw["out_of_order"]
    r.streams_open(1, 1)


def purge_waits_restart_execute_waits(r):
    """The purge callback waits in the greenlet of the request it is heard
    in; another greenlet's Restart reaches an Execute that waits (a slow
    name lookup) until the purge callback's greenlet has left the module.
    The host breaks the rule that Execute must not wait, so
    the row checks only that nothing crashes, nothing is lost or heard
    twice, and that the manager recovers: the purge answered once, then a
    SUCCESS, last, and a stream open at the end."""
    r.left_out_of_order()
    r.each_sent_heard_once()
    # A wait that gave up would raise in the Restart.
    assert r.managers["m1"]["errors"] == [], r.managers["m1"]["errors"]
    assert r.values("m1", "purge") == [SUCCESS]
    mark = r.facts["purge_mark"]
    assert r.values("m1", "connection", since=mark)[-1:] == [SUCCESS], r.heard("m1", since=mark)
    r.streams_open(1)


def two_managers_purge_callbacks_wait(r):
    """Two managers purged together; the first purge callback heard waits
    until the other's has begun, the other until the first's greenlet has
    left the module; no service switches greenlets.  Each purge is answered SUCCESS once,
    on_connection hears nothing of it, and no stream is open."""
    r.sound()
    r.left_out_of_order()
    for name in ("m1", "m2"):
        since = r.facts["purge_mark"][name]
        assert [h[0] for h in r.heard(name, since=since)] == ["purge"], r.heard(name, since=since)
        assert r.values(name, "purge") == [SUCCESS]
    r.streams_open(0, 0)


def two_managers_log_over_socket(r):
    """Two managers built and started by two greenlets, the second still
    inside its constructor when the first leaves its own; the log sink
    writes each line to a log collector over a socket and waits for its
    answer.  Both connect once, hear their bursts, and every line the
    module logged reached the collector once."""
    r.sound()
    r.left_out_of_order()
    for name in ("m1", "m2"):
        assert [status for status, _ in r.connections(name)] == [SUCCESS]
    assert r.connections("m1")[0][1] != r.connections("m2")[0][1]
    assert r.facts["lines_lost"] == 0 and r.facts["lines_collected"] == r.facts["lines_logged"]
    r.streams_open(1, 1)


def dialog_while_log_of_failed_ack_waits(r):
    """A dialog in the first notification's callback, answered once the Log
    of the next acknowledgement's failure (answered 500) has begun in
    another greenlet, which waits until the dialog's greenlet has left the
    module.  The failed message is sent again on the next
    stream and heard there, once; the stream is replaced after the backoff
    delay (a second SUCCESS, same data); the failure is logged once."""
    r.sound()
    r.left_out_of_order()
    assert r.facts["dialog_answer"] == "OK"
    assert r.values("m1", "notification") == [42, 43]
    (first, old), (second, same) = r.connections("m1")
    assert (first, second) == (SUCCESS, SUCCESS) and same == old
    assert r.facts["ack_failure_lines"] == 1
    r.streams_open(1)


def burst_while_callbacks_wait(r):
    """Every notification's callback waits 0.1 s, and a second burst comes
    while the first waits, with a message of the first sent again, whose
    reading is still inside the module (a log line) when that callback
    returns (the first waits for that line, which waits for its return): the acknowledgements go out meanwhile, each notification is
    heard once, one at a time, and the service has every message
    acknowledged."""
    r.sound()
    r.left_out_of_order()
    assert r.facts["unacknowledged"] == []
    r.streams_open(1)


def restart_while_a_callback_waits(r):
    """Restart from one greenlet while another waits in a notification
    callback, the Restart still inside the module (a log line) when that
    callback returns: its work is done at once (the waiting
    subscription is cancelled, the stream replaced), and what it posts is
    heard after the waiting callback: the subscription's CANCELLED once,
    then one SUCCESS with new data; that stream is open."""
    r.sound()
    r.left_out_of_order()
    mark = r.facts["call_mark"]
    assert r.values("m1", "topic") == [CANCELLED]
    (_, old), = r.connections("m1")[:1]
    assert [status for status, _ in r.connections("m1", since=mark)] == [SUCCESS]
    assert r.connections("m1", since=mark)[0][1] != old
    r.streams_open(1)


def purge_while_a_callback_waits(r):
    """PurgeAuthData from one greenlet while another waits in a
    notification callback, the purge still inside the module (a log line)
    when that callback returns: the subscription hears CANCELLED, the
    purge's callback SUCCESS, each once and after the waiting callback;
    on_connection hears nothing more; no stream is open."""
    r.sound()
    r.left_out_of_order()
    mark = r.facts["call_mark"]
    assert r.values("m1", "topic") == [CANCELLED]
    assert r.values("m1", "purge") == [SUCCESS]
    assert r.connections("m1", since=mark) == []
    r.streams_open(0)


def shutdown_while_a_callback_waits(r):
    """The README's shutdown, made from one greenlet while another waits in
    a notification callback and the stream's call is inside the
    module (logging a message sent again), the shutdown letting go of the
    manager while both are still inside: from then on nothing is heard
    (not the failure of the stream it let go of, not the subscription),
    nothing is sent, and the stream is closed."""
    r.sound()
    r.left_out_of_order()
    mark = r.facts["call_mark"]
    assert r.heard("m1", since=mark) == [], r.heard("m1", since=mark)
    assert r.facts["requests_after_call"] == []
    r.streams_open(0)


def two_managers_wait_in_turns(r):
    """Two managers whose notifications come in turns, each callback waiting
    until the other manager's next one has begun: each manager's callbacks
    begin while the other manager's wait (one manager's callback holds back
    only its own manager's).  Every notification is heard once, both streams
    stay open."""
    r.sound()
    r.left_out_of_order()
    r.streams_open(1, 1)


def quit_from_a_dialog(r):
    """The dialog's "Quit" answers it and shuts the host down while the
    first notification's callback still waits in it, once the two behind it
    have been acknowledged, and the shutdown
    drops the manager before anything in it may switch greenlets: once
    the callback returns nothing more is heard (not the two notifications
    behind it, not the stream let go of), and the module's ERROR line
    names the two notifications dropped."""
    r.nothing_nested()
    r.heard_inside_its_calls()
    r.quiet()
    assert r.facts["dialog_answer"] == "Quit"
    assert r.values("m1", "notification") == [42]
    assert r.heard("m1", since=r.facts["quit_mark"]) == []
    line, = r.facts["lost_lines"]
    count, ids = re.search(r"(\d+) notifications lost for good, .*: (.*)$", line).groups()
    dropped = sorted(message_id for message_id, _ in r.managers["m1"]["sent"][1:])
    assert (int(count), sorted(ids.split(", "))) == (2, dropped), line
    r.streams_open(0)


def quit_from_a_dialog_timers_first(r):
    """The same "Quit", with the pending timers cancelled before the
    manager is dropped.  gevent's `kill(block=False)` does not switch, and
    the shutdown holds as above.  eventlet's `cancel()` of a timer that has
    not run switches to the hub, which resumes the dialog's callback while
    the host still holds the manager: it returns into the module, and the
    two notifications behind it are heard after the host shut down (none
    is lost)."""
    if r.library == "gevent":
        quit_from_a_dialog(r)
        return
    assert r.facts["timers_at_quit"] > 0
    assert [h[0] for h in r.managers["m1"]["heard_after_shutdown"]] == [
        "notification", "notification"], r.managers["m1"]["heard_after_shutdown"]
    r.each_sent_heard_once()
    r.nothing_nested()
    assert r.facts["lost_lines"] == []


def dialog_in_on_connection(r):
    """A dialog in on_connection(SUCCESS) waits in the stream's own
    greenlet, inside its OnResponseCodeReceived: the stream is not read
    while it is up, so the two notifications sent meanwhile are heard, and
    acknowledged, only once it has closed.  Each is heard once, nothing
    nests, the stream stays open."""
    r.sound()
    assert r.facts["dialog_s"] > 0.3, r.facts
    assert r.facts["acks_s"] and min(r.facts["acks_s"] + r.facts["heard_s"]) >= 0, r.facts
    r.streams_open(1)


def shutdown_while_a_restart_logs(r):
    """A shutdown from one greenlet while another's Restart waits in its log
    line: the Restart's greenlet holds the manager only through the call
    (`host.manager.Restart()`), so the shutdown's let-go is silent: nothing
    is heard or sent once it is made, and no stream is open."""
    r.sound()
    assert r.heard("m1", since=r.facts["call_mark"]) == []
    assert r.facts["requests_after_call"] == []
    r.streams_open(0)


def shutdown_while_a_restart_holding_the_manager_logs(r):
    """The same, with the Restart's greenlet keeping the manager in a local
    variable across its call: that greenlet holds it, so the shutdown's
    drop is no let-go until the Restart returns: the Restart's work goes
    on and sends its fresh registration after the shutdown, and nothing
    after it (the manager went with the Restart's greenlet's reference)."""
    r.sound()
    first = {"stream": "subscribe", "connection": "checkin"}[r.transport]
    assert r.facts["requests_after_call"] == [first], r.facts["requests_after_call"]
    r.streams_open(0)


def shutdown_while_a_soft_assertion_logs(r):
    """A shutdown from one greenlet while the line of a second Start's first
    soft assertion, reported just before it, waits in another: the rest of
    the Start is for a manager nobody holds, so nothing of it reaches the
    host's services: its second assertion is never reported
    (`RecordAssertion`), nothing is heard or sent, and no stream is
    open."""
    r.each_sent_heard_once()
    r.nothing_nested()
    r.heard_inside_its_calls()
    m1 = r.managers["m1"]
    assert m1["errors"] == [] and m1["heard_after_shutdown"] == [], m1
    assert r.raw["service_problems"] == [], r.raw["service_problems"]
    assert m1["assertions"] == ["push_notification_manager.cc:100:Start"], m1["assertions"]
    assert r.heard("m1", since=r.facts["call_mark"]) == []
    assert r.facts["requests_after_call"] == []
    r.streams_open(0)


ROWS = {
    "no wait": no_wait,
    "waits one at a time": waits_one_at_a_time,
    "purge callback waits, Restart's Execute waits": purge_waits_restart_execute_waits,
    "two managers' purge callbacks wait": two_managers_purge_callbacks_wait,
    "two managers log over a socket": two_managers_log_over_socket,
    "dialog while the Log of a failed ack waits": dialog_while_log_of_failed_ack_waits,
    "burst while callbacks wait": burst_while_callbacks_wait,
    "Restart while a callback waits": restart_while_a_callback_waits,
    "PurgeAuthData while a callback waits": purge_while_a_callback_waits,
    "shutdown while a callback waits": shutdown_while_a_callback_waits,
    "two managers wait in turns": two_managers_wait_in_turns,
    "Quit from a dialog while its callback waits": quit_from_a_dialog,
    "Quit from a dialog, timers cancelled first": quit_from_a_dialog_timers_first,
    "dialog in on_connection(SUCCESS)": dialog_in_on_connection,
    "shutdown while a Restart logs": shutdown_while_a_restart_logs,
    "shutdown while a Restart holding the manager in a local logs":
        shutdown_while_a_restart_holding_the_manager_logs,
    "shutdown while a second Start's soft assertion logs": shutdown_while_a_soft_assertion_logs,
}


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("row", ROWS)
@pytest.mark.parametrize("library", LIBRARIES)
def test_greenlet_host(library, row, transport):
    ROWS[row](play(library, row, transport))
