"""The scripts and the notebook of examples/, run as a user runs them: each does its job on
simulated boards, and what it wrote holds the boards' words."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import quenlix
from test_quenlix import counter

pytestmark = pytest.mark.slow

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def run_example(name, tmp_path, devices, *args):
    env = dict(os.environ, QUENLIX_DEVICES=devices)
    done = subprocess.run([sys.executable, str(EXAMPLES / name), *args], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_record_and_plot_writes_every_word_and_a_plot(tmp_path):
    out = run_example("record_and_plot.py", tmp_path, "sim:0/pattern=0,sim:1/pattern=0")
    assert "run.h5: 2 boards x 20000 scans x 4 channels" in out, out
    run = quenlix.read(str(tmp_path / "run.h5"))
    for b in range(2):
        np.testing.assert_array_equal(run.data[b], counter(np.arange(20000), 4, b))
    assert (tmp_path / "run.png").stat().st_size > 10000


def test_triggered_capture_keeps_the_history_it_asks_for(tmp_path):
    out = run_example("triggered_capture.py", tmp_path, "")
    # 10 ms at 64 us: the fewest whole scans that cover it; 20 ms after the trigger likewise.
    assert "157 scans of history, 313 from the trigger on" in out, out
    run = quenlix.read(str(tmp_path / "capture.h5"))
    assert run.description["trigger_row"] == 157 and run.data.shape == (1, 470, 4)
    volts = run.volts()[0, :, 0]
    assert volts[156] < 0.48 <= volts[157], (volts[156], volts[157])  # through the level


def test_watch_live_prints_blocks_and_loses_nothing(tmp_path):
    out = run_example("watch_live.py", tmp_path, "sim:0", "1")
    lines = out.splitlines()
    assert len(lines) > 3 and lines[0].startswith("scan "), out
    assert lines[-1] == "0 scans lost", out


def test_the_notebook_runs_headless(tmp_path, monkeypatch):
    import nbclient
    import nbformat

    notebook = nbformat.read(EXAMPLES / "quick_start.ipynb", as_version=4)
    monkeypatch.setenv("MPLBACKEND", "Agg")
    monkeypatch.delenv("QUENLIX_DEVICES", raising=False)  # the notebook's own simulated boards
    nbclient.NotebookClient(notebook, timeout=120, kernel_name="python3",
                            resources={"metadata": {"path": str(tmp_path)}}).execute()
    outputs = [o for cell in notebook.cells if cell.cell_type == "code" for o in cell.outputs]
    assert not [o for o in outputs if o.output_type == "error"]
    assert any("Run(" in o.get("data", {}).get("text/plain", "") for o in outputs), outputs
