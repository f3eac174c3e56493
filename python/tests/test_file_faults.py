"""What every output holds after each kind of failure: one table of writer x fault.

Each cell checks the exit code (or the exception), that every row the file holds is the
simulated boards' counter pattern of the scans it names, and that the file says whether it is
complete. Cells that cannot happen are listed in NOT_APPLICABLE with the reason.
"""

import json
import os
import resource
import signal
import subprocess
import time

import h5py
import numpy as np
import pytest

import quenlix
from stateful_support import wait_for_lock
from test_quenlix import counter

ACQ = os.environ.get("QX_ACQ", "build/tools/quenlix-acq/quenlix-acq")
BOARDS = "sim:0/pattern=0/paced={paced},sim:1/pattern=0/paced={paced}"
CHANNELS = 4
LIMIT = 1 << 20  # bytes a file may reach in the "full disk" cells

CLI = {"csv": ["-o", "{path}.csv"], "raw": ["-o", "{path}.bin"],
       "hdf5 single": ["-o", "{path}.h5"], "hdf5 ring": ["--ring", "{seconds}", "-o", "{path}.h5"]}
WRITERS = [*CLI, "save_hdf5", "Hdf5StreamWriter"]
FAULTS = ["second writer", "full disk", "full filesystem", "kill -9", "SIGINT", "bad path"]
NOT_APPLICABLE = {
    ("save_hdf5", "kill -9"): "writes a finished run in one call: a kill leaves the HDF5 single "
                              "run's case, covered by the hdf5 single row",
    ("save_hdf5", "SIGINT"): "no run goes on while it writes: KeyboardInterrupt stops acquire()",
    ("Hdf5StreamWriter", "kill -9"): "the same writer as the hdf5 ring row, in this process",
    ("save_hdf5", "full disk"): "the limit would apply to this test process: the hdf5 single "
                                "row covers the writer",
    ("Hdf5StreamWriter", "full disk"): "as save_hdf5; the hdf5 ring row covers the writer",
    ("save_hdf5", "full filesystem"): "as for a full disk",
    ("Hdf5StreamWriter", "full filesystem"): "as for a full disk",
}
FULL_FILESYSTEM = "2m"  # the size of the tmpfs the "full filesystem" cells write on


def no_bigger_than_limit():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))


def start_arguments(writer, path, scans=None, seconds=2):
    args = [a.format(path=path, seconds=seconds) for a in CLI[writer]]
    if scans is None:
        scans = 16384 if writer == "hdf5 ring" else 60000
    args = ["--channels", f"0-{CHANNELS - 1}", "--scans", str(scans), *args]
    if writer == "hdf5 ring":
        args += ["--transfer-size", "8"]
    if writer.startswith("hdf5"):
        args += ["--compress", "0"]  # the counter pattern would compress to nothing
    return [ACQ, "--quiet", *args]


def start(writer, path, paced=1, scans=None, seconds=2, **kwargs):
    env = dict(os.environ, QUENLIX_DEVICES=BOARDS.format(paced=paced))
    return subprocess.Popen(start_arguments(writer, path, scans, seconds), env=env,
                            stderr=subprocess.PIPE, text=True, **kwargs)


def output_of(writer, path):
    return f"{path}.csv" if writer == "csv" else f"{path}.bin" if writer == "raw" else f"{path}.h5"


def read_back(writer, name):
    """(rows per board as scan numbers and data, complete?) of a file, or None: it does not
    open (only allowed where the cell says so)."""
    if writer == "csv":
        text = open(name).read()
        lines = text.split("\n")
        ending = [line for line in lines if line.startswith("# ")]
        body = [line for line in lines[1:] if line and not line.startswith("#")]
        if not text.endswith("\n") and body:
            body = body[:-1]  # a line cut by the kill
        scan_column = lines[0].split(",")[0] == "scan"  # ring runs number their rows
        values = np.array([[int(v) for v in line.split(",")] for line in body],
                          dtype=np.int64).reshape(-1, 2 * CHANNELS + scan_column)
        numbers = values[:, 0] if scan_column else np.arange(len(values))
        values = values[:, int(scan_column):]
        complete = bool(ending) and ending[-1].startswith("# complete")
        boards = [values[:, b * CHANNELS:(b + 1) * CHANNELS] for b in range(2)]
        return [numbers] * 2, boards, complete
    if writer == "raw":
        words = np.fromfile(name, dtype="<u2")
        rows = len(words) // (2 * CHANNELS)
        values = words[:rows * 2 * CHANNELS].reshape(rows, 2 * CHANNELS)
        try:
            complete = json.load(open(name + ".json"))["complete"]
        except (OSError, ValueError):
            complete = False  # no description: the run did not end
        boards = [values[:, b * CHANNELS:(b + 1) * CHANNELS] for b in range(2)]
        return [np.arange(rows)] * 2, boards, complete
    try:
        f = h5py.File(name, "r", swmr=True)
    except OSError:
        return None
    with f:
        gaps = {int(first): int(lost) for first, lost in f["run/gaps"][()]}
        numbers, position = [], 0
        for _ in range(f["run/board_0/input"].shape[0]):
            while position in gaps:
                position += gaps.pop(position)
            numbers.append(position)
            position += 1
        status = f["run/status"][()].decode()
        complete = bool(f["run/complete"][()])
        assert complete == (status == "complete"), status
        boards = [f[f"run/board_{b}/input"][()] for b in range(2)]
        assert all(len(d) == len(numbers) for d in boards)
        return [np.array(numbers, dtype=np.int64)] * 2, boards, complete


def check_rows(writer, name, complete, may_not_open=False, at_least=1):
    got = read_back(writer, name)
    if got is None:
        assert may_not_open, f"{name} does not open"
        return 0
    numbers, boards, said = got
    assert said == complete, f"{name} says complete={said}"
    for b in range(2):
        np.testing.assert_array_equal(boards[b], counter(numbers[b], CHANNELS, b),
                                      err_msg=f"board {b} of {name}")
    assert len(numbers[0]) >= at_least, f"{name} holds {len(numbers[0])} rows"
    return len(numbers[0])


def wait_for(name, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not os.path.exists(name) or os.path.getsize(name) == 0:
        assert time.monotonic() < deadline, f"{name} never appeared"
        time.sleep(0.05)


def cli_cell(writer, fault, tmp_path):
    path = str(tmp_path / "out")
    name = output_of(writer, path)
    if fault == "second writer":
        first = start(writer, path, seconds=2)
        try:
            wait_for_lock(name)
            second = start(writer, path, seconds=1)
            _, err = second.communicate(timeout=60)
            assert second.returncode != 0 and "being written by another run" in err, err
        finally:
            _, first_err = first.communicate(timeout=60)
        assert first.returncode == 0, first_err
        check_rows(writer, name, complete=True)
    elif fault == "full disk":
        run = start(writer, path, paced=0 if writer != "hdf5 ring" else 1, scans=400000,
                    seconds=30, preexec_fn=no_bigger_than_limit)
        _, err = run.communicate(timeout=60)
        assert run.returncode == 1 and name in err, err
        # HDF5 under a file size limit: the library's end of file lies past what it could
        # write, so the file may not open at all; a full filesystem is checked separately.
        check_rows(writer, name, complete=False, may_not_open=writer.startswith("hdf5"),
                   at_least=0)
    elif fault == "full filesystem":
        # A tmpfs of its own in a user and mount namespace: the data fill it, and what is
        # written after them (the description) finds no room either. What the tmpfs holds at
        # the end is copied out before the namespace and its tmpfs go.
        small, kept = tmp_path / "small", tmp_path / "kept"
        small.mkdir()
        kept.mkdir()
        script = ('dir=$1; out=$2; shift 2; mount -t tmpfs -o size=%s tmpfs "$dir" || exit 99; '
                  '"$@"; status=$?; cp -a "$dir"/. "$out"/ || exit 98; exit $status'
                  % FULL_FILESYSTEM)
        run = subprocess.run(["unshare", "-rm", "sh", "-c", script, "sh", str(small), str(kept),
                              *start_arguments(writer, str(small / "out"), scans=400000,
                                               seconds=30)],
                             env=dict(os.environ, QUENLIX_DEVICES=BOARDS.format(
                                 paced=0 if writer != "hdf5 ring" else 1)),
                             stderr=subprocess.PIPE, text=True, timeout=60)
        if run.returncode == 99 or run.stderr.startswith("unshare:"):
            pytest.skip(f"no tmpfs of its own in a user namespace here: {run.stderr.strip()}")
        assert run.returncode == 1 and "No space left on device" in run.stderr, run.stderr
        name = output_of(writer, str(kept / "out"))
        rows = check_rows(writer, name, complete=False, may_not_open=writer.startswith("hdf5"),
                          at_least=1000)
        if writer == "raw":
            described = json.load(open(name + ".json"))
            assert described["rows"] == rows, described
            assert "No space left on device" in described["failure"], described
    elif fault in ("kill -9", "SIGINT"):
        run = start(writer, path, seconds=30, scans=10 ** 6)
        wait_for(name)
        time.sleep(1.5 if writer == "hdf5 ring" else 0.8)  # a ring file is flushed each second
        run.send_signal(signal.SIGKILL if fault == "kill -9" else signal.SIGINT)
        _, err = run.communicate(timeout=60)
        expected = -signal.SIGKILL if fault == "kill -9" else 130
        assert run.returncode == expected, err
        check_rows(writer, name, complete=False)
    elif fault == "bad path":
        os.mkdir(tmp_path / "taken")
        (tmp_path / "taken" / "x").write_text("")
        for bad in (tmp_path / "missing" / "out", tmp_path / "taken" / "x" / "out"):
            run = start(writer, str(bad), seconds=1)
            _, err = run.communicate(timeout=60)
            assert run.returncode != 0 and str(bad) in err, err
            assert not os.path.exists(output_of(writer, str(bad)))


def python_cell(writer, fault, tmp_path):
    name = str(tmp_path / "py.h5")
    with quenlix.open(BOARDS.format(paced=1)) as q:
        if writer == "save_hdf5":
            q.configure(channels=range(CHANNELS))
            run = q.acquire(2000)
            write = lambda path: run.save_hdf5(path)  # noqa: E731
        else:
            q.configure(channels=range(CHANNELS), ring=True, transfer_size=8)

            def write(path, stop=None):
                with quenlix.Hdf5StreamWriter(path, q) as out:
                    for n, block in enumerate(q.stream(16384, seconds=1.0)):
                        out.write(block)
                        if stop is not None and n == 5:
                            raise stop
        if fault == "second writer":
            first = start("hdf5 ring", str(tmp_path / "py"), seconds=2)
            try:
                wait_for_lock(name)
                with pytest.raises(OSError, match="being written by another run"):
                    write(name)
            finally:
                first.communicate(timeout=60)
            assert first.returncode == 0
            check_rows("hdf5 ring", name, complete=True)
        elif fault == "SIGINT":
            with pytest.raises(KeyboardInterrupt):
                write(name, KeyboardInterrupt())
            check_rows(writer, name, complete=False)
            with h5py.File(name, "r") as f:
                assert f["run/status"][()].decode() == "incomplete: stopped by KeyboardInterrupt"
        elif fault == "bad path":
            for bad in (str(tmp_path / "missing" / "py.h5"), str(tmp_path)):
                with pytest.raises(OSError, match="cannot create"):
                    write(bad)
            with pytest.raises(ValueError, match="NUL"):
                write(name + "\0tail")
            assert not os.path.exists(name)


CELLS = [pytest.param(w, f, id=f"{w}|{f}") for w in WRITERS for f in FAULTS
         if (w, f) not in NOT_APPLICABLE]


@pytest.mark.parametrize("writer,fault", CELLS)
@pytest.mark.slow
def test_file_after_a_fault(writer, fault, tmp_path):
    if writer in CLI:
        cli_cell(writer, fault, tmp_path)
    else:
        python_cell(writer, fault, tmp_path)


def test_every_cell_is_run_or_says_why_not():
    assert len(CELLS) + len(NOT_APPLICABLE) == len(WRITERS) * len(FAULTS)
    assert all(reason for reason in NOT_APPLICABLE.values())


@pytest.mark.parametrize("writer", ["csv", "raw"])
@pytest.mark.slow
def test_a_slow_run_killed_keeps_the_rows_it_took_until_a_second_before(writer, tmp_path):
    """Rows reach the file at least about once a second, however slowly they come."""
    path = str(tmp_path / "slow")
    name = output_of(writer, path)
    env = dict(os.environ, QUENLIX_DEVICES=BOARDS.format(paced=1))
    run = subprocess.Popen([ACQ, "--quiet", "--channels", f"0-{CHANNELS - 1}", "--period", "1ms",
                            "--transfer-size", "6", "--ring", "60", "-o", name], env=env,
                           stderr=subprocess.PIPE, text=True)
    time.sleep(3)
    run.send_signal(signal.SIGKILL)
    run.communicate(timeout=60)
    # About 3000 scans were taken: those of all but the last second are in the file.
    check_rows(writer, name, complete=False, at_least=1000)


NOT_UTF8 = [  # arguments with a file name in another encoding (Latin-1 "ü"), and the output
    (["-o", b"m\xfc.bin"], b"m\xfc.bin"),
    (["-o", b"m\xfc.csv", "--json"], b"m\xfc.csv"),
    (["-o", b"m\xfc.h5", "--json"], b"m\xfc.h5"),
    (["--publish", "redis://127.0.0.1:1", "-o", b"m\xfc.h5"], b"m\xfc.h5"),
    (["--publish", "redis://127.0.0.1:1", "--json", "--png", b"m\xfc.png"], b"m\xfc.png"),
]


@pytest.mark.parametrize("args, output", NOT_UTF8)
@pytest.mark.slow
def test_arguments_that_are_not_utf8_are_written_as_u_fffd_in_every_description(
        args, output, tmp_path):
    """Linux file names are bytes: a run named so completes, and its JSON (the raw file's
    description, the summary, the published start) holds U+FFFD for each such byte."""
    env = dict(os.environ, QUENLIX_DEVICES=BOARDS.format(paced=0))
    env.pop("QUENLIX_REDIS_PASSWORD", None)
    done = subprocess.run([ACQ, "--quiet", "--channels", "0-1", "--scans", "1000", *args],
                          env=env, cwd=tmp_path, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    if output is not None:
        assert (tmp_path / os.fsdecode(output)).stat().st_size > 0
    if output is not None and output.endswith(b".bin"):
        description = json.loads((tmp_path / os.fsdecode(output + b".json")).read_text())
        assert description["complete"] and description["data"] == "m\ufffd.bin"
    if "--json" in args:
        summary = json.loads(done.stdout)
        assert summary["ok"] and "\ufffd" in summary["invocation"], summary


@pytest.mark.parametrize("run", [["--scans", "200000"], ["--ring", "3"]])
def test_a_reader_of_standard_output_that_goes_away_is_an_output_failure(run):
    """`quenlix-acq -o - | head`: the closed pipe fails the write (exit 1, the reason said)
    instead of a SIGPIPE that ends the tool without a word and the boards still sampling."""
    env = dict(os.environ, QUENLIX_DEVICES="sim:0/paced=1")
    tool = subprocess.Popen([ACQ, "--channels", "0", "-o", "-", "-q", *run], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    tool.stdout.readline()
    tool.stdout.close()  # the reader goes away after the first line
    _, err = tool.communicate(timeout=60)
    assert tool.returncode == 1, (tool.returncode, err)
    assert b"writing - failed: Broken pipe" in err
