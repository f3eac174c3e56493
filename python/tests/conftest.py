"""Every test starts and ends with no simulated board; `redis_server` is a Redis server of the
test's own (redis_support)."""

import pytest

import quenlix
from redis_support import redis_server, redis_server_with_password  # noqa: F401 - fixtures


@pytest.fixture(autouse=True)
def no_boards():
    quenlix.sim.reset()
    yield
    quenlix.sim.reset()
