"""The waveform pattern (pattern=1) of the simulated boards against the default settings: every
analog trigger fires on the first channel, in every input range."""

import pytest

import quenlix

ANALOG_TRIGGERS = ["level+", "level-", "rise", "fall", "out-range", "in-range", "dual+", "dual-"]
SCANS = 200
# Channel 0 carries a sine of 100 scans a period: each trigger's condition comes within one.
PERIOD = 100


@pytest.mark.parametrize("volts", [10.24, 5.12, 2.56, 1.28])
@pytest.mark.parametrize("trigger", ANALOG_TRIGGERS)
def test_every_analog_trigger_fires_at_the_default_levels(trigger, volts):
    with quenlix.open("sim:0/pattern=1/paced=0") as q:
        q.configure(defaults=True, trigger=trigger, range=volts)
        run = q.acquire(SCANS, timeout=60)  # the bound of a trigger that never comes
        rc, counter = quenlix.lib.Quenlix_Get_Samplingnumber(0)
    assert rc == 0
    assert run.data.shape == (1, SCANS, 16)
    # The board counts every scan since the start: the trigger scan and the run after it.
    trigger_scan = counter // 16 - SCANS
    assert 0 < trigger_scan <= PERIOD, (trigger, volts, counter)
