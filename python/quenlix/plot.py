"""Plots of runs, as quenlix-acq's --png draws them: a panel per board with a time axis in
seconds (or milliseconds) from the trigger, a volts axis, the channels' legend, a mark at the
trigger and the levels an analog trigger compares with, and a band from each column's minimum
to its maximum where there are more scans than pixels.

    python3 -m quenlix.plot FILE [-o OUT.png] [--group NAME]

FILE is any file of runs the package and quenlix-acq write: CSV (codes or volts, with or
without its time column), raw (FILE + ".json" beside it), HDF5, or the central store's HDF5
file, whose group NAME (a host's run) is drawn: by default the run the file names as its
default (the newest), which a file of format 2 does not name. OUT defaults to FILE with
".png" added. Needs python3-matplotlib, imported only when a plot is drawn.
"""

from __future__ import annotations

import argparse
import csv
import os
import sys
from typing import Any, Dict, List, Mapping, NamedTuple, Optional, Sequence

import numpy as np

__all__ = ["Panel", "panels_of_run", "panels_of_file", "figure", "main"]

#: Sixteen colours told apart on white, a channel's by its position in the scan list (those of
#: quenlix-acq's --png).
COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2",
           "#17becf", "#bcbd22", "#7f7f7f", "#393b79", "#ad494a", "#637939", "#8c6d31",
           "#7b4173", "#3182bd"]

# The analog triggers, and those that compare with both levels.
_ANALOG = {"level+", "level-", "rise", "fall", "out-range", "in-range", "dual+", "dual-"}
_BOTH_LEVELS = {"out-range", "in-range", "dual+", "dual-"}


class Panel(NamedTuple):
    """One board's data to draw."""
    title: str
    seconds: np.ndarray        # (rows,) from the trigger
    values: np.ndarray         # (rows, channels), volts (or codes when `unit` says so)
    channels: List[int]
    unit: str                  # "V" or "code"
    trigger: Optional[str]     # the trigger kind ("" unknown); None: no times, rows only
    levels: List[float]        # the levels in `unit` an analog trigger compares with


def _trigger_of(settings: Mapping[str, Any]) -> "tuple[Optional[str], List[float]]":
    kind = settings.get("trigger")
    levels: List[float] = []
    if kind in _ANALOG and "level_low_volts" in settings:
        levels.append(float(settings["level_low_volts"]))
        if kind in _BOTH_LEVELS:
            levels.append(float(settings["level_high_volts"]))
    return kind, levels


def _volts(codes: np.ndarray, description: Mapping[str, Any]) -> np.ndarray:
    from .runs import volts  # the acquisition layer's conversion
    return volts(np.ascontiguousarray(codes, dtype=np.uint16), description)


def panels_of_run(data: np.ndarray, description: Mapping[str, Any],
                  seconds: Optional[np.ndarray] = None) -> List[Panel]:
    """The panels of a run: `data` uint16 of shape (boards, rows, channels) and its
    description (Run.data and Run.description, or what read_raw() returns); `seconds`, each
    row's time from the trigger (Run.time(), which counts the scans lost in gaps), or None for
    rows one period apart."""
    rows = data.shape[1]
    if seconds is None:
        period = float(description["sample_period_s"])
        seconds = (np.arange(rows) - int(description["trigger_row"])) * period
    kind, levels = _trigger_of(description.get("settings") or {})
    panels = []
    for b, board in enumerate(description["boards"]):
        title = f"board {board['id']}" + (f"  (serial {board['serial']})"
                                          if board.get("serial") else "")
        panels.append(Panel(title, seconds, _volts(data[b], description),
                            list(description["channels"]), "V", kind, levels))
    return panels


def _panels_of_csv(path: str) -> List[Panel]:
    with open(path, encoding="utf-8", newline="") as f:
        lines = [line for line in f if line.strip() and not line.startswith("#")]
    reader = csv.reader(lines)
    header = next(reader)
    rows = np.array([[float(v) for v in row] for row in reader], dtype=np.float64)
    rows = rows.reshape(-1, len(header))
    # A ring run's scan column, then --time's time_s, come before the boards' columns.
    lead = 0
    while lead < len(header) and header[lead] in ("scan", "time_s"):
        lead += 1
    timed = "time_s" in header[:lead]
    columns = header[lead:]
    values = rows[:, lead:]
    # Codes are whole numbers; volts written by --volts are not all whole.
    unit = "code" if np.all(values == np.round(values)) else "V"
    if timed:
        seconds = rows[:, header.index("time_s")]
    elif "scan" in header[:lead]:
        seconds = rows[:, header.index("scan")]
    else:
        seconds = np.arange(len(rows), dtype=np.float64)
    boards: Dict[str, List[int]] = {}
    for i, name in enumerate(columns):
        board, channel = name.split("_ch")
        boards.setdefault(board, []).append(i)
    panels = []
    for board, index in boards.items():
        panels.append(Panel(f"board {board[1:]}", seconds, values[:, index],
                            [int(columns[i].split("_ch")[1]) for i in index], unit,
                            None if not timed else "", []))
    return panels


def panels_of_file(path: str, group: Optional[str] = None) -> List[Panel]:
    """The panels of a file of runs: HDF5 (by its signature), raw (a ".json" beside it) or
    CSV. `group`: the run of a central store's file. Raises OSError when the file cannot be
    read, ValueError when it is none of these."""
    with open(path, "rb") as f:
        signature = f.read(8)
    if signature == b"\x89HDF\r\n\x1a\n" or os.path.exists(path + ".json"):
        from .files import read  # every format and version of HDF5 and raw files
        run = read(path, group)
        return panels_of_run(run.data, run.description, run.time())
    return _panels_of_csv(path)


def _envelope(values: np.ndarray, columns: int) -> "tuple[np.ndarray, np.ndarray, np.ndarray]":
    """Per column of `columns`, the index of its first row, and each channel's minimum and
    maximum over the column's rows and the last row of the column before."""
    rows = values.shape[0]
    edges = (np.arange(columns + 1) * rows) // columns
    first = edges[:-1]
    low = np.minimum.reduceat(values, first, axis=0)
    high = np.maximum.reduceat(values, first, axis=0)
    before = values[np.maximum(first - 1, 0)]
    return first, np.minimum(low, before), np.maximum(high, before)


def figure(panels: Sequence[Panel], width_px: int = 1100, panel_px: int = 380):
    """A matplotlib Figure of the panels, one board a row. Draw it in a notebook as it is, or
    save it with fig.savefig(path)."""
    from matplotlib.figure import Figure  # matplotlib only when a plot is drawn

    dpi = 100
    fig = Figure(figsize=(width_px / dpi, panel_px * len(panels) / dpi), dpi=dpi,
                 layout="constrained")
    axes = fig.subplots(len(panels), 1, squeeze=False)[:, 0]
    for ax, p in zip(axes, panels):
        seconds = p.seconds
        span = float(seconds[-1] - seconds[0]) if len(seconds) > 1 else 0.0
        scale, unit = (1e3, "ms") if span < 1 else (1.0, "s")
        if p.trigger is None:  # rows without their times
            scale, unit = 1.0, ""
        t = seconds * scale
        columns = int(width_px * 0.8)
        order = range(len(p.channels))
        if len(t) > 2 * columns:
            first, low, high = _envelope(p.values, columns)
            tx = t[first]
            # The widest bands first, so that the narrower ones stay in sight.
            order = sorted(order, key=lambda c: -float(np.sum(high[:, c] - low[:, c])))
            for c in order:
                colour = COLOURS[c % 16]
                ax.fill_between(tx, low[:, c], high[:, c], color=colour, alpha=0.12, lw=0)
                ax.plot(tx, high[:, c], color=colour, lw=1.1)
                ax.plot(tx, low[:, c], color=colour, lw=1.1)
        else:
            for c in order:
                ax.plot(t, p.values[:, c], color=COLOURS[c % 16], lw=1.1)
        for c in range(len(p.channels)):
            ax.plot([], [], color=COLOURS[c % 16], lw=3, label=f"ch {p.channels[c]}")
        if p.trigger is not None:
            watched = f" (ch {p.channels[0]})" if p.trigger in _ANALOG else ""
            ax.axvline(0, color="black", ls="--", lw=1.3)
            # Beside the mark, on the side with room.
            right = len(t) > 1 and 0 > t[0] + 0.8 * (t[-1] - t[0])
            ax.annotate(f"trigger{watched}", (0, 1), xycoords=("data", "axes fraction"),
                        xytext=(-4 if right else 4, -14), textcoords="offset points",
                        ha="right" if right else "left")
            for level in p.levels:
                ax.axhline(level, color="#606060", ls=":", lw=1)
                ax.annotate(f"level {level:.4g} V", (1, level),
                            xycoords=("axes fraction", "data"), xytext=(-80, 3),
                            textcoords="offset points", color="#606060")
        ax.set_xlabel(f"time from the trigger ({unit})" if p.trigger is not None else "row")
        ax.set_ylabel("volts" if p.unit == "V" else "code")
        ax.set_title(p.title, loc="left", fontweight="bold", fontsize=10)
        ax.grid(True, color="#e4e4e4")
        ax.set_xlim(float(t[0]), float(t[-1]) if len(t) > 1 else float(t[0]) + 1)
        ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1), fontsize=8, frameon=False,
                  handlelength=1.5)
    return fig


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m quenlix.plot",
        description="Draws a file of runs (CSV, raw, HDF5, a group of the central store) as a "
                    "PNG: a panel per board, time from the trigger, volts, the channels' "
                    "legend and the trigger.")
    parser.add_argument("file", help="the file of runs")
    parser.add_argument("-o", "--output", help="the PNG to write (default: FILE.png)")
    parser.add_argument("--group", help="the run (group) of a central store's file to draw")
    args = parser.parse_args(argv)
    try:
        panels = panels_of_file(args.file, args.group)
        if not panels:
            raise ValueError(f"{args.file} holds no boards")
        out = args.output or args.file + ".png"
        figure(panels).savefig(out)
    except (OSError, ValueError, KeyError) as error:
        print(f"quenlix.plot: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
