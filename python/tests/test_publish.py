"""quenlix-acq --publish and quenlix.subscribe against a Redis server of the test's own on the
loopback interface. The simulated boards send the counter pattern: every word read from Redis is
checked, and every block of a board is either read or counted as lost by its sequence number."""

import json
import os
import signal
import struct
import subprocess
import threading
import time

import numpy as np
import pytest

import quenlix
from redis_support import free_port, publish_env
from test_quenlix import counter

ACQ = os.environ.get("QX_ACQ", "build/tools/quenlix-acq/quenlix-acq")
LOAD = os.environ.get("QX_PUBLISH_LOAD", "build/bench/quenlix-publish-load")
HOST = "testhost"
# Small transfer blocks, many entries; a ring of 4 s, so that a loaded machine does not make
# the run lose scans.
RING = ["--transfer-size", "8", "--scans", "65536"]


def boards_list(n, options=""):
    return ",".join(f"sim:{b}/pattern=0/paced=1{options}" for b in range(n))


def start_acq(server_url, n_boards, args, trim=None, options=""):
    command = [ACQ, "--quiet", "--json", "--publish", server_url, "--publish-host", HOST, *args]
    if trim is not None:
        command += ["--publish-trim", str(trim)]
    return subprocess.Popen(command, env=publish_env(QUENLIX_DEVICES=boards_list(n_boards, options)),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish_acq(process):
    out, err = process.communicate(timeout=60)
    return process.returncode, (json.loads(out) if out.strip() else None), err


def collect(subscription, n_boards, pause=None):
    """Every block read until each board's end of run (or the subscription's timeout), by board.
    `pause(n)` is called after the n-th block: a reader that falls behind."""
    blocks = {}
    ended = set()
    for n, block in enumerate(subscription):
        blocks.setdefault(block.board, []).append(block)
        if block.end_of_run:
            ended.add(block.board)
            if len(ended) == n_boards:
                break
        if pause is not None:
            pause(n)
    return blocks


def check_board(blocks, board, channels):
    """Checks a board's blocks word for word and that they, the blocks lost on the way and the
    scans the board lost account for every scan and every sequence number. Returns the rows
    read and the blocks lost in transport."""
    assert blocks[-1].end_of_run and blocks[-1].rows == 0
    assert len({b.epoch for b in blocks}) == 1 and blocks[0].new_epoch
    assert not any(b.new_epoch for b in blocks[1:])
    data_blocks = blocks[:-1]
    for b in data_blocks:
        assert b.host == HOST and b.board == board and b.data.dtype == np.uint16
        np.testing.assert_array_equal(
            b.data, counter(np.arange(b.first_scan, b.first_scan + b.rows), channels, board))
    end = blocks[-1]
    transport_lost = sum(b.transport_lost for b in blocks)
    assert len(data_blocks) + transport_lost == end.seq  # every block read or counted lost
    assert [b.seq for b in blocks] == sorted({b.seq for b in blocks})
    rows = sum(b.rows for b in data_blocks)
    lost_rows = sum(b.transport_lost_rows for b in blocks)
    start = blocks[0].first_scan if blocks[0].first_of_run else 0
    assert rows + lost_rows + end.lost_scans == end.first_scan - start  # every scan
    return rows, transport_lost


RUNS = {  # options, board options, ring, file
    "single run, no file": (["--scans", "30000"], "", False, None),
    "pre-trigger single run with a raw file": (
        ["--trigger", "rise", "--pre-memory", "1", "--scans", "20000"], "/trigger_after=5000",
        False, "run.bin"),
    "ring run with an HDF5 file": (["--ring", "2", *RING], "", True, "run.h5"),
}


@pytest.mark.parametrize("name", RUNS)
@pytest.mark.slow
def test_four_boards_arrive_word_for_word(redis_server, tmp_path, name):
    args, options, ring, file = RUNS[name]
    channels = 4
    args = ["--channels", f"0-{channels - 1}", *args]
    if file is not None:
        args += ["-o", str(tmp_path / file)]
    with quenlix.subscribe(redis_server.url, from_="start", timeout=20) as sub:
        acq = start_acq(redis_server.url, 4, args, options=options)
        blocks = collect(sub, 4)
        assert sub.malformed == 0
    rc, summary, err = finish_acq(acq)
    assert rc == 0, err
    assert sorted(blocks) == [0, 1, 2, 3]
    published = summary["publish"]
    assert (published["dropped"], published["outages"]) == (0, 0)
    assert published["streams"] == f"qx:{HOST}:bNN"
    total = 0
    for board, board_blocks in blocks.items():
        rows, transport_lost = check_board(board_blocks, board, channels)
        assert transport_lost == 0
        assert rows == summary["rows"]
        assert board_blocks[0].first_scan == -summary["trigger_row"]
        assert board_blocks[0].first_of_run
        run = board_blocks[0].run
        assert [b["id"] for b in run["boards"]] == [0, 1, 2, 3]
        assert run["channels"] == list(range(channels)) and run["ring"] == ring
        total += len(board_blocks) - 1
    assert published["published"] == total
    if file is not None:  # the file is what it is without publishing
        data, description = quenlix.read_raw(str(tmp_path / file)) if file.endswith(".bin") \
            else read_hdf5(tmp_path / file)
        assert description["complete"] and data.shape == (4, summary["rows"], channels)
        first = -summary["trigger_row"]
        for b in range(4):
            np.testing.assert_array_equal(
                data[b], counter(np.arange(first, first + summary["rows"]), channels, b))


@pytest.mark.parametrize("n_boards", [1, 4])
def test_a_history_larger_than_the_queue_arrives_whole(redis_server, tmp_path, n_boards):
    """60,000 scans of history and 20,000 after the trigger, 16 channels, unpaced: 2.5 MB a
    board, handed over at once when the run ends, against a queue of 2 s of the run's rate
    (1 MiB a board). A server that takes it gets every block of it."""
    channels = 16
    devices = ",".join(f"sim:{b}/pattern=0/paced=0/trigger_after=60000" for b in range(n_boards))
    command = [ACQ, "--quiet", "--json", "--trigger", "level+", "--pre-memory", "1", "--scans",
               "20000", "--publish", redis_server.url, "--publish-host", HOST, "-o",
               str(tmp_path / "own.h5")]
    with quenlix.subscribe(redis_server.url, from_="start", timeout=20) as sub:
        acq = subprocess.Popen(command, env=publish_env(QUENLIX_DEVICES=devices),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        blocks = collect(sub, n_boards)
        assert sub.malformed == 0
    rc, summary, err = finish_acq(acq)
    assert rc == 0, err
    assert "warning: publishing" not in err, err
    assert (summary["trigger_row"], summary["rows"]) == (60000, 80000)
    published = summary["publish"]
    assert (published["dropped"], published["outages"]) == (0, 0)
    assert sorted(blocks) == list(range(n_boards))
    for board, board_blocks in blocks.items():
        rows, transport_lost = check_board(board_blocks, board, channels)
        assert (rows, transport_lost) == (80000, 0)
        assert board_blocks[0].first_scan == -60000 and board_blocks[0].first_of_run
    assert published["published"] == sum(len(b) - 1 for b in blocks.values())


def test_the_benchmark_load_describes_its_runs_with_the_blocks_channels(redis_server):
    """bench/publish_load's runs, as the central store reads them: the description names the
    channels of the blocks (3, not 3 added to the default settings' 16), and every word is the
    counter pattern."""
    if not os.path.exists(LOAD):
        pytest.skip(f"{LOAD} is not built (QX_BUILD_BENCH=OFF)")
    channels = 3
    with quenlix.subscribe(redis_server.url, from_="start", timeout=20) as sub:
        done = subprocess.run([LOAD, redis_server.url, HOST, "1", "0.2", "60", "2", str(channels),
                               "64"], env=publish_env(), capture_output=True, text=True,
                              timeout=60)
        assert done.returncode == 0, done.stderr
        blocks = collect(sub, 2)
    sent = json.loads(done.stdout)
    assert sent["dropped"] == 0 and sent["published"] == sent["blocks"] > 0
    for board in (0, 1):
        rows, transport_lost = check_board(blocks[board], board, channels)
        assert (rows, transport_lost) == (sent["blocks"] // 2 * 64, 0)
        for block in blocks[board]:
            assert block.run["channels"] == [0, 1, 2]
            assert [b["id"] for b in block.run["boards"]] == [0, 1]


def read_hdf5(path):
    import h5py

    with h5py.File(path, "r") as f:
        data = np.stack([f[f"run/board_{b}/input"][()] for b in range(4)])
        return data, {"complete": bool(f["run/complete"][()])}


@pytest.mark.parametrize("reader", ["starts after the run", "reads slowly"])
@pytest.mark.slow
def test_blocks_trimmed_before_they_are_read_are_counted_exactly(redis_server, reader):
    channels = 2
    args = ["--channels", f"0-{channels - 1}", "--ring", "2", *RING]
    late = reader == "starts after the run"
    if late:
        rc, summary, err = finish_acq(start_acq(redis_server.url, 2, args, trim=0.05))
    with quenlix.subscribe(redis_server.url, from_="start", timeout=5) as sub:
        if not late:
            acq = start_acq(redis_server.url, 2, args, trim=0.05)
        blocks = collect(sub, 2, pause=lambda n: time.sleep(0.4) if n < 4 else None)
    if not late:
        rc, summary, err = finish_acq(acq)
    assert rc == 0, err
    for board in (0, 1):
        rows, transport_lost = check_board(blocks[board], board, channels)
        assert transport_lost > 0  # the streams kept about 0.05 s of the 2 s
        assert rows + sum(b.transport_lost_rows for b in blocks[board]) == summary["rows"]
        if late:
            assert blocks[board][0].transport_lost == blocks[board][0].seq > 0


@pytest.mark.slow
def test_a_server_that_stops_answering_is_said_to_be_late(redis_server, tmp_path):
    """A server stopped mid-run (kill -STOP) is reported as not answering in time, in the
    publisher's words, and publishing goes on once it answers again."""
    import signal

    acq = start_acq(redis_server.url, 2, ["--ring", "6", *RING, "-o", str(tmp_path / "r.raw")])
    time.sleep(1.5)
    redis_server.process.send_signal(signal.SIGSTOP)
    try:
        time.sleep(3.5)  # past the publisher's 2 s for an answer
    finally:
        redis_server.process.send_signal(signal.SIGCONT)
    rc, summary, err = finish_acq(acq)
    assert rc == 0, err
    assert "no answer within 2 s" in err and "Resource temporarily unavailable" not in err
    assert summary["publish"]["outages"] >= 1 and summary["publish"]["published"] > 0


@pytest.mark.slow
def test_a_server_killed_mid_run_changes_neither_the_run_nor_its_file(redis_server, tmp_path):
    import h5py

    channels = 8
    path = tmp_path / "ring.h5"
    args = ["--channels", f"0-{channels - 1}", "--ring", "7", *RING, "-o",
            str(path), "--compress", "0"]
    found = {}

    def read():
        with quenlix.subscribe(redis_server.url, from_="start", timeout=20) as sub:
            found["blocks"] = collect(sub, 4)
            found["outages"] = sub.outages

    reader = threading.Thread(target=read)
    reader.start()
    acq = start_acq(redis_server.url, 4, args)
    time.sleep(1.5)
    redis_server.kill()
    time.sleep(3)  # longer than the publisher's queue holds
    redis_server.start()
    rc, summary, err = finish_acq(acq)
    reader.join(timeout=60)
    assert rc == 0, err
    published = summary["publish"]
    assert published["outages"] >= 1 and published["dropped"] > 0
    assert "publisher: lost Redis" in err and "again after" in err
    assert "warning: publishing to" in err
    with h5py.File(path, "r") as f:
        assert f["run/complete"][()] == 1
        assert f["run/board_3/input"].shape[0] == summary["rows"] and summary["lost_scans"] == 0
        np.testing.assert_array_equal(f["run/board_3/input"][()],
                                      counter(np.arange(summary["rows"]), channels, 3))
    assert found["outages"] >= 1
    lost = 0
    for board in range(4):
        rows, transport_lost = check_board(found["blocks"][board], board, channels)
        lost += transport_lost
    assert lost > 0


def block_entry(board, seq, first_scan, rows, channels, epoch=7, flags=0, version=1,
                lost_scans=0):
    """An entry's value made from docs/redis.md's table alone."""
    host = HOST.encode()
    header_bytes = 64 + (len(host) + 7) // 8 * 8
    header = struct.pack("<4sHHHHHHQQqQqII", b"QXB1", version, header_bytes, board, flags,
                         channels, len(host), epoch, seq, first_scan, lost_scans, 0, rows, 0)
    samples = counter(np.arange(first_scan, first_scan + rows), channels, board)
    return header + host.ljust(header_bytes - 64, b"\0") + samples.astype("<u2").tobytes()


def test_malformed_entries_are_counted_and_skipped(redis_server):
    client = redis_server.client()
    client.xadd(f"qx:{HOST}:ctl", {"type": "start", "epoch": "7", "run": '{"rows": 0}'})
    key = f"qx:{HOST}:b05"
    good = block_entry(5, 0, 0, 3, 2)
    client.xadd(key, {"d": good})
    bad = [{"d": b"junk"}, {"x": b"1"}, {"d": good[:-1]}, {"d": good + b"\0\0"},
           {"d": block_entry(5, 1, 3, 3, 2, version=9)}, {"d": good, "e": b"1"},
           {"d": b"QXB2" + good[4:]},
           # another board's block in board 5's stream, and rows of no channels
           {"d": block_entry(6, 1, 3, 3, 2)}, {"d": block_entry(5, 1, 3, 3, 0)}]
    for fields in bad:
        client.xadd(key, fields)
    client.xadd(key, {"d": block_entry(5, 1, 3, 4, 2, flags=1)})
    with quenlix.subscribe(redis_server.url, boards=[5], from_="start", timeout=1) as sub:
        blocks = list(sub)
        assert sub.malformed == len(bad)
    assert [(b.seq, b.rows, b.transport_lost) for b in blocks] == [(0, 3, 0), (1, 4, 0)]
    assert blocks[1].end_of_run and blocks[0].run == {"rows": 0}
    np.testing.assert_array_equal(blocks[1].data, counter(np.arange(3, 7), 2, 5))


def test_a_publisher_restart_is_a_new_epoch_not_a_loss(redis_server):
    client = redis_server.client()
    key = f"qx:{HOST}:b00"
    for epoch, seqs in ((7, [0, 1, 3]), (8, [0, 1])):
        for seq in seqs:
            client.xadd(key, {"d": block_entry(0, seq, 10 * seq, 10, 1, epoch=epoch)})
    with quenlix.subscribe(redis_server.url, from_="start", timeout=0.5) as sub:
        blocks = list(sub)
    assert [(b.epoch, b.new_epoch, b.transport_lost, b.transport_lost_rows) for b in blocks] == [
        (7, True, 0, 0), (7, False, 0, 0), (7, False, 1, 10), (8, True, 0, 0), (8, False, 0, 0)]
    assert blocks[0].run is None  # the control stream has no start of epoch 7


def test_a_reader_from_now_counts_loss_from_where_it_joined(redis_server):
    client = redis_server.client()
    key = f"qx:{HOST}:b01"
    for seq in (0, 1):
        client.xadd(key, {"d": block_entry(1, seq, 10 * seq, 10, 1)})
    with quenlix.subscribe(redis_server.url, from_="now", timeout=0.5) as sub:
        client.xadd(key, {"d": block_entry(1, 3, 30, 10, 1)})  # seq 2 never came
        client.xadd(key, {"d": block_entry(1, 1, 10, 10, 1)})  # seq 1 again: skipped
        client.xadd(key, {"d": block_entry(1, 2, 5, 5, 1, epoch=8)})  # a restart, 2 missing
        blocks = list(sub)
    assert [(b.epoch, b.seq, b.new_epoch, b.transport_lost, b.transport_lost_rows)
            for b in blocks] == [(7, 3, True, 1, 10), (8, 2, True, 2, 5)]


@pytest.mark.slow
def test_the_password_comes_from_the_environment_for_publisher_and_reader(
        redis_server_with_password, monkeypatch):
    server = redis_server_with_password
    command = [ACQ, "--quiet", "--json", "--channels", "0-1", "--scans", "3000", "--publish",
               server.url, "--publish-host", HOST]
    devices = "sim:0/pattern=0/paced=0"
    refused = subprocess.run(command, env=publish_env(QUENLIX_DEVICES=devices),
                             capture_output=True, text=True, timeout=60)
    assert refused.returncode == 0, refused.stderr
    assert "NOAUTH" in refused.stderr and "QUENLIX_REDIS_PASSWORD" in refused.stderr
    assert json.loads(refused.stdout)["publish"]["published"] == 0
    done = subprocess.run(command, env=publish_env(QUENLIX_DEVICES=devices,
                                                   QUENLIX_REDIS_PASSWORD="sesame"),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and "publisher" not in done.stderr, done.stderr
    monkeypatch.setenv("QUENLIX_REDIS_PASSWORD", "sesame")
    with quenlix.subscribe(server.url, from_="start", timeout=2) as sub:
        blocks = collect(sub, 1)
    rows, transport_lost = check_board(blocks[0], 0, 2)
    assert (rows, transport_lost) == (3000, 0)


OPTION_ERRORS = [
    (["--publish", "redis://user:pw@127.0.0.1"], "QUENLIX_REDIS_PASSWORD"),
    (["--publish", "http://127.0.0.1"], "expected redis://"),
    (["--publish-trim", "5", "-o", "x.csv"], "go with --publish"),
    (["--publish", "redis://127.0.0.1", "--publish-trim", "0"], "--publish-trim"),
    (["--publish", "redis://127.0.0.1", "--format", "raw"], "there is none"),
    ([], "--publish URL"),
    (["--publish", "redis://127.0.0.1", "--publish-host", "a/b"], "without ':', '/'"),
    (["--publish", "redis://127.0.0.1", "--publish-host", "h" * 256], "up to 255 bytes"),
    (["--publish", "redis://127.0.0.1", "--publish-host", b"\xff"], "got '\ufffd'"),
    (["--publish", "redis://127.0.0.1", "--publish-host", "a\x1b[2J"], "got 'a\\u001b[2J'"),
    (["--publish", "redis://127.0.0.1", "--publish-host", "a\x7f"], "control characters"),
]


@pytest.mark.parametrize("args, words", OPTION_ERRORS)
def test_publishing_options_are_checked_before_a_board_is_touched(args, words):
    done = subprocess.run([ACQ, *args], env=publish_env(QUENLIX_DEVICES="sim:0"),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and words in done.stderr, done.stderr


@pytest.mark.slow
def test_no_server_at_all_leaves_the_run_and_its_exit_status_alone(tmp_path):
    url = f"redis://127.0.0.1:{free_port()}"
    path = tmp_path / "run.bin"
    done = subprocess.run([ACQ, "--quiet", "--json", "--channels", "0-1", "--scans", "5000",
                           "--publish", url, "-o", str(path)],
                          env=publish_env(QUENLIX_DEVICES="sim:0/pattern=0/paced=0"),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    summary = json.loads(done.stdout)
    assert summary["publish"]["outages"] == 1 and summary["publish"]["published"] == 0
    assert "publisher: cannot reach Redis" in done.stderr and "warning: publishing" in done.stderr
    words = np.fromfile(path, dtype="<u2").reshape(5000, 2)
    np.testing.assert_array_equal(words, counter(np.arange(5000), 2, 0))


@pytest.mark.parametrize("server, last", [
    ("answers", "interrupted: {n} scans from 1 board(s) published to {url}, which says it is not "
                "complete"),
    ("absent", "interrupted: {n} scans from 1 board(s) sampled, but none published to {url} (all "
               "{b} block(s) dropped)"),
])
@pytest.mark.slow
def test_a_ring_run_without_a_file_cut_short_says_what_reached_redis(redis_server, server, last):
    url = redis_server.url if server == "answers" else f"redis://127.0.0.1:{free_port()}"
    run = subprocess.Popen([ACQ, "--json", "--channels", "0-1", "--ring", "30", "--publish", url,
                            "--publish-host", HOST],
                           env=publish_env(QUENLIX_DEVICES="sim:0/pattern=0/paced=1"),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(1.5)
    run.send_signal(signal.SIGINT)
    out, err = run.communicate(timeout=60)
    assert run.returncode == 130, err
    summary = json.loads(out)
    p = summary["publish"]
    assert err.splitlines()[-1] == "quenlix-acq: " + last.format(
        n=summary["rows"], url=url, b=p["published"] + p["dropped"]), err


@pytest.mark.parametrize("server", ["answers", "absent"])
@pytest.mark.slow
def test_a_run_without_a_file_says_what_reached_redis(redis_server, server):
    url = redis_server.url if server == "answers" else f"redis://127.0.0.1:{free_port()}"
    command = [ACQ, "--channels", "0-1", "--scans", "3000", "--publish", url, "--publish-host",
               HOST]
    env = publish_env(QUENLIX_DEVICES="sim:0/pattern=0/paced=0")
    said = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
    assert said.returncode == 0, said.stderr
    last = said.stderr.splitlines()[-1]
    if server == "answers":
        assert last == f"quenlix-acq: 3000 scans from 1 board(s) published to {url}"
    else:
        assert last == (f"quenlix-acq: 3000 scans from 1 board(s) sampled, but none published "
                        f"to {url} (all 1 block(s) dropped)")
    summary = json.loads(subprocess.run(command + ["--json"], env=env, capture_output=True,
                                        text=True, timeout=60).stdout)
    assert summary["ok"] and summary["rows"] == 3000
    assert summary["output"] is None and summary["format"] is None  # no file, so no format
    assert summary["publish"]["published"] == (1 if server == "answers" else 0)


def test_a_full_server_refusing_the_runs_end_is_said_as_well_as_its_blocks(tmp_path):
    """A server of noeviction whose memory is full refuses every entry, the run's end too: a
    reader then waits for an end that never comes, which the publisher must say. (A limit of
    one byte: the server is full from the start and stays so.)"""
    from redis_support import started

    config = tmp_path / "full.conf"
    config.write_text("maxmemory 1\nmaxmemory-policy noeviction\n")
    server = started(tmp_path, config=config)
    try:
        run = start_acq(server.url, 2, ["--ring", "1"])
        status, summary, err = finish_acq(run)
    finally:
        server.stop()
    assert status == 0 and summary["complete"], err
    p = summary["publish"]
    assert p["dropped"] > 0 and p["published"] == 0, p
    assert err.count("refused a block: OOM") == 1, err
    assert err.count(f"refused the run's end in qx:{HOST}:b00 (readers will not see the run "
                     f"end): OOM") == 1, err
    assert err.count("refused the run's end") == 1, err
