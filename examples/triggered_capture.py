"""A triggered capture with history: waits until channel 9 rises through 0.5 V, and keeps
10 ms before the trigger and 20 ms after it.

    python3 examples/triggered_capture.py [capture.h5]

The analog trigger watches the first channel of the scan list, here channel 9 (on the
simulated board a square wave that first rises 28 ms after the start). The boards keep history
from the start of the run: a trigger that comes sooner than 10 ms after it has less, and
trigger_row says how much. Runs on a simulated board unless QUENLIX_DEVICES names others.
"""

import os
import sys

import quenlix

path = sys.argv[1] if len(sys.argv) > 1 else "capture.h5"

with quenlix.open(os.environ.get("QUENLIX_DEVICES") or "sim:0") as boards:
    boards.configure(channels=[9, 10, 11, 12], period="64us", trigger="rise", level_low="0.5V",
                     pre_trigger="10ms")
    run = boards.acquire(duration="20ms", timeout=30)
    run.save_hdf5(path)

trigger = run.description["trigger_row"]
volts = run.volts()[0, :, 0]  # channel 9
print(f"{trigger} scans of history, {len(volts) - trigger} from the trigger on")
print(f"channel 9 before the trigger: {volts[trigger - 1]:+.4f} V, at it: {volts[trigger]:+.4f} V")
print(f"written to {path}")
