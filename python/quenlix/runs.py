"""Runs and blocks as numpy arrays, and their codes in volts."""

from __future__ import annotations

from typing import Any, Dict, List, Mapping, NamedTuple, Optional

import numpy as np

from . import _core

__all__ = ["Run", "Block", "volts"]


def volts(codes: np.ndarray, description: Mapping[str, Any]) -> np.ndarray:
    """The codes in volts, float64 of the codes' shape: (value - offset) * scale, the value
    read as unsigned 16-bit for code "straight_binary" and as signed for "twos_complement".

    `description` gives code, scale and offset: a Run's or Block's description, the one
    read_raw() returns, or an HDF5 data set's attributes (dict(f["board_0"].attrs)). The
    conversion is the acquisition layer's, the one every output uses. Raises KeyError for a
    description without those fields, ValueError for an unknown code.
    """
    return _core.to_volts(codes, str(description["code"]), float(description["scale"]),
                          float(description["offset"]))



class Run:
    """A finished single run.

    Attributes:
        data: uint16 array of shape (boards, rows, channels), the pre-trigger rows first.
        description: the run's description, a dict with the names every output uses (the raw
            file's description, the HDF5 attributes, quenlix-acq's --json summary): boards
            (id, serial, firmware), channels, range, range_volts, input_mode, code, scale and
            offset, sample_period_s, trigger_row, rows, complete, settings as sent, tool,
            invocation, start_time_utc, ...
        trigger_row: the row of the trigger scan (the rows before it are the history).
        sample_period_s: the sampling period in seconds.
        ids, serials, firmware: the boards, in the order of `data`.
        settings: the settings the run was taken with, as configure() took them.

    Older names, still working: trigger_index (trigger_row), period (sample_period_s).
    """

    def __init__(self, data: np.ndarray, description: Dict[str, Any],
                 settings: Dict[str, Any]) -> None:
        self.data = data
        self.description = description
        self.settings = settings

    @property
    def trigger_row(self) -> int:
        return int(self.description["trigger_row"])

    @property
    def sample_period_s(self) -> float:
        return float(self.description["sample_period_s"])

    @property
    def ids(self) -> List[int]:
        return [b["id"] for b in self.description["boards"]]

    @property
    def serials(self) -> List[str]:
        return [b["serial"] for b in self.description["boards"]]

    @property
    def firmware(self) -> List[int]:
        return [b["firmware"] for b in self.description["boards"]]

    @property
    def trigger_index(self) -> int:
        """The older name of trigger_row."""
        return self.trigger_row

    def plot(self, path: Optional[str] = None) -> Any:
        """Draws the run as quenlix-acq's --png does: a panel per board, time from the trigger
        in seconds (milliseconds for a run under a second), volts, the channels' legend, the
        trigger and the levels an analog trigger compares with, and each column's minimum to
        maximum where there are more scans than pixels. Returns the matplotlib Figure (shown
        as it is in a notebook); `path`: also saved there (PNG, or the format its extension
        names). Needs python3-matplotlib, imported only here (ImportError without it)."""
        from . import plot as _plot
        fig = _plot.figure(_plot.panels_of_run(self.data, self.description))
        if path is not None:
            fig.savefig(path)
        return fig

    @property
    def period(self) -> float:
        """The older name of sample_period_s."""
        return self.sample_period_s

    def volts(self) -> np.ndarray:
        """The samples in volts, float64, the shape of `data` (quenlix.volts)."""
        return volts(self.data, self.description)

    def time(self) -> np.ndarray:
        """Seconds from the trigger scan of every row, float64 of shape (rows,)."""
        rows = self.data.shape[1]
        return (np.arange(rows, dtype=np.float64) - self.trigger_row) * self.sample_period_s

    def save_hdf5(self, path: str, compression: int = 1) -> None:
        """Writes the run as an HDF5 file: one data set per board with the run's description
        as attributes (the layout is in the README). `compression` is the deflate level, 0 for
        none. Raises TypeError, before anything is written, when `data` is not uint16 codes."""
        if not (isinstance(self.data, np.ndarray) and self.data.dtype.kind == "u"
                and self.data.dtype.itemsize == 2):
            raise TypeError(f"data must be a uint16 array of codes, not "
                            f"{getattr(self.data, 'dtype', type(self.data).__name__)}")
        f = _core.Hdf5File(path, self.description, compression,
                           f"Run.save_hdf5({path!r}, compression={compression})")
        f.append(self.data)
        f.finish()


class _BlockFields(NamedTuple):
    data: np.ndarray
    first_scan: int
    lost_scans: int


class Block(_BlockFields):
    """A block of a ring stream.

    data: uint16 array (boards, rows, channels); first_scan: the number of its first row,
    counted from the first scan of the run; lost_scans: scans overwritten in the ring between
    the previous block and this one because the reader fell behind (0 when none were). A block
    may have no rows and only lost scans: the last one, when the reader fell behind at the end.
    Not part of the tuple: settings, the settings the stream was taken with (as Run.settings);
    description, the stream's description (as Run.description, with ring true and trigger_row
    0; its rows and gaps are the blocks' to count).
    """
    settings: Dict[str, Any]
    description: Dict[str, Any]

    def volts(self) -> np.ndarray:
        """The block's samples in volts, float64, the shape of `data` (quenlix.volts)."""
        return volts(self.data, self.description)

