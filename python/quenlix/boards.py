"""The boards of a process: opening them, their settings, their events and their runs."""

from __future__ import annotations

import collections
import copy as _copy
import logging as _logging
import threading as _threading
from typing import Any, Callable, Deque, Dict, List, NamedTuple, Optional

from . import _core, _settings
from ._errors import BusyError, Error
from ._errors import closed_error as _closed_error
from .runs import Run
from .streams import Stream

__all__ = ["open", "Boards", "Event", "EVENT_NAMES", "sim", "lib"]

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


# The device list's notes about entries that give no board.
_log = _logging.getLogger("quenlix")


class Event(NamedTuple):
    """A board event: the board's ID, the event code and its name."""
    board: int
    code: int
    name: str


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

    def __repr__(self) -> str:
        if self._closed:
            return "Boards(closed)"
        settings = "not configured" if self._layer is None else ", ".join(
            f"{k}={v!r}" for k, v in self._settings.items()
            if k in ("channels", "period_us", "range", "code", "trigger", "ring"))
        return f"Boards(ids={self.ids}, serials={self.serials}, {settings})"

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
        (configure(code="twos") reads back "code": "twos_complement"). The keys every output's
        JSON settings holds beside them (range_volts, trigger_source, trigger_type) are taken
        too, so that a file's settings set the boards up again: each must agree with the
        setting given or current (range_volts alone selects the range), else ValueError names
        both; settings leaves them out.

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
        note = _core.period_note(layer)
        if note:
            _log.warning("%s", note)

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
    def acquire(self, scans: Optional[int] = None, timeout: Optional[float] = None, *,
                duration: Any = None) -> Run:
        """Samples `scans` scans per board after the trigger and reads them, with the history
        of a pre-trigger run (pre_trigger: exactly the scans asked for, where the boards held
        them), into one numpy array (the library writes into it directly). A single run,
        whatever configure()'s ring says.

        `scans`: a whole number (TypeError otherwise) from 1 to what a board's run holds
        (ValueError otherwise, before anything is sent). `duration`, instead of scans: the
        fewest scans that cover it at the configured period, as text with its unit ("2s",
        "500ms", "2min") or seconds as a number, as quenlix-acq's --duration takes it (ValueError
        for both or neither, or a duration that is none). `timeout`: None (no limit) or seconds
        above 0.

        Raises Error on a board failure or a timeout: its `run` is then the Run of the scans
        taken until then (description complete False with the failure, as quenlix-acq's file
        of such a run), or None when nothing was taken; KeyboardInterrupt stops the run;
        BusyError during another call on these boards.
        """
        self._check_ready("acquire()")
        if (scans is None) == (duration is None):
            raise ValueError("scans: give a scan count or a duration (one of the two)")
        if duration is not None:
            scans = _settings.duration_scans(self._layer, duration)
        scans = _settings.count("scans", scans)
        self._check_scans("scans", scans, ring=False)
        timeout = _settings.seconds("timeout", timeout)
        settings = dict(self._settings, ring=False)
        call = f"Boards.acquire({scans}, timeout={timeout})"
        self._claim("acquire()")
        try:
            try:
                data, trigger = self._core.acquire(scans, timeout)
            except Error as error:
                partial = getattr(error, "_partial", None)
                if partial is not None:
                    data, trigger, failure = partial
                    del error._partial
                    description = self._core.describe(False, trigger, data.shape[1], False,
                                                      call, failure)
                    error.run = Run(data, description, settings)
                raise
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
