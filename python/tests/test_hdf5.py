"""HDF5 files of runs, from quenlix-acq and the Python package, read back with h5py."""

import json
import os
import pathlib
import resource
import subprocess
import time

import h5py
import numpy as np
import pytest

import quenlix
from test_quenlix import counter, devices

ACQ = os.environ.get("QX_ACQ", "build/tools/quenlix-acq/quenlix-acq")


def acq(args, devices_list, **kwargs):
    env = dict(os.environ, QUENLIX_DEVICES=devices_list)
    return subprocess.run([ACQ, "--quiet", *args], env=env, capture_output=True, text=True,
                          timeout=120, **kwargs)


def rows_with_scan_numbers(f):
    """The scan number of every row of a ring file: rows follow each other except across the
    gaps, each of which skips its lost scans."""
    rows = f["run/board_0/input"].shape[0]
    numbers = []
    position = 0
    gaps = {int(first): int(lost) for first, lost in f["run/gaps"][()]}
    for _ in range(rows):
        while position in gaps:
            position += gaps.pop(position)
        numbers.append(position)
        position += 1
    return np.array(numbers, dtype=np.int64)


def test_single_run_of_two_boards_reads_back_whole_with_its_description(tmp_path):
    path = tmp_path / "run.h5"
    result = acq(["--channels", "0-3", "--scans", "20000", "--range", "1", "-o", str(path)],
                 "sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0/firmware_version=0x0203")
    assert result.returncode == 0, result.stderr
    with h5py.File(path, "r") as f:
        assert f["run/complete"][()] == 1
        assert f["run/gaps"].shape == (0, 2)
        for b in range(2):
            d = f[f"run/board_{b}/input"]
            assert d.dtype == np.uint16 and d.shape == (20000, 4)
            assert d.compression == "gzip" and d.shuffle and d.chunks is not None
            np.testing.assert_array_equal(d[()], counter(np.arange(20000), 4, b))
            assert list(d.attrs["channels"]) == [0, 1, 2, 3]
            assert d.attrs["sample_period_s"] == pytest.approx(64e-6)
            assert d.attrs["trigger_row"] == 0 and d.attrs["first_row_time_s"] == 0.0
            assert d.attrs["range_volts"] == 5.12 and d.attrs["units"] == "V"
            assert d.attrs["code"] == "straight_binary"
            assert d.attrs["scale"] == pytest.approx(5.12 / 32768) and d.attrs["offset"] == 32768
            assert d.attrs["id"] == b
            assert d.attrs["serial"] == f"QLX161000000{b}"
            assert d.attrs["range"] == 1 and d.attrs["input_mode"] == "single_ended"
        assert f["run/board_1/input"].attrs["firmware"] == 0x0203
        assert f.attrs["format"] == "quenlix-hdf5 3"
        assert f["run"].attrs["tool"].startswith("quenlix-acq ")
        assert "--scans 20000" in f["run"].attrs["invocation"]
        assert f["run"].attrs["start_time_utc"].endswith("Z") and f["run"].attrs["host_name"]
        settings = json.loads(f["run"].attrs["settings"])
        assert settings["channels"] == [0, 1, 2, 3] and settings["range"] == 1
        boards = json.loads(f["run"].attrs["boards"])
        assert [b["firmware"] for b in boards] == [0x0102, 0x0203]
        assert [b["serial"] for b in boards] == ["QLX1610000000", "QLX1610000001"]


def test_pre_trigger_rows_and_their_time(tmp_path):
    path = tmp_path / "pre.h5"
    result = acq(["--channels", "0-1", "--trigger", "rise", "--pre-memory", "1", "--scans", "300",
                  "--compress", "0", "-o", str(path)],
                 "sim:0/pattern=0/paced=0/trigger_after=5000")
    assert result.returncode == 0, result.stderr
    with h5py.File(path, "r") as f:
        d = f["run/board_0/input"]
        assert d.compression is None and not d.shuffle
        assert d.attrs["trigger_row"] == 5000
        assert d.attrs["first_row_time_s"] == pytest.approx(-5000 * 64e-6)
        np.testing.assert_array_equal(d[()], counter(np.arange(-5000, 300), 2, 0))


def test_attributes_are_what_the_boards_were_sent(tmp_path):
    path = tmp_path / "py.h5"
    with quenlix.open(devices(1)) as q:
        q.configure(channels=[3, 1, 2], range=2.56, code="twos", period="150us")
        run = q.acquire(1000)
        run.save_hdf5(str(path), compression=1)
        sent = {key: quenlix.sim.get(0, key)
                for key in ("channel_count", "range", "sample_divider", "scan_0", "scan_1",
                            "scan_2")}
    with h5py.File(path, "r") as f:
        d = f["run/board_0/input"]
        np.testing.assert_array_equal(d[()], run.data[0])
        assert list(d.attrs["channels"]) == [sent["scan_0"], sent["scan_1"], sent["scan_2"]]
        assert len(d.attrs["channels"]) == sent["channel_count"]
        assert d.attrs["range_volts"] == [10.24, 5.12, 2.56, 1.28][sent["range"]]
        assert d.attrs["sample_period_s"] == pytest.approx(sent["sample_divider"] / 20e6)
        assert d.attrs["code"] == "twos_complement" and d.attrs["offset"] == 0
        volts = d[()].view(np.int16) * d.attrs["scale"]
        np.testing.assert_allclose(volts, run.volts()[0])
        # The file's own scaling through the package's conversion: the run's volts exactly.
        np.testing.assert_array_equal(quenlix.volts(d[()], dict(d.attrs)), run.volts()[0])
        for key in ("channels", "range", "range_volts", "code", "scale", "offset",
                    "sample_period_s", "trigger_row", "first_row_time_s", "input_mode"):
            assert np.all(d.attrs[key] == run.description[key]), key
        assert d.attrs["serial"] == run.serials[0] and d.attrs["firmware"] == run.firmware[0]
        assert json.loads(f["run"].attrs["settings"]) == run.description["settings"]
        assert f["run"].attrs["start_time_utc"] == run.description["start_time_utc"]
        assert f["run"].attrs["tool"].startswith("quenlix (Python)")


@pytest.mark.slow
def test_a_ring_file_is_read_while_it_is_written_and_accounts_for_every_scan(tmp_path):
    path = tmp_path / "ring.h5"
    env = dict(os.environ, QUENLIX_DEVICES="sim:0/pattern=0/paced=1,sim:1/pattern=0/paced=1")
    writer = subprocess.Popen([ACQ, "--quiet", "--ring", "4", "--scans", "16384",
                               "--transfer-size", "8", "-o", str(path)], env=env,
                              stderr=subprocess.PIPE, text=True)
    try:
        seen = 0
        deadline = time.monotonic() + 3.5
        while time.monotonic() < deadline and writer.poll() is None:
            time.sleep(0.3)
            try:
                f = h5py.File(path, "r", swmr=True)
            except OSError:
                continue  # not created yet
            with f:
                assert f["run/complete"][()] == 0
                d = f["run/board_1/input"]
                d.refresh()
                rows = d.shape[0]
                if rows:
                    numbers = rows_with_scan_numbers(f)
                    np.testing.assert_array_equal(d[:rows], counter(numbers, 16, 1))
                    seen = max(seen, rows)
        assert seen > 0  # rows were read while the run went on
    finally:
        _, err = writer.communicate(timeout=60)
    assert writer.returncode == 0, err
    with h5py.File(path, "r") as f:
        assert f["run/complete"][()] == 1
        numbers = rows_with_scan_numbers(f)
        rows = f["run/board_0/input"].shape[0]
        lost = int(f["run/gaps"][()][:, 1].sum()) if f["run/gaps"].shape[0] else 0
        assert numbers[-1] + 1 == rows + lost  # rows plus gaps account for every scan
        assert rows > 3 * 16384  # several wraps
        for b in range(2):
            np.testing.assert_array_equal(f[f"run/board_{b}/input"][()], counter(numbers, 16, b))


def test_a_slow_writer_records_gaps_with_exact_counts(tmp_path):
    path = tmp_path / "slow.h5"
    with quenlix.open(devices(1, "/pattern=0/paced=1")) as q:
        q.configure(ring=True, transfer_size=8)
        lost = 0
        with quenlix.Hdf5StreamWriter(str(path), q) as out:
            for n, block in enumerate(q.stream(4096, seconds=1.5)):
                out.write(block)
                lost += block.lost_scans
                if n % 3 == 0:
                    time.sleep(0.2)  # the writer falls behind the ring
    assert lost > 0
    with h5py.File(path, "r") as f:
        gaps = f["run/gaps"][()]
        assert int(gaps[:, 1].sum()) == lost
        numbers = rows_with_scan_numbers(f)
        np.testing.assert_array_equal(f["run/board_0/input"][()], counter(numbers, 16, 0))


def test_an_unwritable_folder_is_a_clear_failure(tmp_path):
    result = acq(["--scans", "10", "-o", str(tmp_path / "missing" / "run.h5")],
                 "sim:0/paced=0")
    assert result.returncode == 1
    assert "cannot create" in result.stderr and "missing" in result.stderr


def test_a_full_disk_is_a_clear_failure_and_the_file_is_not_complete(tmp_path):
    path = tmp_path / "full.h5"

    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

    result = acq(["--scans", "200000", "--compress", "0", "-o", str(path)], "sim:0/paced=0",
                 preexec_fn=small_files)
    assert result.returncode == 1
    # The reason is the system's, as HDF5 heard it from the failed write.
    assert "File too large" in result.stderr, result.stderr
    # A reader can tell: the file does not open, or its complete flag is 0.
    try:
        with h5py.File(path, "r") as f:
            assert f["run/complete"][()] == 0
    except OSError:
        pass


@pytest.mark.slow
def test_a_killed_ring_run_leaves_the_rows_flushed_before_it(tmp_path):
    path = tmp_path / "killed.h5"
    env = dict(os.environ, QUENLIX_DEVICES="sim:0/pattern=0/paced=1")
    writer = subprocess.Popen([ACQ, "--quiet", "--ring", "30", "--scans", "16384",
                               "--transfer-size", "8", "-o", str(path)], env=env)
    try:
        time.sleep(3.0)
    finally:
        writer.kill()
        writer.wait(timeout=30)
    with h5py.File(path, "r", swmr=True) as f:
        assert f["run/complete"][()] == 0  # a reader can tell the run did not finish
        rows = f["run/board_0/input"].shape[0]
        # Flushed at least once a second: all but about the last second is there.
        assert rows > 15625
        numbers = rows_with_scan_numbers(f)
        np.testing.assert_array_equal(f["run/board_0/input"][()], counter(numbers, 16, 0))


@pytest.mark.parametrize("call,error,match", [
    (lambda run, p: run.save_hdf5(p, compression=-1), ValueError, "compression must be 0"),
    (lambda run, p: run.save_hdf5(p, compression=10), ValueError, "compression must be 0"),
    (lambda run, p: run.save_hdf5(p, compression=1.5), TypeError, "compression must be an int"),
    (lambda run, p: run.save_hdf5(p + "\0x"), ValueError, "NUL"),
    # Codes of another type would be converted silently (70000 to 4464, 1.7 to 1).
    (lambda run, p: (setattr(run, "data", run.data.astype(np.int32) + 70000), run.save_hdf5(p)),
     TypeError, "uint16"),
    (lambda run, p: (setattr(run, "data", run.data.astype(np.float64)), run.save_hdf5(p)),
     TypeError, "uint16"),
])
def test_python_writer_arguments_are_clear_errors(tmp_path, call, error, match):
    path = str(tmp_path / "bad.h5")
    with quenlix.open(devices(1)) as q:
        q.configure(channels=range(2))
        run = q.acquire(100)
    with pytest.raises(error, match=match):
        call(run, path)
    assert os.listdir(tmp_path) == []


def test_a_zero_row_run_is_a_valid_empty_file_and_a_closed_stream_writer_refuses(tmp_path):
    with quenlix.open(devices(1, "/pattern=0/paced=1")) as q:
        q.configure(channels=range(2))
        run = q.acquire(100)
        run.data = run.data[:, :0]
        run.save_hdf5(str(tmp_path / "empty.h5"))
        q.configure(channels=range(2), ring=True, transfer_size=8)
        out = quenlix.Hdf5StreamWriter(str(tmp_path / "s.h5"), q)
        block = next(iter(q.stream(4096, seconds=0.5)))
        with pytest.raises(ValueError, match="lost_scans must not be negative"):
            out.write(block._replace(lost_scans=-3))
        with pytest.raises(TypeError, match="uint16"):
            out.write(block._replace(data=block.data.astype(np.float32)))
        out.write(block)
        out.close()
        with pytest.raises(ValueError, match="closed"):
            out.write(block)
    with h5py.File(tmp_path / "empty.h5", "r") as f:
        assert f["run/board_0/input"].shape == (0, 2) and f["run/complete"][()] == 1
    with h5py.File(tmp_path / "s.h5", "r") as f:
        assert f["run/board_0/input"].shape[0] == block.data.shape[1] and f["run/gaps"].shape == (0, 2)


# Every output names a fact alike: the raw description, the --json summary, the HDF5
# attributes and a Python run's description of the same acquisition.
def test_every_output_names_the_runs_facts_alike(tmp_path):
    devices_list = "sim:0/pattern=0/paced=0/trigger_after=400,sim:1/pattern=0/paced=0"
    args = ["--channels", "3,1", "--range", "2", "--code", "twos", "--trigger", "rise",
            "--pre-memory", "1", "--scans", "200", "--period", "100us"]
    raw = acq([*args, "-o", str(tmp_path / "run.bin"), "--json"], devices_list)
    assert raw.returncode == 0, raw.stderr
    summary = json.loads(raw.stdout)
    h5 = acq([*args, "-o", str(tmp_path / "run.h5")], devices_list)
    assert h5.returncode == 0, h5.stderr
    with open(tmp_path / "run.bin.json") as f:
        described = json.load(f)
    with quenlix.open(devices_list) as q:
        q.configure(channels=[3, 1], range=2.56, code="twos", trigger="rise", pre_memory=1,
                    period="100us")
        run = q.acquire(200)
    facts = ["boards", "channels", "range", "range_volts", "input_mode", "code", "scale",
             "offset", "units", "sample_period_s", "trigger_row", "first_row_time_s", "ring",
             "rows", "gaps", "lost_scans", "complete", "interrupted", "settings"]
    for key in facts:
        assert summary[key] == described[key], key
        assert run.description[key] == described[key], key
    assert described["trigger_row"] == 400 and described["rows"] == 600
    with h5py.File(tmp_path / "run.h5", "r") as f:
        assert json.loads(f["run"].attrs["settings"]) == described["settings"]
        assert json.loads(f["run"].attrs["boards"]) == described["boards"]
        for b, board in enumerate(described["boards"]):
            d = f[f"run/board_{board['id']}/input"]
            for key in facts[1:12]:
                assert np.all(d.attrs[key] == described[key]), key
            for key in ("id", "serial", "firmware"):
                assert d.attrs[key] == board[key], key
            data, _ = quenlix.read_raw(str(tmp_path / "run.bin"))
            # Two's complement codes are typed signed; the words are those the boards sent.
            assert d.dtype == (np.int16 if described["code"] == "twos_complement" else np.uint16)
            np.testing.assert_array_equal(d[()].view(np.uint16), data[b])
            np.testing.assert_array_equal(d[()].view(np.uint16), run.data[b])


# A raw file of each format, with its description as that format wrote it.
OLD_DESCRIPTION = {
    "data": "old.bin", "sample_type": "int16le",
    "layout": "row per scan; in each row the boards in order, in each board the channels "
              "in order",
    "boards": [{"id": 0, "serial": "QLX1610000000"}, {"id": 2, "serial": "QLX1610000002"}],
    "channels": [4, 5, 6], "range": 1, "range_volts": 5.12, "code": "twos",
    "volts_per_step": 0.00015625, "input": "diff", "sampling_period_s": 6.3e-05,
    "scans": 50, "trigger_scan_index": 20, "ring": False, "overwritten": False,
    "lost_scans": 0,
}


@pytest.mark.parametrize("name,description", [
    ("format_1", OLD_DESCRIPTION),
    ("format_1_marked", dict(OLD_DESCRIPTION, format="quenlix-raw 1")),
    ("format_1_with_completeness", dict(OLD_DESCRIPTION, complete=False, interrupted=True,
                                        gaps=[[10, 3]])),
])
def test_read_raw_reads_the_older_descriptions_in_the_current_names(tmp_path, name,
                                                                      description):
    words = counter(np.arange(-20, 30), 6, 0)  # 50 rows of 2 boards x 3 channels
    path = tmp_path / "old.bin"
    words.tofile(path)
    with open(str(path) + ".json", "w") as f:
        json.dump(description, f)
    data, described = quenlix.read_raw(str(path))
    assert data.dtype == np.uint16 and data.shape == (2, 50, 3)
    np.testing.assert_array_equal(data[0], words[:, :3])
    np.testing.assert_array_equal(data[1], words[:, 3:])
    assert described["boards"] == [{"id": 0, "serial": "QLX1610000000", "firmware": -1},
                                   {"id": 2, "serial": "QLX1610000002", "firmware": -1}]
    assert described["channels"] == [4, 5, 6]
    assert described["code"] == "twos_complement" and described["offset"] == 0
    assert described["scale"] == 5.12 / 32768 and described["range_volts"] == 5.12
    assert described["input_mode"] == "differential"
    assert described["sample_period_s"] == 6.3e-05
    assert described["trigger_row"] == 20 and described["rows"] == 50
    assert described["complete"] == description.get("complete", True)
    assert described["gaps"] == description.get("gaps", [])
    assert "settings" not in described  # not recorded then: none made up
    np.testing.assert_array_equal(quenlix.volts(data, described),
                                  data.view(np.int16) * (5.12 / 32768))


def readme_raw_reading():
    """The lines of docs/command-line.md that read a raw file without the package, as they
    stand there."""
    text = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "command-line.md").read_text()
    block = text[text.index("       import json, numpy\n"):]
    lines = block.splitlines()
    end = next(i for i, line in enumerate(lines) if line.lstrip().startswith("time = "))
    return "\n".join(line[7:] for line in lines[:end + 1])


@pytest.mark.parametrize("code", ["binary", "twos", "format_1"])
def test_the_readmes_raw_reading_without_the_package_gives_the_packages_volts(tmp_path, code):
    if code == "format_1":
        # The format before: its own names, two's complement, 20 rows before the trigger.
        counter(np.arange(-20, 30), 6, 0).tofile(tmp_path / "run.bin")
        with open(tmp_path / "run.bin.json", "w") as f:
            json.dump(dict(OLD_DESCRIPTION, data="run.bin"), f)
    else:
        # Codes above and below the middle of the range, rows before the trigger.
        result = acq(["--channels", "0-3", "--range", "5.12", "--code", code, "--trigger",
                      "rise", "--pre-memory", "1", "--scans", "3000", "-o", "run.bin"],
                     "sim:0/trigger_after=5000,sim:1/trigger_after=5000", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
    data, described = quenlix.read_raw(str(tmp_path / "run.bin"))
    assert described["trigger_row"] > 0
    names = {}
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        exec(readme_raw_reading(), names)
    finally:
        os.chdir(cwd)
    volts = quenlix.volts(data, described)
    assert volts.min() < 0 < volts.max()
    np.testing.assert_allclose(names["volts"], volts.transpose(1, 0, 2), rtol=0, atol=1e-12)
    rows = data.shape[1]
    np.testing.assert_allclose(
        names["time"], (np.arange(rows) - described["trigger_row"]) * described["sample_period_s"])


def test_read_raw_reads_what_quenlix_acq_writes_and_refuses_an_unknown_format(tmp_path):
    path = tmp_path / "new.bin"
    result = acq(["--channels", "0-2", "--scans", "300", "-o", str(path)],
                 "sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0")
    assert result.returncode == 0, result.stderr
    data, described = quenlix.read_raw(str(path))
    assert data.shape == (2, 300, 3)
    for b in range(2):
        np.testing.assert_array_equal(data[b], counter(np.arange(300), 3, b))
    with open(str(path) + ".json") as f:
        written = json.load(f)
    assert written["format"] == "quenlix-raw 3"
    for key, value in described.items():
        assert written[key] == value, key
    # value x scale + add_offset, as CF readers decode the HDF5 files' codes.
    np.testing.assert_array_equal(quenlix.volts(data, described),
                                  data.astype(float) * (10.24 / 32768) - 32768 * (10.24 / 32768))
    with open(str(path) + ".json", "w") as f:
        json.dump(dict(written, format="quenlix-raw 9"), f)
    with pytest.raises(ValueError, match="quenlix-raw 9"):
        quenlix.read_raw(str(path))
    with open(str(path) + ".json", "w") as f:
        json.dump(dict(written, code="gray"), f)
    with pytest.raises(ValueError, match="code"):
        quenlix.read_raw(str(path))
