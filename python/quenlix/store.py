"""The central store: every host's boards, read from Redis Streams, in one HDF5 file.

    python3 -m quenlix.store redis://h1:6379 [redis://h2:6379 ...] -o central.h5 \\
        [--hosts a,b] [--timeout SECONDS] [--compress N]

Each run (epoch) of a publishing host gets a group laid out as the entry of a quenlix-acq file
of the run (a NeXus NXentry: ``<group>/board_<ID>`` NXdata groups with the codes ``input`` and
the ``time`` and ``channel`` axes, ``<group>/gaps``, ``<group>/complete``, ``<group>/status``
and the run's description as the group's attributes; the file's ``default`` names the group
made last; ``quenlix.read(path, group=...)`` reads one back), written through the package's
HDF5 writer: the
host's name for the first run of it the store writes, ``<host>:2``, ``<host>:3`` ... for the
later ones (host names have no ':'). ``complete`` and ``status`` say how the run ended, as its
publisher's end said it (complete, interrupted, failed), or that its end never came. A row goes
where its scan number puts it; scans that no board of the host can give (blocks trimmed by
Redis before they were read, dropped by the publisher, or overwritten in the host's ring) are
left out and recorded in the group's gaps table, as in a ring run's file. Those the host had
and lost on the way make ``status`` say so too ("complete, 32768 scans missing on the way"),
and the group's attribute ``lost_on_the_way`` (JSON) counts them, per board as well. The boards of a host
are written in step: a row is written once every board's block of it was read.

Each run's group is kept open while the run goes and flushed once a second: its rows, gaps
and the group's attribute ``store_state`` (JSON) reach the file together. That state holds
where the store is: per stream the entry ID of the last entry whose rows are all in the file,
the rows and gaps in the file, the counts of loss and what the run's end said. Started again on
the same file, the store goes on from there (reading the state through the package's writer).
A store that falls behind keeps at most BACKLOG_BYTES of samples read and not yet flushed; it
reads on once they are written, and what Redis trimmed meanwhile is counted as lost in
transport. Needs python3-redis.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import sys
import collections
import time
from typing import Any, Deque, Dict, Iterable, List, Optional, Sequence, Set, Tuple

import numpy as np
import redis

from . import _core
from .stream_reader import PublishedBlock, RedisRefusedError, Subscription

#: The group attribute that holds where the store is.
STATE = "store_state"
#: The group attribute (JSON) that says what the group lacks of the run the host had.
LOST_ON_THE_WAY = "lost_on_the_way"
#: How often the rows read are written to the file and flushed, in seconds: at most this
#: often, whatever is waiting.
FLUSH_SECONDS = 1.0
#: Bytes of samples read and not yet written to the file, over all runs, past which the store
#: reads no more until they are written: a store that cannot keep up holds this much (and one
#: read's reply, and what it wrote since the last flush, kept to be written again should that
#: flush fail), and Redis trims what it cannot take.
BACKLOG_BYTES = 128 << 20
#: Bytes of samples of a run read and not yet written that are written into its open group
#: before the flush: their rows are deflated while they are still in the cache.
WRITE_AHEAD_BYTES = 8 << 20
#: Entries read from each stream at a time (16 boards of 256 KiB blocks: 64 MiB a read).
READ_COUNT = 4
#: Seconds between reads of the servers that found less than a read's worth.
READ_GAP_SECONDS = 0.25
#: Bytes of samples a run whose description has not been read may hold in memory; past them
#: its oldest blocks are dropped (and counted), so that a host whose control stream lost its
#: start cannot fill the store's memory.
WAIT_BYTES = 64 << 20
#: Seconds a run whose boards all ended waits for its end's description in the control
#: stream (the publisher sends it just after them) before it is closed without one.
END_WAIT_SECONDS = 10.0


def group_name(host: str, number: int = 1) -> str:
    """The HDF5 group of the `number`-th run of `host` the store writes: the host's name, with
    '/' (which HDF5 reads as a path) and ':' as '_', and ":<number>" from the second on."""
    name = host.replace("/", "_").replace(":", "_")
    name = name if name not in ("", ".") else f"_{name}"
    return name if number == 1 else f"{name}:{number}"


def _entry_key(entry_id: str) -> Tuple[int, int]:
    milliseconds, _, sequence = entry_id.partition("-")
    return int(milliseconds), int(sequence or 0)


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


#: What the store keeps of the description a run ended with.
_END_FIELDS = ("rows", "trigger_row", "lost_scans", "complete", "interrupted", "failure")


def _end_of(description):
    """What a run's end description says of how the run ended (_END_FIELDS)."""
    return {k: description.get(k) for k in _END_FIELDS}


class RunStore:
    """One run (epoch) of one host as the store writes it: blocks read and not yet written,
    where the next row goes, and what the file holds of it (its state)."""

    def __init__(self, host: str, epoch: int, state: Optional[Dict[str, Any]] = None,
                 wait_bytes: int = WAIT_BYTES) -> None:
        self.host = host
        self.epoch = epoch
        state = state or {}
        # The group, once the run was first written (numbered then, in the order written).
        self.group: Optional[str] = state.get("group")
        self.url: Optional[str] = state.get("url")
        self.last_id: Optional[str] = None  # the newest entry of the run read
        self.run: Optional[Dict[str, Any]] = state.get("run")
        self.rows: int = state.get("rows", 0)
        self.gaps: int = state.get("gaps", 0)
        # The scan the next row would be; None until every board's first block was read.
        self.next_scan: Optional[int] = state.get("next_scan")
        self.first_scan: int = state.get("first_scan", 0)  # the scan of row 0
        self.gap_scans: int = state.get("gap_scans", 0)
        self.positions: Dict[str, str] = dict(state.get("streams", {}))
        # Every board's end was written (states of before "ended" said "complete" for it).
        self.ended: bool = state.get("ended", state.get("complete", False))
        # What the run's end said (_END_FIELDS), None when it never came; final: the group
        # says so and is written no more.
        self.end: Optional[Dict[str, Any]] = state.get("end")
        if "ended" not in state and self.ended:
            self.end = {"complete": True}  # what such a state's "complete" took for granted
        self.final: bool = state.get("final", self.ended)
        self.ended_at: Optional[float] = None  # when the boards' ends were written (monotonic)
        self.why_ended: Optional[str] = state.get("why_ended")
        # Per board (str of the ID, as JSON keys are): next sequence number, scan after the last
        # block read, the board's ring loss then, blocks and scans lost in transport.
        self.boards: Dict[str, Dict[str, int]] = {
            k: dict(v) for k, v in state.get("boards", {}).items()}
        # The counts as of the last block whose rows are all in the file: what the state says,
        # so that blocks read again after a restart are counted once.
        self.done_boards: Dict[str, Dict[str, int]] = {
            k: dict(v) for k, v in self.boards.items()}
        self.queues: Dict[int, Deque[_Queued]] = {}
        self.end_queued: Set[int] = set()  # boards whose end entry is queued
        self.queued_rows = 0
        self.queued_bytes = 0
        # Per board the block that was in the file in part when the state was saved: read again
        # after a restart, or trimmed meanwhile, which does not make it lost.
        self.partial: Dict[str, int] = dict(state.get("partial", {}))
        # Blocks dropped while the run's description was not read (wait_bytes), their rows;
        # rows read that could not be written in step (boards whose others never sent theirs).
        self.wait_bytes = wait_bytes
        self.dropped_blocks: int = state.get("dropped_blocks", 0)
        self.dropped_rows: int = state.get("dropped_rows", 0)
        self.unwritable_rows: int = state.get("unwritable_rows", 0)
        # Blocks whose channel count is not the description's, and their rows: the file's
        # rows cannot take them, so they are skipped and their rows become a gap.
        self.misshaped_blocks: int = state.get("misshaped_blocks", 0)
        self.misshaped_rows: int = state.get("misshaped_rows", 0)
        self.run_start: Optional[int] = None  # first_scan of a first block dropped
        self.said_waiting = False
        # Boards whose streams went on with a later run of the host: none of this run's
        # entries come there any more.
        self.superseded: Set[int] = set()
        # Rows (per board a view into the blocks read) and gaps taken, not yet flushed: they
        # stay until a flush succeeds, a failed one being tried again whole from the rows the
        # file had before them; ops_bytes: the samples they hold.
        self.ops: List[Tuple[str, Any]] = []
        self.ops_bytes = 0
        self.appended = 0  # ops in the open file already (written, not yet flushed)
        self.appended_bytes = 0  # their samples
        self.file: Optional[Any] = None  # the group's writer (_core.Hdf5File), open for the run
        self.saved: Optional[Dict[str, Any]] = None  # the state last written

    @property
    def name(self) -> str:
        """The run's name in messages: its group, else the host's group name and the epoch."""
        return self.group or f"{group_name(self.host)} (epoch {self.epoch})"

    # Reading: one block of the run.
    def take(self, block: PublishedBlock, previous: Optional[str]) -> None:
        """`previous`: the entry ID before `block` in its stream, where reading it would start
        again for this run when none of its blocks there is in the file yet."""
        if self.ended:
            return  # read again after a restart, or after the run was closed
        self.url = block.url
        if self.last_id is None or _entry_key(block.entry_id) > _entry_key(self.last_id):
            self.last_id = block.entry_id
        if self.run is None and block.run is not None:
            self.run = block.run
            for queue in self.queues.values():
                for queued in [q for q in queue if not self._fits(q.data)]:
                    queue.remove(queued)
                    self.end_queued.discard(queued.board) if queued.end else None
                    self._skip_misshaped(queued.data)
        board = self.boards.setdefault(str(block.board), {
            "next_seq": 0, "next_scan": None, "lost_scans": 0, "lost_blocks": 0,
            "lost_scans_transport": 0})
        if block.seq < board["next_seq"]:
            return  # read before the store was started again: its rows are in the file
        if block.stream not in self.positions and previous is not None:
            self.positions[block.stream] = previous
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
        if block.end_of_run and block.run_end is not None:
            self.end = _end_of(block.run_end)
        if self.run is not None and not self._fits(block.data):
            self._skip_misshaped(block.data, queued=False)
            return
        self.queues.setdefault(block.board, collections.deque()).append(
            _Queued(block, dict(board)))
        if block.end_of_run:
            self.end_queued.add(block.board)
        self.queued_rows += block.rows
        self.queued_bytes += block.data.nbytes
        if self.run is None:
            self._bound()

    def _fits(self, data: np.ndarray) -> bool:
        """Whether a block's rows have the description's channels, as the file's rows do."""
        channels = (self.run or {}).get("channels")
        return channels is None or (data.ndim == 2 and data.shape[1] == len(channels))

    def _skip_misshaped(self, data: np.ndarray, queued: bool = True) -> None:
        self.misshaped_blocks += 1
        self.misshaped_rows += int(data.shape[0])
        if queued:
            self.queued_rows -= int(data.shape[0])
            self.queued_bytes -= data.nbytes

    def _bound(self) -> None:
        """Without the run's description no row can be placed: the blocks wait, but only up
        to wait_bytes; past them the oldest go (their scans become a gap once the description
        comes)."""
        while self.queued_bytes > self.wait_bytes:
            queues = [q for q in self.queues.values() if q and q[0].data.nbytes > 0]
            if not queues:
                return
            queue = max(queues, key=lambda q: sum(b.data.nbytes for b in q))
            block = queue.popleft()
            if block.end:
                self.end_queued.discard(block.board)
            if block.first_of_run:
                self.run_start = block.first_scan if self.run_start is None else min(
                    self.run_start, block.first_scan)
            self.queued_rows -= int(block.data.shape[0])
            self.queued_bytes -= block.data.nbytes
            self.dropped_blocks += 1
            self.dropped_rows += int(block.data.shape[0])
            if not self.said_waiting:
                self.said_waiting = True
                print(f"store: no description of {self.host}'s run (epoch {self.epoch}) in its "
                      f"control stream: its blocks wait, up to {self.wait_bytes >> 20} MiB; "
                      f"older ones are dropped and counted", file=sys.stderr)

    def buffered_rows(self) -> int:
        """Rows of all boards read and not yet in the file."""
        return self.queued_rows

    def backlog(self) -> int:
        """Bytes of samples read and not yet written: queued, and taken but not yet in the
        open group (a block written in part counts whole until its last row is taken)."""
        return self.queued_bytes + self.ops_bytes - self.appended_bytes

    def _ids(self) -> List[int]:
        if self.run is not None:
            return [int(b["id"]) for b in self.run["boards"]]
        return sorted(int(b) for b in self.boards)

    def _over(self, ids: List[int]) -> bool:
        """No entry of the run is to come: every board's end was read, or its stream went on
        with a later run of the host."""
        return bool(ids) and all(
            board in self.superseded or board in self.end_queued for board in ids)

    # Taking rows: every scan from next_scan that all boards have, in step.
    def gather(self, subscription: Subscription) -> None:
        """Takes the rows every board has; a run that can get no more entries (its boards'
        streams went on with a later run) is closed, with the end its control stream has."""
        if self.ended:
            return
        ids = self._ids()
        if self.run is not None:
            self._gather(ids)
        if not self.ended and self._over(ids):
            end = self._end_from(subscription)
            if end is not None and self.next_scan is not None:
                # The boards' last entries were trimmed before they were read: what the run
                # had after the rows read is a gap.
                stop = (-int(end.get("trigger_row") or 0) + int(end.get("rows") or 0)
                        + int(end.get("lost_scans") or 0))
                if stop > self.next_scan:
                    self._gap(stop - self.next_scan)
            self._close(end, "the run's end never came (a later run of the host began)")

    def _gather(self, ids: List[int]) -> None:
        if self.next_scan is None and not self._start(ids):
            return
        while True:
            # Blocks whose rows are all written already (or lie in a gap) are done, on every
            # board before any waits: a run closed then counts none of them as unwritable.
            for board in ids:
                queue = self.queues.get(board, [])
                while queue and not queue[0].end and queue[0].stop <= self.next_scan:
                    self._done(queue.popleft())
            heads = [self.queues[board][0] for board in ids if self.queues.get(board)]
            if len(heads) < len(ids):
                return
            if all(h.end for h in heads):
                if max(h.first_scan for h in heads) > self.next_scan:
                    self._gap(max(h.first_scan for h in heads) - self.next_scan)
                for board in ids:
                    self._done(self.queues[board].popleft())
                self.ended = True
                self.ended_at = time.monotonic()
                return
            begin = max(h.first_scan for h in heads)
            if begin > self.next_scan:
                self._gap(begin - self.next_scan)
                continue
            if any(h.end for h in heads):
                return  # one board ended before the others: their rows wait, unwritable
            n = min(h.stop for h in heads) - self.next_scan
            # Views of the blocks' rows, one per board: the writer writes them from there.
            rows = [h.data[self.next_scan - h.first_scan:self.next_scan - h.first_scan + n]
                    for h in heads]
            self.ops.append(("rows", rows))
            self.ops_bytes += sum(r.nbytes for r in rows)
            self.next_scan += n
            self.rows += n

    def _end_from(self, subscription: Subscription) -> Optional[Dict[str, Any]]:
        if self.end is None and self.url is not None:
            # The run's newest entry read tells where its end lies in the control stream.
            near = max(list(self.positions.values())
                       + ([self.last_id] if self.last_id else []), key=_entry_key, default=None)
            end = subscription.run_end(PublishedBlock(url=self.url, host=self.host,
                                                      epoch=self.epoch, entry_id=near))
            if end is not None:
                self.end = _end_of(end)
        return self.end

    def _close(self, end: Optional[Dict[str, Any]], why: str) -> None:
        """Ends a run that will get no more entries: what could not be written in step is
        dropped and counted."""
        for queue in self.queues.values():
            while queue:
                block = queue.popleft()
                # Only the rows not in the file: a block written in part counts its rest.
                begin = block.first_scan if self.next_scan is None else max(
                    block.first_scan, self.next_scan)
                self.unwritable_rows += max(0, block.stop - begin)
                self._done(block)
        self.ended = True
        self.final = True
        self.end = end
        if end is None:
            self.why_ended = why

    def finish_waiting(self, subscription: Subscription) -> None:
        """A run whose boards all ended gets its end's description from the control stream,
        or is closed without it once END_WAIT_SECONDS have passed."""
        if not self.ended or self.final:
            return
        self._end_from(subscription)
        if self.ended_at is None:
            self.ended_at = time.monotonic()  # ended before a restart
        if self.end is not None:
            self.final = True
        elif time.monotonic() - self.ended_at >= END_WAIT_SECONDS:
            self.final = True
            self.why_ended = "the run's end was not published"

    def _start(self, ids: List[int]) -> bool:
        """Where the run's rows start, once every board has a block: the run's first block
        says (its first_scan is negative after pre-trigger history, which the description at
        the start of a run cannot know yet); without one (trimmed before it was read) the
        earliest block read, or scan 0. The description the group gets says so too."""
        heads = [self.queues[b][0] for b in ids if self.queues.get(b)]
        if len(heads) < len(ids) or self.run is None:
            return False
        firsts = [h.first_scan for h in heads if h.first_of_run]
        if self.run_start is not None:
            firsts.append(self.run_start)  # dropped while the description was not read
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
        if queued.end:
            self.end_queued.discard(queued.board)
        self.positions[queued.stream] = queued.entry_id
        self.queued_rows -= int(queued.data.shape[0])
        self.queued_bytes -= queued.data.nbytes
        self.done_boards[str(queued.board)] = queued.counts

    def ended_as(self) -> str:
        """How the run ended, as its host's end said it: "complete", "incomplete: " and why
        not, or "not ended"."""
        if not self.final:
            return "not ended"
        if self.end is None:
            return f"incomplete: {self.why_ended}"
        if self.end.get("complete"):
            return "complete"
        # The failure's words name every cause, the first first, as the run's own file does.
        if self.end.get("failure"):
            return f"incomplete: {self.end['failure']}"
        return "incomplete: interrupted" if self.end.get("interrupted") else \
            "incomplete: the run ended early"

    def lost_on_the_way(self) -> Dict[str, Any]:
        """What the group lacks of the run that the host had (the group's attribute
        LOST_ON_THE_WAY): `scans` missing from every board, the scans of its gaps less those the
        host's ring lost (which the host's own file lacks too); per board the `blocks` and
        `scans` lost in transport; blocks (and their rows) dropped waiting for the description;
        rows of single boards that could not be written in step."""
        ring = (self.end or {}).get("lost_scans")
        if ring is None:
            ring = max((int(b.get("lost_scans", 0)) for b in self.done_boards.values()),
                       default=0)
        return {"scans": max(0, self.gap_scans - int(ring)),
                "boards": {board: {"blocks": counts.get("lost_blocks", 0),
                                   "scans": counts.get("lost_scans_transport", 0)}
                           for board, counts in sorted(self.done_boards.items(),
                                                       key=lambda item: int(item[0]))},
                "dropped_blocks": self.dropped_blocks, "dropped_rows": self.dropped_rows,
                "unwritable_rows": self.unwritable_rows}

    def _missing(self) -> str:
        """", N scans missing on the way" when the group lacks scans the host had, else ""."""
        scans = self.lost_on_the_way()["scans"]
        return f", {scans} scans missing on the way" if scans else ""

    def outcome(self) -> str:
        """The group's status: how the run ended (ended_as), and the scans it lacks that the
        host had ("complete, 32768 scans missing on the way")."""
        return self.ended_as() + self._missing()

    def state(self, malformed: int = 0, down: Optional[str] = None) -> Dict[str, Any]:
        """The run's state as the state file holds it (read_states reads it back), with
        `malformed` entries that could not be read and `down`, why the server cannot be
        reached (None when it can)."""
        return {"host": self.host, "group": self.group, "url": self.url, "run": self.run,
                "epoch": self.epoch, "rows": self.rows, "gaps": self.gaps,
                "next_scan": self.next_scan, "first_scan": self.first_scan,
                "gap_scans": self.gap_scans, "streams": self.positions,
                "ended": self.ended, "final": self.final, "end": self.end,
                "why_ended": self.why_ended, "complete": self.ended_as() == "complete",
                "dropped_blocks": self.dropped_blocks, "dropped_rows": self.dropped_rows,
                "unwritable_rows": self.unwritable_rows, "malformed": malformed,
                "misshaped_blocks": self.misshaped_blocks,
                "misshaped_rows": self.misshaped_rows,
                "server_down": down,
                "boards": self.done_boards, "partial": {
                    str(board): queue[0].seq for board, queue in self.queues.items()
                    if queue and queue[0].first_scan < (self.next_scan or 0) < queue[0].stop}}

    # Writing: the rows and gaps taken, then where the store is, flushed together into the
    # group's file, which stays open for the run.
    def write(self, path: str, compression: int, rows_before: int, gaps_before: int,
              state: Dict[str, Any], hold: Optional[Any] = None, last: bool = False) -> bool:
        """True when it wrote, False when there was nothing to write (`state`: what the
        group's store_state is to say, as state() gave it; `hold`: the store's lock of the
        file, which the write goes on under; `last`: the store ends, which closes the group
        also for a run not ended)."""
        if self.run is None or not (self.ops or state != self.saved or
                                    (last and self.file is not None)):
            return False
        if self.file is None:
            # Opened once for the run (again only after a failed write, cut back to what the
            # last good flush left).
            invocation = str(self.run.get("invocation", ""))
            f = _core.Hdf5File(path, self.run, compression, invocation, group=self.group,
                               keep_rows=rows_before, keep_gaps=gaps_before, hold=hold)
            f.hold_flushes()
            self.file = f
        f = self.file
        try:
            self._append(f)
            f.set_note(STATE, json.dumps(state))
            f.set_note(LOST_ON_THE_WAY, json.dumps(self.lost_on_the_way()))
            ended, missing = self.ended_as(), self._missing()
            if ended == "complete":
                self.file = None
                f.finish(missing[len(", "):])
            elif self.final:
                self.file = None
                f.finish_incomplete(ended[len("incomplete: "):] + missing)
            else:
                down = "; its server cannot be reached" if state.get("server_down") else ""
                said = f"the store has read until scan {self.next_scan}{missing}{down}"
                if last:
                    self.file = None
                    f.finish_incomplete(said)
                else:
                    # Readers meanwhile see what a store that ended here would leave.
                    f.set_status("incomplete: " + said)
                    f.flush()
        except OSError:
            self.file = None  # a failed write closed it, cut back to the rows flushed
            self.appended = self.appended_bytes = 0
            raise
        except BaseException:
            self.file = None
            self.appended = self.appended_bytes = 0
            f.finish_incomplete("the store failed writing")
            raise
        self.ops.clear()
        self.ops_bytes = 0
        self.appended = self.appended_bytes = 0
        return True

    def _append(self, f: Any) -> None:
        for kind, value in self.ops[self.appended:]:
            if kind == "rows":
                f.append_boards(value)
                self.appended_bytes += sum(r.nbytes for r in value)
            else:
                f.add_gap(*value)
            self.appended += 1

    def write_ahead(self, subscription: Subscription) -> None:
        """Between flushes: the rows every board has go into the open group now, while they
        are fresh in memory; the flush then adds where the store is and makes them the file's.
        A failure leaves them to be written again, whole, at the flush."""
        if self.file is None or self.ended:
            return
        self.gather(subscription)
        try:
            self._append(self.file)
        except OSError:
            self.file = None  # tried again, reopened, at the flush
            self.appended = self.appended_bytes = 0


def read_states(path: str) -> List[Dict[str, Any]]:
    """The store's state of every group in the file at `path` (nothing when there is no file),
    each with its group's name, read through the package's HDF5 writer. OSError when the file
    is not HDF5 or of a format the store cannot go on in (it is then left alone)."""
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return []
    states = []
    for name, text in _core.read_group_notes(path, STATE):
        state = json.loads(text)
        state["group"] = name
        state.setdefault("host", name)
        states.append(state)
    return states


def resume_positions(runs: Iterable[RunStore]) -> Dict[str, str]:
    """Per stream the entry reading goes on after: the earliest one of the runs not ended
    (their blocks after it are not all in the file), else the last one of all runs."""
    open_ids: Dict[str, List[str]] = {}
    all_ids: Dict[str, List[str]] = {}
    for run in runs:
        for stream, entry_id in run.positions.items():
            all_ids.setdefault(stream, []).append(entry_id)
            if not run.final:
                open_ids.setdefault(stream, []).append(entry_id)
    return {stream: (min(open_ids[stream], key=_entry_key) if stream in open_ids
                     else max(ids, key=_entry_key)) for stream, ids in all_ids.items()}


class Store:
    """Reads the servers at `urls` into the HDF5 file at `path` (see the module's text).

    hosts: the host names to store (None: all); compression: the deflate level of new groups;
    wait_bytes: what a run whose description was not read may hold (WAIT_BYTES). OSError when
    the file cannot be created, read or gone on in, or another store (or any writer of this
    project) writes it: the file is locked for the store's whole life (close() lets it go).
    """

    def __init__(self, urls: Sequence[str], path: str, hosts: Optional[Sequence[str]] = None,
                 compression: int = 1, wait_bytes: int = WAIT_BYTES) -> None:
        self.path = path
        created = not os.path.exists(path)
        # One store per file, for as long as it runs: the lock is taken before anything is
        # read, and each flush writes under it. A file it had to create stays only once written.
        self.hold = _core.OutputHold(path)
        try:
            self._open(urls, hosts, compression, wait_bytes)
        except BaseException:
            self.close(remove_empty=created)
            raise
        self.created = created

    def close(self, remove_empty: Optional[bool] = None) -> None:
        """Lets the file go (a store that wrote nothing removes the empty file it created)."""
        if remove_empty is None:
            remove_empty = getattr(self, "created", False)
        for run in getattr(self, "open_runs", []):
            if run.file is not None:
                # Written to its last flush (flush(last=True) closes them all as it should).
                f, run.file = run.file, None
                try:
                    f.finish_incomplete(f"the store has read until scan {run.next_scan}")
                except (OSError, ValueError):
                    pass
        if remove_empty and os.path.exists(self.path) and os.path.getsize(self.path) == 0:
            os.unlink(self.path)
        self.hold.release()

    def _open(self, urls: Sequence[str], hosts: Optional[Sequence[str]], compression: int,
              wait_bytes: int) -> None:
        path = self.path
        self.compression = compression
        self.wait_bytes = wait_bytes
        self.wanted = None if hosts is None else set(hosts)
        self.failing = False  # the last write failed
        self.ever_failed = False  # a write failed: HDF5 may hold what it left half-closed
        self.write_errors: Dict[Tuple[str, int], str] = {}  # runs whose last write failed
        self.runs: Dict[Tuple[str, int], RunStore] = {}
        self.numbers: Dict[str, int] = {}  # per host the runs the file has groups of
        self.open_runs: List[RunStore] = []  # the runs not yet written to their end
        for state in read_states(path):
            run = RunStore(state["host"], state.get("epoch"), state, wait_bytes)
            if run.final:
                run.saved = state  # said how it ended: written no more
            self.runs[(run.host, run.epoch)] = run
            if not run.final:
                self.open_runs.append(run)
            self.numbers[run.host] = self.numbers.get(run.host, 0) + 1
        # What the file has is the start's: (rows, gaps) to cut back to before writing on.
        self.written = {key: (r.rows, r.gaps) for key, r in self.runs.items()}
        positions = resume_positions(self.runs.values())
        self.last_entry: Dict[str, str] = dict(positions)  # per stream the last entry taken
        # Streams the file knows go on after their entry, the others from their start.
        self.subscription = Subscription(list(urls), from_=positions if positions else "start",
                                         timeout=0.2)
        # The store writes once a second: it reads many entries at a time, not each as it
        # comes, but few enough of each stream that a read of large blocks stays small.
        self.subscription.read_gap = READ_GAP_SECONDS
        self.subscription.read_count = READ_COUNT
        self.stream_epochs: Dict[str, List[int]] = {}  # per stream the runs met, in order
        self.said_down: Dict[str, str] = {}
        self.said_malformed = 0

    def backlog(self) -> int:
        """Bytes of samples read and not yet flushed, over all runs."""
        return sum(run.backlog() for run in self.open_runs)

    def take(self, block: PublishedBlock) -> None:
        """Files `block` with the run of its host and epoch (a new run for a new epoch),
        unless its host is not one of those wanted."""
        previous = self.last_entry.get(block.stream)
        self.last_entry[block.stream] = block.entry_id
        if self.wanted is not None and block.host not in self.wanted:
            return
        key = (block.host, block.epoch)
        run = self.runs.get(key)
        if run is None:
            run = self.runs[key] = RunStore(block.host, block.epoch, wait_bytes=self.wait_bytes)
            self.open_runs.append(run)
        # The runs met earlier in this stream get no more entries there (a stream holds its
        # runs one after the other; after a restart it is read again from the earliest run
        # not ended, so a later run's state is never taken for an earlier one).
        epochs = self.stream_epochs.setdefault(block.stream, [])
        if not epochs or epochs[-1] != block.epoch:
            for epoch in epochs:
                other = self.runs.get((block.host, epoch))
                if other is not None and epoch != block.epoch:
                    other.superseded.add(block.board)
            epochs.append(block.epoch)
        run.take(block, previous)

    def _malformed(self, run: RunStore) -> int:
        prefix = f"qx:{run.host}:"
        return sum(n for stream, n in self.subscription.malformed_by_stream.items()
                   if stream.startswith(prefix))

    def flush(self, last: bool = False) -> None:
        """Writes what was read. A write that fails (the file held by another program, a
        full disk) is said once and tried again, whole, at the next flush; OSError when it
        fails at the `last` one."""
        self.report()
        for run in list(self.open_runs):
            key = (run.host, run.epoch)
            before = self.written.get(key, (0, 0))
            run.gather(self.subscription)
            run.finish_waiting(self.subscription)
            if run.saved is not None and run.saved.get("final"):
                self.open_runs.remove(run)  # a group that says how its run ended is done
                continue
            if run.run is None:
                continue
            if run.group is None:
                # Host names that differ only where group_name changes them ("." and "_.")
                # would share a group: a run never takes one another run has.
                taken = {r.group for r in self.runs.values() if r.group is not None}
                number = self.numbers.get(run.host, 0) + 1
                while group_name(run.host, number) in taken:
                    number += 1
                self.numbers[run.host] = number
                run.group = group_name(run.host, number)
            state = run.state(self._malformed(run), self.subscription.down.get(run.url or ""))
            try:
                wrote = run.write(self.path, self.compression, before[0], before[1], state,
                                  self.hold, last)
            except OSError as error:
                self.ever_failed = True
                self.write_errors[key] = str(error)
                if last:
                    raise
                if not self.failing:
                    print(f"store: writing {run.name} failed, trying again: {error}",
                          file=sys.stderr)
                self.failing = True
                continue
            if self.failing and wrote:
                print(f"store: writing {self.path} works again", file=sys.stderr)
                self.failing = False
            self.write_errors.pop(key, None)
            run.saved = json.loads(json.dumps(state))
            self.written[key] = (run.rows, run.gaps)
            if run.final:
                self.open_runs.remove(run)

    def report(self) -> None:
        """Says on standard error when a server cannot be reached and when it answers again,
        and the entries that were not blocks."""
        down = self.subscription.down
        for url, error in down.items():
            if url not in self.said_down:
                print(f"store: cannot reach {url} ({error}); trying again", file=sys.stderr)
        for url in self.said_down:
            if url not in down:
                print(f"store: {url} answers again", file=sys.stderr)
        self.said_down = dict(down)
        malformed = self.subscription.malformed
        if malformed > self.said_malformed:
            streams = ", ".join(f"{stream}: {n}" for stream, n in
                                sorted(self.subscription.malformed_by_stream.items()))
            print(f"store: {malformed} entries that are not blocks skipped so far ({streams})",
                  file=sys.stderr)
            self.said_malformed = malformed

    def run(self, timeout: Optional[float]) -> None:
        """Reads and writes until `timeout` seconds pass without a block (None: until
        KeyboardInterrupt); writes what was read before it returns or raises."""
        last_block = last_flush = time.monotonic()
        # Over the bound after a flush: what is held cannot be written in step until more is
        # read (some board's blocks are behind the others'), so reading goes on until the next.
        stuck = False
        try:
            while True:
                if stuck or self.backlog() < BACKLOG_BYTES:
                    try:
                        self.take(next(self.subscription))
                        last_block = time.monotonic()
                    except StopIteration:
                        pass
                else:
                    # Behind: what was read is written first (ahead of the flush, or at it);
                    # Redis holds the rest meanwhile.
                    time.sleep(max(0.0, min(0.05, last_flush + FLUSH_SECONDS
                                            - time.monotonic())))
                    last_block = time.monotonic()
                now = time.monotonic()
                for run in self.open_runs:
                    if run.queued_bytes >= WRITE_AHEAD_BYTES:
                        run.write_ahead(self.subscription)
                if now - last_flush >= FLUSH_SECONDS:
                    self.flush()
                    last_flush = now
                    stuck = self.backlog() >= BACKLOG_BYTES
                if timeout is not None and now - last_block >= timeout:
                    break
        finally:
            self.subscription.close()
            self.flush(last=True)

    def summary(self) -> str:
        """What the store holds, a line per run, as it reports at the end."""
        lines = [f"store: {self.path}"]
        for run in sorted(self.runs.values(), key=lambda r: (r.host, r.name)):
            name = run.name
            dropped = (f", {run.dropped_blocks} blocks ({run.dropped_rows} rows per board) "
                       f"dropped waiting for its description" if run.dropped_blocks else "")
            if run.run is None:
                lines.append(f"  {name}: no run description read, nothing written{dropped}")
                continue
            # A run whose last write failed: the file holds what the last good write left.
            error = self.write_errors.get((run.host, run.epoch))
            in_file = self.written.get((run.host, run.epoch), (0, 0))[0]
            rows = f"{run.rows} rows" if error is None else (
                f"{in_file} rows in the file of {run.rows} read")
            for board in run._ids():
                b = run.boards.get(str(board), {})
                lines.append(
                    f"  {name}/board_{board}: {rows}, {b.get('lost_blocks', 0)} blocks "
                    f"({b.get('lost_scans_transport', 0)} scans) lost in transport, "
                    f"{b.get('lost_scans', 0)} scans lost on the host")
            unwritable = (f", {run.unwritable_rows} rows of single boards unwritable"
                          if run.unwritable_rows else "")
            if run.misshaped_blocks:
                unwritable += (f", {run.misshaped_blocks} blocks ({run.misshaped_rows} rows) "
                               f"skipped: their channels are not the description's")
            outcome = run.outcome() if error is None else (
                f"NOT WRITTEN in full (the last write failed: {error}); the run itself was "
                f"{run.outcome()}")
            lines.append(f"  {name}: {run.gaps} gaps of {run.gap_scans} scans in all, "
                         f"{outcome}{dropped}{unwritable}")
        sub = self.subscription
        if sub.malformed:
            lines.append(f"  {sub.malformed} entries that are not blocks skipped")
        if sub.outages:
            lines.append(f"  servers could not be reached {sub.outages} times"
                         + (f", now: {', '.join(sorted(sub.down))}" if sub.down else ""))
        return "\n".join(lines)


def _keep_freed_memory() -> None:
    """Has glibc's malloc keep memory freed for the next replies instead of giving it back to
    the system and faulting it in again page by page for every entry read (a third of the
    store's CPU at a high rate). Its backlog bound (BACKLOG_BYTES) bounds what it keeps."""
    try:
        import ctypes

        libc = ctypes.CDLL(None)
        libc.mallopt(-1, BACKLOG_BYTES * 2)  # M_TRIM_THRESHOLD
        libc.mallopt(-2, 64 << 20)  # M_TOP_PAD
        libc.mallopt(-3, 32 << 20)  # M_MMAP_THRESHOLD: replies from the heap, not mmap
    except (OSError, AttributeError):
        pass  # another C library: it keeps its own ways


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
    _keep_freed_memory()
    hosts = None if args.hosts is None else [h for h in args.hosts.split(",") if h]
    # SIGTERM ends the store as Ctrl-C does: what was read is written first.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        store = Store(args.urls, args.output, hosts, args.compress)
    except (OSError, ValueError) as error:
        print(f"store: {error}", file=sys.stderr)
        return 1
    except RedisRefusedError as error:
        # A wrong password at the first look for streams: said, not a traceback.
        print(f"store: Redis refused: {error.reply} ({error.url})", file=sys.stderr)
        return 1
    except redis.exceptions.RedisError as error:
        print(f"store: Redis refused: {error}", file=sys.stderr)
        return 1
    status = 0
    try:
        store.run(args.timeout)
    except KeyboardInterrupt:
        pass
    except OSError as error:
        print(f"store: {error}", file=sys.stderr)
        status = 1
    except RedisRefusedError as error:
        # A server started again with another password or other users.
        print(f"store: Redis refused: {error.reply} ({error.url})", file=sys.stderr)
        status = 1
    except redis.exceptions.RedisError as error:
        # A wrong password or a user without the readers' rights: said, not a traceback.
        print(f"store: Redis refused: {error}", file=sys.stderr)
        status = 1
    finally:
        store.close()
    print(store.summary())
    if store.ever_failed:
        # A write that failed (a full disk) can leave HDF5 a file half-closed, which its clean-up
        # at exit crashes on: the store ends without it, having said what the file holds.
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)
    return status


if __name__ == "__main__":
    sys.exit(main())
