"""Every test starts and ends with no simulated board; `redis_server` is a Redis server of the
test's own (redis_support)."""

import pytest

import quenlix
from redis_support import redis_server  # noqa: F401 - the fixture, for every test module


@pytest.fixture(autouse=True)
def no_boards():
    quenlix.sim.reset()
    yield
    quenlix.sim.reset()
