"""The anyio + httpx host (anyio_host.py) against the local push service, on
both transports, on anyio's asyncio backend.

Each row shows one fact of the note "anyio" in docs/libraries.md and runs
the host twice: as the note says to write it, and keeping what the note
warns of (`AnyioHost(defaults=...)`), for which the row asserts the wrong
outcome.
"""

import functools

import pytest

pytest.importorskip("anyio", reason="python3-anyio is not installed (scripts/install-deps.sh)")
pytest.importorskip("httpx", reason="python3-httpx is not installed (scripts/install-deps.sh)")
import httpx  # noqa: E402

import anyio_host  # noqa: E402
import httpx_host  # noqa: E402
import push_env  # noqa: E402
from zerin.client.proto.status_proto import Status  # noqa: E402

TRANSPORTS = ("stream", "connection")


class Started(push_env.OnLoopThread):
    """A manager on an AnyioHost, on a loop thread of its own."""

    def __init__(self, env, transport, backend="asyncio", **host_args):
        thread = anyio_host.PortalThread(backend)
        super().__init__(env, transport, thread,
                         functools.partial(anyio_host.AnyioHost, thread.task_group, **host_args))

    def open_sockets(self):
        return self.on_loop(lambda: [s for s in self.host.sockets if s.fileno() != -1])


@pytest.fixture
def anyio_env(env):
    yield env
    push_env.assert_no_host_errors(env)


@pytest.mark.parametrize("transport", TRANSPORTS)
@push_env.note_and("pooled")
def test_an_aborted_request_leaves_its_socket_closed(anyio_env, transport, keeps):
    # Four Restarts on a pool of four, each closing the open stream with a
    # cancel scope.
    env = anyio_env
    h = Started(env, transport, defaults=keeps, limits=httpx.Limits(max_connections=4))
    assert h.events.expect("connection")[0] == Status.SUCCESS
    stream = env.service.wait_stream()
    for round in range(4):
        h.call(h.host.manager.Restart)
        if keeps and round == 3:
            break
        assert h.events.expect("connection")[0] == Status.SUCCESS
        if not keeps:
            assert stream.wait_closed() and stream.closed_by == "client"
        stream = env.service.wait_stream()

    if not keeps:
        # A client per request, closed shielded: each abort closed its
        # socket, and the manager goes on.
        push_env.wait_until(lambda: len(h.open_sockets()) == 1)   # the open stream's
        stream.send_notifications(("m1", "Orvel", 41))
        assert h.events.expect("notification") == ("Orvel", 42)
        assert h.host.failures == []
    else:
        # The scope cancelled httpx's own close: every stream the manager
        # closed is still open at the service, its connection in use in the
        # pool, and the fourth Restart's registration waits for the pool in
        # vain, again at each retry.
        push_env.wait_until(lambda: ("PoolTimeout" in [f[2] for f in h.host.failures]),
                            timeout=httpx_host.CONNECT_TIMEOUT_S + push_env.TIMEOUT)
        assert [s.closed for s in env.service.streams] == [False] * 4
        assert h.events.queue.empty()
