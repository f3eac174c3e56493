"""The files of runs: raw files with their JSON description read back, and ring streams
written to HDF5 as they go (a single run writes itself: Run.save_hdf5)."""

from __future__ import annotations

import builtins as _builtins
import os as _os
from typing import TYPE_CHECKING, Any, Dict, Tuple

import numpy as np

from . import _core

if TYPE_CHECKING:
    from .boards import Boards
    from .runs import Block

__all__ = ["read_raw", "Hdf5StreamWriter"]


def read_raw(path: str) -> Tuple[np.ndarray, Dict[str, Any]]:
    """Reads a raw file of quenlix-acq and its description (`path` + ".json").

    Returns (data, description): data as uint16 of shape (boards, rows, channels), like
    Run.data, with the whole rows the file holds; the description in the current names (as
    Run.description), also for a description of the older format (no "format" field, or
    "quenlix-raw 1"). volts(data, description) gives the volts. Raises OSError when a file
    cannot be read, ValueError for a description that cannot be.
    """
    with _builtins.open(_os.fspath(path) + ".json", encoding="utf-8") as f:
        description = _core.read_raw_description(f.read())
    boards = len(description["boards"])
    channels = len(description["channels"])
    if boards == 0 or channels == 0:
        raise ValueError(f"{path}.json describes no boards or no channels")
    words = np.fromfile(path, dtype="<u2")
    rows = len(words) // (boards * channels)
    data = words[: rows * boards * channels].reshape(rows, boards, channels)
    return data.transpose(1, 0, 2).astype(np.uint16, copy=False), description



class Hdf5StreamWriter:
    """Writes the blocks of a ring stream to an HDF5 file as they come: another process can read
    the rows written so far while the run goes on (the file is flushed at least once a second),
    and scans lost between blocks are recorded in its gaps table.

        with quenlix.Hdf5StreamWriter("ring.h5", boards) as out:
            for block in boards.stream(262144, seconds=60):
                out.write(block)
    """

    def __init__(self, path: str, boards: "Boards", compression: int = 1) -> None:
        if boards._layer is None:
            raise ValueError("configure() the boards before writing a stream")
        call = f"Hdf5StreamWriter({path!r}, compression={compression})"
        # stream() samples in ring mode; the start time is the file's, stamped as it is made.
        description = dict(boards._core.describe(True, 0, 0, False, call), start_time_utc="")
        self._file = _core.Hdf5File(path, description, compression, call)
        self._position = 0

    def write(self, block: "Block") -> None:
        """Appends a block; its lost scans go into the gaps table first."""
        if block.lost_scans:
            self._file.add_gap(self._position, block.lost_scans)
        self._file.append(block.data)
        self._position = block.first_scan + block.data.shape[1]

    def close(self) -> None:
        """Marks the file complete and closes it."""
        self._file.finish()

    def __enter__(self) -> "Hdf5StreamWriter":
        return self

    def __exit__(self, kind: Any, *exc: Any) -> None:
        if kind is None:
            self.close()
        else:  # the run was cut short (Ctrl-C, an error): the file says so and stays incomplete
            self._file.finish_incomplete(f"stopped by {kind.__name__}")

