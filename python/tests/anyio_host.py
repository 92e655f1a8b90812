"""A host on anyio with httpx: every request and every executor closure a
task of the host's task group, on either of anyio's backends.

`PortalThread` runs the backend's event loop on a thread of its own (anyio's
blocking portal), the host's event thread, with the host's task group open
in it; a test reaches the host only through `PortalThread.call`.

The host follows the note "anyio" in docs/libraries.md:

  * each executor closure is a task of the task group that sleeps its delay
    in a cancel scope of its own, which the host cancels at shutdown; the
    50 ms cancellation poll of each request is such a task too;
  * a request runs in a cancel scope of its own, and an abort cancels that
    scope;
  * each request has a client of its own, closed in a shielded scope when
    the request ends, aborted or not: a cancel scope cancels httpx's own
    close, on either backend, and leaves the socket open;
  * the rest as "httpx on asyncio" says, and as httpx_host.py does it (its
    exchange's reads, timeouts, trace extension and deferred abort while
    httpx connects); a one-shot request's total is `anyio.fail_after`.

`AnyioHost(defaults={"pooled"})` keeps what the asyncio note would have it
do: one pooled client for every request, aborted with a cancel scope.

Not a test file: test_anyio_host.py imports it.
"""

import threading

import anyio
import anyio.from_thread
import httpx

from zerin.client.proto.status_proto import Status

import httpx_host
from loop_host import TimerHost, call_on

# What a host keeps when it is told to (the note says what each breaks):
HABITS = {
    "pooled",   # one pooled client for every request, aborted with a cancel scope
}


class PortalThread:
    """An anyio event loop (`backend`) run by a thread of its own, with a
    task group open in it, `task_group`, for the host's tasks."""

    def __init__(self, backend="asyncio"):
        self._running = anyio.from_thread.start_blocking_portal(backend)
        self.portal = self._running.__enter__()
        self._serving, self.task_group = self.portal.start_task(self._serve)
        self.thread = self.call(threading.current_thread)

    @staticmethod
    async def _serve(*, task_status):
        async with anyio.create_task_group() as task_group:
            task_status.started(task_group)
            await anyio.sleep_forever()

    def call(self, fn, *args, timeout=5.0):
        """Runs `fn(*args)` on the loop's thread and returns what it returned
        (or raises what it raised).  Never from the loop's own thread."""
        return call_on(self.portal.start_task_soon, fn, *args, timeout=timeout)

    def stop(self, host):
        """Closes the host's clients, ends the task group (the tasks left
        in it are cancelled), then the loop and its thread."""
        self.portal.call(host.aclose)
        self._serving.cancel()
        self._running.__exit__(None, None, None)


class _Timer:
    """An executor closure's task, or a request's poll: `cancel()` as a
    loop's timer handle has it."""

    def __init__(self):
        self.scope = anyio.CancelScope()

    def cancel(self):
        self.scope.cancel()

    async def run(self, delay_s, fn):
        with self.scope:
            await anyio.sleep(delay_s)
            fn()


class AnyioHost(TimerHost):
    """The manager's host on the event loop whose task group is
    `task_group`, built on that loop's thread.  `limits` is the pooled
    client's pool (httpx's default when None).  `sockets` lists every socket
    httpx connected for the host."""

    connect_delay_s = 0.0   # httpx_host's exchange asks
    hold_next_connect = False

    def __init__(self, task_group, defaults=(), limits=None,
                 one_shot_timeout_s=httpx_host.ONE_SHOT_TIMEOUT_S):
        super().__init__()
        assert set(defaults) <= HABITS, "no such habit: %r" % (set(defaults) - HABITS)
        self.task_group = task_group
        self.defaults = frozenset(defaults)
        self.one_shot_timeout_s = one_shot_timeout_s
        self.http = httpx.AsyncClient(trust_env=False, limits=limits or httpx.Limits()) \
            if "pooled" in self.defaults else None
        self.sockets = []

    def _call_later(self, delay_s, fn):
        timer = _Timer()
        self.task_group.start_soon(timer.run, delay_s, fn)
        return timer

    def execute(self, request_context, delegate):
        _Exchange(self, request_context, delegate).start()

    def shutdown(self):
        """The README's steps, at once; each aborted request's task closes
        its client as it ends."""
        self._shut_down()

    async def aclose(self):
        if self.http is not None:
            await self.http.aclose()


class _Exchange(httpx_host._Exchange):
    """One request: a task of the host's task group, in a cancel scope of
    its own."""

    def start(self):
        self.scope = anyio.CancelScope()
        self.host.exchanges.add(self)
        self.host.task_group.start_soon(self._run)
        self._start_polling()

    async def _run(self):
        self.task = anyio.get_current_task().id
        http = self.host.http or httpx.AsyncClient(trust_env=False)
        status = Status.SUCCESS
        try:
            with self.scope:
                with anyio.fail_after(None if self.stream else self.host.one_shot_timeout_s):
                    await self._exchange(http)
            if self.scope.cancel_called:
                return           # the host's own abort, completed when it was made
        except Exception as error:   # its type only: httpx's texts quote the URL
            if self.done:
                return
            self.host.failures.append((self.method, self.path, type(error).__name__))
            status = self._failure_status()
        finally:
            if http is not self.host.http:
                # A cancelled scope cancels httpx's own close of the
                # connection: closing the request's client, shielded, closes
                # its socket.
                with anyio.CancelScope(shield=True):
                    await http.aclose()
        self._finish(status)

    def _stop(self):
        self._mark_done()
        self.aborted = True
        if self.task == anyio.get_current_task().id:
            return               # the task sees `done` once the delegate call returns
        if self.connecting:
            return               # it ends itself as its head is about to go out
        self.scope.cancel()
