"""python3 -m quenlix.store: three publishing hosts (quenlix-acq runs with their own
--publish-host and simulated boards of their own IDs) into one HDF5 file, against a Redis
server of the test's own. Every word in the file is checked against the counter pattern at the
scan its row stands for, and every scan of every run is either a row or in a gap."""

import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from redis_support import publish_env
from test_quenlix import counter

ACQ = os.environ.get("QX_ACQ", "build/tools/quenlix-acq/quenlix-acq")
BOARDS = (0, 1)
# host: (channels, scans of a single run); different for each, so that rows of one host
# written into another's group do not pass for right.
HOSTS = {"alpha": (4, 20000), "beta": (2, 30000), "gamma": (3, 25000)}


# Processes a test started: a test that fails leaves none behind.
STARTED = []


@pytest.fixture(autouse=True)
def no_process_left():
    yield
    while STARTED:
        process = STARTED.pop()
        if process.poll() is None:
            process.kill()
            process.communicate(timeout=30)


def start_host(url, host, options, args):
    channels, _ = HOSTS[host]
    devices = ",".join(f"sim:{b}/pattern=0{options}" for b in BOARDS)
    STARTED.append(subprocess.Popen(
        [ACQ, "--quiet", "--json", "--channels", f"0-{channels - 1}", "--publish", url,
         "--publish-host", host, *args],
        env=publish_env(QUENLIX_DEVICES=devices), stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True))
    return STARTED[-1]


def finish(process):
    out, err = process.communicate(timeout=60)
    assert process.returncode == 0, err
    return out, err


def start_store(url, path, *args):
    env = dict(os.environ)
    env.pop("QUENLIX_REDIS_PASSWORD", None)
    env.pop("HDF5_USE_FILE_LOCKING", None)  # the store locks as HDF5 does by default
    STARTED.append(subprocess.Popen(
        [sys.executable, "-m", "quenlix.store", url, "-o", str(path), *args], env=env,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    return STARTED[-1]


def read_file(path):
    """Every host group as {host: (rows per board ID, gaps, complete, state)}; also a file whose
    writer was killed (read as a second process reads a file being written)."""
    import h5py

    groups = {}
    with h5py.File(path, "r", swmr=True) as f:
        for host, g in f.items():
            ids = [b["id"] for b in json.loads(g.attrs["boards"])]
            groups[host] = ({b: g[f"board_{b}"][()] for b in ids}, g["gaps"][()],
                            int(g["complete"][()]), json.loads(g.attrs["store_state"]))
    return groups


def check_host(group, channels, total, first=0):
    """The rows of every board hold the counter pattern of the scans left when the gaps (counted
    from the run's first row, scan `first`) are taken out of the run's `total`, word for word,
    and rows and gaps add up to the run. Returns the scans in gaps."""
    boards, gaps, _, _ = group
    scans = np.ones(total, dtype=bool)
    for at, lost in gaps:
        assert 0 <= at and at + lost <= total and scans[at:at + lost].all()
        scans[at:at + lost] = False
    kept = np.flatnonzero(scans)
    assert sorted(boards) == list(BOARDS)
    for b in BOARDS:
        assert boards[b].shape == (len(kept), channels)
        np.testing.assert_array_equal(boards[b], counter(kept + first, channels, b))
    return total - len(kept)


def wait_for(condition, seconds=30):
    """Polls `condition` until it holds; a deadline only to end a test that would hang."""
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "waited too long"
        time.sleep(0.1)


def groups_in(path, predicate):
    try:
        return predicate(read_file(path))
    except (OSError, KeyError):  # not made yet, or a group being laid out
        return False


@pytest.fixture
def no_file_locks(monkeypatch):
    # The test reads the file while the store writes it: without HDF5's file lock, so that a
    # read does not make the store's next opening fail (the next test has one that does).
    monkeypatch.setenv("HDF5_USE_FILE_LOCKING", "FALSE")


def test_three_hosts_go_into_one_file_word_for_word_and_ctrl_c_closes_it(
        redis_server, tmp_path, no_file_locks):
    """beta's run has pre-trigger history: its rows start at a negative scan number."""
    path = tmp_path / "central.h5"
    store = start_store(redis_server.url, path)
    pre_trigger = ["--trigger", "rise", "--pre-memory", "1"]
    hosts = {host: start_host(redis_server.url, host,
                              "/paced=0" + ("/trigger_after=5000" if host == "beta" else ""),
                              ["--scans", str(scans), *(pre_trigger if host == "beta" else [])])
             for host, (_, scans) in HOSTS.items()}
    summaries = {host: json.loads(finish(p)[0]) for host, p in hosts.items()}
    assert summaries["beta"]["trigger_row"] > 0
    wait_for(lambda: groups_in(path, lambda g: sorted(g) == sorted(HOSTS)
                               and all(group[2] for group in g.values())))
    store.send_signal(signal.SIGINT)
    out, err = store.communicate(timeout=30)
    assert store.returncode == 0, err
    groups = read_file(path)
    for host, (channels, _) in HOSTS.items():
        rows, first = summaries[host]["rows"], -summaries[host]["trigger_row"]
        assert check_host(groups[host], channels, rows, first) == 0
        boards, gaps, complete, state = groups[host]
        assert complete == 1 and state["rows"] == rows and state["host"] == host
        assert state["run"]["channels"] == list(range(channels))
        for b in BOARDS:
            assert f"{host}/board_{b}: {rows} rows, 0 blocks (0 scans) lost in transport" in out
    import h5py

    with h5py.File(path, "r") as f:  # closed: also without SWMR
        for host in HOSTS:
            for b in BOARDS:  # the description at a run's start cannot know its trigger row
                assert f[host].attrs["tool"].startswith("quenlix-acq")
                attrs = f[f"{host}/board_{b}"].attrs
                assert attrs["trigger_row"] == summaries[host]["trigger_row"]
                assert attrs["first_row_time_s"] == pytest.approx(
                    -summaries[host]["trigger_row"] * attrs["sample_period_s"])


@pytest.mark.parametrize("trim", [None, 0.05], ids=["streams keep all", "trimmed meanwhile"])
def test_a_killed_store_started_again_repeats_and_misses_no_row(
        redis_server, tmp_path, no_file_locks, trim):
    """While the store is dead, the runs go on; with a short trim Redis drops blocks it never
    read, which must come back as gaps and transport loss, the rest exactly once."""
    path = tmp_path / "central.h5"
    args = ["--ring", "3", "--transfer-size", "8", "--scans", "65536"]
    if trim is not None:
        args += ["--publish-trim", str(trim)]
    store = start_store(redis_server.url, path)
    hosts = {host: start_host(redis_server.url, host, "/paced=1", args) for host in HOSTS}
    # Killed once every host has rows in the file, mid-run.
    wait_for(lambda: groups_in(path, lambda g: sorted(g) == sorted(HOSTS)
                               and all(group[3]["rows"] > 0 for group in g.values())))
    store.send_signal(signal.SIGKILL)
    store.communicate(timeout=30)
    before = read_file(path)
    summaries = {host: json.loads(finish(p)[0]) for host, p in hosts.items()}
    again = start_store(redis_server.url, path, "--timeout", "2")
    out, err = again.communicate(timeout=60)
    assert again.returncode == 0, err
    groups = read_file(path)
    lost = 0
    for host, (channels, _) in HOSTS.items():
        total = summaries[host]["rows"]
        assert summaries[host]["lost_scans"] == 0  # the hosts' rings lost nothing
        gap_scans = check_host(groups[host], channels, total)
        boards, gaps, complete, state = groups[host]
        assert complete == 1 and state["gap_scans"] == gap_scans
        # The rows of the first store are still there, unchanged.
        for b in BOARDS:
            kept = before[host][0][b]
            np.testing.assert_array_equal(boards[b][:len(kept)], kept)
            counts = state["boards"][str(b)]
            lost += counts["lost_blocks"]
            assert counts["lost_scans_transport"] <= gap_scans
            assert (f"{host}/board_{b}: {boards[b].shape[0]} rows, {counts['lost_blocks']} "
                    f"blocks ({counts['lost_scans_transport']} scans) lost in transport") in out
        if trim is None:
            assert gap_scans == 0
    if trim is not None:
        assert lost > 0  # about 2 s of the runs were trimmed while no store read them


def test_a_file_that_is_not_hdf5_is_refused_and_left_alone(redis_server, tmp_path):
    path = tmp_path / "central.h5"
    path.write_bytes(b"not an HDF5 file")
    client = redis_server.client()
    client.xadd("qx:alpha:ctl", {"type": "start", "epoch": "7", "run": "{}"})
    done = start_store(redis_server.url, path, "--timeout", "0.5")
    out, err = done.communicate(timeout=60)
    assert done.returncode == 1 and "store:" in err
    assert path.read_bytes() == b"not an HDF5 file"


def test_a_file_held_by_a_reader_is_written_once_the_reader_lets_go(redis_server, tmp_path,
                                                                     no_file_locks):
    path = tmp_path / "central.h5"
    store = start_store(redis_server.url, path, "--timeout", "3")
    finish(start_host(redis_server.url, "alpha", "/paced=0", ["--scans", "20000"]))
    wait_for(lambda: groups_in(path, lambda g: "alpha" in g and g["alpha"][2] == 1))
    # A reader of another process, with HDF5's file lock: the store cannot open the file for
    # writing while it has it open.
    env = dict(os.environ)
    env.pop("HDF5_USE_FILE_LOCKING")
    reader = subprocess.Popen(  # lets go when its standard input closes, also at a failure
        [sys.executable, "-c", "import h5py, sys; f = h5py.File(sys.argv[1], 'r'); "
         "print('open', flush=True); sys.stdin.read()", str(path)],
        env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert reader.stdout.readline() == "open\n"
    finish(start_host(redis_server.url, "beta", "/paced=0", ["--scans", "30000"]))
    line = store.stderr.readline()
    reader.communicate("", timeout=30)  # lets go
    assert "writing beta failed, trying again" in line, line
    out, err = store.communicate(timeout=60)
    assert store.returncode == 0, err
    assert f"writing {path} works again" in err
    groups = read_file(path)
    for host in ("alpha", "beta"):
        channels, scans = HOSTS[host]
        assert check_host(groups[host], channels, scans) == 0 and groups[host][2] == 1
