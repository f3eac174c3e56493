"""Watches signals live: ring sampling for a few seconds, printing each block's range of
channel 0 in volts as it arrives. Nothing is lost silently: scans the reader could not keep
up with are counted.

    python3 examples/watch_live.py [seconds]

Runs on a simulated board unless QUENLIX_DEVICES names others. The console shows the same
live (bash scripts/run-console.sh, then its サンプリング表示 page).
"""

import os
import sys

import quenlix

seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0

with quenlix.open(os.environ.get("QUENLIX_DEVICES") or "sim:0") as boards:
    boards.configure(channels=range(4), period="100us", transfer_size_code=10)
    lost = 0
    for block in boards.stream(65536, seconds=seconds):
        volts = block.volts()[0, :, 0]  # board 0, channel 0
        lost += block.lost_scans
        print(f"scan {block.first_scan:>9}: {volts.min():+8.4f} V .. {volts.max():+8.4f} V")
print(f"{lost} scans lost")
