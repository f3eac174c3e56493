"""Every test starts and ends with no simulated board; `redis_server` is a Redis server of the
test's own (redis_support). Tests that take seconds are marked `slow`: `-m "not slow"` leaves
them out, as ctest's fast entries do."""

import pytest

import quenlix
from redis_support import redis_server, redis_server_with_password  # noqa: F401 - fixtures


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: takes seconds (long runs, killed and restarted servers and "
        "processes, random sequences); left out of the fast lane")


@pytest.fixture(autouse=True)
def no_boards():
    quenlix.sim.reset()
    yield
    quenlix.sim.reset()
