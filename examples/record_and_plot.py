"""Records four channels of two boards for 2 s into an HDF5 file, reads the file back and plots
channel 0 of board 0 in volts against the time from the trigger.

    python3 examples/record_and_plot.py [run.h5 [plot.png]]

Runs on two simulated boards unless QUENLIX_DEVICES names others (usb:VVVV:PPPP for real
boards). Needs python3-h5py and python3-matplotlib.
"""

import os
import sys

import matplotlib

matplotlib.use("Agg")  # draws to a file; no display needed
import matplotlib.pyplot as plt  # noqa: E402

import quenlix  # noqa: E402

path = sys.argv[1] if len(sys.argv) > 1 else "run.h5"
picture = sys.argv[2] if len(sys.argv) > 2 else "run.png"

with quenlix.open(os.environ.get("QUENLIX_DEVICES") or "sim:0,sim:1") as boards:
    boards.configure(channels=range(4), period="100us")
    run = boards.acquire(duration="2s")
    run.save_hdf5(path)

run = quenlix.read(path)  # any file quenlix wrote: HDF5, raw, CSV
volts = run.volts()  # (boards, rows, channels), float volts
print(f"{path}: {volts.shape[0]} boards x {volts.shape[1]} scans x {volts.shape[2]} channels")

fig, ax = plt.subplots(figsize=(8, 3))
ax.plot(run.time(), volts[0, :, 0], linewidth=0.8)
ax.set_xlabel("time from trigger [s]")
ax.set_ylabel("board 0, channel 0 [V]")
fig.tight_layout()
fig.savefig(picture)
print(f"plot: {picture}")
