"""Ring streams of the boards, read as blocks in order and published to Redis Streams as they
go (Boards.stream). Reading what was published needs only stream_reader."""

from __future__ import annotations

import logging as _logging
import numbers as _numbers
import time as _time
import weakref as _weakref
from typing import TYPE_CHECKING, Any, Dict, NamedTuple, Optional

from . import _core, _settings
from ._errors import closed_error as _closed_error
from .runs import Block

if TYPE_CHECKING:
    from .boards import Boards

__all__ = ["Stream", "PublishCounts"]

# The publisher's lines about Redis going away and coming back, as quenlix-acq prints them.
_log = _logging.getLogger("quenlix")


class PublishCounts(NamedTuple):
    """What the publisher of a stream did so far (Stream.publish), in the names of quenlix-acq's
    --json summary: url; streams, the board streams' names ("qx:HOST:bNN"); epoch, the number
    every entry of this stream carries; published, the blocks Redis took (one per board and
    block read); dropped, the blocks dropped (queue full while Redis was slow or gone, or
    refused by it); outages, the times Redis could not be reached; connected, whether it is
    now."""
    url: str
    streams: str
    epoch: int
    published: int
    dropped: int
    outages: int
    connected: bool



class Stream:
    """The blocks of a ring run, in order (see Boards.stream). An iterator; close() (or the end
    of the iteration, a break out of a for loop once it is dropped, or leaving its with block)
    stops the run and leaves the boards ready.

    Attributes:
        settings: the settings the stream is taken with, as configure() took them.
        description: the stream's description (see Block).
        lost_scans: the scans lost so far.
        publish: what its publisher did so far (PublishCounts), None when it does not publish.
    """

    def __init__(self, boards: "Boards", ring_scans: Any, seconds: Optional[float],
                 publish: Optional[str] = None, publish_host: Optional[str] = None,
                 publish_trim: Optional[float] = None) -> None:
        self._boards = boards
        self._stream: Any = None
        self._finishing = False
        self._closed = True
        self._cut = False  # ended by the close of its boards
        self._lost = 0
        self._url = publish
        boards._check_ready("stream()")
        ring_scans = _settings.count("ring_scans", ring_scans)
        boards._check_scans("ring_scans", ring_scans, ring=True)
        seconds = _settings.seconds("seconds", seconds)
        for name, value in (("publish", publish), ("publish_host", publish_host)):
            if value is not None and not isinstance(value, str):
                raise TypeError(f"{name}: {value!r} is not a str")
        if publish_trim is not None:
            if not isinstance(publish_trim, _numbers.Real) or isinstance(publish_trim, bool):
                raise TypeError(f"publish_trim: {publish_trim!r} is not a number of seconds")
            publish_trim = float(publish_trim)
        self.settings: Dict[str, Any] = dict(boards._settings, ring=True)
        boards._claim("stream()")
        try:
            call = f"Boards.stream({ring_scans}, seconds={seconds}"
            if publish is not None:
                call += f", publish={publish!r}"
                call += "" if publish_host is None else f", publish_host={publish_host!r}"
                call += "" if publish_trim is None else f", publish_trim={publish_trim!r}"
            call += ")"
            # The publishing arguments are checked (ValueError) before the run starts.
            self._stream = _core.Stream(boards._core, ring_scans, publish, publish_host,
                                        publish_trim, call)
            self.description: Dict[str, Any] = boards._core.describe(True, 0, 0, False, call)
        except BaseException:
            if self._stream is not None:
                self._stream.close()
            boards._release()
            boards._dispatch()
            raise
        self._closed = False
        boards._active = _weakref.ref(self)
        self._deadline = None if seconds is None else _time.monotonic() + seconds

    @property
    def lost_scans(self) -> int:
        return self._lost if self._closed or self._stream is None else self._stream.lost_scans

    @property
    def publish(self) -> Optional[PublishCounts]:
        if self._stream is None:
            return None
        counts = self._stream.publish_stats()
        if counts is None:
            return None
        return PublishCounts(self._url or "", self._stream.publish_prefix + "bNN",
                             self._stream.publish_epoch, *counts)

    def _say_publisher_lines(self) -> None:
        lines, dropped = self._stream.take_publisher_lines()
        if dropped:
            _log.warning("publisher: %d older lines were dropped", dropped)
        for line in lines:
            _log.warning("publisher: %s", line)

    def _block(self, got: Any) -> Block:
        block = Block(*got)
        block.settings = self.settings
        block.description = self.description
        return block

    def __iter__(self) -> "Stream":
        return self

    def _ended(self) -> BaseException:
        return _closed_error() if self._cut else StopIteration()

    def __next__(self) -> Block:
        if self._closed:
            raise self._ended()
        try:
            while not self._finishing:
                if self._closed:  # closed from another thread
                    raise self._ended()
                if self._deadline is not None and _time.monotonic() >= self._deadline:
                    self._stream.finish()
                    self._finishing = True
                    break
                got = self._stream.next(20)
                self._boards._dispatch()
                self._say_publisher_lines()
                if got is not None:
                    return self._block(got)
            got = self._stream.next(0)
            self._boards._dispatch()
            if got is not None:
                return self._block(got)
        except BaseException:
            self._close(complete=False)
            raise
        self.close()
        raise StopIteration

    def close(self) -> None:
        """Stops the run (if it still goes) and leaves the boards ready. A published stream
        then sends what its publisher still holds (waiting at most 3 s for Redis) and ends
        each board's stream."""
        self._close(complete=not self._cut)

    def _close(self, complete: bool) -> None:
        if self._closed:
            return
        self._closed = True
        self._lost = self._stream.lost_scans
        try:
            self._stream.close(complete)
        finally:
            self._boards._release()
            self._boards._dispatch()
        self._say_publisher_lines()
        counts = self.publish
        if counts is not None and (counts.dropped or counts.outages):
            _log.warning("publishing to %s: %d outage(s), %d block(s) of %d dropped; the "
                         "stream is not affected", counts.url, counts.outages, counts.dropped,
                         counts.dropped + counts.published)

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, kind: Any, *exc: Any) -> None:
        self._close(complete=kind is None and not self._cut)

    def __del__(self) -> None:
        if not getattr(self, "_closed", True):
            self.close()

