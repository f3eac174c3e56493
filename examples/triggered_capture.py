"""A triggered capture with history: waits until channel 0 rises through 0.5 V, and keeps
10 ms before the trigger and 20 ms after it.

    python3 examples/triggered_capture.py [capture.h5]

The analog trigger watches the first channel of the scan list. Runs on a simulated board
unless QUENLIX_DEVICES names others.
"""

import os
import sys

import quenlix

path = sys.argv[1] if len(sys.argv) > 1 else "capture.h5"

with quenlix.open(os.environ.get("QUENLIX_DEVICES", "sim:0")) as boards:
    boards.configure(channels=range(4), period="64us", trigger="rise", level_low="0.5V",
                     pre_trigger="10ms")
    run = boards.acquire(duration="20ms", timeout=30)
    run.save_hdf5(path)

trigger = run.description["trigger_row"]
volts = run.volts()[0, :, 0]
print(f"{trigger} scans of history, {len(volts) - trigger} from the trigger on")
print(f"channel 0 before the trigger: {volts[trigger - 1]:+.4f} V, at it: {volts[trigger]:+.4f} V")
print(f"written to {path}")
