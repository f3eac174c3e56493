"""The files as the field's tools open them (xarray through h5netcdf, silx's NXdata, h5dump),
and quenlix.read on every format ever written (samples made by the earlier writers in data/)."""

import json
import os
import pathlib
import shutil
import subprocess

import h5py
import numpy as np
import pytest

import quenlix
from quenlix.stream_reader import PublishedBlock
from test_quenlix import counter, devices

xarray = pytest.importorskip("xarray")
pytest.importorskip("h5netcdf")
nxdata = pytest.importorskip("silx.io.nxdata")

ACQ = os.environ.get("QX_ACQ", "build/tools/quenlix-acq/quenlix-acq")
DATA = pathlib.Path(__file__).parent / "data"


def acq(args, devices_list):
    env = dict(os.environ, QUENLIX_DEVICES=devices_list)
    result = subprocess.run([ACQ, "-q"] + args, env=env, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr


def default_groups(path):
    """The NXdata groups of the entry the file's @default chain names, the default first."""
    with h5py.File(path, "r") as f:
        entry = f.attrs["default"]
        first = f[entry].attrs["default"]
        others = sorted(n for n, g in f[entry].items()
                        if isinstance(g, h5py.Group) and g.attrs.get("NX_class") == "NXdata"
                        and n != first)
        return [f"{entry}/{n}" for n in [first] + others]


def check_tools_agree(path, run=None):
    """Every board's group opens in xarray with no option as float volts (time, channel) equal
    to quenlix.volts to the last bit, with the time axis of quenlix.read; silx finds the
    default plot; h5dump shows the status as text. Returns the run read."""
    run = run or quenlix.read(path)
    groups = default_groups(path)
    assert len(groups) == len(run.ids)
    with h5py.File(path, "r") as f:
        for group in groups:
            codes = f[f"{group}/input"]
            expected = quenlix.volts(codes[()], dict(codes.attrs))
            with xarray.open_dataset(path, engine="h5netcdf", group=group) as ds:
                v = ds["input"]
                assert v.dims == ("time", "channel")
                assert v.dtype == np.float64 and v.attrs["units"] == "V"
                np.testing.assert_array_equal(v.values, expected)
                assert np.array_equal(v.values.view(np.uint64), expected.view(np.uint64))
                np.testing.assert_array_equal(ds["time"].values, run.time())
                assert ds["time"].attrs["units"] == "s"
                assert ds["channel"].values.tolist() == run.channels
                board = run.ids.index(int(group.rsplit("_", 1)[1]))
                np.testing.assert_array_equal(v.values, run.volts()[board])
    import silx.io

    with silx.io.open(str(path)) as h:
        plot = nxdata.get_default(h)
        assert plot is not None and plot.signal.name == f"/{groups[0]}/input"
        assert [a.name for a in plot.axes] == [f"/{groups[0]}/time", f"/{groups[0]}/channel"]
    entry = groups[0].split("/")[0]
    dump = subprocess.run(["h5dump", "-d", f"/{entry}/status", str(path)], capture_output=True,
                          text=True, check=True).stdout
    assert f'(0): "{run.description["status"]}"' in dump and "\\000" not in dump, dump
    return run


RANGES_AND_CODES = [(r, c) for r in range(4) for c in ("binary", "twos")]


@pytest.mark.parametrize("range_code,code", RANGES_AND_CODES)
def test_single_runs_open_in_xarray_and_silx_for_every_range_and_code(tmp_path, range_code,
                                                                       code):
    path = tmp_path / "run.h5"
    acq(["--channels", "0,5,2", "--scans", "3000", "--range", str(range_code), "--code", code,
         "-o", str(path)], devices(2))
    run = check_tools_agree(path)
    assert run.description["code"] == ("twos_complement" if code == "twos"
                                       else "straight_binary")
    np.testing.assert_array_equal(run.data[1], counter(np.arange(3000), 3, 1))
    np.testing.assert_array_equal(run.time(), np.arange(3000) * run.sample_period_s)


def test_every_code_of_every_range_decodes_in_xarray_to_quenlix_volts(tmp_path):
    words = np.arange(65536, dtype=np.uint16).reshape(1, 16384, 4)
    with quenlix.open(devices(1)) as q:
        for range_code in range(4):
            for code in ("straight_binary", "twos_complement"):
                q.configure(channels=range(4), range=range_code, code=code)
                described = q._core.describe(False, 0, 16384, True, "test")
                path = tmp_path / f"r{range_code}{code}.h5"
                f = quenlix._core.Hdf5File(str(path), described, 1, "test")
                f.append(words)
                f.finish()
                with h5py.File(path, "r") as h:
                    d = h["run/board_0/input"]
                    assert d.dtype == (np.int16 if code == "twos_complement" else np.uint16)
                    assert d.attrs["scale_factor"].dtype == np.float64
                    assert d.attrs["add_offset"].dtype == np.float64
                with xarray.open_dataset(path, engine="h5netcdf", group="run/board_0") as ds:
                    decoded = ds["input"].values
                expected = quenlix.volts(words, described)[0]
                assert np.array_equal(decoded.view(np.uint64), expected.view(np.uint64)), (
                    range_code, code)
                # 0 V is 0, full scale within rounding of the range.
                zero = 0x8000 if code == "straight_binary" else 0
                assert expected.reshape(-1)[zero] == 0.0
                assert expected.min() == pytest.approx(-described["range_volts"], abs=1e-12)


def test_pre_trigger_rows_have_negative_times(tmp_path):
    path = tmp_path / "pre.h5"
    acq(["--channels", "0-1", "--trigger", "rise", "--pre-memory", "1", "--scans", "300",
         "-o", str(path)], "sim:0/pattern=0/paced=0/trigger_after=5000")
    run = check_tools_agree(path)
    assert run.trigger_row == 5000
    with xarray.open_dataset(path, engine="h5netcdf", group="run/board_0") as ds:
        t = ds["time"].values
        assert t[5000] == 0.0 and t[0] == -5000 * run.sample_period_s
        assert ds["time"].attrs["long_name"] == "time from trigger"


def ring_description(q, channels=2):
    q.configure(channels=range(channels), period="1ms")
    return dict(q._core.describe(True, 0, 0, False, "test"), start_time_utc="")


def test_ring_runs_with_gaps_have_the_time_of_each_row(tmp_path):
    path = tmp_path / "ring.h5"
    with quenlix.open(devices(2)) as q:
        described = ring_description(q)
    f = quenlix._core.Hdf5File(str(path), described, 1, "test")
    rows = np.arange(2 * 10000 * 2, dtype=np.uint16).reshape(2, 10000, 2)
    # Rows 0-2999 are scans 0-2999; 1000 lost; rows 3000-6999 scans 4000-7999; 5 and 7 lost
    # before the same row; rows 7000- scans 8012-.
    f.append(rows[:, :3000])
    f.add_gap(3000, 1000)
    f.append(rows[:, 3000:7000])
    f.add_gap(8000, 5)
    f.add_gap(8005, 7)
    f.append(rows[:, 7000:])
    f.finish()
    run = check_tools_agree(path)
    scans = np.concatenate([np.arange(3000), np.arange(4000, 8000), np.arange(8012, 11012)])
    np.testing.assert_array_equal(run.time(), scans * 1e-3)
    assert run.description["gaps"] == [[3000, 1000], [8000, 5], [8005, 7]]
    assert run.description["lost_scans"] == 1012
    np.testing.assert_array_equal(run.data, rows)
    # Saved again from what was read, with its gaps.
    run.save_hdf5(tmp_path / "again.h5")
    again = check_tools_agree(tmp_path / "again.h5")
    np.testing.assert_array_equal(again.time(), run.time())
    assert again.description["gaps"] == run.description["gaps"]


@pytest.mark.parametrize("name", ["fmt1-single.h5", "fmt2-single.h5", "fmt2-ring.h5",
                                  "fmt1-single.raw", "fmt2-single.raw"])
def test_files_of_earlier_formats_are_saved_in_the_current_one(tmp_path, name):
    run = quenlix.read(DATA / name)
    run.save_hdf5(tmp_path / "now.h5")
    now = check_tools_agree(tmp_path / "now.h5")
    assert now.description["format"] == "quenlix-hdf5 3"
    np.testing.assert_array_equal(now.data, run.data)
    np.testing.assert_array_equal(now.time(), run.time())
    for key in ("channels", "code", "range_volts", "scale", "offset", "sample_period_s"):
        assert now.description[key] == run.description[key], key


def test_a_stores_groups_are_entries_and_go_on_with_their_time_axis(tmp_path):
    path = tmp_path / "central.h5"
    with quenlix.open(devices(1)) as q:
        described = ring_description(q, channels=3)
    rows = counter(np.arange(6000), 3, 0)[None]
    f = quenlix._core.Hdf5File(str(path), described, 1, "test", group="alpha")
    f.append(rows[:, :2000])
    f.add_gap(2000, 50)
    f.append(rows[:, 2000:2500])
    f.finish_incomplete("the store has read until scan 2550")
    f = quenlix._core.Hdf5File(str(path), described, 1, "test", group="beta")
    f.append(rows[:, :100])
    f.finish()
    # Going on in alpha, cut back to 2200 rows: the rows after follow, a gap later.
    f = quenlix._core.Hdf5File(str(path), described, 1, "test", group="alpha", keep_rows=2200,
                               keep_gaps=1)
    f.append(rows[:, 2200:3000])
    f.add_gap(3050, 10)
    f.append(rows[:, 3000:3100])
    f.finish()
    with h5py.File(path, "r") as h:
        assert h.attrs["default"] == "beta"  # the newest entry
        assert h["alpha"].attrs["NX_class"] == "NXentry"
    alpha = quenlix.read(path, group="alpha")
    scans = np.concatenate([np.arange(2000), np.arange(2050, 3050), np.arange(3060, 3160)])
    np.testing.assert_array_equal(alpha.time(), scans * alpha.sample_period_s)
    np.testing.assert_array_equal(alpha.data, rows[:, :3100])
    with xarray.open_dataset(path, engine="h5netcdf", group="alpha/board_0") as ds:
        np.testing.assert_array_equal(ds["time"].values, alpha.time())
        np.testing.assert_array_equal(ds["input"].values, alpha.volts()[0])
    beta = check_tools_agree(path)
    assert beta.description["rows"] == 100 and quenlix.read(path).description["complete"]
    with pytest.raises(KeyError):
        quenlix.read(path, group="gamma")


# What the earlier writers wrote (quenlix-acq of HDF5 format 1 and raw format 1, and of
# format 2), read by quenlix.read and by the README's recipes of their time.
EARLIER = [
    ("fmt1-single.h5", "quenlix-hdf5 1", [0, 1], [0, 1, 2], "twos_complement", 16, 0.000999),
    ("fmt2-single.h5", "quenlix-hdf5 2", [0], [0, 3], "straight_binary", 16, 0.001),
    ("fmt2-ring.h5", "quenlix-hdf5 2", [0], [0, 1], "straight_binary", 50, 0.001),
]


@pytest.mark.parametrize("name,fmt,ids,channels,code,rows,period", EARLIER)
def test_hdf5_files_of_earlier_formats_read_back(name, fmt, ids, channels, code, rows, period):
    path = DATA / name
    run = quenlix.read(path)
    assert run.ids == ids and run.channels == channels and run.data.shape == (len(ids), rows,
                                                                              len(channels))
    assert run.description["format"] == fmt and run.description["code"] == code
    assert run.sample_period_s == pytest.approx(period) and run.description["complete"]
    assert run.serials == [f"QLX161000000{b}" for b in ids]
    with h5py.File(path, "r") as f:
        for b, board in enumerate(ids):
            d = f[f"board_{board}"]
            np.testing.assert_array_equal(run.data[b], d[()])
            np.testing.assert_array_equal(run.volts()[b], quenlix.volts(d[()], dict(d.attrs)))
            # The README's recipe of those formats.
            codes = d[()].view("<i2") if d.attrs["code"] == "twos_complement" else d[()]
            np.testing.assert_allclose(run.volts()[b], (codes - d.attrs["offset"]) *
                                       d.attrs["scale"], rtol=0, atol=1e-12)
    np.testing.assert_array_equal(run.time(), np.arange(rows) * run.sample_period_s)


def test_a_store_file_of_format_2_reads_back_and_goes_on_in_its_layout(tmp_path):
    path = tmp_path / "central.h5"
    shutil.copy(DATA / "fmt2-store.h5", path)
    rows = (np.arange(40 * 2, dtype=np.uint32) * 1500 % 65536).astype(np.uint16)
    rows = rows.reshape(1, 40, 2)
    alpha = quenlix.read(path, group="alpha")
    assert alpha.description["format"] == "quenlix-hdf5 2" and alpha.channels == [1, 2]
    assert alpha.description["code"] == "twos_complement" and alpha.description["complete"]
    assert alpha.description["store_state"] == {"host": "alpha", "epoch": 1}
    np.testing.assert_array_equal(alpha.data, rows)
    np.testing.assert_array_equal(alpha.time(), np.r_[0:25, 32:47] * alpha.sample_period_s)
    with h5py.File(path, "r") as f:
        d = f["alpha/board_0"]
        np.testing.assert_array_equal(alpha.volts()[0], quenlix.volts(d[()], dict(d.attrs)))
    later = quenlix.read(path, group="alpha:2")
    assert not later.description["complete"]
    assert later.description["status"] == "incomplete: the store has read until scan 10"
    with pytest.raises(ValueError, match="name one as group"):
        quenlix.read(path)
    # The writer goes on in the group as it is laid out.
    f = quenlix._core.Hdf5File(str(path), alpha.description, 1, "test", group="alpha:2",
                               keep_rows=10)
    f.append(rows[:, 10:15])
    f.finish()
    later = quenlix.read(path, group="alpha:2")
    np.testing.assert_array_equal(later.data, rows[:, :15])
    assert later.description["complete"]
    with h5py.File(path, "r") as f:
        assert isinstance(f["alpha:2/board_0"], h5py.Dataset)


@pytest.mark.parametrize("name,ids,range_volts,code", [
    ("fmt1-single.raw", [0, 1], 2.56, "straight_binary"),
    ("fmt2-single.raw", [0, 1], 1.28, "twos_complement")])
def test_raw_files_of_both_formats_read_back(name, ids, range_volts, code):
    run = quenlix.read(DATA / name)
    data, described = quenlix.read_raw(str(DATA / name))
    np.testing.assert_array_equal(run.data, data)
    assert run.ids == ids and run.description["range_volts"] == range_volts
    assert run.description["code"] == code and run.description["rows"] == 16
    np.testing.assert_array_equal(run.volts(), quenlix.volts(data, described))
    words = np.fromfile(DATA / name, dtype="<u2").reshape(16, len(ids), 3)
    np.testing.assert_array_equal(run.data, words.transpose(1, 0, 2))


def test_csv_files_of_codes_and_of_volts_read_back():
    codes = quenlix.read(DATA / "csv-codes.csv")
    table = np.loadtxt(DATA / "csv-codes.csv", delimiter=",", skiprows=1, comments="#")
    assert codes.ids == [0] and codes.channels == [0, 1] and codes.data.dtype == np.uint16
    np.testing.assert_array_equal(codes.data[0], table)
    assert codes.description["complete"] and codes.description["status"] == "complete: 8 scans"
    with pytest.raises(ValueError, match="does not say how its codes read as volts"):
        codes.volts()
    volts = quenlix.read(DATA / "csv-volts.csv")
    table = np.loadtxt(DATA / "csv-volts.csv", delimiter=",", skiprows=1, comments="#")
    assert volts.ids == [0, 1] and volts.channels == [0, 1]
    np.testing.assert_array_equal(volts.volts()[1], table[:, 3:5])
    np.testing.assert_allclose(volts.time(), table[:, 0], rtol=0, atol=1e-12)
    with pytest.raises(ValueError, match="not a CSV file of quenlix-acq"):
        quenlix.read(DATA / "fmt1-single.raw.json")


def test_to_xarray_and_to_dataframe_hold_the_run(tmp_path):
    path = tmp_path / "run.h5"
    acq(["--channels", "3,1", "--scans", "500", "--code", "twos", "-o", str(path)], devices(2))
    run = quenlix.read(path)
    a = run.to_xarray()
    assert a.dims == ("board", "time", "channel") and a.attrs["units"] == "V"
    assert a["board"].values.tolist() == [0, 1] and a["channel"].values.tolist() == [3, 1]
    np.testing.assert_array_equal(a.values, run.volts())
    np.testing.assert_array_equal(a["time"].values, run.time())
    assert json.loads(a.attrs["boards"]) == run.description["boards"]
    assert a.attrs["code"] == "twos_complement" and a.attrs["rows"] == 500
    for b in (0, 1):
        with xarray.open_dataset(path, engine="h5netcdf", group=f"run/board_{b}") as ds:
            xarray.testing.assert_equal(ds["input"].reset_coords(drop=True).variable,
                                        a.sel(board=b).variable)
    frame = run.to_dataframe()
    assert list(frame.columns) == ["b0_ch3", "b0_ch1", "b1_ch3", "b1_ch1"]
    assert frame.index.name == "time_s"
    np.testing.assert_array_equal(frame.index.values, run.time())
    np.testing.assert_array_equal(frame["b1_ch1"].values, run.volts()[1, :, 1])


@pytest.mark.parametrize("code", ["straight_binary", "twos_complement"])
def test_published_blocks_give_the_volts_of_quenlix_volts(code):
    words = np.arange(65536, dtype=np.uint16).reshape(16384, 4)
    with quenlix.open(devices(1)) as q:
        q.configure(channels=range(4), range=1, code=code)
        described = q._core.describe(True, 0, 0, False, "test")
    block = PublishedBlock(data=words, run=described, stream="qx:h:b00")
    volts = block.volts()
    assert np.array_equal(volts.view(np.uint64), quenlix.volts(words, described).view(np.uint64))
    with pytest.raises(ValueError, match="is not known"):
        PublishedBlock(data=words, run=None, stream="qx:h:b00").volts()


def test_reprs_say_what_they_hold():
    with quenlix.open(devices(2)) as q:
        assert repr(q) == ("Boards(ids=[0, 1], serials=['QLX1610000000', 'QLX1610000001'], "
                           "not configured)")
        q.configure(channels=[2, 0], period="1ms")
        assert "channels=[2, 0]" in repr(q) and "period_us=1000" in repr(q)
        run = q.acquire(7)
        assert repr(run) == ("Run(boards=[0, 1], channels=[2, 0], data=uint16 2x7x2, "
                             "trigger_row=0, sample_period_s=0.001, range_volts=10.24, "
                             "code='straight_binary', gaps=0, complete=True)")
        for block in q.stream(32768, seconds=0.05):
            assert repr(block) == (f"Block(first_scan={block.first_scan}, lost_scans="
                                   f"{block.lost_scans}, data=uint16 "
                                   f"{'x'.join(map(str, block.data.shape))})")
            break
    assert repr(q) == "Boards(closed)"


def test_the_readme_recipes_of_format_3_work(tmp_path):
    path = tmp_path / "run.h5"
    acq(["--channels", "0-3", "--scans", "1000", "-o", str(path)], devices(1))
    ds = xarray.open_dataset(path, engine="h5netcdf", group="run/board_0")
    with h5py.File(path, "r") as f:
        d = f["run/board_0/input"]
        np.testing.assert_array_equal(ds["input"].values, quenlix.volts(d[()], dict(d.attrs)))
        assert f["run/status"][()].decode() == "complete" and f["run/complete"][()] == 1
    ds.close()
    assert shutil.which("h5dump")


def test_a_ring_csv_reads_with_its_scan_numbers_gaps_and_failure(tmp_path):
    # quenlix-acq's ring CSV numbers its rows: a jump is scans lost, and the trailer says why
    # the run ended.
    path = tmp_path / "ring.csv"
    path.write_text("scan,time_s,b0_ch0,b0_ch1\n"
                    "0,0.000000000,0,1\n1,0.000064000,2,3\n4,0.000256000,8,9\n"
                    "# incomplete: sampling: board 0 stopped answering after 3 scans, "
                    "2 lost in gaps of the scan column\n")
    run = quenlix.read(str(path))
    np.testing.assert_array_equal(run.data[0], [[0, 1], [2, 3], [8, 9]])
    assert run.description["gaps"] == [[2, 2]] and run.description["lost_scans"] == 2
    assert run.description["failure"] == "sampling: board 0 stopped answering"
    assert not run.description["complete"]
    np.testing.assert_allclose(run.time(), [0, 64e-6, 256e-6])
    from quenlix import plot as quenlix_plot
    assert quenlix_plot.main([str(path), "-o", str(tmp_path / "ring.png")]) == 0
