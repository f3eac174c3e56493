"""Quenlix boards from Python: open, configure, acquire into numpy, stream.

    import quenlix
    with quenlix.open("sim:0,sim:1") as boards:
        boards.configure(channels=range(4), period="100us")
        run = boards.acquire(10000)
        print(run.data.shape, run.volts()[0, :5, 0])

One set of boards per process: a second quenlix.open() while a Boards is open raises Error
(step "open"); close the first one before.

Threads: calls on one Boards take turns. A call made while another is in progress on the same
Boards (acquire() in another thread, configure() during a stream) raises BusyError at once,
naming the call in progress. close() is the exception: it stops the run of an acquire() or a
stream in another thread, waits for that call to return (it raises Error, step "closed") and
closes the boards; any call on closed boards raises that error too. The library samples on its own threads; while acquire() and
stream() wait, the GIL is released, so other Python threads run. Board events are delivered in
order on the thread that called acquire(), stream() or events(): to the callback set with
on_event, and through events().
"""

from __future__ import annotations

import builtins as _builtins
import collections
import copy as _copy
import logging as _logging
import numbers as _numbers
import os as _os
import threading as _threading
import time as _time
import weakref as _weakref
from typing import Any, Callable, Deque, Dict, List, Mapping, NamedTuple, Optional, Tuple

import numpy as np

from . import _core, _settings
from ._errors import BusyError, Error
from .stream_reader import PublishedBlock, RedisRefusedError, Subscription, subscribe

__all__ = ["open", "Boards", "Run", "Block", "Stream", "PublishCounts", "Event", "Error",
           "BusyError", "Hdf5StreamWriter", "volts", "read_raw", "sim", "lib", "EVENT_NAMES",
           "__version__", "subscribe", "Subscription", "PublishedBlock", "RedisRefusedError"]

#: The project's version, as the compiled module was built with.
__version__: str = _core.__version__

sim = _core.sim
#: The library's 42 exports one to one, for code written against them: the result code comes
#: first, outputs follow it in a tuple (``rc, count, ids = lib.Quenlix_Open_Driver()``);
#: buffers are writable numpy arrays, checked against the byte count passed;
#: ``lib.Quenlix_Start_Driver()`` sends board events to ``lib.events()``.
lib = _core.lib

EVENT_NAMES = {
    0: "finished", 1: "board error", 2: "board lost", 3: "trigger", 4: "progress", 5: "wrap",
    6: "service request", 7: "status bit 5", 8: "board error 2", 9: "no data",
}


# Events kept for events() before the oldest are dropped: the native part's own limit.
_MAX_PENDING_EVENTS = _core.MAX_PENDING_EVENTS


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


class Event(NamedTuple):
    """A board event: the board's ID, the event code and its name."""
    board: int
    code: int
    name: str


def volts(codes: np.ndarray, description: Mapping[str, Any]) -> np.ndarray:
    """The codes in volts, float64 of the codes' shape: (value - offset) * scale, the value
    read as unsigned 16-bit for code "straight_binary" and as signed for "twos_complement".

    `description` gives code, scale and offset: a Run's or Block's description, the one
    read_raw() returns, or an HDF5 data set's attributes (dict(f["board_0"].attrs)). The
    conversion is the acquisition layer's, the one every output uses. Raises KeyError for a
    description without those fields, ValueError for an unknown code.
    """
    return _core.to_volts(codes, str(description["code"]), float(description["scale"]),
                          float(description["offset"]))


def read_raw(path: str) -> Tuple[np.ndarray, Dict[str, Any]]:
    """Reads a raw file of quenlix-acq and its description (`path` + ".json").

    Returns (data, description): data as uint16 of shape (boards, rows, channels), like
    Run.data, with the whole rows the file holds; the description in the current names (as
    Run.description), also for a description of the older format (no "format" field, or
    "quenlix-raw 1"). volts(data, description) gives the volts. Raises OSError when a file
    cannot be read, ValueError for a description that cannot be.
    """
    with _builtins.open(_os.fspath(path) + ".json", encoding="utf-8") as f:
        description = _core.read_raw_description(f.read())
    boards = len(description["boards"])
    channels = len(description["channels"])
    if boards == 0 or channels == 0:
        raise ValueError(f"{path}.json describes no boards or no channels")
    words = np.fromfile(path, dtype="<u2")
    rows = len(words) // (boards * channels)
    data = words[: rows * boards * channels].reshape(rows, boards, channels)
    return data.transpose(1, 0, 2).astype(np.uint16, copy=False), description


class Run:
    """A finished single run.

    Attributes:
        data: uint16 array of shape (boards, rows, channels), the pre-trigger rows first.
        description: the run's description, a dict with the names every output uses (the raw
            file's description, the HDF5 attributes, quenlix-acq's --json summary): boards
            (id, serial, firmware), channels, range, range_volts, input_mode, code, scale and
            offset, sample_period_s, trigger_row, rows, complete, settings as sent, tool,
            invocation, start_time_utc, ...
        trigger_row: the row of the trigger scan (the rows before it are the history).
        sample_period_s: the sampling period in seconds.
        ids, serials, firmware: the boards, in the order of `data`.
        settings: the settings the run was taken with, as configure() took them.

    Older names, still working: trigger_index (trigger_row), period (sample_period_s).
    """

    def __init__(self, data: np.ndarray, description: Dict[str, Any],
                 settings: Dict[str, Any]) -> None:
        self.data = data
        self.description = description
        self.settings = settings

    @property
    def trigger_row(self) -> int:
        return int(self.description["trigger_row"])

    @property
    def sample_period_s(self) -> float:
        return float(self.description["sample_period_s"])

    @property
    def ids(self) -> List[int]:
        return [b["id"] for b in self.description["boards"]]

    @property
    def serials(self) -> List[str]:
        return [b["serial"] for b in self.description["boards"]]

    @property
    def firmware(self) -> List[int]:
        return [b["firmware"] for b in self.description["boards"]]

    @property
    def trigger_index(self) -> int:
        """The older name of trigger_row."""
        return self.trigger_row

    @property
    def period(self) -> float:
        """The older name of sample_period_s."""
        return self.sample_period_s

    def volts(self) -> np.ndarray:
        """The samples in volts, float64, the shape of `data` (quenlix.volts)."""
        return volts(self.data, self.description)

    def time(self) -> np.ndarray:
        """Seconds from the trigger scan of every row, float64 of shape (rows,)."""
        rows = self.data.shape[1]
        return (np.arange(rows, dtype=np.float64) - self.trigger_row) * self.sample_period_s

    def save_hdf5(self, path: str, compression: int = 1) -> None:
        """Writes the run as an HDF5 file: one data set per board with the run's description
        as attributes (the layout is in the README). `compression` is the deflate level, 0 for
        none. Raises TypeError, before anything is written, when `data` is not uint16 codes."""
        if not (isinstance(self.data, np.ndarray) and self.data.dtype.kind == "u"
                and self.data.dtype.itemsize == 2):
            raise TypeError(f"data must be a uint16 array of codes, not "
                            f"{getattr(self.data, 'dtype', type(self.data).__name__)}")
        f = _core.Hdf5File(path, self.description, compression,
                           f"Run.save_hdf5({path!r}, compression={compression})")
        f.append(self.data)
        f.finish()


class _BlockFields(NamedTuple):
    data: np.ndarray
    first_scan: int
    lost_scans: int


class Block(_BlockFields):
    """A block of a ring stream.

    data: uint16 array (boards, rows, channels); first_scan: the number of its first row,
    counted from the first scan of the run; lost_scans: scans overwritten in the ring between
    the previous block and this one because the reader fell behind (0 when none were). A block
    may have no rows and only lost scans: the last one, when the reader fell behind at the end.
    Not part of the tuple: settings, the settings the stream was taken with (as Run.settings);
    description, the stream's description (as Run.description, with ring true and trigger_row
    0; its rows and gaps are the blocks' to count).
    """
    settings: Dict[str, Any]
    description: Dict[str, Any]

    def volts(self) -> np.ndarray:
        """The block's samples in volts, float64, the shape of `data` (quenlix.volts)."""
        return volts(self.data, self.description)


class Hdf5StreamWriter:
    """Writes the blocks of a ring stream to an HDF5 file as they come: another process can read
    the rows written so far while the run goes on (the file is flushed at least once a second),
    and scans lost between blocks are recorded in its gaps table.

        with quenlix.Hdf5StreamWriter("ring.h5", boards) as out:
            for block in boards.stream(262144, seconds=60):
                out.write(block)
    """

    def __init__(self, path: str, boards: "Boards", compression: int = 1) -> None:
        if boards._layer is None:
            raise ValueError("configure() the boards before writing a stream")
        call = f"Hdf5StreamWriter({path!r}, compression={compression})"
        # stream() samples in ring mode; the start time is the file's, stamped as it is made.
        description = dict(boards._core.describe(True, 0, 0, False, call), start_time_utc="")
        self._file = _core.Hdf5File(path, description, compression, call)
        self._position = 0

    def write(self, block: "Block") -> None:
        """Appends a block; its lost scans go into the gaps table first."""
        if block.lost_scans:
            self._file.add_gap(self._position, block.lost_scans)
        self._file.append(block.data)
        self._position = block.first_scan + block.data.shape[1]

    def close(self) -> None:
        """Marks the file complete and closes it."""
        self._file.finish()

    def __enter__(self) -> "Hdf5StreamWriter":
        return self

    def __exit__(self, kind: Any, *exc: Any) -> None:
        if kind is None:
            self.close()
        else:  # the run was cut short (Ctrl-C, an error): the file says so and stays incomplete
            self._file.finish_incomplete(f"stopped by {kind.__name__}")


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


def _closed_error() -> Error:
    detail = "the boards are closed; open them again with quenlix.open()"
    return Error("closed", -1, 0, detail, "", "closed: " + detail)


class Boards:
    """The boards of one open. Use quenlix.open(); closing stops sampling and closes them."""

    def __init__(self, devices: Optional[str] = None) -> None:
        self._core: Any = None
        self._closed = False
        self._busy: Optional[str] = None
        self._busy_lock = _threading.Lock()
        self._active: Optional[Callable[[], Optional[Stream]]] = None
        if _core.boards_held():
            # Checked before the device list changes under the boards already open.
            detail = ("the boards are already open in this process; close the Boards that "
                      "holds them first (its close(), or the end of its with block)")
            raise Error("open", -1, 0, detail, "", "open: " + detail)
        if devices is not None:
            sim.configure(devices)
        self._core = _core.Session()
        self._layer: Optional[_core.Settings] = None  # as sent, by the layer's fields
        self._settings: Dict[str, Any] = {}
        self.on_event: Optional[Callable[[Event], None]] = None
        # The latest events for events(); older ones past the limit are counted, not kept.
        self._pending: Deque[Event] = collections.deque(maxlen=_MAX_PENDING_EVENTS)
        self.events_dropped = 0
        self._core.open()
        # Entries that gave no board the library serves: said, not silently dropped (an open
        # that finds no usable board names them in its error instead).
        for note in sim.notes():
            _log.warning("%s", note)

    # -- turns
    def _claim(self, call: str) -> None:
        with self._busy_lock:
            if self._busy is not None:
                raise BusyError(call, self._busy)
            self._busy = call

    def _release(self) -> None:
        with self._busy_lock:
            self._busy = None

    def _check_open(self) -> None:
        if self._closed:
            raise _closed_error()

    def _check_ready(self, call: str) -> None:
        """Raises unless the boards are open and configured for `call`."""
        self._check_open()
        if self._layer is None:
            raise ValueError(f"configure() the boards before {call}")

    # -- identity
    @property
    def ids(self) -> List[int]:
        """Board IDs, in the library's order."""
        return list(self._core.ids)

    @property
    def serials(self) -> List[str]:
        """Serial numbers, in the order of `ids`."""
        return list(self._core.serials)

    @property
    def firmware(self) -> List[int]:
        """Firmware versions, in the order of `ids` (-1 when it could not be read)."""
        return list(self._core.firmware)

    # -- life
    def close(self) -> None:
        """Ends a stream still open on these boards, stops sampling, stops the driver and
        closes the boards. Another quenlix.open() may follow. A call in progress in another
        thread (acquire(), a stream being read) is stopped first and raises Error (step
        "closed"); close() waits for it. A second close() does nothing."""
        self._closed = True
        stream = self._active() if self._active is not None else None
        if stream is not None:
            stream._cut = True
            stream.close()
        if self._core is not None:
            self._core.close()

    def __enter__(self) -> "Boards":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # -- settings
    def configure(self, defaults: bool = False, **changes: Any) -> None:
        """Changes the settings named, on top of the current ones (the console's defaults at the
        first call, or with defaults=True), and sends them to every board in the console's order.

        Keywords: the keys of the table of settings (_settings.TABLE), each listed below with
        what it takes; the keywords before (pre_memory, clock, period, ext_freq, ext_divider,
        scan_interval, transfer_size) are still taken for their keys, period and scan_interval
        then also as seconds, and so are the value names before ("single", "diff", "binary",
        "twos"). ring is accepted for compatibility and implied by the method: stream()
        samples in ring mode and acquire() a single run, whatever it says (ring=True still
        refuses pre_trigger_memory_code, as quenlix-acq's --ring does). settings then reads
        the settings back by key, each value as every output's JSON settings holds it
        (configure(code="twos") reads back "code": "twos_complement").

        The settings are checked by the acquisition layer's check, the one quenlix-acq uses.
        Raises ValueError before anything is sent, listing every problem and starting with the
        first one's setting ("level_low: must be below level_high ..."); Error when a board
        refuses (the settings stay as they were); BusyError during another call.
        """
        self._check_open()
        base = None if defaults or self._layer is None else self._settings
        layer, merged = _settings.check(base, **changes)
        self._claim("configure()")
        try:
            self._core.configure(layer)
        finally:
            self._release()
        self._layer, self._settings = layer, merged

    configure.__doc__ = (configure.__doc__ or "") + _settings.keyword_help("        ")

    @property
    def settings(self) -> Dict[str, Any]:
        """The current settings by key, as every output's JSON settings holds them (empty
        before the first configure())."""
        return dict(self._settings)

    @property
    def period(self) -> float:
        """The sampling period in seconds the boards were given."""
        return self._core.period

    def _check_scans(self, name: str, scans: int, ring: bool) -> None:
        assert self._layer is not None
        settings = _copy.copy(self._layer)
        settings.ring = ring
        # A count beyond 64 bits is judged at the edge, and named as it was given.
        near = min(scans, 2**63 - 1)
        problem = _core.scan_count_problem(settings, near, "" if near == scans else str(scans))
        if problem:
            raise ValueError(f"{name}: {problem}")
        if ring:
            # Settings that configure() took for a single run may not make a ring run (a ring
            # never reads pre-trigger history): the same check names them.
            problems = _core.check(settings)
            if problems:
                raise ValueError("; ".join(f"{setting}: {text}" for setting, text in problems))

    # -- events
    def _dispatch(self) -> None:
        taken, dropped = self._core.take_events()
        self.events_dropped += dropped
        for board, code in taken:
            event = Event(board, code, EVENT_NAMES.get(code, f"event {code}"))
            if len(self._pending) == _MAX_PENDING_EVENTS:
                self.events_dropped += 1
            self._pending.append(event)
            if self.on_event is not None:
                self.on_event(event)

    def events(self, wait: float = 0.0) -> List[Event]:
        """The board events since the last call, oldest first, waiting up to `wait` seconds for
        events that are still queued. During another call on these boards (a stream being read,
        acquire() in another thread) it returns the events collected so far without waiting.
        The latest 65,536 are kept: older ones (a fast board with a small ring wraps tens of
        thousands of times a second) are dropped and counted in `events_dropped`. Raises Error
        (step "closed") once the boards are closed."""
        self._check_open()
        try:
            self._claim("events()")
        except BusyError:
            pass  # the call in progress takes the events from the queue
        else:
            try:
                limit = _settings.seconds("wait", wait) if wait else None
                self._core.poll_events(int(limit * 1000) if limit else 0)
            finally:
                self._release()
        self._dispatch()
        out = list(self._pending)
        self._pending.clear()
        return out

    # -- sampling
    def acquire(self, scans: int, timeout: Optional[float] = None) -> Run:
        """Samples `scans` scans per board after the trigger and reads them, with the history
        of a pre-trigger run, into one numpy array (the library writes into it directly). A
        single run, whatever configure()'s ring says.

        `scans`: a whole number (TypeError otherwise) from 1 to what a board's run holds
        (ValueError otherwise, before anything is sent). `timeout`: None (no limit) or seconds
        above 0.

        Raises Error on a board failure or a timeout; KeyboardInterrupt stops the run;
        BusyError during another call on these boards.
        """
        self._check_ready("acquire()")
        scans = _settings.count("scans", scans)
        self._check_scans("scans", scans, ring=False)
        timeout = _settings.seconds("timeout", timeout)
        settings = dict(self._settings, ring=False)
        self._claim("acquire()")
        try:
            data, trigger = self._core.acquire(scans, timeout)
            call = f"Boards.acquire({scans}, timeout={timeout})"
            description = self._core.describe(False, trigger, data.shape[1], True, call)
        finally:
            self._release()
            self._dispatch()
        return Run(data, description, settings)

    def stream(self, ring_scans: int, seconds: Optional[float] = None,
               publish: Optional[str] = None, publish_host: Optional[str] = None,
               publish_trim: Optional[float] = None) -> Stream:
        """Ring sampling into a ring of `ring_scans` scans per board, read behind the boards as
        blocks in order, for `seconds` (None: until the loop is left). Scans the reader could
        not keep up with are counted in the blocks' lost_scans, never dropped silently. Ring
        mode, whatever configure()'s ring says.

        `ring_scans`: a whole number (TypeError otherwise); the ring must hold at least 4
        transfer blocks, and at most what a board's run holds (ValueError otherwise).
        `seconds`: None or seconds above 0.

        Leaving the loop (break), Ctrl-C and a board failure (raised as Error) stop the run and
        leave the boards ready for the next one. Until the stream ends, other calls on these
        boards raise BusyError.

        `publish`: "redis://[USER@]HOST[:PORT]" also sends every block to Redis Streams, through
        the publisher quenlix-acq --publish uses (the same streams, entries and rules; the
        password from QUENLIX_REDIS_PASSWORD, never from the URL). `publish_host`: the HOST of
        the stream names qx:HOST:bNN (default: this machine's name). `publish_trim`: seconds
        of the newest data each board's stream keeps (default 60). Reading never waits on
        Redis: when it is slow or gone, the oldest queued blocks are dropped and counted, and
        the publisher connects again by itself, saying so through the "quenlix" logger. The
        stream's `publish` gives the counts. A URL, host name or trim that quenlix-acq refuses
        raises ValueError (TypeError for another type) before anything is sent.
        """
        return Stream(self, ring_scans, seconds, publish, publish_host, publish_trim)


def open(devices: Optional[str] = None) -> Boards:  # noqa: A001 - the package's verb
    """Finds and opens the boards and starts the driver.

    `devices` is a device list in the syntax of QUENLIX_DEVICES ("sim:0,sim:1",
    "usb:VVVV:PPPP"); it replaces the device list for the process. None reads QUENLIX_DEVICES.
    Use it as a context manager: the boards are closed on leaving, also after an exception.
    Raises Error (step "open") while another Boards of the process is open: close it first.
    An entry that gives no board the library serves (malformed, or a board ID above 15: the
    library serves 0..15) is a warning of the "quenlix" logger, in the words of sim.notes();
    when no usable board is left, the Error names them.
    """
    return Boards(devices)
