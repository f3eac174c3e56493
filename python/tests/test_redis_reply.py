"""The stream reader's own reading of Redis replies (_core.read_redis_reply): RESP2 as a server
sends it, whole, in pieces, broken or late, and the blocks it reads equal redis-py's."""

import os
import signal
import socket
import tempfile
import threading

import numpy as np
import pytest

import quenlix
from quenlix import _core, stream_reader
from redis_support import started
from test_publish import HOST, block_entry
from test_quenlix import counter

BIG = 16  # bulk strings this long or longer come as bytearrays

# What the server sends -> (status, value).
REPLIES = {
    "nothing came (BLOCK ran out)": (b"*-1\r\n", (0, None)),
    "nil bulk": (b"$-1\r\n", (0, None)),
    "simple string": (b"+OK\r\n", (0, b"OK")),
    "integer": (b":-42\r\n", (0, -42)),
    "empty bulk": (b"$0\r\n\r\n", (0, b"")),
    "short bulk as bytes": (b"$5\r\nab\r\nc\r\n", (0, b"ab\r\nc")),
    "long bulk as bytearray": (b"$16\r\n0123456789abcdef\r\n", (0, bytearray(b"0123456789abcdef"))),
    "an XREAD reply": (
        b"*1\r\n*2\r\n$7\r\nqx:h:b0\r\n*2\r\n*2\r\n$3\r\n1-0\r\n*2\r\n$1\r\nd\r\n$3\r\nabc\r\n"
        b"*2\r\n$3\r\n1-1\r\n*2\r\n$1\r\nd\r\n$-1\r\n",
        (0, [[b"qx:h:b0", [[b"1-0", [b"d", b"abc"]], [b"1-1", [b"d", None]]]]])),
    "an error in an array": (b"*2\r\n:1\r\n-ERR inner\r\n", (0, [1, b"ERR inner"])),
    "error reply": (b"-NOPERM this user has no permissions\r\n",
                    (1, "NOPERM this user has no permissions")),
    "closed mid-reply": (b"*2\r\n$3\r\nabc\r\n", (2, "the server closed the connection")),
    "closed mid-bulk": (b"$100\r\nabc", (2, "the server closed the connection")),
    "unknown type": (b"%1\r\n", (2, "a reply of unknown type '%'")),
    "bulk without CRLF": (b"$3\r\nabcXY", (2, "a bulk string without CRLF")),
    "line without CR": (b"+OK\n", (2, "a line without CRLF")),
    "bulk longer than Redis allows": (b"$9999999999999\r\n", (2, "a bulk string length out of range")),
    "bulk length not a number": (b"$12a\r\n", (2, "a bulk string length out of range")),
    "negative array length": (b"*-2\r\n", (2, "an array length out of range")),
    "nested too deep": (b"*1\r\n" * 40, (2, "arrays nested too deep")),
    "two replies at once": (b"+OK\r\n+NEXT\r\n", (2, "bytes past the end of the reply")),
}


@pytest.mark.parametrize("sent,expected", REPLIES.values(), ids=REPLIES.keys())
def test_a_reply_as_sent(sent, expected):
    ours, theirs = socket.socketpair()
    with ours, theirs:
        theirs.sendall(sent)
        theirs.shutdown(socket.SHUT_WR)
        status, value = _core.read_redis_reply(ours.fileno(), 5.0, BIG)
        assert (status, value) == expected
        assert type(value) is type(expected[1])


def test_a_reply_in_pieces():
    """A long bulk string arriving in small pieces is read whole, and the next reply after it."""
    words = (np.arange(300_000) & 0xFFFF).astype("<u2")
    payload = words.tobytes()
    sent = b"*2\r\n$%d\r\n%s\r\n:7\r\n" % (len(payload), payload)
    ours, theirs = socket.socketpair()

    def dribble():
        for at in range(0, len(sent), 4093):
            theirs.sendall(sent[at:at + 4093])

    with ours, theirs:
        writer = threading.Thread(target=dribble)
        writer.start()
        status, value = _core.read_redis_reply(ours.fileno(), 10.0)
        writer.join()
        assert status == 0 and value[1] == 7
        assert isinstance(value[0], bytearray) and value[0] == payload
        # 300,000 words: the counter pattern wraps, so a piece read twice or skipped shows.
        assert np.array_equal(np.frombuffer(value[0], "<u2"), words)
        theirs.sendall(b"+NEXT\r\n")
        assert _core.read_redis_reply(ours.fileno(), 1.0) == (0, b"NEXT")


def test_no_whole_reply_in_time():
    ours, theirs = socket.socketpair()
    with ours, theirs:
        theirs.sendall(b"*2\r\n:1\r\n")
        assert _core.read_redis_reply(ours.fileno(), 0.2) == (
            3, "nothing more of the reply in time")


def test_a_slow_reply_is_read_while_its_bytes_keep_coming():
    """The timeout is a wait for the next bytes, not for the whole reply: a reply that takes
    longer than it in all, over a slow link, is read whole rather than given up again and
    again."""
    payload = (np.arange(40_000) & 0xFFFF).astype("<u2").tobytes()
    sent = b"$%d\r\n%s\r\n" % (len(payload), payload)
    pieces = 8
    step = -(-len(sent) // pieces)
    ours, theirs = socket.socketpair()
    done = threading.Event()

    def dribble():
        # Each piece well within the timeout of the one before; all of them far past it.
        for at in range(0, len(sent), step):
            if done.wait(0.25):
                return
            theirs.sendall(sent[at:at + step])

    with ours, theirs:
        writer = threading.Thread(target=dribble)
        writer.start()
        try:
            status, value = _core.read_redis_reply(ours.fileno(), 1.0)
        finally:
            done.set()
            writer.join()
        assert status == 0 and value == payload


def test_a_closed_socket_is_refused():
    with pytest.raises(ValueError, match="fd must be an open socket"):
        _core.read_redis_reply(-1, 1.0)


def test_blocks_read_alike_with_and_without_the_compiled_reading(redis_server, monkeypatch):
    """The blocks a subscription reads, every word and every field, are the same whether the
    compiled module or redis-py reads the replies; the fast path's arrays are read-only too."""
    client = redis_server.client()
    key = f"qx:{HOST}:b01"
    client.delete(key)
    rows = 40_000  # 640,000 words a block: the counter pattern wraps within each
    for seq in range(3):
        client.xadd(key, {"d": block_entry(1, seq, seq * rows, rows, 16)})
    client.xadd(key, {"other": b"x"})  # not a block: skipped, counted as malformed

    def read():
        with quenlix.subscribe(redis_server.url, from_="start", timeout=0.5) as sub:
            return [(b.first_scan, b.seq, b.data) for b in sub], sub.malformed

    fast, fast_malformed = read()
    monkeypatch.setattr(stream_reader, "_read_redis_reply", None)
    slow, slow_malformed = read()
    assert fast_malformed == slow_malformed == 1
    assert [(f, s) for f, s, _ in fast] == [(0, 0), (rows, 1), (2 * rows, 2)]
    for (first, _, a), (_, _, b) in zip(fast, slow):
        assert not a.flags.writeable
        assert np.array_equal(a, b)
        assert np.array_equal(a, counter(np.arange(first, first + rows), 16, 1))


def test_ctrl_c_ends_the_wait():
    """Ctrl-C while a reply is awaited raises KeyboardInterrupt there, not after the timeout."""
    ours, theirs = socket.socketpair()
    main = threading.get_ident()
    with ours, theirs:
        theirs.sendall(b"*2\r\n")
        timer = threading.Timer(0.2, signal.pthread_kill, (main, signal.SIGINT))
        timer.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                _core.read_redis_reply(ours.fileno(), 60.0)
        finally:
            timer.cancel()


def test_a_server_that_stops_answering_is_taken_as_lost(monkeypatch):
    """A server that takes connections but answers nothing (stopped, or cut off) is down after
    the reply timeout, for the commands redis-py reads (SCAN) too: the subscription says so and
    its own timeout ends it, rather than it waiting for ever."""
    monkeypatch.setattr(stream_reader, "REPLY_SECONDS", 0.2)
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)  # connections are taken by the kernel, never answered
        url = "redis://127.0.0.1:%d" % listener.getsockname()[1]
        outcome = {}

        def read():
            with quenlix.subscribe(url, timeout=0.5) as sub:
                outcome["blocks"] = list(sub)
                outcome["down"] = dict(sub.down)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        reader.join(60)
        assert not reader.is_alive(), "the subscription waits for a server that never answers"
        assert outcome["blocks"] == []
        assert "Timeout" in outcome["down"][url]


def test_blocks_read_over_a_local_socket(tmp_path):
    """A unix:// URL reads the blocks as a TCP one does, every word."""
    # A socket's path has at most 107 bytes: a short folder of its own, not the test's.
    folder = tempfile.TemporaryDirectory(dir="/tmp")
    path = os.path.join(folder.name, "redis.sock")
    config = tmp_path / "unix.conf"
    config.write_text(f"unixsocket {path}\n")
    server = started(tmp_path, config=config)
    try:
        client = server.client()
        rows = 5000
        for seq in range(2):
            client.xadd(f"qx:{HOST}:b03", {"d": block_entry(3, seq, seq * rows, rows, 16)})
        with quenlix.subscribe(f"unix://{path}", from_="start", timeout=0.5) as sub:
            blocks = list(sub)
        assert [b.first_scan for b in blocks] == [0, rows]
        for b in blocks:
            assert np.array_equal(b.data, counter(np.arange(b.first_scan, b.first_scan + rows),
                                                  16, 3))
    finally:
        server.stop()
        folder.cleanup()


def test_a_stream_key_set_to_something_else_is_dropped_and_the_others_read_on(redis_server):
    """A board stream deleted and set to a string meanwhile stops neither the reader nor the
    other streams: it is counted as malformed, and the other board's blocks all arrive."""
    client = redis_server.client()
    rows = 100
    for board in (1, 2):
        client.xadd(f"qx:{HOST}:b0{board}", {"d": block_entry(board, 0, 0, rows, 4)})
    with quenlix.subscribe(redis_server.url, from_="start", timeout=1.0) as sub:
        first = [next(sub), next(sub)]
        client.delete(f"qx:{HOST}:b01")
        client.set(f"qx:{HOST}:b01", "not a stream")
        client.xadd(f"qx:{HOST}:b02", {"d": block_entry(2, 1, rows, rows, 4)})
        rest = list(sub)
        assert sub.malformed_by_stream == {f"qx:{HOST}:b01": 1}
    assert sorted((b.board, b.seq) for b in first + rest) == [(1, 0), (2, 0), (2, 1)]
    assert np.array_equal(rest[-1].data, counter(np.arange(rows, 2 * rows), 4, 2))
