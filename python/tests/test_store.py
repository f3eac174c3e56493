"""python3 -m quenlix.store: three publishing hosts (quenlix-acq runs with their own
--publish-host and simulated boards of their own IDs) into one HDF5 file, against a Redis
server of the test's own. Every word in the file is checked against the counter pattern (or the
hash pattern of patterns.py, which never repeats) at the scan its row stands for, and every scan
of every run is either a row or in a gap."""

import json
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from redis_support import RedisServer, free_port, publish_env
from test_publish import HOST, block_entry
from patterns import counter, pattern as pattern_words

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


def start_host(url, host, options, args, pattern=0):
    channels, _ = HOSTS[host]
    devices = ",".join(f"sim:{b}/pattern={pattern}{options}" for b in BOARDS)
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
            groups[host] = ({b: g[f"board_{b}/input"][()] for b in ids}, g["gaps"][()],
                            int(g["complete"][()]), json.loads(g.attrs["store_state"]))
    return groups


def status_of(path, group):
    """The group's status string."""
    import h5py

    with h5py.File(path, "r", swmr=True) as f:
        return f[group]["status"][()].rstrip(b"\0").decode()


def check_host(group, channels, total, first=0, pattern=0):
    """The rows of every board hold the `pattern` (0: counter, 2: hash) of the scans left when
    the gaps (counted from the run's first row, scan `first`) are taken out of the run's
    `total`, word for word, and rows and gaps add up to the run. Returns the scans in gaps."""
    boards, gaps, _, _ = group
    scans = np.ones(total, dtype=bool)
    for at, lost in gaps:
        assert 0 <= at and at + lost <= total and scans[at:at + lost].all()
        scans[at:at + lost] = False
    kept = np.flatnonzero(scans)
    assert sorted(boards) == list(BOARDS)
    for b in BOARDS:
        assert boards[b].shape == (len(kept), channels)
        np.testing.assert_array_equal(boards[b], pattern_words(pattern, kept + first, channels, b))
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
    """beta's run has pre-trigger history: its rows start at a negative scan number. The hash
    pattern: rows the store put a whole cycle of the counter pattern from their place (16,384
    scans of alpha's) do not pass for right."""
    path = tmp_path / "central.h5"
    store = start_store(redis_server.url, path)
    pre_trigger = ["--trigger", "rise", "--pre-memory", "1"]
    hosts = {host: start_host(redis_server.url, host,
                              "/paced=0" + ("/trigger_after=5000" if host == "beta" else ""),
                              ["--scans", str(scans), *(pre_trigger if host == "beta" else [])],
                              pattern=2)
             for host, (_, scans) in HOSTS.items()}
    summaries = {host: json.loads(finish(p)[0]) for host, p in hosts.items()}
    # 5000 scans of 2 channels fit in the memory: all of them are history.
    assert [summaries[h]["trigger_row"] for h in HOSTS] == [0, 5000, 0]
    wait_for(lambda: groups_in(path, lambda g: sorted(g) == sorted(HOSTS)
                               and all(group[2] for group in g.values())))
    store.send_signal(signal.SIGINT)
    out, err = store.communicate(timeout=30)
    assert store.returncode == 0, err
    groups = read_file(path)
    for host, (channels, _) in HOSTS.items():
        rows, first = summaries[host]["rows"], -summaries[host]["trigger_row"]
        assert check_host(groups[host], channels, rows, first, pattern=2) == 0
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
                attrs = f[f"{host}/board_{b}/input"].attrs
                assert attrs["trigger_row"] == summaries[host]["trigger_row"]
                assert attrs["first_row_time_s"] == pytest.approx(
                    -summaries[host]["trigger_row"] * attrs["sample_period_s"])


@pytest.mark.parametrize("trim", [None, 0.05], ids=["streams keep all", "trimmed meanwhile"])
@pytest.mark.slow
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
    # Each host's next run, also while no store reads: a group of its own.
    second = {host: json.loads(finish(start_host(redis_server.url, host, "/paced=0",
                                                 ["--scans", "5000"]))[0]) for host in HOSTS}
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
        later = groups[f"{host}:2"]
        assert later[3]["epoch"] == second[host]["publish"]["epoch"] != state["epoch"]
        assert later[2] == 1 and later[3]["end"]["rows"] == 5000
        assert check_host(later, channels, 5000) == (0 if trim is None else later[3]["gap_scans"])
    assert sorted(groups) == sorted([*HOSTS, *(f"{host}:2" for host in HOSTS)])
    if trim is not None:
        assert lost > 0  # about 2 s of the runs were trimmed while no store read them


def older_format(path):
    import h5py

    with h5py.File(path, "w") as f:  # h5py's default: the oldest format HDF5 can write
        f["theirs"] = np.arange(3)


UNUSABLE = {  # a file the store cannot go on in: what makes it, words of the message
    "not HDF5": (lambda path: path.write_bytes(b"not an HDF5 file"), "store:"),
    "an older HDF5 format": (older_format, "is in an older HDF5 file format (superblock "
                                           "version 0"),
}


@pytest.mark.parametrize("name", UNUSABLE)
def test_a_file_the_store_cannot_go_on_in_is_refused_saying_why_and_left_alone(
        redis_server, tmp_path, name):
    make, words = UNUSABLE[name]
    path = tmp_path / "central.h5"
    make(path)
    before = path.read_bytes()
    finish(start_host(redis_server.url, "alpha", "/paced=0", ["--scans", "3000"]))
    done = start_store(redis_server.url, path, "--timeout", "0.5")
    out, err = done.communicate(timeout=60)
    assert done.returncode == 1 and words in err, err
    assert "disk" not in err and "trying again" not in err
    assert path.read_bytes() == before


@pytest.mark.slow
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


@pytest.mark.slow
def test_each_run_of_a_host_has_its_group_saying_how_the_run_ended(
        redis_server, tmp_path, no_file_locks):
    """A run whose publisher was killed (no end came), one interrupted by Ctrl-C, one that
    completed, one after the other from one host into one store."""
    path = tmp_path / "central.h5"
    channels = HOSTS["alpha"][0]
    store = start_store(redis_server.url, path)
    ring = ["--ring", "30", "--transfer-size", "8", "--scans", "65536"]
    # The hash pattern: a ring of 65,536 scans of 4 channels is 4 cycles of the counter.
    killed = start_host(redis_server.url, "alpha", "/paced=1", ring, pattern=2)
    wait_for(lambda: groups_in(path, lambda g: g["alpha"][3]["rows"] > 0))
    killed.send_signal(signal.SIGKILL)
    killed.communicate(timeout=30)
    interrupted = start_host(redis_server.url, "alpha", "/paced=1", ring, pattern=2)
    wait_for(lambda: groups_in(path, lambda g: g["alpha:2"][3]["rows"] > 0))
    interrupted.send_signal(signal.SIGINT)
    out, err = interrupted.communicate(timeout=60)
    interrupted_summary = json.loads(out)
    assert interrupted_summary["interrupted"], err
    done = json.loads(finish(start_host(redis_server.url, "alpha", "/paced=0",
                                        ["--scans", "20000"], pattern=2))[0])
    wait_for(lambda: groups_in(path, lambda g: g["alpha:3"][2] == 1
                               and g["alpha:2"][3]["final"] and g["alpha"][3]["final"]))
    store.send_signal(signal.SIGINT)
    out, err = store.communicate(timeout=30)
    assert store.returncode == 0, err
    groups = read_file(path)
    assert sorted(groups) == ["alpha", "alpha:2", "alpha:3"]
    # The killed run: every row read, none marked complete.
    boards, gaps, complete, state = groups["alpha"]
    assert complete == 0 and len(gaps) == 0 and state["end"] is None
    assert status_of(path, "alpha") == (
        "incomplete: the run's end never came (a later run of the host began)")
    for b in BOARDS:
        assert boards[b].shape[0] == state["rows"] > 0
        np.testing.assert_array_equal(boards[b],
                                      pattern_words(2, np.arange(state["rows"]), channels, b))
    # The interrupted run: what its end said.
    complete, state = groups["alpha:2"][2:]
    assert complete == 0 and status_of(path, "alpha:2") == "incomplete: interrupted"
    assert state["end"]["interrupted"] and not state["end"]["complete"]
    assert state["end"]["rows"] == interrupted_summary["rows"] == state["rows"]
    assert check_host(groups["alpha:2"], channels, interrupted_summary["rows"], pattern=2) == 0
    # The run that completed.
    assert groups["alpha:3"][2] == 1 and status_of(path, "alpha:3") == "complete"
    assert check_host(groups["alpha:3"], channels, done["rows"], pattern=2) == 0
    assert groups["alpha:3"][3]["end"]["rows"] == 20000
    assert "alpha:2: 0 gaps of 0 scans in all, incomplete: interrupted" in out


class Lines:
    """The lines a process writes to standard error, gathered as they come."""

    def __init__(self, stream):
        self.lines = []
        self.thread = threading.Thread(target=lambda: self.lines.extend(iter(stream.readline, "")))
        self.thread.start()

    def count(self, words):
        return sum(words in line for line in list(self.lines))


@pytest.mark.slow
def test_a_server_down_is_said_tried_again_and_in_the_status_and_malformed_entries_counted(
        tmp_path, no_file_locks):
    port = free_port()
    server = RedisServer(port, tmp_path)
    url = server.url
    path = tmp_path / "central.h5"
    store = start_store(url, path)
    err = Lines(store.stderr)
    try:
        wait_for(lambda: err.count(f"store: cannot reach {url}") == 1)
        server.start()
        wait_for(lambda: err.count(f"store: {url} answers again") == 1)
        client = server.client()
        for junk in ({"d": b"junk"}, {"x": b"1"}, {"d": b"QXB1" + bytes(60)}):
            client.xadd("qx:alpha:b00", junk)
        acq = start_host(url, "alpha", "/paced=1",
                         ["--ring", "6", "--transfer-size", "8", "--scans", "65536"])
        wait_for(lambda: groups_in(path, lambda g: g["alpha"][3]["rows"] > 0
                                   and g["alpha"][3]["malformed"] == 3))
        assert err.count("store: 3 entries that are not blocks skipped so far "
                         "(qx:alpha:b00: 3)") == 1
        server.kill()
        wait_for(lambda: err.count(f"store: cannot reach {url}") == 2)
        wait_for(lambda: groups_in(path, lambda g: g["alpha"][3]["server_down"]
                                   and status_of(path, "alpha").endswith(
                                       "; its server cannot be reached")))
        server.start()
        wait_for(lambda: err.count(f"store: {url} answers again") == 2)
        summary = json.loads(finish(acq)[0])
        wait_for(lambda: groups_in(path, lambda g: g["alpha"][2] == 1))
        store.send_signal(signal.SIGINT)
        out, _ = store.communicate(timeout=30)
        assert store.returncode == 0
    finally:
        server.stop()
    err.thread.join(timeout=30)
    group = read_file(path)["alpha"]
    assert group[3]["server_down"] is None and group[3]["malformed"] == 3
    # What the server lost when it was killed (nothing, if the store had read all of it by
    # then) is a gap; the rest is there word for word.
    check_host(group, HOSTS["alpha"][0], summary["rows"])
    assert "3 entries that are not blocks skipped" in out
    assert "servers could not be reached 2 times" in out


# A run's description as its publisher sends it: two boards of two channels.
DESCRIPTION = {
    "tool": "quenlix-acq 1.0.0", "invocation": "quenlix-acq", "start_time_utc":
    "2026-01-01T00:00:00Z", "host_name": "vm", "library_version": 261,
    "boards": [{"id": 0, "serial": "QLX1610000000", "firmware": 258},
               {"id": 1, "serial": "QLX1610000001", "firmware": 258}],
    "channels": [0, 1], "range": 0, "range_volts": 10.24, "input_mode": "single_ended",
    "code": "straight_binary", "scale": 0.0003125, "offset": 32768.0, "units": "V",
    "sample_period_s": 6.4e-05, "trigger_row": 0, "first_row_time_s": 0.0, "ring": False,
    "rows": 0, "gaps": [], "lost_scans": 0, "complete": False, "interrupted": False,
    "settings": {"channels": [0, 1], "range": 0, "range_volts": 10.24,
                 "input_mode": "single_ended", "code": "straight_binary", "trigger": "soft",
                 "trigger_source": 0, "trigger_type": 0, "level_low": 100, "level_high": 155,
                 "pre_trigger_memory_code": 0, "clock_source": 0, "period_us": 64,
                 "external_clock_hz": 0, "external_divider": 0, "scan_interval_us": 4,
                 "transfer_size_code": 13, "event_mask": -1, "ring": False}}


def test_blocks_of_a_run_whose_description_is_missing_are_held_only_up_to_a_bound(
        redis_server, tmp_path, capsys):
    from quenlix.store import Store

    client = redis_server.client()

    def blocks(seqs, flags=0):
        for seq in seqs:
            for b in BOARDS:
                client.xadd(f"qx:{HOST}:b{b:02d}", {"d": block_entry(
                    b, seq, seq * 100, 0 if flags else 100, 2, flags=flags | (2 * (seq == 0)))})

    blocks(range(50))  # 400 bytes each; the control stream has no start
    path = tmp_path / "central.h5"
    store = Store([redis_server.url], str(path), wait_bytes=4000)
    for block in store.subscription:  # until 0.2 s without a block
        store.take(block)
    run = store.runs[(HOST, 7)]
    assert run.run is None and run.queued_bytes <= 4000
    assert (run.dropped_blocks, run.dropped_rows) == (90, 9000)
    assert "no description of testhost's run (epoch 7)" in capsys.readouterr().err
    time.sleep(0.6)  # the reader looks for a description again at most twice a second
    client.xadd(f"qx:{HOST}:ctl", {"type": "start", "epoch": "7",
                                   "run": json.dumps(DESCRIPTION)})
    blocks(range(50, 60))
    blocks([60], flags=1)
    client.xadd(f"qx:{HOST}:ctl", {"type": "end", "epoch": "7", "run": json.dumps(
        dict(DESCRIPTION, rows=6000, complete=True))})
    store.run(timeout=1)
    group = read_file(path)[HOST]
    # The scans of the blocks dropped are a gap from the run's first scan on.
    assert check_host(group, 2, 6000) == 4500 and group[1].tolist() == [[0, 4500]]
    assert group[2] == 1 and group[3]["dropped_blocks"] == 90
    assert "90 blocks (9000 rows per board) dropped waiting for its description" in (
        store.summary())


@pytest.mark.slow
def test_sixteen_boards_at_full_rate_reach_the_store_word_for_word(
        redis_server, tmp_path, no_file_locks):
    path = tmp_path / "central.h5"
    store = start_store(redis_server.url, path, "--compress", "0")
    boards = range(16)
    scans = 31250  # 2 s of 16 channels at 64 us
    acq = subprocess.Popen(
        [ACQ, "--quiet", "--json", "--channels", "0-15", "--period", "64us", "--scans",
         str(scans), "--publish", redis_server.url, "--publish-host", "full"],
        env=publish_env(QUENLIX_DEVICES=",".join(f"sim:{b}/pattern=0/paced=1" for b in boards)),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    STARTED.append(acq)
    summary = json.loads(finish(acq)[0])
    assert summary["publish"]["dropped"] == 0 and summary["rows"] == scans
    wait_for(lambda: groups_in(path, lambda g: "full" in g and g["full"][2] == 1))
    store.send_signal(signal.SIGINT)
    out, err = store.communicate(timeout=30)
    assert store.returncode == 0, err
    import h5py

    with h5py.File(path, "r") as f:
        assert f["full"]["gaps"].shape == (0, 2)
        for b in boards:
            np.testing.assert_array_equal(f[f"full/board_{b}/input"][()],
                                          counter(np.arange(scans), 16, b))
            assert f"full/board_{b}: {scans} rows, 0 blocks (0 scans) lost in transport" in out


def test_a_restarted_store_closes_no_run_for_the_entries_of_an_earlier_one(redis_server, tmp_path):
    """Run 7 (boards 0 and 1) lost its publisher; run 8 of board 1 alone follows in board 1's
    stream. Started again, the store reads run 7's last entry there once more: that ends run 7
    in that stream, never run 8."""
    from quenlix.store import Store

    client = redis_server.client()
    for epoch, boards in ((7, DESCRIPTION["boards"]), (8, DESCRIPTION["boards"][1:])):
        client.xadd(f"qx:{HOST}:ctl", {"type": "start", "epoch": str(epoch),
                                       "run": json.dumps(dict(DESCRIPTION, boards=boards))})

    def add(epoch, board, seq, first, rows, flags=0):
        client.xadd(f"qx:{HOST}:b{board:02d}", {"d": block_entry(
            board, seq, first, rows, 2, epoch=epoch, flags=flags | (2 * (seq == 0)))})

    add(7, 0, 0, 0, 100)
    add(7, 1, 0, 0, 100)
    add(7, 1, 1, 100, 100)  # waits for board 0's rows, which never come
    add(8, 1, 0, 0, 100)
    path = str(tmp_path / "central.h5")
    first = Store([redis_server.url], path)
    for block in first.subscription:
        first.take(block)
    first.flush()
    first.subscription.close()  # as if killed after its flush: its lock of the file ends too
    first.close()
    groups = read_file(path)
    assert {name: g[3]["rows"] for name, g in groups.items()} == {HOST: 100, f"{HOST}:2": 100}
    again = Store([redis_server.url], path)
    for block in again.subscription:
        again.take(block)
    again.flush()
    add(8, 1, 1, 100, 100)
    add(8, 1, 2, 200, 0, flags=1)
    client.xadd(f"qx:{HOST}:ctl", {"type": "end", "epoch": "8", "run": json.dumps(
        dict(DESCRIPTION, boards=DESCRIPTION["boards"][1:], rows=200, complete=True))})
    again.run(timeout=1)
    groups = read_file(path)
    later = groups[f"{HOST}:2"]
    assert later[2] == 1 and later[3]["rows"] == 200 and status_of(path, f"{HOST}:2") == "complete"
    np.testing.assert_array_equal(later[0][1], counter(np.arange(200), 2, 1))
    assert groups[HOST][3]["rows"] == 100 and not groups[HOST][3]["final"]


def store_alone_cases():
    """(name, what to do before the store starts, its limit of file size or None, its exit
    status, words its output must hold): each a way the store cannot have its file to itself or
    cannot write it all, which it must say, never crash on, nor report as written."""
    def second_store(url, path):
        first = start_store(url, path)  # holds the file from its start, before anything is read
        wait_for(lambda: os.path.exists(path))
        return first

    def quenlix_acq_too(url, path):
        first = second_store(url, path)
        acq = subprocess.run([ACQ, "--quiet", "--channels", "0", "--scans", "100", "-o", path],
                             env=publish_env(QUENLIX_DEVICES="sim:0"), capture_output=True,
                             text=True, timeout=60)
        assert acq.returncode == 4 and f"(process {first.pid})" in acq.stderr, acq.stderr
        return first

    held = "is being written by another run (process {pid})"
    return [
        ("a second store on the file", second_store, None, 1, [held]),
        ("quenlix-acq on the store's file", quenlix_acq_too, None, 1, [held]),
        ("a folder that is not there", None, None, 1, ["cannot create", "No such file"]),
        ("a full disk", None, 120_000, 1,
         ["NOT WRITTEN in full", "rows in the file of 20000 read"]),
    ]


@pytest.mark.parametrize("name, before, limit, status, words", store_alone_cases(),
                         ids=[c[0] for c in store_alone_cases()])
@pytest.mark.slow
def test_a_store_that_cannot_have_its_file_whole_says_so(redis_server, tmp_path, name, before,
                                                         limit, status, words):
    import h5py
    import resource

    finish(start_host(redis_server.url, "alpha", "", ["--scans", "20000"]))
    folder = tmp_path / ("missing" if name == "a folder that is not there" else "")
    path = str(folder / "central.h5")
    first = before(redis_server.url, path) if before else None
    env = dict(os.environ)
    env.pop("QUENLIX_REDIS_PASSWORD", None)
    env.pop("HDF5_USE_FILE_LOCKING", None)

    def bounded():
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    done = subprocess.run([sys.executable, "-m", "quenlix.store", redis_server.url, "-o", path,
                           "--timeout", "1", "--compress", "0"], env=env, capture_output=True,
                          text=True, timeout=120, preexec_fn=bounded)
    said = done.stdout + done.stderr
    assert done.returncode == status, said
    for w in words:
        assert w.format(pid=first.pid if first else "") in said, said
    if first is not None:
        # The first store was left alone: it writes the whole run.
        first.send_signal(signal.SIGINT)
        finish(first)
        group = read_file(path)["alpha"]
        assert check_host(group, HOSTS["alpha"][0], HOSTS["alpha"][1]) == 0 and group[2] == 1
    elif limit is None:
        assert not os.path.exists(path)
    else:
        # The summary's rows are those in the file, which says its write failed.
        # Under a file size limit HDF5's end of file may lie past what it could write, so the
        # file may not open at all; when it does, it holds those rows.
        in_file = int(said.split(" rows in the file of ")[0].rsplit(" ", 1)[1])
        assert in_file < HOSTS["alpha"][1]
        try:
            f = h5py.File(path, "r", swmr=True)
        except OSError as error:
            assert "truncated file" in str(error), error
            return
        with f:
            assert f["alpha/board_0"].shape[0] == in_file
            assert f["alpha/status"][()].startswith(b"write failed")
            assert f["alpha/complete"][()] == 0


@pytest.mark.parametrize("password, status, words", [
    ("wrong", 1, "store: Redis refused: WRONGPASS"),
    ("sesame", 0, "alpha: 0 gaps of 0 scans in all, complete"),
])
def test_the_store_with_a_wrong_password_says_so_and_stores_nothing(
        redis_server_with_password, tmp_path, password, status, words):
    server = redis_server_with_password
    finish(subprocess.Popen(
        [ACQ, "--quiet", "--channels", "0-3", "--scans", "2000", "--publish", server.url,
         "--publish-host", "alpha"],
        env=publish_env(QUENLIX_DEVICES="sim:0/pattern=0,sim:1/pattern=0",
                        QUENLIX_REDIS_PASSWORD="sesame"),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    path = tmp_path / "central.h5"
    env = dict(os.environ, QUENLIX_REDIS_PASSWORD=password)
    done = subprocess.run([sys.executable, "-m", "quenlix.store", server.url, "-o", str(path),
                           "--timeout", "1"], env=env, capture_output=True, text=True,
                          timeout=60)
    said = done.stdout + done.stderr
    assert done.returncode == status and words in said and "Traceback" not in said, said
    assert path.exists() == (status == 0)


@pytest.mark.parametrize("hosts", [(".", "_."), ("_.", ".")])
@pytest.mark.slow
def test_hosts_whose_names_make_one_group_name_get_a_group_each(redis_server, tmp_path, hosts):
    """The store's group names change '.' alone (and '/', ':'); two hosts whose names end up
    the same must not write into one group, which would cut back or mix their rows."""
    scans = {hosts[0]: 3000, hosts[1]: 5000}
    for host in hosts:
        finish(subprocess.Popen(
            [ACQ, "--quiet", "--channels", "0-1", "--scans", str(scans[host]), "--publish",
             redis_server.url, "--publish-host", host],
            env=publish_env(QUENLIX_DEVICES="sim:0/pattern=0,sim:1/pattern=0"),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    path = tmp_path / "central.h5"
    finish(start_store(redis_server.url, path, "--timeout", "1"))
    groups = read_file(path)
    assert len(groups) == 2, list(groups)
    by_host = {g[3]["host"]: g for g in groups.values()}
    assert sorted(by_host) == sorted(hosts)
    for host, group in by_host.items():
        assert group[2] == 1 and check_host(group, 2, scans[host]) == 0, host


def store_what_is_there(url, tmp_path):
    """Runs a store in this process on what the server holds, until 1 s without a block:
    the file's path and the store, closed."""
    from quenlix.store import Store

    path = tmp_path / "central.h5"
    store = Store([url], str(path))
    store.run(timeout=1)
    store.close()
    return path, store


def add_block(client, epoch, board, seq, first, rows, flags=0, lost_scans=0):
    """Board `board`'s block of run `epoch` in its stream (two channels, the counter pattern);
    seq 0 is the run's first."""
    client.xadd(f"qx:{HOST}:b{board:02d}", {"d": block_entry(
        board, seq, first, rows, 2, epoch=epoch, flags=flags | (2 * (seq == 0)),
        lost_scans=lost_scans)})


def add_control(client, epoch, kind, **run):
    client.xadd(f"qx:{HOST}:ctl", {"type": kind, "epoch": str(epoch),
                                   "run": json.dumps(dict(DESCRIPTION, **run))})


# Board 1's blocks of the killed run (first scan, rows); board 0 sent 300 rows in 3 blocks.
KILLED_RUN_BOARD_1 = {
    "a block of board 1 all in the file when board 0 ran out": [(0, 150), (150, 150), (300, 100)],
    "board 1's last block in the file in part": [(0, 150), (150, 100), (250, 150)],
}


@pytest.mark.parametrize("name", KILLED_RUN_BOARD_1)
def test_rows_of_a_killed_run_in_the_file_are_not_counted_unwritable(redis_server, tmp_path,
                                                                    name):
    """Run 7's publisher was killed after board 0 sent 300 rows and board 1 400; run 8 follows
    in both streams. Only board 1's 100 rows past board 0's are unwritable."""

    client = redis_server.client()
    add_control(client, 7, "start")
    for seq in range(3):
        add_block(client, 7, 0, seq, seq * 100, 100)
    for seq, (first, rows) in enumerate(KILLED_RUN_BOARD_1[name]):
        add_block(client, 7, 1, seq, first, rows)
    add_control(client, 8, "start")
    for board in BOARDS:
        add_block(client, 8, board, 0, 0, 50)
        add_block(client, 8, board, 1, 50, 0, flags=1)
    add_control(client, 8, "end", rows=50, complete=True)
    path, store = store_what_is_there(redis_server.url, tmp_path)
    groups = read_file(path)
    killed, later = groups[HOST], groups[f"{HOST}:2"]
    assert killed[3]["unwritable_rows"] == 100 and killed[3]["rows"] == 300
    assert killed[2] == 0 and killed[3]["final"]
    for b in BOARDS:
        np.testing.assert_array_equal(killed[0][b], counter(np.arange(300), 2, b))
    assert later[2] == 1 and later[3]["rows"] == 50 and later[3]["unwritable_rows"] == 0
    assert f"{HOST}: 0 gaps of 0 scans in all" in store.summary()
    assert "100 rows of single boards unwritable" in store.summary()


def blocks_of(*spans, lost=()):
    """A board's blocks as (seq, first scan, rows, the board's ring loss so far): `spans` the
    (seq, first scan) of blocks of 100 rows, `lost` the seqs whose ring loss is 100."""
    return [(seq, first, 100, 100 if seq in lost else 0) for seq, first in spans]


WHOLE = blocks_of((0, 0), (1, 100), (2, 200), (3, 300))
SEQ_2_DROPPED = blocks_of((0, 0), (1, 100), (3, 300))
# name: (board 0's blocks, board 1's, the end's description, status, gaps, per board blocks
# and scans lost in transport, scans missing on the way)
LOSSES = {
    "nothing lost": (WHOLE, WHOLE, dict(rows=400, complete=True), "complete", [], (0, 0), 0),
    "scans the host's ring lost": (
        blocks_of((0, 0), (1, 100), (2, 300), lost=(2,)), blocks_of((0, 0), (1, 100), (2, 300),
                                                                    lost=(2,)),
        dict(rows=300, lost_scans=100, complete=True), "complete", [[200, 100]], (0, 0), 0),
    "a block of every board dropped on the way": (
        SEQ_2_DROPPED, SEQ_2_DROPPED, dict(rows=400, complete=True),
        "complete, 100 scans missing on the way", [[200, 100]], (1, 100), 100),
    "a block of one board dropped on the way": (
        WHOLE, SEQ_2_DROPPED, dict(rows=400, complete=True),
        "complete, 100 scans missing on the way", [[200, 100]], None, 100),
    "pre-trigger history dropped on the way": (
        blocks_of((0, -200), (2, 0), (3, 100)), blocks_of((0, -200), (2, 0), (3, 100)),
        dict(rows=400, trigger_row=200, complete=True), "complete, 100 scans missing on the way",
        [[100, 100]], (1, 100), 100),
    "an interrupted run with a block dropped": (
        SEQ_2_DROPPED, SEQ_2_DROPPED, dict(rows=400, interrupted=True),
        "incomplete: interrupted, 100 scans missing on the way", [[200, 100]], (1, 100), 100),
}


@pytest.mark.parametrize("name", LOSSES)
@pytest.mark.slow
def test_a_group_says_how_its_run_ended_and_what_it_lost_on_the_way(redis_server, tmp_path,
                                                                    name):
    """Scans the host's ring lost are in the host's own file's gaps too; those lost between the
    host and the file are said besides how the run ended."""
    import h5py

    board_0, board_1, end, status, gaps, per_board, missing = LOSSES[name]
    client = redis_server.client()
    add_control(client, 7, "start")
    for board, blocks in enumerate((board_0, board_1)):
        for seq, first, rows, lost in blocks:
            add_block(client, 7, board, seq, first, rows, lost_scans=lost)
        seq, first, rows, lost = blocks[-1]
        add_block(client, 7, board, seq + 1, first + rows, 0, flags=1, lost_scans=lost)
    add_control(client, 7, "end", **end)
    path, store = store_what_is_there(redis_server.url, tmp_path)
    group = read_file(path)[HOST]
    first = blocks[0][1]  # every run spans 400 scans from its first
    assert group[1].tolist() == gaps and group[2] == int(status.startswith("complete"))
    kept = np.setdiff1d(np.arange(first, first + 400),
                        [first + at + k for at, lost in gaps for k in range(lost)])
    for b in BOARDS:  # every board's rows are the run's scans less the gaps, word for word
        np.testing.assert_array_equal(group[0][b], counter(kept, 2, b))
    assert status_of(path, HOST) == status
    with h5py.File(path, "r") as f:
        said = json.loads(f[HOST].attrs["lost_on_the_way"])
    expected_boards = {"0": (0, 0), "1": (1, 100)} if per_board is None else {
        "0": per_board, "1": per_board}
    assert said["scans"] == missing
    assert {b: (c["blocks"], c["scans"]) for b, c in said["boards"].items()} == expected_boards
    assert f"{HOST}: {len(gaps)} gaps of {sum(g[1] for g in gaps)} scans in all, {status}" in (
        store.summary())


def test_a_run_whose_start_is_older_than_many_control_entries_is_stored(redis_server, tmp_path):
    """The run's start lies 10,001 heartbeats before its last blocks, which are all its
    streams still hold: the store started then writes them with the run's description."""
    import h5py
    from test_subscribe import ROWS, control_reads, old_run_entries

    client = redis_server.client()
    runs = old_run_entries(client)
    client.config_resetstat()
    path, store = store_what_is_there(redis_server.url, tmp_path)
    assert control_reads(client) < 150
    group = read_file(path)[HOST]
    # Its first 5 blocks were trimmed before the store read them: a gap, and said so.
    assert group[1].tolist() == [[0, 5 * ROWS]] and group[2] == 1
    kept = np.arange(5 * ROWS, 7 * ROWS)
    for b in BOARDS:
        np.testing.assert_array_equal(group[0][b], counter(kept, 2, b))
    assert group[3]["end"]["rows"] == 7 * ROWS
    assert status_of(path, HOST) == f"complete, {5 * ROWS} scans missing on the way"
    with h5py.File(path, "r") as f:
        assert f[HOST].attrs["invocation"] == runs[7]["invocation"]
    assert f"{HOST}/board_1: {2 * ROWS} rows, 5 blocks ({5 * ROWS} scans) lost" in (
        store.summary())


def test_a_server_started_again_with_another_password_ends_the_store_saying_so(
        redis_server_with_password, tmp_path, no_file_locks):
    server = redis_server_with_password
    client = server.client()
    add_control(client, 7, "start")
    for b in BOARDS:
        add_block(client, 7, b, 0, 0, 100)
    path = tmp_path / "central.h5"
    store = subprocess.Popen([sys.executable, "-m", "quenlix.store", server.url, "-o", str(path)],
                             env=dict(os.environ, QUENLIX_REDIS_PASSWORD="sesame"),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    STARTED.append(store)
    wait_for(lambda: groups_in(path, lambda g: g[HOST][3]["rows"] == 100))
    server.stop()
    server.password = "another"
    server.start()
    out, err = store.communicate(timeout=60)
    assert store.returncode == 1, err
    assert (f"store: Redis refused: WRONGPASS invalid username-password pair or user is "
            f"disabled. ({server.url})") in err and "Traceback" not in err, err
    group = read_file(path)[HOST]  # what it read is in the file
    for b in BOARDS:
        np.testing.assert_array_equal(group[0][b], counter(np.arange(100), 2, b))
    assert f"{HOST}/board_0: 100 rows" in out


def test_a_block_whose_channels_are_not_the_descriptions_is_skipped_as_a_gap(redis_server,
                                                                              tmp_path):
    """The run has two channels; board 0's second block has three. The store writes the other
    rows, the skipped ones as a gap, and says why, instead of ending on a traceback."""

    client = redis_server.client()
    add_control(client, 7, "start")
    for board in BOARDS:
        for seq in range(3):
            if board == 0 and seq == 1:
                client.xadd(f"qx:{HOST}:b00", {"d": block_entry(0, 1, 100, 100, 3, epoch=7)})
            else:
                add_block(client, 7, board, seq, seq * 100, 100)
        add_block(client, 7, board, 3, 300, 0, flags=1)
    add_control(client, 7, "end", rows=300, complete=True)
    path, store = store_what_is_there(redis_server.url, tmp_path)
    group = read_file(path)[HOST]
    assert group[1].tolist() == [[100, 100]]
    assert check_host(group, 2, 300) == 100
    assert group[3]["misshaped_blocks"] == 1 and group[3]["misshaped_rows"] == 100
    assert ("1 blocks (100 rows) skipped: their channels are not the description's"
            in store.summary())


def test_groups_written_at_once_in_one_file_are_read_while_written(tmp_path, no_file_locks):
    """Two runs' groups open in one process (the store's runs of two hosts): a reader of
    another process opens the file as it is written and sees both groups' rows and notes
    after each flush, and the store reads its notes back through the same writer."""
    from quenlix import _core

    path = tmp_path / "central.h5"
    hold = _core.OutputHold(str(path))
    files = {}
    reader = ("import h5py, json, sys\n"
              "with h5py.File(sys.argv[1], 'r', swmr=True) as f:\n"
              "    print(json.dumps({g: [f[g]['board_1/input'].shape[0], f[g].attrs['note'],"
              " f[g]['status'][()].rstrip(b'\\0').decode()] for g in f}))")
    total = 0
    for round_, rows in enumerate((100, 20000)):
        total += rows
        for name in ("alpha", "beta"):
            if name not in files:
                # Opened once the other group was written and flushed, as a run that begins
                # while another is stored.
                files[name] = _core.Hdf5File(str(path), DESCRIPTION, 1, "test", group=name,
                                             hold=hold)
            f = files[name]
            f.hold_flushes()
            f.append_boards([counter(range(total - rows, total), 2, b) for b in BOARDS])
            f.set_note("note", f"{name} {round_}")
            f.set_status(f"incomplete: round {round_}")
            f.flush()
        seen = subprocess.run([sys.executable, "-c", reader, str(path)], capture_output=True,
                              text=True, timeout=60)
        assert seen.returncode == 0, seen.stderr
        assert json.loads(seen.stdout) == {
            name: [total, f"{name} {round_}", f"incomplete: round {round_}"] for name in files}
    assert _core.read_group_notes(str(path), "note") == [("alpha", "alpha 1"), ("beta", "beta 1")]
    for f in files.values():
        f.finish()
    hold.release()
    groups = read_file_groups(path)
    for name in files:
        for b in BOARDS:
            np.testing.assert_array_equal(groups[name][b], counter(range(total), 2, b))


def read_file_groups(path):
    import h5py

    with h5py.File(path, "r") as f:
        return {name: {b: g[f"board_{b}/input"][()].view("<u2") for b in BOARDS}
                for name, g in f.items()}


@pytest.mark.parametrize("call, error, match", [
    (lambda f: f.append_boards([counter(range(4), 2, 0)]), ValueError, "one array per board"),
    (lambda f: f.append_boards([counter(range(4), 2, 0), counter(range(5), 2, 0)]), ValueError, "same rows"),
    (lambda f: f.append_boards([counter(range(4), 3, 0), counter(range(4), 3, 0)]), ValueError, "shape"),
    (lambda f: f.append_boards([counter(range(4), 2, 0).astype(">u2")] * 2), TypeError, "uint16"),
    (lambda f: f.append_boards([counter(range(4), 4, 0)[:, ::2]] * 2), ValueError, "C-contiguous"),
])
def test_appending_one_array_per_board_refuses_what_is_not_the_files_rows(tmp_path, call,
                                                                        error, match):
    from quenlix import _core

    f = _core.Hdf5File(str(tmp_path / "f.h5"), DESCRIPTION, 0, "test", group="g")
    with pytest.raises(error, match=match):
        call(f)
    assert f.rows == 0
    f.finish()


def test_read_group_notes_refuses_a_file_that_is_not_hdf5(tmp_path):
    from quenlix import _core

    path = tmp_path / "not.h5"
    path.write_text("not HDF5")
    with pytest.raises(OSError, match=r"cannot open .* \(is it an HDF5 file\?\)"):
        _core.read_group_notes(str(path), "store_state")


# (bytes of samples read and not flushed past which the store stops reading, bytes of a run
# written into its open group before the flush)
BEHIND = {"reads no more than a block ahead": (1, 1 << 30),
          "writes each block's rows before the flush": (1 << 30, 1),
          "both": (1, 1)}


@pytest.mark.parametrize("name", BEHIND)
def test_a_store_held_to_its_bounds_stores_every_word_and_loses_nothing_redis_kept(
        redis_server, tmp_path, monkeypatch, name):
    """A store whose backlog is full stops reading (Redis keeps the rest) and goes on once
    the flush wrote it; rows written into the open group before the flush reach the file
    once, in order."""
    import quenlix.store as store_module

    backlog, ahead = BEHIND[name]
    monkeypatch.setattr(store_module, "BACKLOG_BYTES", backlog)
    monkeypatch.setattr(store_module, "WRITE_AHEAD_BYTES", ahead)
    monkeypatch.setattr(store_module, "FLUSH_SECONDS", 0.05)
    summary = json.loads(finish(start_host(redis_server.url, "alpha", "/paced=0",
                                           ["--scans", "20000", "--transfer-size", "8"]))[0])
    path, store = store_what_is_there(redis_server.url, tmp_path)
    groups = read_file(path)
    assert check_host(groups["alpha"], 4, summary["rows"]) == 0
    assert groups["alpha"][2] == 1 and groups["alpha"][3]["rows"] == summary["rows"]
    assert all(b["lost_blocks"] == 0 for b in groups["alpha"][3]["boards"].values())
