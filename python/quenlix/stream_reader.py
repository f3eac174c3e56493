"""Reading the blocks quenlix-acq --publish sends to Redis Streams, on any host.

    import quenlix
    for block in quenlix.subscribe("redis://127.0.0.1:6379", timeout=5):
        print(block.host, block.board, block.first_scan, block.data.shape)

Each board's stream ``qx:HOST:bNN`` holds one entry per block: one field ``d``, a header (see
the README's table) followed by the samples. The control stream ``qx:HOST:ctl`` holds the run's
description. Only python3-redis is needed; with the compiled module (the package as built) the
blocks' samples are received straight into the memory that keeps them.
"""

from __future__ import annotations

import collections
import json
import os
import struct
import time
import urllib.parse
from typing import Any, Deque, Dict, Iterable, Iterator, Mapping, Optional, Set, Tuple, Union

import numpy as np

from ._errors import Error

#: The fixed part of an entry's header, little-endian: magic, version, header bytes, board,
#: flags, channels, host name length, epoch, seq, first_scan, lost_scans, publish time (ns since
#: the Unix epoch), rows, reserved. The host name follows, padded to a multiple of 8 bytes.
HEADER = struct.Struct("<4sHHHHHHQQqQqII")
MAGIC = b"QXB1"
VERSION = 1
END_OF_RUN = 1
FIRST_OF_RUN = 2

_STREAM_PATTERN = "qx:*:b[0-9][0-9]"
#: Bytes a reader takes from its socket at a time.
SOCKET_READ_BYTES = 1 << 20
#: Seconds past its BLOCK time that a read waits for the first bytes of its reply, and then for
#: each next bytes of it, before the connection is taken as lost (a long reply over a slow link
#: takes as long as it takes).
REPLY_SECONDS = 30.0

try:
    from ._core import read_redis_reply as _read_redis_reply
except ImportError:  # the package's Python files alone: redis-py reads every reply
    _read_redis_reply = None


def without_password(url: str) -> str:
    """`url` with a password it names left out: for messages."""
    parts = urllib.parse.urlsplit(url)
    if parts.password is None:
        return url
    host = parts.hostname or ""
    if ":" in host:
        host = f"[{host}]"
    user = f"{parts.username}@" if parts.username else ""
    port = f":{parts.port}" if parts.port is not None else ""
    return urllib.parse.urlunsplit(parts._replace(netloc=f"{user}{host}{port}"))


class RedisRefusedError(Error):
    """A Redis server refused the reader: a wrong or missing password, or a user without the
    readers' rights (SCAN, XREAD, XRANGE, XREVRANGE), at the start or after the server was
    started again. Trying again does not help, so the reader ends with it.

    Attributes (besides Error's; step "subscribe", detail the same as reply):
        url: the server's URL without its password.
        reply: what Redis said, e.g. "WRONGPASS invalid username-password pair or user is
            disabled.".
    """

    def __init__(self, url: str, reply: str) -> None:
        super().__init__("subscribe", -1, 0, reply, "", f"Redis at {url} refused the reader: "
                                                        f"{reply}")
        self.url = url
        self.reply = reply


def _refusal(error: Exception) -> bool:
    """Whether a reply of Redis says the reader may not read: its password or its rights."""
    import redis

    if isinstance(error, (redis.exceptions.AuthenticationError,
                          redis.exceptions.NoPermissionError)):
        return True
    return str(error).startswith(("WRONGPASS", "NOAUTH", "NOPERM", "invalid password",
                                  "invalid username-password"))


def _block_value(fields: Any) -> Optional[Union[bytes, bytearray]]:
    """An entry's one field d (as redis-py gives fields, a dict, or as read_redis_reply does, a
    list of names and values); None when it has other fields."""
    if isinstance(fields, Mapping):
        return fields.get(b"d") if len(fields) == 1 else None
    if isinstance(fields, list) and len(fields) == 2 and fields[0] == b"d":
        return fields[1]
    return None


class Header:
    """An entry's header, as decode() reads it."""

    __slots__ = ("board", "flags", "channels", "epoch", "seq", "first_scan", "lost_scans",
                 "publish_time_ns", "rows", "host", "header_bytes")

    def __init__(self, **fields: Any) -> None:
        for name, value in fields.items():
            setattr(self, name, value)


def decode(value: bytes) -> Tuple[Header, np.ndarray]:
    """Reads an entry's value: its header and its samples, a uint16 array rows x channels that
    is a read-only view of `value` (bytes; a bytearray's view is writable).

    Raises ValueError when the value is not a block of a version this reader knows.
    """
    if len(value) < HEADER.size:
        raise ValueError(f"shorter than a header ({len(value)} bytes)")
    (magic, version, header_bytes, board, flags, channels, host_len, epoch, seq, first_scan,
     lost_scans, publish_time_ns, rows, _reserved) = HEADER.unpack_from(value)
    if magic != MAGIC:
        raise ValueError("not a block (no QXB1 mark)")
    if version != VERSION:
        raise ValueError(f"block format version {version} is not known")
    if header_bytes < HEADER.size + host_len or header_bytes > len(value):
        raise ValueError(f"a header length of {header_bytes} bytes does not fit")
    if rows > 0 and channels == 0:
        raise ValueError(f"{rows} rows of no channels")
    if len(value) - header_bytes != rows * channels * 2:
        raise ValueError(f"{len(value) - header_bytes} bytes of samples for {rows} rows x "
                         f"{channels} channels")
    host = value[HEADER.size:HEADER.size + host_len].decode("utf-8", "replace")
    # A view of the entry's bytes, not a copy (read-only, as the bytes are); converted only
    # where the machine's words are not little-endian.
    data = np.frombuffer(value, dtype="<u2", count=rows * channels, offset=header_bytes)
    if data.dtype != np.uint16:
        data = data.astype(np.uint16)
    data = data.reshape(rows, channels)
    return Header(board=board, flags=flags, channels=channels, epoch=epoch, seq=seq,
                  first_scan=first_scan, lost_scans=lost_scans, publish_time_ns=publish_time_ns,
                  rows=rows, host=host, header_bytes=header_bytes), data


class PublishedBlock:
    """A block one board published.

    host, board: whose; first_scan: the number of its first row, counted from the trigger scan;
    data: uint16 array rows x channels (the package's convention for codes), a read-only view of
    the entry Redis sent (np.array(block.data) for a copy to change); lost_scans: the
    board's running count of scans it lost (ring overwrites), as on the publishing host;
    transport_lost: blocks of this board missing between the previous block read and this one
    (trimmed by Redis before they were read, or dropped by the publisher); transport_lost_rows:
    their rows, worked out from the scan numbers; epoch: the publisher's start (a new one is a
    new run or a restarted publisher, never loss); new_epoch: the first block read of its epoch;
    seq: the board's sequence number in the epoch; end_of_run: the board's last entry of the run
    (it has no rows); first_of_run: its first; run: the run's description (dict, as
    quenlix-acq --json and Run.description name things), None when the control stream no longer
    holds it; run_end: for a board's last entry, the description the run ended with (its rows,
    complete, interrupted, failure), None when the control stream does not hold it (yet: see
    Subscription.run_end), None for other blocks; stream, entry_id: where it was read; url: the
    server's (without a password); publish_time_ns: when it was queued.
    """

    __slots__ = ("host", "board", "first_scan", "data", "lost_scans", "transport_lost",
                 "transport_lost_rows", "epoch", "new_epoch", "seq", "end_of_run",
                 "first_of_run", "run", "run_end", "stream", "entry_id", "url",
                 "publish_time_ns")

    def __init__(self, **fields: Any) -> None:
        for name, value in fields.items():
            setattr(self, name, value)

    @property
    def rows(self) -> int:
        return int(self.data.shape[0])

    @property
    def position(self) -> Dict[str, Any]:
        """Where reading its stream goes on after it, as subscribe's from_ takes it: a dict of
        plain values (it can be kept as JSON) with the entry ID and what the count of loss goes
        on from, also once Redis no longer holds the entry."""
        return {"id": self.entry_id, "epoch": self.epoch, "seq": self.seq,
                "next_scan": self.first_scan + self.rows, "lost_scans": self.lost_scans}

    def volts(self) -> "np.ndarray":
        """The block's samples in volts, float64 rows x channels: value * scale + (-offset *
        scale), the value signed for two's complement, from the run's description; the same
        volts as quenlix.volts to the last bit. ValueError when the description is not known
        (run is None)."""
        if self.run is None:
            raise ValueError(f"the description of {self.stream}'s run is not known (the "
                             f"control stream no longer holds it): its volts are not known")
        scale = float(self.run["scale"])
        offset = float(self.run["offset"])
        values = self.data.view(np.int16) if self.run["code"] == "twos_complement" else self.data
        volts = values.astype(np.float64)
        volts *= scale
        volts += 0.0 if offset == 0 else -offset * scale
        return volts

    def __repr__(self) -> str:
        return (f"PublishedBlock(host={self.host!r}, board={self.board}, seq={self.seq}, "
                f"first_scan={self.first_scan}, rows={self.rows}, lost_scans={self.lost_scans}, "
                f"transport_lost={self.transport_lost}, end_of_run={self.end_of_run})")


#: The epoch of a stream read on after an entry that was trimmed: not known.
_UNKNOWN = object()


class _BoardState:
    """What was read last of one stream, to count what is missing after it."""

    def __init__(self) -> None:
        self.epoch: Optional[int] = None  # of the last entry accounted for
        self.yielded_epoch: Optional[int] = None  # of the last block handed out
        self.next_seq = 0
        self.next_scan = 0  # first_scan + rows of the last block
        self.lost_scans = 0


class _Server:
    def __init__(self, url: str, redis_module: Any) -> None:
        self.url = url
        self.name = without_password(url)
        # A password in the URL wins; else QUENLIX_REDIS_PASSWORD's, as the publisher's.
        password = os.environ.get("QUENLIX_REDIS_PASSWORD") or None
        # Blocks are up to megabytes: read in large pieces, not 64 KiB ones. A server that
        # stops answering (stopped, or cut off without a reset) is taken as lost after a while,
        # as for XREAD's replies, rather than waited for for ever (past the BLOCK time too).
        options = dict(socket_timeout=REPLY_SECONDS + 1.0, password=password,
                       socket_read_size=SOCKET_READ_BYTES)
        if not url.startswith("unix:"):  # a local socket connects at once or not at all
            options["socket_connect_timeout"] = 1.0
        self.client = redis_module.Redis.from_url(url, **options)
        self.last_ids: Dict[bytes, bytes] = {}
        self.states: Dict[bytes, _BoardState] = {}
        # (host, epoch, "start" or "end") -> (the description or None, when it was looked for)
        self.runs: Dict[Tuple[str, int, str], Tuple[Optional[Dict[str, Any]], float]] = {}
        self.discovered_at = 0.0
        self.up = True


class Subscription:
    """An iterator of PublishedBlock from one or more Redis servers (see subscribe).

    malformed: entries skipped because they are not blocks (and board streams' keys that came
    to hold something else, read no more), and malformed_by_stream the same per stream name;
    outages: times a server could not be read (the reader connects again by
    itself); down: the servers that cannot be read now, {URL without password: the error};
    unknown_loss: streams read on after an entry ID (without its block's position) that Redis
    no longer held: what was trimmed between cannot be known there, and is not counted.
    """

    #: How often streams that appeared since are looked for.
    DISCOVER_SECONDS = 0.5
    #: Entries taken from each stream per read: a reader far behind holds no more at a time
    #: (read_count of a subscription that takes another number).
    READ_COUNT = 256
    #: Seconds between reads that found less than READ_COUNT entries in every stream: a reader
    #: that may lag that much (the central store) sets it, so that each read takes many
    #: entries at once rather than the few that came since the last one.
    read_gap = 0.0

    def __init__(self, urls: Union[str, Iterable[str]], boards: Optional[Iterable[int]] = None,
                 from_: Union[str, Mapping[str, str]] = "now",
                 timeout: Optional[float] = None) -> None:
        import redis  # python3-redis: only readers need it

        self._redis = redis
        if isinstance(urls, str):
            urls = [urls]
        self._servers = [_Server(u, redis) for u in urls]
        if not self._servers:
            raise ValueError("subscribe needs at least one redis:// URL")
        if not (from_ in ("now", "start") or isinstance(from_, Mapping)):
            raise ValueError(f"from_ must be 'now', 'start' or {{stream: id}}, got {from_!r}")
        self._boards = None if boards is None else {int(b) for b in boards}
        self._from = from_
        self._timeout = timeout
        self._pending: Deque[PublishedBlock] = collections.deque()
        self.malformed = 0
        self.malformed_by_stream: Dict[str, int] = {}
        self.outages = 0
        self.down: Dict[str, str] = {}
        self.unknown_loss: Set[str] = set()
        self._last_read = 0.0
        self.read_count = self.READ_COUNT
        self._full = False  # the last read filled READ_COUNT of some stream
        # "now" is when subscribe() was called: the streams there are found at once.
        self._first_discovery = True
        for server in self._servers:
            try:
                self._discover(server)
            except (redis.exceptions.AuthenticationError, redis.exceptions.ResponseError) as error:
                self.close()
                if not _refusal(error):
                    raise
                raise self._refused(server, error) from None
            except (redis.exceptions.ConnectionError, redis.exceptions.TimeoutError) as error:
                self._lost(server, error)
        self._first_discovery = False

    @staticmethod
    def _refused(server: "_Server", error: Exception) -> RedisRefusedError:
        # redis-py's text of an error never holds the password.
        return RedisRefusedError(server.name, str(error) or type(error).__name__)

    def __iter__(self) -> Iterator[PublishedBlock]:
        return self

    def __next__(self) -> PublishedBlock:
        deadline = None if self._timeout is None else time.monotonic() + self._timeout
        while not self._pending:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                raise StopIteration
            self._read(left)
        return self._pending.popleft()

    def close(self) -> None:
        """Closes the connections to the servers."""
        for server in self._servers:
            server.client.close()

    def __enter__(self) -> "Subscription":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # Streams: every board stream the server holds, of the boards asked for.
    def _discover(self, server: _Server) -> None:
        server.discovered_at = time.monotonic()
        for key in server.client.scan_iter(match=_STREAM_PATTERN, _type="STREAM", count=1000):
            if key in server.last_ids:
                continue
            if self._boards is not None and int(key[-2:]) not in self._boards:
                continue
            name = key.decode()
            last = None  # the entry reading goes on after, when it is one
            state = _BoardState()
            if isinstance(self._from, Mapping) and name in self._from:
                start, known = self._position(self._from[name])
                if known is not None:
                    # The block's position says where the count goes on, trimmed or not.
                    state.epoch = known["epoch"]
                    state.next_seq = known["seq"] + 1
                    state.next_scan = known["next_scan"]
                    state.lost_scans = known["lost_scans"]
                else:
                    last = server.client.xrange(key, min=start, max=start, count=1)
                    if not last:
                        # Trimmed: the first entry after it cannot tell how many went with it.
                        state.epoch = _UNKNOWN
                        self.unknown_loss.add(name)
            elif self._from == "now" and self._first_discovery:
                last = server.client.xrevrange(key, count=1)
                start = last[0][0] if last else "0-0"
            else:
                # Everything the stream holds: with "start", or a stream that appeared after
                # the subscription.
                start = "0-0"
            if last:
                self._prime(state, last[0][1])
            server.last_ids[key] = start.encode() if isinstance(start, str) else start
            server.states[key] = state

    @staticmethod
    def _position(value: Any) -> Tuple[str, Optional[Dict[str, Any]]]:
        """An entry of from_: the entry ID and, from a block or its position, the count's
        state after it."""
        if isinstance(value, PublishedBlock):
            value = value.position
        if isinstance(value, Mapping):
            try:
                known = {k: int(value[k]) for k in ("epoch", "seq", "next_scan", "lost_scans")}
                return str(value["id"]), known
            except (KeyError, TypeError, ValueError):
                raise ValueError(f"a position must have id, epoch, seq, next_scan and "
                                 f"lost_scans (PublishedBlock.position), got {value!r}") from None
        if isinstance(value, (str, bytes)):
            return value.decode() if isinstance(value, bytes) else value, None
        raise ValueError(f"from_ takes entry IDs, blocks or their positions, got {value!r}")

    @staticmethod
    def _prime(state: _BoardState, fields: Mapping[bytes, bytes]) -> None:
        """Reading from now on: the stream's last entry is where the count of lost blocks
        starts (a later one of its epoch counts from it, one of a new epoch from 0)."""
        try:
            header, _ = decode(fields[b"d"])
        except (KeyError, ValueError, struct.error):
            return
        state.epoch = header.epoch
        state.next_seq = header.seq + 1
        state.next_scan = header.first_scan + header.rows
        state.lost_scans = header.lost_scans

    def _read(self, left: Optional[float]) -> None:
        if self.read_gap > 0 and not self._full:
            pause = self._last_read + self.read_gap - time.monotonic()
            if left is not None:
                pause = min(pause, left)
            if pause > 0:
                time.sleep(pause)
                if left is not None:
                    left -= pause
        self._last_read = time.monotonic()
        self._full = False
        wait = 0.5 if left is None else max(0.001, min(left, 0.5))
        wait /= len(self._servers)
        for server in self._servers:
            try:
                if time.monotonic() - server.discovered_at >= self.DISCOVER_SECONDS:
                    self._discover(server)
                    self._back(server)
                if not server.last_ids:
                    time.sleep(wait)
                    continue
                reply = self._xread(server, max(1, int(wait * 1000)))
                self._back(server)
            except (self._redis.exceptions.AuthenticationError,
                    self._redis.exceptions.ResponseError) as error:
                if str(error).startswith("WRONGTYPE"):
                    self._forget_other_keys(server)
                    continue
                if not _refusal(error):
                    raise
                # A server started again with another password or other users.
                self._lost(server, error)
                raise self._refused(server, error) from None
            except (self._redis.exceptions.ConnectionError,
                    self._redis.exceptions.TimeoutError) as error:
                self._lost(server, error)
                time.sleep(wait)
                continue
            for key, entries in reply or []:
                self._full = self._full or len(entries) >= self.read_count
                for entry_id, fields in entries:
                    server.last_ids[key] = entry_id
                    self._take(server, key, entry_id, _block_value(fields))

    def _forget_other_keys(self, server: _Server) -> None:
        """A board stream's key that now holds something else (deleted and set again) is
        read no more, and counted as malformed: the other streams are read on, and the key
        is found again should it become a stream."""
        keys = list(server.last_ids)
        try:
            pipe = server.client.pipeline(transaction=False)
            for key in keys:
                pipe.type(key)
            kinds = pipe.execute()
        except self._redis.exceptions.RedisError:
            return  # the next read meets the key, or the outage, again
        for key, kind in zip(keys, kinds):
            if kind in (b"stream", "stream"):
                continue
            del server.last_ids[key]
            server.states.pop(key, None)
            self._count_malformed(key)

    def _count_malformed(self, key: bytes) -> None:
        self.malformed += 1
        name = key.decode(errors="replace")
        self.malformed_by_stream[name] = self.malformed_by_stream.get(name, 0) + 1

    def _xread(self, server: _Server, block_ms: int) -> Any:
        """XREAD of the server's streams from their last IDs: [[key, [[entry ID, fields]...]]
        ...], or None when nothing came within `block_ms`. The reply is read by the compiled
        module where the connection is a plain socket, else (TLS) by redis-py."""
        pool = server.client.connection_pool
        if (_read_redis_reply is None or
                issubclass(pool.connection_class, self._redis.connection.SSLConnection)):
            return server.client.xread(dict(server.last_ids), count=self.read_count,
                                       block=block_ms)
        connection = pool.get_connection("XREAD")
        try:
            connection.send_command("XREAD", "COUNT", self.read_count, "BLOCK", block_ms,
                                    "STREAMS", *server.last_ids.keys(), *server.last_ids.values())
            status, value = _read_redis_reply(connection._sock.fileno(),
                                              block_ms / 1000 + REPLY_SECONDS)
        except BaseException:
            connection.disconnect()
            raise
        finally:
            pool.release(connection)
        if status == 0:
            return value
        if status == 1:
            raise connection._parser.parse_error(value)
        # The reply was not read whole: what is left of it must not be read as the next one.
        connection.disconnect()
        if status == 3:
            raise self._redis.exceptions.TimeoutError(f"Timeout reading from {server.name}: {value}")
        raise self._redis.exceptions.ConnectionError(f"Error reading from {server.name}: {value}")

    def _back(self, server: _Server) -> None:
        if not server.up:
            server.up = True
            self.down.pop(server.name, None)

    def _lost(self, server: _Server, error: Exception) -> None:
        if server.up:
            self.outages += 1
            server.up = False
        self.down[server.name] = str(error) or type(error).__name__

    def _take(self, server: _Server, key: bytes, entry_id: bytes,
              value: Optional[Union[bytes, bytearray]]) -> None:
        try:
            if value is None:
                raise ValueError("not one field d")
            header, data = decode(value)
            data.flags.writeable = False  # a block as read is kept as it came
            # A block counts for the host and board its stream names: an entry whose header
            # says otherwise (written by another host's user, say) is not taken as theirs.
            if key != f"qx:{header.host}:b{header.board:02d}".encode():
                raise ValueError(f"a block of {header.host} board {header.board} in {key!r}")
        except (ValueError, struct.error):
            self._count_malformed(key)
            return
        state = server.states[key]
        new_epoch = header.epoch != state.yielded_epoch
        state.yielded_epoch = header.epoch
        if state.epoch is _UNKNOWN:
            # Read on after an entry Redis no longer held: nothing is known before this one.
            lost = lost_rows = 0
            state.epoch = header.epoch
        elif header.epoch != state.epoch:
            # A publisher (re)started: its blocks count from 0 again, and those before the first
            # one read are lost (a reader that joined later starts after the entry it joined at,
            # whose epoch it knows). Their rows count from scan 0.
            lost = header.seq
            lost_rows = (header.first_scan - header.lost_scans) if lost else 0
            state.epoch = header.epoch
        else:
            if header.seq < state.next_seq:  # sent twice: already read
                return
            lost = header.seq - state.next_seq
            lost_rows = header.first_scan - (header.lost_scans - state.lost_scans) - state.next_scan
        state.next_seq = header.seq + 1
        state.next_scan = header.first_scan + header.rows
        state.lost_scans = header.lost_scans
        end_of_run = bool(header.flags & END_OF_RUN)
        self._pending.append(PublishedBlock(
            host=header.host, board=header.board, first_scan=header.first_scan, data=data,
            lost_scans=header.lost_scans, transport_lost=lost,
            transport_lost_rows=max(0, lost_rows) if lost else 0, epoch=header.epoch,
            new_epoch=new_epoch, seq=header.seq, end_of_run=end_of_run,
            first_of_run=bool(header.flags & FIRST_OF_RUN),
            run=self._run(server, header.host, header.epoch, "start", entry_id),
            run_end=(self._run(server, header.host, header.epoch, "end", entry_id)
                     if end_of_run else None),
            stream=key.decode(), entry_id=entry_id.decode(), url=server.name,
            publish_time_ns=header.publish_time_ns))

    def run_end(self, block: PublishedBlock) -> Optional[Dict[str, Any]]:
        """The description the run of `block` ended with (rows, complete, interrupted,
        failure, ...), from its host's control stream; None while it holds no end of that run
        (the publisher sends it just after the boards' last entries; it never comes when the
        publisher was killed). Looked for again at most twice a second."""
        for server in self._servers:
            if server.name == block.url:
                return self._run(server, block.host, block.epoch, "end",
                                 getattr(block, "entry_id", None))
        return None

    def _run(self, server: _Server, host: str, epoch: int, kind: str,
             near: Optional[str] = None) -> Optional[Dict[str, Any]]:
        """The description the control stream's `kind` entry ("start" or "end") of the run of
        `epoch` carries; `near`: the entry ID of one of the run's blocks, which tells where in
        the control stream the run lies (None: its newest entries)."""
        run, looked_at = server.runs.get((host, epoch, kind), (None, -1.0))
        # A description not found is looked for again, but not for every block.
        if run is not None or time.monotonic() - looked_at < self.DISCOVER_SECONDS:
            return run
        try:
            run = _find_run(server.client, f"qx:{host}:ctl", epoch, kind, near)
        except (self._redis.exceptions.RedisError, ValueError, KeyError, IndexError):
            run = None
        server.runs[(host, epoch, kind)] = (run, time.monotonic())
        return run


#: Control entries read at a time where a run's start or end is looked for.
CONTROL_PAGE = 64


def _find_run(client: Any, key: str, epoch: int, kind: str,
              near: Optional[str]) -> Optional[Dict[str, Any]]:
    """The description of the `kind` entry of run `epoch` in the control stream `key`, at any
    age, in a bounded number of reads.

    The publisher sends the start before the run's blocks, heartbeats while it runs and the
    end after them, all with the server's ids (milliseconds), so the run's entries lie together
    around its blocks' time: the start before the entry `near`, the end after it. A page each
    way finds them while the run is young or ends; past a page, the run's first (or last)
    control entry is found by halving the time between it and the stream's end."""
    wanted = str(epoch).encode()

    def of_run(entries: Any) -> bool:
        return bool(entries) and entries[0][1].get(b"epoch") == wanted

    def described(entries: Any) -> Optional[Dict[str, Any]]:
        for _, fields in entries:
            if fields.get(b"type") == kind.encode() and fields.get(b"epoch") == wanted:
                return json.loads(fields[b"run"])
        return None

    def whole_page_of_run(entries: Any) -> bool:
        return len(entries) == CONTROL_PAGE and all(
            fields.get(b"epoch") == wanted for _, fields in entries)

    def halve(lo: int, hi: int, below: Any) -> Tuple[int, int]:
        """The milliseconds lo < hi one apart where `below(mid)` turns true, halving."""
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if below(mid):
                hi = mid
            else:
                lo = mid
        return lo, hi

    def ms(entry_id: Any) -> int:
        text = entry_id.decode() if isinstance(entry_id, bytes) else str(entry_id)
        return int(text.partition("-")[0])

    # The whole millisecond of `near`: another stream's entries of that millisecond have
    # sequence numbers of their own.
    at = None if near is None else str(ms(near))
    if kind == "start":
        page = client.xrevrange(key, max=at or "+", count=CONTROL_PAGE)
        run = described(page)
        if run is None and whole_page_of_run(page):
            # Earlier than a page: the run's first entry is where the entries before a time
            # stop being another run's.
            lo = ms(client.xrange(key, count=1)[0][0])
            hi = ms(page[-1][0])
            if not of_run(client.xrange(key, min=str(lo), count=1)):
                lo, hi = halve(lo, hi, lambda mid: of_run(client.xrange(key, min=str(mid),
                                                                        count=1)))
            # The entries of the millisecond where it changes, and the run's from the next.
            run = (described(client.xrange(key, min=str(lo), count=CONTROL_PAGE))
                   or described(client.xrange(key, min=str(hi), count=CONTROL_PAGE)))
        if run is None and at is not None:
            # A start sent again after a reconnection, or after the block.
            run = described(client.xrange(key, min=at, count=CONTROL_PAGE))
        return run
    page = (client.xrange(key, min=at, count=CONTROL_PAGE) if at is not None
            else client.xrevrange(key, count=CONTROL_PAGE))
    run = described(page)
    if run is None and at is not None and whole_page_of_run(page):
        # Later than a page: the run's last entry is where the entries after a time stop
        # being this run's.
        lo = ms(page[-1][0])
        hi = ms(client.xrevrange(key, count=1)[0][0])
        if not of_run(client.xrevrange(key, max=str(hi), count=1)):
            lo, hi = halve(lo, hi, lambda mid: not of_run(client.xrevrange(key, max=str(mid),
                                                                           count=1)))
        run = (described(client.xrevrange(key, max=str(hi), count=CONTROL_PAGE))
               or described(client.xrevrange(key, max=str(lo), count=CONTROL_PAGE)))
    return run


def subscribe(urls: Union[str, Iterable[str]], boards: Optional[Iterable[int]] = None,
              from_: Union[str, Mapping[str, str]] = "now",
              timeout: Optional[float] = None) -> Subscription:
    """Reads the blocks published to the Redis servers at `urls` ("redis://HOST:PORT",
    "rediss://..." for TLS, or "unix:///path/to/redis.sock" for a server's local socket; the
    password from the URL or else from QUENLIX_REDIS_PASSWORD), of
    every host that publishes there.

    boards: the board IDs to read (None: all); from_: "now" (blocks published from now on),
    "start" (everything the streams still hold; blocks trimmed before they were read count as
    transport_lost), or {stream name: the last block read of it, its .position, or its entry
    ID} to go on after those entries (with a block or its position, the blocks Redis trimmed
    meanwhile count as transport_lost; with an ID alone that Redis no longer holds, they
    cannot be known, and the stream is named in `.unknown_loss`); timeout: the
    iteration ends after this many seconds without a block (None: never). Yields PublishedBlock
    in the order each stream holds them. Entries that are not blocks are counted in
    `.malformed` (and `.malformed_by_stream`) and skipped; a server that cannot be reached is
    tried again (`.outages`; `.down` names those that cannot be read now). Raises ValueError
    for bad arguments; RedisRefusedError (a quenlix.Error naming the URL without its password
    and what Redis said) when a server refuses the reader (a wrong or missing password, a user
    without the readers' rights), here or, once a server was started again so, from the
    iteration.
    """
    return Subscription(urls, boards=boards, from_=from_, timeout=timeout)
