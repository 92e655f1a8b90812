"""Shared fixtures of the module's Python tests."""

import pytest


@pytest.fixture
def logger():
    """Leaves the process logger as a test found it: alive, no provider."""
    from zerin.client.base.instrumentation import Instrumentation
    yield Instrumentation
    Instrumentation.Initialize(None)
