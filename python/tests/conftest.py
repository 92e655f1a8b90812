"""Shared fixtures of the module's Python tests."""

import pytest


@pytest.fixture
def logger():
    """Leaves the process logger as a test found it: alive, no provider."""
    from zerin.client.base.instrumentation import Instrumentation
    yield Instrumentation
    Instrumentation.Initialize(None)


@pytest.fixture
def env(request):
    """The local push service and the example hosts a test starts against
    it (push_env.py). The service takes the keyword arguments a test gives
    as the fixture's parameter (indirect parametrisation), e.g.
    resend_unacknowledged=False."""
    import push_env
    with push_env.running(**getattr(request, "param", {})) as e:
        yield e
