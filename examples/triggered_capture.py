"""A triggered capture with history: waits until channel 0 rises through 0.5 V, and keeps
10 ms before the trigger and 20 ms after it.

    python3 examples/triggered_capture.py [capture.h5]

The analog trigger watches the first channel of the scan list. The boards keep history from
the start of the run: a trigger that comes sooner than 10 ms after it has less, and
trigger_row says how much. Runs on a simulated board that fires its trigger 5000 scans after
the start, unless QUENLIX_DEVICES names others.
"""

import os
import sys

import quenlix

path = sys.argv[1] if len(sys.argv) > 1 else "capture.h5"

with quenlix.open(os.environ.get("QUENLIX_DEVICES") or "sim:0/trigger_after=5000") as boards:
    boards.configure(channels=range(4), period="64us", trigger="rise", level_low="0.5V",
                     pre_trigger="10ms")
    run = boards.acquire(duration="20ms", timeout=30)
    run.save_hdf5(path)

trigger = run.description["trigger_row"]
volts = run.volts()[0, :, 0]
print(f"{trigger} scans of history, {len(volts) - trigger} from the trigger on")
print(f"channel 0 at the trigger: {volts[trigger]:+.4f} V")
print(f"written to {path}")
