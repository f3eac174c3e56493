"""Run.plot() and python3 -m quenlix.plot draw every file of runs as quenlix-acq's --png does:
a panel per board, time from the trigger, volts, the channels' legend and the trigger."""

import json
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import quenlix
from quenlix import plot
from test_hdf5 import acq

PNG = b"\x89PNG\r\n\x1a\n"
WAVES = "/paced=0"  # the inputs' waveforms


def boards(n):
    return ",".join(f"sim:{b}{WAVES}" for b in range(n))


def pre_trigger_run():
    with quenlix.open(boards(2)) as q:
        q.configure(channels="8-15", trigger="fall", level_low="0.5V", pre_trigger="10ms")
        return q.acquire(300)


def marks_at_zero(ax):
    return [line for line in ax.get_lines()
            if list(line.get_xdata()) == [0, 0] and line.get_linestyle() == "--"]


def test_a_run_plots_a_panel_per_board_with_its_axes_legend_trigger_and_level(tmp_path):
    run = pre_trigger_run()
    fig = run.plot(str(tmp_path / "run.png"))
    assert (tmp_path / "run.png").read_bytes().startswith(PNG)
    assert len(fig.axes) == 2
    for ax, board in zip(fig.axes, run.ids):
        assert ax.get_title(loc="left").startswith(f"board {board}")
        assert ax.get_xlabel() == "time from the trigger (ms)"
        assert ax.get_ylabel() == "volts"
        legend = [t.get_text() for t in ax.get_legend().get_texts()]
        assert legend == [f"ch {c}" for c in range(8, 16)]
        assert len(marks_at_zero(ax)) == 1
        texts = [t.get_text() for t in ax.texts]
        assert "trigger (ch 8)" in texts and "level 0.48 V" in texts
        # The history: 157 rows of 64 us before the trigger.
        lo, hi = ax.get_xlim()
        assert lo == pytest.approx(-157 * 0.064) and hi == pytest.approx(299 * 0.064)


def test_matplotlib_is_imported_only_to_draw():
    code = "import sys, quenlix, quenlix.runs; print('matplotlib' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True)
    assert out.stdout.strip() == "False"


def test_more_scans_than_pixels_draw_each_columns_minimum_to_maximum():
    rng = np.random.default_rng(7)
    values = rng.normal(size=(10007, 3))
    first, low, high = plot._envelope(values, 100)
    assert len(first) == 100 and first[0] == 0
    edges = list(first) + [len(values)]
    for col in (0, 1, 50, 99):
        rows = values[max(edges[col] - 1, 0):edges[col + 1]]
        assert np.array_equal(low[col], rows.min(axis=0))
        assert np.array_equal(high[col], rows.max(axis=0))
    # Every scan is in a column: the envelope holds the whole run's extremes.
    assert np.array_equal(low.min(axis=0), values.min(axis=0))
    assert np.array_equal(high.max(axis=0), values.max(axis=0))
    seconds = np.arange(len(values)) * 1e-3
    fig = plot.figure([plot.Panel("board 0", seconds, values, [0, 1, 2], "V", "soft", [])])
    ax = fig.axes[0]
    assert len(ax.collections) == 3  # a band per channel
    assert ax.get_xlabel() == "time from the trigger (s)"


@pytest.mark.parametrize("name, args", [
    ("codes.csv", []),
    ("volts.csv", ["--volts", "--time"]),
    ("run.bin", []),
    ("run.h5", []),
])
def test_the_module_draws_every_file_quenlix_acq_writes(name, args, tmp_path):
    path = tmp_path / name
    made = acq(["--boards", "0,1", "--channels", "0-3", "--trigger", "rise", "--pre-trigger",
                "20", "--scans", "200", *args, "-o", str(path)], boards(2))
    assert made.returncode == 0, made.stderr
    out = tmp_path / "plot.png"
    drawn = subprocess.run([sys.executable, "-m", "quenlix.plot", str(path), "-o", str(out)],
                           capture_output=True, text=True)
    assert drawn.returncode == 0, drawn.stderr
    assert out.read_bytes().startswith(PNG)
    panels = plot.panels_of_file(str(path))
    assert [p.title.split()[1] for p in panels] == ["0", "1"]
    for p in panels:
        assert p.channels == [0, 1, 2, 3] and p.values.shape == (220, 4)
        assert p.unit == ("code" if name == "codes.csv" else "V")
        if name != "codes.csv":  # rows of codes have no times
            assert p.seconds[20] == 0 and p.seconds[0] == pytest.approx(-20 * 64e-6)


def test_the_module_draws_a_group_of_the_central_store(tmp_path):
    # A central store's file with two runs of host alpha, written by the store.
    store = pathlib.Path(__file__).parent / "data" / "fmt2-store.h5"
    assert [p.title for p in plot.panels_of_file(str(store), "alpha")][0].startswith("board ")
    assert len(plot.panels_of_file(str(store), "alpha:2")) >= 1
    with pytest.raises(ValueError, match="name one as group"):
        plot.panels_of_file(str(store))  # format 2 names no default run
    out = tmp_path / "second.png"
    assert plot.main([str(store), "--group", "alpha:2", "-o", str(out)]) == 0
    assert out.read_bytes().startswith(PNG)
    assert plot.main([str(store), "--group", "gamma", "-o", str(out)]) == 2
