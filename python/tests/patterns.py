"""The simulated boards' data patterns in numpy, word for word as quenlix_sim.h gives them.

counter (pattern=0) repeats every 65,536 words, so a scan read a whole number of those from
its place looks right; hashed (pattern=2) never repeats within a run, so a ring read a lap
stale or a history a memory step off does not.
"""

from __future__ import annotations

from typing import Any

import numpy as np


def counter(scans: Any, channels: int, board: int) -> np.ndarray:
    """The counter pattern of the scans numbered in `scans` (from the trigger scan, negative
    before it) on board ID `board`: sample k of scan s is s * channels + k + 0x1000 * board,
    modulo 65536. uint16 of shape (len(scans), channels)."""
    s = np.asarray(scans, dtype=np.int64)[:, None]
    k = np.arange(channels, dtype=np.int64)[None, :]
    return ((s * channels + k + 0x1000 * board) % 65536).astype(np.uint16)


def hashed(scans: Any, channels: int, board: int) -> np.ndarray:
    """The hash pattern of the scans numbered in `scans` (as for counter) on board ID `board`:
    sample k of scan s is the low 16 bits of the splitmix64 finaliser of
    (board << 56) + s * 16 + k, in unsigned 64-bit arithmetic. uint16 of shape
    (len(scans), channels)."""
    s = np.asarray(scans, dtype=np.int64).reshape(-1, 1).view(np.uint64)
    k = np.arange(channels, dtype=np.uint64)[None, :]
    z = (np.uint64(board) << np.uint64(56)) + s * np.uint64(16) + k
    z = z + np.uint64(0x9E3779B97F4A7C15)
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return (z ^ (z >> np.uint64(31))).astype(np.uint16)


def pattern(number: int, scans: Any, channels: int, board: int) -> np.ndarray:
    """The words of pattern `number` (0: counter, 2: hash) of the scans numbered in `scans`."""
    if number == 0:
        return counter(scans, channels, board)
    if number == 2:
        return hashed(scans, channels, board)
    raise ValueError(f"pattern {number} is not computed here")
