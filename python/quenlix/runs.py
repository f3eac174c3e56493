"""Runs and blocks as numpy arrays, and their codes in volts."""

from __future__ import annotations

from typing import Any, Dict, List, Mapping, NamedTuple, Optional

import numpy as np

from . import _core

__all__ = ["Run", "Block", "volts"]


def volts(codes: np.ndarray, description: Mapping[str, Any]) -> np.ndarray:
    """The codes in volts, float64 of the codes' shape: (value - offset) * scale, the value
    read as unsigned 16-bit for code "straight_binary" and as signed for "twos_complement",
    computed as value * scale + (-offset * scale): what CF readers (xarray) decode from the
    HDF5 files' scale_factor and add_offset, to the last bit.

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

    volts(), time() (over the gaps of a ring run read from a file), to_xarray() and
    to_dataframe() give the samples as volts; quenlix.read(path) reads a Run from a file.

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
        """The samples in volts, float64, the shape of `data` (quenlix.volts); a run read
        from a CSV file of volts has them as its data. ValueError for a run read from a CSV
        file of codes, which does not say how they read as volts."""
        if self.data.dtype.kind == "f":
            return np.array(self.data, dtype=np.float64)
        if "scale" not in self.description:
            raise ValueError("the run's description does not say how its codes read as volts "
                             "(a CSV file of codes names no range or code; write one with "
                             "--volts, or raw or HDF5)")
        return volts(self.data, self.description)

    def time(self) -> np.ndarray:
        """Seconds from the trigger scan of every row, float64 of shape (rows,): row r is scan
        r plus the scans lost before it (the description's gaps, of a ring run), (scan -
        trigger_row) * sample_period_s, as the HDF5 files' time axis says."""
        rows = self.data.shape[1]
        scans = np.arange(rows, dtype=np.int64)
        lost = 0
        for first, missing in self.description.get("gaps") or []:
            scans[max(0, int(first) - lost):] += int(missing)
            lost += int(missing)
        return (scans - self.trigger_row).astype(np.float64) * self.sample_period_s

    @property
    def channels(self) -> List[int]:
        return [int(c) for c in self.description["channels"]]

    def to_xarray(self) -> Any:
        """The run as an xarray.DataArray of volts (python3-xarray), dims (board, time,
        channel) with the boards' ids, time() and the channel numbers as coordinates and the
        description as attributes (lists of dicts and dicts as JSON text)."""
        import json

        import xarray

        attrs = {k: (json.dumps(v) if isinstance(v, dict) or (
            isinstance(v, list) and any(isinstance(e, (dict, list)) for e in v)) else v)
            for k, v in self.description.items() if v is not None}
        attrs.update(units="V", long_name="input")
        return xarray.DataArray(
            self.volts(), dims=("board", "time", "channel"), name="input",
            coords={"board": self.ids, "channel": self.channels,
                    "time": ("time", self.time(), {"units": "s",
                                                   "long_name": "time from trigger"})},
            attrs=attrs)

    def to_dataframe(self) -> Any:
        """The run's volts as a pandas.DataFrame (python3-pandas): a row per scan indexed by
        time_s (time()), a column per board and channel named as quenlix-acq's CSV names
        them (b<ID>_ch<N>)."""
        import pandas

        v = self.volts()
        columns = {f"b{b}_ch{c}": v[i, :, k] for i, b in enumerate(self.ids)
                   for k, c in enumerate(self.channels)}
        return pandas.DataFrame(columns, index=pandas.Index(self.time(), name="time_s"))

    def __repr__(self) -> str:
        d = self.description
        shape = "x".join(str(n) for n in np.shape(self.data))
        return (f"Run(boards={self.ids}, channels={d.get('channels')}, "
                f"data={self.data.dtype} {shape}, "
                f"trigger_row={d.get('trigger_row')}, "
                f"sample_period_s={d.get('sample_period_s')}, "
                f"range_volts={d.get('range_volts')}, code={d.get('code')!r}, "
                f"gaps={len(d.get('gaps') or [])}, complete={d.get('complete')})")

    def save_hdf5(self, path: str, compression: int = 1) -> None:
        """Writes the run as an HDF5 file of the current format: the entry /run with an NXdata
        group per board (codes, time and channel axes, volts by scale_factor and add_offset)
        and the run's description as attributes (the layout is in the README); also a run
        read from a file of an older format. `compression` is the deflate level, 0 for none.
        Raises TypeError, before anything is written, when `data` is not uint16 codes."""
        if not (isinstance(self.data, np.ndarray) and self.data.dtype.kind == "u"
                and self.data.dtype.itemsize == 2):
            raise TypeError(f"data must be a uint16 array of codes, not "
                            f"{getattr(self.data, 'dtype', type(self.data).__name__)}")
        f = _core.Hdf5File(path, self.description, compression,
                           f"Run.save_hdf5({path!r}, compression={compression})")
        # The gaps of a ring run (read from a file) before the rows they precede.
        row = lost = 0
        for first, missing in self.description.get("gaps") or []:
            at = min(max(row, int(first) - lost), self.data.shape[1])
            f.append(self.data[:, row:at])
            f.add_gap(int(first), int(missing))
            row, lost = at, lost + int(missing)
        f.append(self.data[:, row:])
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

    def __repr__(self) -> str:
        shape = "x".join(str(n) for n in self.data.shape)
        return (f"Block(first_scan={self.first_scan}, lost_scans={self.lost_scans}, "
                f"data={self.data.dtype} {shape})")

