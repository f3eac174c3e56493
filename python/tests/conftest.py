"""Every test starts and ends with no simulated board."""

import pytest

import quenlix


@pytest.fixture(autouse=True)
def no_boards():
    quenlix.sim.reset()
    yield
    quenlix.sim.reset()
