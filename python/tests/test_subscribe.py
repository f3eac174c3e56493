"""quenlix.subscribe going on where an earlier reader stopped, when Redis trimmed that entry
meanwhile, and telling which servers cannot be read; on a Redis server of the test's own, with
entries made from docs/redis.md's header table."""

import json

import numpy as np
import pytest

import quenlix
from redis_support import RedisServer, free_port
from test_publish import HOST, block_entry
from test_quenlix import counter

KEY = f"qx:{HOST}:b02"
ROWS = 10


def publish(client, seqs, epoch=7):
    """Blocks of board 2, ROWS rows each, seq n holding scans from n * ROWS; their entry IDs."""
    return [client.xadd(KEY, {"d": block_entry(2, seq, seq * ROWS, ROWS, 3, epoch=epoch)}).decode()
            for seq in seqs]


def read_all(url, from_):
    with quenlix.subscribe(url, from_=from_, timeout=0.5) as sub:
        return list(sub), sub


# How the reader is told where it stopped (after the block of seq 3), and whether Redis still
# holds that entry: (seq and lost blocks of the first block read, streams of unknown loss).
RESUMES = {
    "the block, trimmed": ("block", True, (7, 3), set()),
    "its position kept as JSON, trimmed": ("json", True, (7, 3), set()),
    "the block, not trimmed": ("block", False, (4, 0), set()),
    "its entry ID, not trimmed": ("id", False, (4, 0), set()),
    "its entry ID, trimmed": ("id", True, (7, 0), {KEY}),
}


@pytest.mark.parametrize("name", RESUMES)
@pytest.mark.slow
def test_reading_on_counts_only_the_blocks_trimmed_after_where_it_stopped(redis_server, name):
    how, trimmed, first, unknown = RESUMES[name]
    client = redis_server.client()
    ids = publish(client, range(10))
    blocks, _ = read_all(redis_server.url, "start")
    stopped = blocks[3]
    assert stopped.seq == 3 and stopped.entry_id == ids[3]
    if trimmed:  # seq 3 to 6 go: 4, 5 and 6 were never read
        client.xtrim(KEY, minid=ids[7], approximate=False)
    value = {"block": stopped, "json": json.loads(json.dumps(stopped.position)),
             "id": stopped.entry_id}[how]
    blocks, sub = read_all(redis_server.url, {KEY: value})
    assert [(b.seq, b.transport_lost) for b in blocks[:1]] == [first]
    assert [b.seq for b in blocks] == list(range(first[0], 10))
    assert sum(b.transport_lost for b in blocks) == first[1]
    assert blocks[0].transport_lost_rows == first[1] * ROWS
    assert sub.unknown_loss == unknown
    for b in blocks:
        np.testing.assert_array_equal(
            b.data, counter(np.arange(b.first_scan, b.first_scan + ROWS), 3, 2))


def test_a_position_of_an_earlier_run_counts_the_new_runs_trimmed_blocks(redis_server):
    client = redis_server.client()
    publish(client, range(3), epoch=7)
    stopped = read_all(redis_server.url, "start")[0][-1]
    ids = publish(client, range(5), epoch=8)
    client.xtrim(KEY, minid=ids[2], approximate=False)  # the new run's seq 0 and 1 go
    blocks, _ = read_all(redis_server.url, {KEY: stopped.position})
    assert [(b.epoch, b.seq, b.new_epoch, b.transport_lost) for b in blocks] == [
        (8, 2, True, 2), (8, 3, False, 0), (8, 4, False, 0)]


@pytest.mark.parametrize("value", [{"id": "1-0", "seq": 1}, 12, None])
def test_a_position_the_reader_cannot_use_is_refused(redis_server, value):
    publish(redis_server.client(), [0])
    with pytest.raises(ValueError, match="from_|position"):
        quenlix.subscribe(redis_server.url, from_={KEY: value})


def test_a_server_that_cannot_be_read_is_named_without_its_password(tmp_path):
    port = free_port()
    url = f"redis://reader:secret@127.0.0.1:{port}"
    with quenlix.subscribe(url, timeout=1) as sub:
        assert list(sub) == []
        assert sub.outages == 1
        assert list(sub.down) == [f"redis://reader@127.0.0.1:{port}"]
        assert "secret" not in json.dumps(sub.down)
        server = RedisServer(port, tmp_path, password="secret")
        server.start()
        try:
            client = server.client()
            client.execute_command("ACL", "SETUSER", "reader", "on", ">secret", "~*", "+@all")
            publish(client, [0])
            blocks = []
            for block in sub:  # found again within the discovery interval
                blocks.append(block)
                break
            assert [b.seq for b in blocks] == [0] and sub.down == {} and sub.outages == 1
            assert blocks[0].url == f"redis://reader@127.0.0.1:{port}"
        finally:
            server.stop()


def old_run_entries(client, heartbeats=10_001):
    """Run 6, run 7 of two boards whose start lies `heartbeats` control entries (one a
    second, as the publisher sends them) before its last blocks and its end, with the ids
    their times give; the descriptions of both runs. The boards' streams hold a block of each
    board in the middle of the run (seq 5) and one at its end, then each board's end: the run's
    first blocks were trimmed long ago. Then run 8 starts."""
    from test_store import DESCRIPTION

    ctl = f"qx:{HOST}:ctl"
    base = 1_700_000_000_000  # ms: the ids of an earlier day
    runs = {epoch: dict(DESCRIPTION, invocation=f"run {epoch}") for epoch in (6, 7)}
    pipe = client.pipeline(transaction=False)
    pipe.xadd(ctl, {"type": "start", "epoch": "6", "run": json.dumps(runs[6])}, id=f"{base}-0")
    for k in range(1, 6):
        pipe.xadd(ctl, {"type": "heartbeat", "epoch": "6"}, id=f"{base + k * 1000}-0")
    pipe.xadd(ctl, {"type": "end", "epoch": "6", "run": json.dumps(runs[6])},
              id=f"{base + 5500}-0")
    start = base + 10_000
    pipe.xadd(ctl, {"type": "start", "epoch": "7", "run": json.dumps(runs[7])}, id=f"{start}-0")
    for k in range(1, heartbeats + 1):
        pipe.xadd(ctl, {"type": "heartbeat", "epoch": "7", "published": str(k)},
                  id=f"{start + k * 1000}-0")
    last = start + heartbeats * 1000
    for seq, at in ((5, start + heartbeats // 2 * 1000 + 1), (6, last + 1)):
        for board in (0, 1):
            pipe.xadd(f"qx:{HOST}:b{board:02d}", {"d": block_entry(
                board, seq, seq * ROWS, ROWS, 2, epoch=7)}, id=f"{at}-{board}")
    for board in (0, 1):
        pipe.xadd(f"qx:{HOST}:b{board:02d}", {"d": block_entry(
            board, 7, 7 * ROWS, 0, 2, epoch=7, flags=1)}, id=f"{last + 2}-0")
    pipe.xadd(ctl, {"type": "end", "epoch": "7", "run": json.dumps(
        dict(runs[7], rows=7 * ROWS, complete=True))}, id=f"{last + 3}-0")
    # The host's next run has begun.
    pipe.xadd(ctl, {"type": "start", "epoch": "8", "run": json.dumps(runs[6])},
              id=f"{last + 60_000}-0")
    for k in range(1, 4):
        pipe.xadd(ctl, {"type": "heartbeat", "epoch": "8"}, id=f"{last + 60_000 + k * 1000}-0")
    pipe.execute()
    return runs


def control_reads(client):
    stats = client.info("commandstats")
    return sum(stats.get(f"cmdstat_{c}", {}).get("calls", 0) for c in ("xrange", "xrevrange"))


def test_a_run_whose_start_is_older_than_many_control_entries_is_described(redis_server):
    """The run's start lies 10,001 heartbeats (2.8 hours) before its last blocks and its end:
    a reader started after them still finds both, in a bounded number of reads."""
    client = redis_server.client()
    runs = old_run_entries(client)
    client.config_resetstat()
    with quenlix.subscribe(redis_server.url, from_="start", timeout=0.5) as sub:
        blocks = list(sub)
    assert sorted((b.board, b.seq) for b in blocks) == [(board, seq) for board in (0, 1)
                                                         for seq in (5, 6, 7)]
    assert all(b.run == runs[7] for b in blocks)
    assert [b.run_end["rows"] for b in blocks if b.end_of_run] == [7 * ROWS, 7 * ROWS]
    # Another reader asks for the end of a block in the middle, 5,000 heartbeats before it.
    middle = next(b for b in blocks if b.seq == 5)
    with quenlix.subscribe(redis_server.url, timeout=0.5) as other:
        assert other.run_end(middle)["rows"] == 7 * ROWS
    assert control_reads(client) < 150  # halving 2.8 hours of milliseconds, each way


def refused_at_the_start(server, monkeypatch, url, password):
    if password is not None:
        monkeypatch.setenv("QUENLIX_REDIS_PASSWORD", password)
    with pytest.raises(quenlix.Error) as refused:
        quenlix.subscribe(url, from_="start", timeout=1)
    return refused.value


def refused_after_a_restart(server, monkeypatch, url, password):
    """Reads a block with the right password; the server started again wants another."""
    monkeypatch.setenv("QUENLIX_REDIS_PASSWORD", server.password)
    publish(server.client(), [0])
    with quenlix.subscribe(url, from_="start", timeout=5) as sub:
        assert next(sub).seq == 0
        server.stop()
        server.password = "another"
        server.start()
        publish(server.client(), [1])
        with pytest.raises(quenlix.Error) as refused:
            next(sub)
        assert list(sub.down) == [url.replace(":secret@", "@")]
    return refused.value


# How the reader is refused: (when, the URL's user and password, QUENLIX_REDIS_PASSWORD,
# the words Redis says).
REFUSALS = {
    "a wrong password": (refused_at_the_start, "", "wrong", "WRONGPASS"),
    "a wrong password in the URL": (refused_at_the_start, "default:secret@", None, "WRONGPASS"),
    "no password": (refused_at_the_start, "", None, "Authentication required"),
    "a user without the readers' rights": (refused_at_the_start, "nobody@", "nobody-pw",
                                           "no permissions to run the 'scan' command"),
    "a server started again with another password": (refused_after_a_restart, "", None,
                                                     "WRONGPASS"),
}


@pytest.mark.parametrize("name", REFUSALS)
def test_a_server_that_refuses_the_reader_ends_it_naming_the_url_and_its_reply(
        redis_server_with_password, monkeypatch, name):
    server = redis_server_with_password
    server.client().execute_command("ACL", "SETUSER", "nobody", "on", ">nobody-pw", "~*",
                                    "-@all", "+auth", "+hello", "+ping")
    how, user, password, words = REFUSALS[name]
    monkeypatch.delenv("QUENLIX_REDIS_PASSWORD", raising=False)
    url = f"redis://{user}127.0.0.1:{server.port}"
    refused = how(server, monkeypatch, url, password)
    shown = url.replace(":secret@", "@")
    assert isinstance(refused, quenlix.RedisRefusedError)
    assert refused.url == shown and words in refused.reply and refused.step == "subscribe"
    assert str(refused).startswith(f"Redis at {shown} refused the reader: ") and words in str(
        refused)
    assert "secret" not in str(refused)


def test_a_blocks_samples_are_a_view_of_the_entry_not_a_copy():
    from quenlix.stream_reader import decode

    value = block_entry(3, 0, 100, 50, 2)
    header, data = decode(value)
    assert data.dtype == np.uint16 and data.shape == (50, 2)
    assert np.shares_memory(data, np.frombuffer(value, dtype=np.uint8))
    assert not data.flags.writeable
    np.testing.assert_array_equal(data, counter(range(100, 150), 2, 3))
