"""HDF5 files of runs, from quenlix-acq and the Python package, read back with h5py."""

import json
import os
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
    rows = f["board_0"].shape[0]
    numbers = []
    position = 0
    gaps = {int(first): int(lost) for first, lost in f["gaps"][()]}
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
        assert f["complete"][()] == 1
        assert f["gaps"].shape == (0, 2)
        for b in range(2):
            d = f[f"board_{b}"]
            assert d.dtype == np.uint16 and d.shape == (20000, 4)
            assert d.compression == "gzip" and d.shuffle and d.chunks is not None
            np.testing.assert_array_equal(d[()], counter(np.arange(20000), 4, b))
            assert list(d.attrs["channels"]) == [0, 1, 2, 3]
            assert d.attrs["sample_period_s"] == pytest.approx(64e-6)
            assert d.attrs["trigger_row"] == 0 and d.attrs["first_row_time_s"] == 0.0
            assert d.attrs["range_volts"] == 5.12 and d.attrs["units"] == "V"
            assert d.attrs["code"] == "straight_binary"
            assert d.attrs["scale"] == pytest.approx(5.12 / 32768) and d.attrs["offset"] == 32768
            assert d.attrs["board_id"] == b
            assert d.attrs["serial_number"] == f"QLX161000000{b}"
        assert f["board_1"].attrs["firmware_version"] == 0x0203
        assert f.attrs["format"] == "quenlix-hdf5 1"
        assert f.attrs["tool"].startswith("quenlix-acq ")
        assert "--scans 20000" in f.attrs["invocation"]
        assert f.attrs["start_time_utc"].endswith("Z") and f.attrs["host_name"]
        settings = json.loads(f.attrs["settings"])
        assert settings["channels"] == [0, 1, 2, 3] and settings["range"] == 1
        boards = json.loads(f.attrs["boards"])
        assert [b["firmware_version"] for b in boards] == [0x0102, 0x0203]


def test_pre_trigger_rows_and_their_time(tmp_path):
    path = tmp_path / "pre.h5"
    result = acq(["--channels", "0-1", "--trigger", "rise", "--pre-memory", "1", "--scans", "300",
                  "--compress", "0", "-o", str(path)],
                 "sim:0/pattern=0/paced=0/trigger_after=5000")
    assert result.returncode == 0, result.stderr
    with h5py.File(path, "r") as f:
        d = f["board_0"]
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
        d = f["board_0"]
        np.testing.assert_array_equal(d[()], run.data[0])
        assert list(d.attrs["channels"]) == [sent["scan_0"], sent["scan_1"], sent["scan_2"]]
        assert len(d.attrs["channels"]) == sent["channel_count"]
        assert d.attrs["range_volts"] == [10.24, 5.12, 2.56, 1.28][sent["range"]]
        assert d.attrs["sample_period_s"] == pytest.approx(sent["sample_divider"] / 20e6)
        assert d.attrs["code"] == "twos_complement" and d.attrs["offset"] == 0
        volts = d[()].view(np.int16) * d.attrs["scale"]
        np.testing.assert_allclose(volts, run.volts()[0])
        assert f.attrs["tool"].startswith("quenlix (Python)")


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
                assert f["complete"][()] == 0
                d = f["board_1"]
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
        assert f["complete"][()] == 1
        numbers = rows_with_scan_numbers(f)
        rows = f["board_0"].shape[0]
        lost = int(f["gaps"][()][:, 1].sum()) if f["gaps"].shape[0] else 0
        assert numbers[-1] + 1 == rows + lost  # rows plus gaps account for every scan
        assert rows > 3 * 16384  # several wraps
        for b in range(2):
            np.testing.assert_array_equal(f[f"board_{b}"][()], counter(numbers, 16, b))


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
        gaps = f["gaps"][()]
        assert int(gaps[:, 1].sum()) == lost
        numbers = rows_with_scan_numbers(f)
        np.testing.assert_array_equal(f["board_0"][()], counter(numbers, 16, 0))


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
    assert "disk full" in result.stderr, result.stderr
    # A reader can tell: the file does not open, or its complete flag is 0.
    try:
        with h5py.File(path, "r") as f:
            assert f["complete"][()] == 0
    except OSError:
        pass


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
        assert f["complete"][()] == 0  # a reader can tell the run did not finish
        rows = f["board_0"].shape[0]
        # Flushed at least once a second: all but about the last second is there.
        assert rows > 15625
        numbers = rows_with_scan_numbers(f)
        np.testing.assert_array_equal(f["board_0"][()], counter(numbers, 16, 0))


@pytest.mark.parametrize("call,error,match", [
    (lambda run, p: run.save_hdf5(p, compression=-1), ValueError, "compression must be 0"),
    (lambda run, p: run.save_hdf5(p, compression=10), ValueError, "compression must be 0"),
    (lambda run, p: run.save_hdf5(p, compression=1.5), TypeError, "compression must be an int"),
    (lambda run, p: run.save_hdf5(p + "\0x"), ValueError, "NUL"),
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
        out.write(block)
        out.close()
        with pytest.raises(ValueError, match="closed"):
            out.write(block)
    with h5py.File(tmp_path / "empty.h5", "r") as f:
        assert f["board_0"].shape == (0, 2) and f["complete"][()] == 1
    with h5py.File(tmp_path / "s.h5", "r") as f:
        assert f["board_0"].shape[0] == block.data.shape[1] and f["gaps"].shape == (0, 2)
