"""The central store: every host's boards, read from Redis Streams, in one HDF5 file.

    python3 -m quenlix.store redis://h1:6379 [redis://h2:6379 ...] -o central.h5 \\
        [--hosts a,b] [--timeout SECONDS] [--compress N]

Each publishing host gets a group of its name laid out as a quenlix-acq file of its run
(``<host>/board_<ID>``, ``<host>/gaps``, ``<host>/complete``, ``<host>/status`` and the run's
description as the group's attributes), written through the package's HDF5 writer. A row goes
where its scan number puts it; scans that no board of the host can give (blocks trimmed by
Redis before they were read, dropped by the publisher, or overwritten in the host's ring) are
left out and recorded in the group's gaps table, as in a ring run's file. The boards of a host
are written in step: a row is written once every board's block of it was read.

After each flush the group's attribute ``store_state`` (JSON) holds where the store is: per
stream the entry ID of the last entry whose rows are all in the file, the rows and gaps in the
file, and the counts of loss. Started again on the same file, the store goes on from there.
Needs python3-redis and python3-h5py (to read that state back).
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import sys
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import redis

from . import _core
from .stream_reader import PublishedBlock, Subscription

#: The group attribute that holds where the store is.
STATE = "store_state"
#: How often the rows read are written to the file at most, in seconds.
FLUSH_SECONDS = 1.0
#: Rows of a host's boards read and not written that make the store write before the second
#: is over.
FLUSH_ROWS = 1 << 20


def group_name(host: str) -> str:
    """The HDF5 group of `host`: its name, with '/' (which HDF5 reads as a path) as '_'."""
    name = host.replace("/", "_")
    return name if name not in ("", ".") else f"_{name}"


class _Queued:
    __slots__ = ("first_scan", "data", "entry_id", "stream", "end", "board", "seq", "counts",
                 "first_of_run")

    def __init__(self, block: PublishedBlock, counts: Dict[str, int]) -> None:
        self.board = block.board
        self.seq = block.seq
        self.first_of_run = block.first_of_run
        self.counts = counts  # the board's counts once this block was read
        self.first_scan = block.first_scan
        self.data = block.data
        self.entry_id = block.entry_id
        self.stream = block.stream
        self.end = block.end_of_run

    @property
    def stop(self) -> int:
        return self.first_scan + int(self.data.shape[0])


class HostStore:
    """The run of one host as the store writes it: blocks read and not yet written, where the
    next row goes, and what the file holds of it (its state)."""

    def __init__(self, host: str, state: Optional[Dict[str, Any]] = None) -> None:
        self.host = host
        self.group = group_name(host)
        state = state or {}
        self.run: Optional[Dict[str, Any]] = state.get("run")
        self.epoch: Optional[int] = state.get("epoch")
        self.rows: int = state.get("rows", 0)
        self.gaps: int = state.get("gaps", 0)
        # The scan the next row would be; None until every board's first block was read.
        self.next_scan: Optional[int] = state.get("next_scan")
        self.first_scan: int = state.get("first_scan", 0)  # the scan of row 0
        self.gap_scans: int = state.get("gap_scans", 0)
        self.positions: Dict[str, str] = dict(state.get("streams", {}))
        self.complete: bool = state.get("complete", False)
        # Per board (str of the ID, as JSON keys are): next sequence number, scan after the last
        # block read, the board's ring loss then, blocks and scans lost in transport.
        self.boards: Dict[str, Dict[str, int]] = {
            k: dict(v) for k, v in state.get("boards", {}).items()}
        # The counts as of the last block whose rows are all in the file: what the state says,
        # so that blocks read again after a restart are counted once.
        self.done_boards: Dict[str, Dict[str, int]] = {
            k: dict(v) for k, v in self.boards.items()}
        self.queues: Dict[int, List[_Queued]] = {}
        self.queued_rows = 0
        # Per board the block that was in the file in part when the state was saved: read again
        # after a restart, or trimmed meanwhile, which does not make it lost.
        self.partial: Dict[str, int] = dict(state.get("partial", {}))
        self.other_runs = 0  # blocks of another epoch of the host, skipped
        # Rows and gaps taken, not yet written: they stay until a write succeeds, which then
        # starts from the rows the file had before them.
        self.ops: List[Tuple[str, Any]] = []
        self.saved: Optional[Dict[str, Any]] = None  # the state last written

    # Reading: one block of the host.
    def take(self, block: PublishedBlock) -> None:
        if self.epoch is None:
            self.epoch = block.epoch
        if block.epoch != self.epoch:
            self.other_runs += 1
            return
        if self.run is None and block.run is not None:
            self.run = block.run
        board = self.boards.setdefault(str(block.board), {
            "next_seq": 0, "next_scan": None, "lost_scans": 0, "lost_blocks": 0,
            "lost_scans_transport": 0})
        if block.seq < board["next_seq"]:
            return  # read before the store was started again: its rows are in the file
        if block.seq > board["next_seq"]:
            lost = block.seq - board["next_seq"]
            if self.partial.get(str(block.board)) == board["next_seq"]:
                lost -= 1
            board["lost_blocks"] += lost
            expected = board["next_scan"]
            if expected is None and self.run is not None:
                expected = -int(self.run.get("trigger_row", 0))
            if expected is not None:
                # Rows in the file were not lost (those of a block in part in it).
                if self.next_scan is not None:
                    expected = max(expected, self.next_scan)
                ring_lost = block.lost_scans - board["lost_scans"]
                board["lost_scans_transport"] += max(0, block.first_scan - expected - ring_lost)
        board["next_seq"] = block.seq + 1
        board["next_scan"] = block.first_scan + block.rows
        board["lost_scans"] = block.lost_scans
        self.queues.setdefault(block.board, []).append(_Queued(block, dict(board)))
        self.queued_rows += block.rows

    def buffered_rows(self) -> int:
        """Rows of all boards read and not yet in the file."""
        return self.queued_rows

    # Taking rows: every scan from next_scan that all boards have, in step.
    def gather(self) -> None:
        if self.run is None or self.complete:
            return
        ids = [int(b["id"]) for b in self.run["boards"]]
        if self.next_scan is None and not self._start(ids):
            return
        while True:
            heads = []
            for board in ids:
                queue = self.queues.get(board, [])
                # Blocks whose rows are all written already (or lie in a gap) are done.
                while queue and not queue[0].end and queue[0].stop <= self.next_scan:
                    self._done(queue.pop(0))
                if not queue:
                    return
                heads.append(queue[0])
            if all(h.end for h in heads):
                if max(h.first_scan for h in heads) > self.next_scan:
                    self._gap(max(h.first_scan for h in heads) - self.next_scan)
                for board in ids:
                    self._done(self.queues[board].pop(0))
                self.complete = True
                return
            begin = max(h.first_scan for h in heads)
            if begin > self.next_scan:
                self._gap(begin - self.next_scan)
                continue
            if any(h.end for h in heads):
                return  # one board ended before the others: their rows wait, unwritable
            n = min(h.stop for h in heads) - self.next_scan
            self.ops.append(("rows", np.stack(
                [h.data[self.next_scan - h.first_scan:self.next_scan - h.first_scan + n]
                 for h in heads])))
            self.next_scan += n
            self.rows += n

    def _start(self, ids: List[int]) -> bool:
        """Where the run's rows start, once every board has a block: the run's first block
        says (its first_scan is negative after pre-trigger history, which the description at
        the start of a run cannot know yet); without one (trimmed before it was read) the
        earliest block read, or scan 0. The description the group gets says so too."""
        heads = [self.queues[b][0] for b in ids if self.queues.get(b)]
        if len(heads) < len(ids) or self.run is None:
            return False
        firsts = [h.first_scan for h in heads if h.first_of_run]
        first = min(firsts) if firsts else min([h.first_scan for h in heads] + [0])
        period = float(self.run.get("sample_period_s", 0.0))
        self.run = dict(self.run, trigger_row=-first, first_row_time_s=first * period)
        self.first_scan = self.next_scan = first
        return True

    def _gap(self, lost: int) -> None:
        # Counted from the run's first row, as in a ring run's file.
        self.ops.append(("gap", (self.next_scan - self.first_scan, lost)))
        self.gap_scans += lost
        self.gaps += 1
        self.next_scan += lost

    def _done(self, queued: _Queued) -> None:
        self.positions[queued.stream] = queued.entry_id
        self.queued_rows -= int(queued.data.shape[0])
        self.done_boards[str(queued.board)] = queued.counts

    def state(self) -> Dict[str, Any]:
        return {"host": self.host, "run": self.run, "epoch": self.epoch, "rows": self.rows, "gaps": self.gaps,
                "next_scan": self.next_scan, "first_scan": self.first_scan,
                "gap_scans": self.gap_scans,
                "streams": self.positions, "complete": self.complete,
                "boards": self.done_boards, "partial": {
                    str(board): queue[0].seq for board, queue in self.queues.items()
                    if queue and queue[0].first_scan < (self.next_scan or 0) < queue[0].stop}}

    # Writing: the rows and gaps taken, then where the store is, in one opening of the file.
    def write(self, path: str, compression: int, rows_before: int, gaps_before: int,
              changed: bool) -> bool:
        """True when it wrote, False when there was nothing to write."""
        if self.run is None or not (self.ops or changed):
            return False
        invocation = str(self.run.get("invocation", ""))
        f = _core.Hdf5File(path, self.run, compression, invocation, group=self.group,
                           keep_rows=rows_before, keep_gaps=gaps_before)
        try:
            for kind, value in self.ops:
                if kind == "rows":
                    f.append(value)
                else:
                    f.add_gap(*value)
            self.ops.clear()
            f.set_note(STATE, json.dumps(self.state()))
        except BaseException:
            f.finish_incomplete("the store failed writing")
            raise
        if self.complete:
            f.finish()
        else:
            f.finish_incomplete(f"the store has read until scan {self.next_scan}")
        return True


def read_states(path: str) -> Dict[str, Dict[str, Any]]:
    """The store's state of every host in the file at `path` (nothing when there is no file)."""
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return {}
    import h5py

    states = {}
    # SWMR reading also opens a file whose writer was killed with it open.
    with h5py.File(path, "r", swmr=True) as f:
        for name, group in f.items():
            if isinstance(group, h5py.Group) and STATE in group.attrs:
                state = json.loads(group.attrs[STATE])
                states[state.get("host", name)] = state
    return states


class Store:
    """Reads the servers at `urls` into the HDF5 file at `path` (see the module's text).

    hosts: the host names to store (None: all); compression: the deflate level of new groups.
    """

    def __init__(self, urls: Sequence[str], path: str, hosts: Optional[Sequence[str]] = None,
                 compression: int = 1) -> None:
        self.path = path
        self.compression = compression
        self.wanted = None if hosts is None else set(hosts)
        self.failing = False  # the last write failed
        self.hosts: Dict[str, HostStore] = {}
        positions: Dict[str, str] = {}
        for host, state in read_states(path).items():
            self.hosts[host] = HostStore(host, state)
            positions.update(state.get("streams", {}))
        # What the file has is the start's: (rows, gaps) to cut back to before writing on.
        self.written = {host: (h.rows, h.gaps) for host, h in self.hosts.items()}
        # Streams the file knows go on after their entry, the others from their start.
        self.subscription = Subscription(list(urls), from_=positions if positions else "start",
                                         timeout=0.2)

    def take(self, block: PublishedBlock) -> None:
        if self.wanted is not None and block.host not in self.wanted:
            return
        host = self.hosts.get(block.host)
        if host is None:
            host = self.hosts[block.host] = HostStore(block.host)
        host.take(block)

    def flush(self, last: bool = False) -> None:
        """Writes what was read. A write that fails (the file held by another program, a
        full disk) is said once and tried again, whole, at the next flush; OSError when it
        fails at the `last` one."""
        for name, host in self.hosts.items():
            before = self.written.get(name, (0, 0))
            host.gather()
            changed = host.state() != host.saved
            try:
                wrote = host.write(self.path, self.compression, before[0], before[1], changed)
            except OSError as error:
                if last:
                    raise
                if not self.failing:
                    print(f"store: writing {name} failed, trying again: {error}",
                          file=sys.stderr)
                self.failing = True
                continue
            if self.failing and wrote:
                print(f"store: writing {self.path} works again", file=sys.stderr)
                self.failing = False
            if host.run is not None:
                host.saved = json.loads(json.dumps(host.state()))
                self.written[name] = (host.rows, host.gaps)

    def run(self, timeout: Optional[float]) -> None:
        """Reads and writes until `timeout` seconds pass without a block (None: until
        KeyboardInterrupt); writes what was read before it returns or raises."""
        last_block = last_flush = time.monotonic()
        try:
            while True:
                try:
                    self.take(next(self.subscription))
                    last_block = time.monotonic()
                except StopIteration:
                    pass
                now = time.monotonic()
                if now - last_flush >= FLUSH_SECONDS or any(
                        h.buffered_rows() >= FLUSH_ROWS for h in self.hosts.values()):
                    self.flush()
                    last_flush = now
                if timeout is not None and now - last_block >= timeout:
                    break
        finally:
            self.subscription.close()
            self.flush(last=True)

    def summary(self) -> str:
        lines = [f"store: {self.path}"]
        for name in sorted(self.hosts):
            h = self.hosts[name]
            if h.run is None:
                lines.append(f"  {name}: no run description read, nothing written")
                continue
            for board in (int(b["id"]) for b in h.run["boards"]):
                b = h.boards.get(str(board), {})
                lines.append(
                    f"  {name}/board_{board}: {h.rows} rows, {b.get('lost_blocks', 0)} blocks "
                    f"({b.get('lost_scans_transport', 0)} scans) lost in transport, "
                    f"{b.get('lost_scans', 0)} scans lost on the host")
            lines.append(f"  {name}: {h.gaps} gaps of {h.gap_scans} scans in all"
                         f"{', complete' if h.complete else ''}"
                         f"{f', {h.other_runs} blocks of other runs skipped' if h.other_runs else ''}")
        return "\n".join(lines)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command: see the module's text. Exit status 0, also after Ctrl-C; 2 for bad
    arguments; 1 when the file cannot be written."""
    parser = argparse.ArgumentParser(
        prog="python3 -m quenlix.store",
        description="Stores every host's published boards in one HDF5 file, going on where "
                    "the file's last run of the store ended.")
    parser.add_argument("urls", nargs="+", metavar="URL",
                        help="redis://[USER@]HOST[:PORT] (password: QUENLIX_REDIS_PASSWORD)")
    parser.add_argument("-o", "--output", required=True, help="the HDF5 file")
    parser.add_argument("--hosts", help="comma-separated host names to store (default: all)")
    parser.add_argument("--timeout", type=float,
                        help="end after this many seconds without data (default: at Ctrl-C)")
    parser.add_argument("--compress", type=int, default=1, choices=range(10), metavar="0-9",
                        help="deflate level of new groups (default 1, 0: none)")
    args = parser.parse_args(argv)
    hosts = None if args.hosts is None else [h for h in args.hosts.split(",") if h]
    # SIGTERM ends the store as Ctrl-C does: what was read is written first.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        store = Store(args.urls, args.output, hosts, args.compress)
    except (OSError, ValueError) as error:
        print(f"store: {error}", file=sys.stderr)
        return 1
    status = 0
    try:
        store.run(args.timeout)
    except KeyboardInterrupt:
        pass
    except OSError as error:
        print(f"store: {error}", file=sys.stderr)
        status = 1
    except redis.exceptions.RedisError as error:
        # A wrong password or a user without the readers' rights: said, not a traceback.
        print(f"store: Redis refused: {error}", file=sys.stderr)
        status = 1
    print(store.summary())
    return status


if __name__ == "__main__":
    sys.exit(main())
