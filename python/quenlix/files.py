"""The files of runs: every file the package and quenlix-acq ever wrote read back as a Run
(read, read_raw), and ring streams written to HDF5 as they go (a single run writes itself:
Run.save_hdf5)."""

from __future__ import annotations

import builtins as _builtins
import os as _os
import csv as _csv
import re as _re
import json as _json
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

import numpy as np

from . import _core

if TYPE_CHECKING:
    from .boards import Boards
    from .runs import Block, Run

__all__ = ["read", "read_raw", "Hdf5StreamWriter"]


def read_raw(path: str) -> Tuple[np.ndarray, Dict[str, Any]]:
    """Reads a raw file of quenlix-acq and its description (`path` + ".json").

    Returns (data, description): data as uint16 of shape (boards, rows, channels), like
    Run.data, with the whole rows the file holds; the description in the current names (as
    Run.description), also for a description of the earlier formats ("quenlix-raw 2", and
    no "format" field or "quenlix-raw 1"). volts(data, description) gives the volts. Raises OSError when a file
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



# The board attributes of the HDF5 files, and those of format 1 in the current names.
_BOARD_FIELDS = ("channels", "sample_period_s", "first_row_time_s", "trigger_row", "range",
                 "range_volts", "input_mode", "code", "scale", "offset", "units")
_OLD_IDENTITY = {"board_id": "id", "serial_number": "serial", "firmware_version": "firmware"}
_FILE_FIELDS = ("tool", "invocation", "start_time_utc", "host_name", "library_version", "ring")


def read(path: str, group: Optional[str] = None) -> "Run":
    """Reads a run from any file quenlix-acq or the package ever wrote: HDF5 (formats 1-3,
    also while it is written or after its writer was killed), raw (description formats 1-3:
    `path` is the data file, its description `path` + ".json") and CSV; of a file of the
    central store, the run in `group` (default: the newest run the file names as its default).

    Returns a Run: data (uint16 codes, boards x rows x channels; a CSV of volts gives float64
    volts), description in the current names (with rows, gaps, lost_scans, complete, and for
    HDF5 files status), time() with the gaps of a ring run, volts(). HDF5 needs python3-h5py.
    Raises OSError when the file cannot be read, ValueError when it is no run of ours, KeyError
    for a group that is not there.
    """
    from .runs import Run

    path = _os.fspath(path)
    with _builtins.open(path, "rb") as f:
        head = f.read(8)
    if head == b"\x89HDF\r\n\x1a\n":
        data, description = _read_hdf5(path, group)
    elif _os.path.exists(path + ".json"):
        data, description = read_raw(path)
    else:
        data, description = _read_csv(path)
    return Run(data, description, dict(description.get("settings") or {}))


def _text(value: Any) -> Any:
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else value


def _plain(value: Any) -> Any:
    """An attribute's value as JSON would give it: lists, ints, floats, str."""
    value = _text(value)
    if isinstance(value, np.ndarray):
        return [_plain(v) for v in value.tolist()]
    if isinstance(value, np.generic):
        return value.item()
    return value


def _read_hdf5(path: str, group: Optional[str]) -> Tuple[np.ndarray, Dict[str, Any]]:
    import h5py

    # SWMR reading also opens a file being written, or whose writer was killed; a file this
    # process already has open without it opens so again.
    try:
        opened = h5py.File(path, "r", swmr=True)
    except OSError:
        opened = h5py.File(path, "r")
    with opened as f:
        if group is None:
            # Format 3 names its run (or a store's newest) as its default; older files are the
            # run, or hold one group per run.
            default = _text(f.attrs.get("default", ""))
            runs = [n for n, g in f.items() if isinstance(g, h5py.Group) and "complete" in g]
            if default:
                group = default
            elif "complete" not in f and len(runs) == 1:
                group = runs[0]
            elif "complete" not in f:
                raise ValueError(f"{path} holds the runs {runs}: name one as group")
        where = f if group is None else f[group]
        if not isinstance(where, h5py.Group) or "complete" not in where:
            raise ValueError(f"{path}: {group or '/'} is not a run of quenlix")
        attrs = where.attrs if "tool" in where.attrs else f.attrs
        described: Dict[str, Any] = {k: _plain(attrs[k]) for k in _FILE_FIELDS if k in attrs}
        if "ring" in described:
            described["ring"] = bool(described["ring"])
        described["format"] = _text(where.attrs.get("format", f.attrs.get("format", "")))
        boards = _json.loads(_text(attrs["boards"])) if "boards" in attrs else []
        for board in boards:
            for old, new in _OLD_IDENTITY.items():
                if old in board:
                    board[new] = board.pop(old)
        names = [f"board_{b['id']}" for b in boards] or sorted(
            (n for n in where if n.startswith("board_")), key=lambda n: int(n[6:]))
        sets = [where[n]["input"] if isinstance(where[n], h5py.Group) else where[n]
                for n in names]
        first = sets[0].attrs
        for k in _BOARD_FIELDS:
            if k in first:
                described[k] = _plain(first[k])
        if not boards:
            boards = [{new: _plain(d.attrs.get(new, d.attrs.get(old)))
                       for old, new in _OLD_IDENTITY.items()} for d in sets]
        described["boards"] = boards
        settings = _text(attrs.get("settings", "{}"))
        described["settings"] = (_json.loads(settings) if settings else None) or {}
        described.setdefault("range", described["settings"].get("range"))
        described.setdefault("units", "V")
        rows = min(d.shape[0] for d in sets)
        data = np.stack([d[:rows].view(np.uint16) if d.dtype == np.int16 else d[:rows]
                         for d in sets]).astype(np.uint16, copy=False)
        gaps = [[int(a), int(b)] for a, b in where["gaps"][()]]
        described.update(rows=rows, gaps=gaps, lost_scans=sum(g[1] for g in gaps),
                         complete=bool(where["complete"][()]),
                         status=_text(where["status"][()]).rstrip("\0"))
        for k in ("store_state", "lost_on_the_way"):
            if k in where.attrs:
                described[k] = _json.loads(_text(where.attrs[k]))
    described["channels"] = list(described.get("channels", []))
    return data.reshape(len(sets), rows, len(described["channels"])), described


def _read_csv(path: str) -> Tuple[np.ndarray, Dict[str, Any]]:
    """A CSV of quenlix-acq: columns b<ID>_ch<N>, codes or (--volts) volts, after them a ring
    run's scan column (scan) and --time's time_s."""
    with _builtins.open(path, newline="", encoding="utf-8") as f:
        lines = list(_csv.reader(f))
    # The lines after the rows say how the run ended ("# complete: 8 scans").
    notes = [",".join(r)[1:].strip() for r in lines if r and r[0].startswith("#")]
    rows = [r for r in lines if r and not r[0].startswith("#")]
    leading = ("scan", "time_s")
    if not rows or not all(c.startswith("b") and "_ch" in c for c in rows[0]
                           if c not in leading):
        raise ValueError(f"{path} is not a CSV file of quenlix-acq (its header is "
                         f"{rows[0] if rows else 'missing'})")
    header = rows[0]
    lead = 0
    while lead < len(header) and header[lead] in leading:
        lead += 1
    columns = header[lead:]
    ids: List[int] = []
    channels: List[int] = []
    for c in columns:
        board, channel = (int(x) for x in c[1:].split("_ch"))
        if board not in ids:
            ids.append(board)
        if channel not in channels:
            channels.append(channel)
    values = np.array(rows[1:], dtype=np.float64).reshape(len(rows) - 1, len(header))
    samples = values[:, lead:]
    volts = any("." in v for r in rows[1:] for v in r[lead:])
    data = samples.reshape(-1, len(ids), len(channels)).transpose(1, 0, 2)
    failure = next((n[len("incomplete: "):] for n in notes if n.startswith("incomplete: ")), None)
    if failure is not None:
        failure = _re.sub(r" after \d+ scans.*$", "", failure)
    described: Dict[str, Any] = {
        "format": "csv", "boards": [{"id": b} for b in ids], "channels": channels,
        "rows": len(rows) - 1, "gaps": [], "lost_scans": 0, "units": "V" if volts else "",
        "sample_period_s": 0.0, "trigger_row": 0,
        "complete": any(n.startswith("complete") for n in notes), "status": "; ".join(notes),
        "failure": failure}
    if "scan" in header[:lead] and len(rows) > 1:
        # A ring run numbers its rows: where the numbers jump, scans were lost.
        scans = values[:, header.index("scan")].astype(np.int64)
        ends = np.concatenate(([-1], scans[:-1]))
        gaps = [[int(e + 1), int(n - e - 1)] for e, n in zip(ends, scans) if n - e > 1]
        described["gaps"] = gaps
        described["lost_scans"] = sum(g[1] for g in gaps)
    if "time_s" in header[:lead] and len(rows) > 2:
        t = values[:, header.index("time_s")]
        scans = (values[:, header.index("scan")] if "scan" in header[:lead]
                 else np.arange(len(t), dtype=np.float64))
        period = float((t[1] - t[0]) / (scans[1] - scans[0])) if scans[1] != scans[0] else 0.0
        described["sample_period_s"] = period
        described["trigger_row"] = int(round(-t[0] / period)) if period else 0
    if volts:
        return np.ascontiguousarray(data), described
    return np.ascontiguousarray(data.astype(np.uint16)), described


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

