"""Publishing at full rate, and publishing from Python: 16 simulated boards of 16 channels at
64 us, published by quenlix-acq and by Boards.stream(publish=...), read word for word by
quenlix.subscribe against a Redis server of the test's own on the loopback interface."""

import json
import logging
import subprocess
import sys

import numpy as np
import pytest

import quenlix
from redis_support import free_port, publish_env
from test_publish import ACQ, HOST, boards_list, check_board, collect, finish_acq, start_acq
from test_quenlix import counter

FULL_RATE_BOARDS = 16
FULL_RATE_CHANNELS = 16
FULL_RATE_SECONDS = 4
# 8 s of ring per board: a loaded machine does not make the boards lose scans.
FULL_RATE_RING = 131072

# Boards.stream publishing in a process of its own, as a host would: prints the stream's
# counts and rows as JSON at the end.
PYTHON_PUBLISHER = """
import json, sys, quenlix
url, host, seconds, ring = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
with quenlix.open() as boards:
    boards.configure(channels=range(16), period="64us")
    rows = lost = 0
    with boards.stream(ring, seconds=seconds, publish=url, publish_host=host) as stream:
        for block in stream:
            rows += block.data.shape[1]
            lost += block.lost_scans
    print(json.dumps({"rows": rows, "lost_scans": lost, "publish": stream.publish._asdict()}))
"""


def start_python_publisher(url, n_boards, seconds, ring):
    return subprocess.Popen(
        [sys.executable, "-c", PYTHON_PUBLISHER, url, HOST, str(seconds), str(ring)],
        env=publish_env(QUENLIX_DEVICES=boards_list(n_boards)), stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("publisher", ["quenlix-acq", "Boards.stream"])
@pytest.mark.slow
def test_sixteen_boards_at_full_rate_arrive_word_for_word(redis_server, publisher):
    with quenlix.subscribe(redis_server.url, from_="start", timeout=20) as sub:
        if publisher == "quenlix-acq":
            process = start_acq(redis_server.url, FULL_RATE_BOARDS,
                                ["--ring", str(FULL_RATE_SECONDS), "--scans", str(FULL_RATE_RING)])
        else:
            process = start_python_publisher(redis_server.url, FULL_RATE_BOARDS,
                                             FULL_RATE_SECONDS, FULL_RATE_RING)
        blocks = collect(sub, FULL_RATE_BOARDS)
        assert sub.malformed == 0
    rc, summary, err = finish_acq(process)
    assert rc == 0, err
    assert summary["lost_scans"] == 0, "the boards overran their rings: a machine too loaded"
    published = summary["publish"]
    assert (published["dropped"], published["outages"]) == (0, 0)
    # 16 x 16 channels x 2 bytes every 64 us: 8 MB/s.
    assert summary["rows"] >= 0.9 * FULL_RATE_SECONDS / 64e-6
    assert sorted(blocks) == list(range(FULL_RATE_BOARDS))
    entries = 0
    for board, board_blocks in blocks.items():
        rows, transport_lost = check_board(board_blocks, board, FULL_RATE_CHANNELS)
        assert transport_lost == 0
        assert rows == summary["rows"]
        entries += len(board_blocks) - 1
        run = board_blocks[0].run
        assert len(run["channels"]) == FULL_RATE_CHANNELS and run["sample_period_s"] == 64e-6
    assert published["published"] == entries


def open_configured(n_boards, channels=2):
    boards = quenlix.open(boards_list(n_boards))
    boards.configure(channels=range(channels), transfer_size=8)
    return boards


def control_entries(server, kind):
    client = server.client()
    return [fields for _, fields in client.xrange(f"qx:{HOST}:ctl")
            if fields[b"type"] == kind.encode()]


def test_a_stream_publishes_its_blocks_and_says_what_its_publisher_did(redis_server):
    channels = 3
    with open_configured(2, channels) as boards:
        with quenlix.subscribe(redis_server.url, from_="start", timeout=10) as sub:
            stream = boards.stream(65536, seconds=1.5, publish=redis_server.url,
                                   publish_host=HOST, publish_trim=30)
            assert stream.publish.streams == f"qx:{HOST}:bNN"
            assert stream.publish.url == redis_server.url
            read = []  # what the application got
            during = None
            for block in stream:
                read.append(block)
                during = stream.publish
            blocks = collect(sub, 2)
        after = stream.publish
    assert during is not None and during.published <= after.published
    assert after.connected and (after.dropped, after.outages) == (0, 0)
    assert after.published == sum(len(b) - 1 for b in blocks.values())
    rows = sum(b.data.shape[1] for b in read)
    for board in (0, 1):
        board_rows, transport_lost = check_board(blocks[board], board, channels)
        assert (board_rows, transport_lost) == (rows, 0)
        assert all(b.epoch == after.epoch for b in blocks[board])
        run = blocks[board][0].run
        assert run["tool"].startswith("quenlix (Python)") and run["ring"]
        assert "publish_host='testhost'" in run["invocation"]
        assert run["start_time_utc"] == read[0].description["start_time_utc"]
    end = json.loads(control_entries(redis_server, "end")[-1][b"run"])
    assert end["rows"] == rows and end["complete"] and not end["interrupted"]


def test_a_stream_cut_short_by_an_exception_ends_its_streams_as_not_complete(redis_server):
    with open_configured(1) as boards:
        with pytest.raises(ZeroDivisionError):
            with boards.stream(65536, publish=redis_server.url, publish_host=HOST) as stream:
                for n, _ in enumerate(stream):
                    if n == 3:
                        raise ZeroDivisionError
        assert stream.publish.published == 4  # every block read was sent before the end
    end = json.loads(control_entries(redis_server, "end")[-1][b"run"])
    assert not end["complete"] and end["interrupted"] and end["failure"] == "interrupted"
    with quenlix.subscribe(redis_server.url, from_="start", timeout=1) as sub:
        blocks = collect(sub, 1)
    assert [b.end_of_run for b in blocks[0]] == [False] * 4 + [True]
    check_board(blocks[0], 0, 2)


def test_a_board_pulled_mid_stream_still_ends_every_board_stream(redis_server):
    with open_configured(2) as boards:
        quenlix.sim.set(1, "detach_after", 50)
        stream = boards.stream(65536, seconds=30, publish=redis_server.url, publish_host=HOST)
        read = 0
        with pytest.raises(quenlix.Error) as failure:
            for _ in stream:
                read += 1
        assert failure.value.board == 1 and read > 0
        assert stream.publish.published == 2 * read and stream.publish.dropped == 0
    end = json.loads(control_entries(redis_server, "end")[-1][b"run"])
    # The run's end says the failure that ended it, as quenlix-acq's does: not an interrupt.
    assert not end["complete"] and not end["interrupted"]
    assert end["failure"] == str(failure.value)
    with quenlix.subscribe(redis_server.url, from_="start", timeout=1) as sub:
        blocks = collect(sub, 2)
    for board in (0, 1):  # what was read before the failure, word for word, then the end
        rows, transport_lost = check_board(blocks[board], board, 2)
        assert transport_lost == 0 and len(blocks[board]) == read + 1


@pytest.mark.slow
def test_no_server_leaves_the_stream_alone_and_is_counted_and_said(caplog):
    url = f"redis://127.0.0.1:{free_port()}"
    caplog.set_level(logging.WARNING, logger="quenlix")
    with open_configured(1) as boards:
        stream = boards.stream(65536, seconds=0.5, publish=url)
        blocks = list(stream)
        counts = stream.publish
    assert blocks and counts.published == 0 and counts.outages == 1
    assert counts.dropped == len([b for b in blocks if b.data.shape[1] > 0])
    assert not counts.connected
    first = 0
    for block in blocks:  # the application got every word
        np.testing.assert_array_equal(block.data[0],
                                      counter(np.arange(first, first + len(block.data[0])), 2, 0))
        first += len(block.data[0])
    said = [r.getMessage() for r in caplog.records if r.name == "quenlix"]
    assert any("publisher: cannot reach Redis at " + url in line for line in said), said
    assert any(f"{counts.dropped} block(s) of {counts.dropped} dropped" in line for line in said)


def test_a_stream_without_publish_has_no_publisher():
    with open_configured(1) as boards:
        stream = boards.stream(65536, seconds=0.1)
        list(stream)
        assert stream.publish is None


# The CLI's options and Boards.stream's arguments with the same values: the same words, each
# after its own name.
SAME_REFUSALS = [
    ({"publish": "http://127.0.0.1"}, "expected redis://"),
    ({"publish": "redis://user:pw@127.0.0.1"}, "QUENLIX_REDIS_PASSWORD"),
    ({"publish": "redis://"}, "no host"),
    ({"publish": "redis://127.0.0.1:0"}, "a port 1-65535"),
    ({"publish": "redis://127.0.0.1:6379/2"}, "no path"),
    ({"publish_host": "a/b"}, "without ':', '/'"),
    ({"publish_host": "a:b"}, "without ':', '/'"),
    ({"publish_host": "a b"}, "without ':', '/'"),
    ({"publish_host": ""}, "up to 255 bytes"),
    ({"publish_host": "h" * 256}, "up to 255 bytes"),
    ({"publish_host": "a\x01b"}, "got 'a\\u0001b'"),
    ({"publish_host": "a\x85"}, "control characters"),
    ({"publish_trim": 0}, "above 0"),
    ({"publish_trim": -2.5}, "above 0"),
]


@pytest.mark.parametrize("arguments, words", SAME_REFUSALS)
def test_publishing_arguments_are_refused_as_quenlix_acq_refuses_them(arguments, words):
    arguments = {"publish": "redis://127.0.0.1", **arguments}
    command = [ACQ, "--quiet"]
    for name, value in arguments.items():
        command += [f"--{name.replace('_', '-')}", str(value)]
    cli = subprocess.run(command, env=publish_env(QUENLIX_DEVICES="sim:0"), capture_output=True,
                         text=True, timeout=60)
    assert cli.returncode == 2, cli.stderr
    with open_configured(1) as boards:
        sent = quenlix.sim.log_count(0)
        with pytest.raises(ValueError) as refused:
            boards.stream(65536, seconds=1, **arguments)
        assert quenlix.sim.log_count(0) == sent  # nothing reached the board
        list(boards.stream(65536, seconds=0.05))  # and the boards are ready
    assert words in str(refused.value)
    name, _, said = str(refused.value).partition(": ")
    assert f"quenlix-acq: --{name.replace('_', '-')}: {said}\n" in cli.stderr


@pytest.mark.parametrize("arguments, error", [
    ({"publish_host": "lab"}, ValueError),  # no URL
    ({"publish_trim": 5}, ValueError),
    ({"publish": "redis://127.0.0.1", "publish_trim": float("inf")}, ValueError),
    ({"publish": "redis://127.0.0.1", "publish_trim": float("nan")}, ValueError),
    ({"publish": b"redis://127.0.0.1"}, TypeError),
    ({"publish": "redis://127.0.0.1", "publish_host": 7}, TypeError),
    ({"publish": "redis://127.0.0.1", "publish_trim": "5"}, TypeError),
    ({"publish": "redis://127.0.0.1", "publish_trim": True}, TypeError),
])
def test_other_publishing_arguments_are_refused(arguments, error):
    with open_configured(1) as boards:
        sent = quenlix.sim.log_count(0)
        with pytest.raises(error):
            boards.stream(65536, seconds=1, **arguments)
        assert quenlix.sim.log_count(0) == sent


@pytest.mark.slow
def test_the_password_comes_from_the_environment(redis_server_with_password, monkeypatch):
    server = redis_server_with_password
    monkeypatch.delenv("QUENLIX_REDIS_PASSWORD", raising=False)
    with open_configured(1) as boards:
        refused = boards.stream(65536, seconds=0.3, publish=server.url, publish_host=HOST)
        list(refused)
        monkeypatch.setenv("QUENLIX_REDIS_PASSWORD", "sesame")
        taken = boards.stream(65536, seconds=0.3, publish=server.url, publish_host=HOST)
        list(taken)
    assert refused.publish.published == 0 and refused.publish.dropped > 0
    assert taken.publish.published > 0 and taken.publish.dropped == 0
