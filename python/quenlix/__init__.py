"""Quenlix boards from Python: open, configure, acquire into numpy, stream.

    import quenlix
    with quenlix.open("sim:0,sim:1") as boards:
        boards.configure(channels=range(4), period="100us")
        run = boards.acquire(10000)
        print(run.data.shape, run.volts()[0, :5, 0])

Threads: a Boards object belongs to one thread at a time. The library samples on its own
threads; while acquire() and stream() wait, the GIL is released, so other Python threads run.
Board events are delivered in order on the thread that called acquire(), stream() or events():
to the callback set with on_event, and through events().
"""

from __future__ import annotations

import time as _time
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional

import numpy as np

from . import _core, _settings
from ._errors import Error

__all__ = ["open", "Boards", "Run", "Block", "Event", "Error", "Hdf5StreamWriter", "sim", "lib",
           "EVENT_NAMES"]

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


class Event(NamedTuple):
    """A board event: the board's ID, the event code and its name."""
    board: int
    code: int
    name: str


def _volts(data: np.ndarray, range_code: int, ad_code: int) -> np.ndarray:
    step = _core.range_volts(range_code) / 32768.0
    if ad_code == 1:
        return data.view(np.int16).astype(np.float64) * step
    return (data.astype(np.float64) - 32768.0) * step


class Run:
    """A finished single run.

    Attributes:
        data: uint16 array of shape (boards, rows, channels), the pre-trigger rows first.
        trigger_index: the row of the trigger scan (the rows before it are the history).
        period: the sampling period in seconds.
        ids, serials, firmware: the boards, in the order of `data`.
        settings: the settings the run was taken with, as configure() took them.
    """

    def __init__(self, data: np.ndarray, trigger_index: int, period: float, ids: List[int],
                 serials: List[str], firmware: List[int], settings: Dict[str, Any],
                 layer: Dict[str, Any]) -> None:
        self.data = data
        self.trigger_index = trigger_index
        self.period = period
        self.ids = ids
        self.serials = serials
        self.firmware = firmware
        self.settings = settings
        self._layer = layer

    def volts(self) -> np.ndarray:
        """The samples in volts, float64, the shape of `data`."""
        return _volts(self.data, self._layer["range"], self._layer["ad_code"])

    def time(self) -> np.ndarray:
        """Seconds from the trigger scan of every row, float64 of shape (rows,)."""
        rows = self.data.shape[1]
        return (np.arange(rows, dtype=np.float64) - self.trigger_index) * self.period

    def save_hdf5(self, path: str, compression: int = 1) -> None:
        """Writes the run as an HDF5 file: one data set per board with its scaling, the settings
        and the boards' identities (the layout is in the README). `compression` is the deflate
        level, 0 for none."""
        f = _core.Hdf5File(path, self._layer, self.ids, self.serials, self.firmware,
                           self.period, self.trigger_index, int(compression),
                           f"Run.save_hdf5({path!r}, compression={compression})")
        f.append(self.data)
        f.finish()


class Block(NamedTuple):
    """A block of a ring stream.

    data: uint16 array (boards, rows, channels); first_scan: the number of its first row,
    counted from the first scan of the run; lost_scans: scans overwritten in the ring between
    the previous block and this one because the reader fell behind (0 when none were).
    """
    data: np.ndarray
    first_scan: int
    lost_scans: int


class Hdf5StreamWriter:
    """Writes the blocks of a ring stream to an HDF5 file as they come: another process can read
    the rows written so far while the run goes on (the file is flushed at least once a second),
    and scans lost between blocks are recorded in its gaps table.

        with quenlix.Hdf5StreamWriter("ring.h5", boards) as out:
            for block in boards.stream(262144, seconds=60):
                out.write(block)
    """

    def __init__(self, path: str, boards: "Boards", compression: int = 1) -> None:
        if boards._layer is None or not boards._layer["ring"]:
            raise ValueError("configure(ring=True) the boards before writing a stream")
        self._file = _core.Hdf5File(path, boards._layer, boards.ids, boards.serials,
                                    boards.firmware, boards.period, 0, int(compression),
                                    f"Hdf5StreamWriter({path!r}, compression={compression})")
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

    def __exit__(self, *exc: Any) -> None:
        self.close()


class Boards:
    """The boards of one open. Use quenlix.open(); closing stops sampling and closes them."""

    def __init__(self, devices: Optional[str] = None) -> None:
        if devices is not None:
            sim.configure(devices)
        self._core = _core.Session()
        self._layer: Optional[Dict[str, Any]] = None
        self._settings: Dict[str, Any] = {}
        self.on_event: Optional[Callable[[Event], None]] = None
        self._pending: List[Event] = []
        self._core.open()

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
        """Stops sampling, stops the driver and closes the boards."""
        self._core.close()

    def __enter__(self) -> "Boards":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # -- settings
    def configure(self, **settings: Any) -> None:
        """Sends the settings to every board, in the console's order, over the console's defaults.

        Keywords: channels (scan order, e.g. range(4)), range (10.24, 5.12, 2.56, 1.28 volts),
        input_mode ("single", "diff"), code ("binary", "twos"), trigger ("soft", "level+",
        "level-", "rise", "fall", "out-range", "in-range", "dual+", "dual-", "ext-rise",
        "ext-fall"), level_low and level_high (0-255), pre_memory (0-7 x 1,048,576 words of
        history), clock ("int20", "int16", "ext-fall", "ext-rise"), period ("64us", "1ms", or
        seconds), ext_freq (Hz), ext_divider, scan_interval ("4us"), transfer_size (0-13),
        event_mask (None: the console's), ring (True for stream()).

        Raises ValueError naming the setting before anything is sent; Error when a board
        refuses.
        """
        layer, merged = _settings.check(**settings)
        self._core.configure(layer)
        self._layer, self._settings = layer, merged

    @property
    def period(self) -> float:
        """The sampling period in seconds the boards were given."""
        return self._core.period

    # -- events
    def _dispatch(self) -> None:
        for board, code in self._core.take_events():
            event = Event(board, code, EVENT_NAMES.get(code, f"event {code}"))
            self._pending.append(event)
            if self.on_event is not None:
                self.on_event(event)

    def events(self, wait: float = 0.0) -> List[Event]:
        """The board events since the last call, oldest first, waiting up to `wait` seconds for
        events that are still queued."""
        self._core.poll_events(int(wait * 1000))
        self._dispatch()
        out, self._pending = self._pending, []
        return out

    # -- sampling
    def acquire(self, scans: int, timeout: Optional[float] = None) -> Run:
        """Samples `scans` scans per board after the trigger and reads them, with the history
        of a pre-trigger run, into one numpy array (the library writes into it directly).

        Raises Error on a board failure or a timeout; KeyboardInterrupt stops the run.
        """
        if self._layer is None:
            raise ValueError("configure() the boards before acquire()")
        try:
            data, trigger = self._core.acquire(int(scans), timeout)
        finally:
            self._dispatch()
        return Run(data, trigger, self.period, self.ids, self.serials, self.firmware,
                   dict(self._settings), dict(self._layer))

    def stream(self, ring_scans: int, seconds: Optional[float] = None) -> Iterator[Block]:
        """Ring sampling into a ring of `ring_scans` scans per board, read behind the boards as
        blocks in order, for `seconds` (None: until the loop is left). Scans the reader could
        not keep up with are counted in the blocks' lost_scans, never dropped silently.

        Leaving the loop (break), Ctrl-C and a board failure (raised as Error) stop the run and
        leave the boards ready for the next one.
        """
        if self._layer is None:
            raise ValueError("configure(ring=True) the boards before stream()")
        stream = _core.Stream(self._core, int(ring_scans))
        deadline = None if seconds is None else _time.monotonic() + seconds
        try:
            while deadline is None or _time.monotonic() < deadline:
                got = stream.next(20)
                self._dispatch()
                if got is not None:
                    yield Block(*got)
            stream.finish()
            while True:
                got = stream.next(0)
                self._dispatch()
                if got is None:
                    break
                yield Block(*got)
        finally:
            stream.close()
            self._dispatch()


def open(devices: Optional[str] = None) -> Boards:  # noqa: A001 - the package's verb
    """Finds and opens the boards and starts the driver.

    `devices` is a device list in the syntax of QUENLIX_DEVICES ("sim:0,sim:1",
    "usb:VVVV:PPPP"); it replaces the device list for the process. None reads QUENLIX_DEVICES.
    Use it as a context manager: the boards are closed on leaving, also after an exception.
    """
    return Boards(devices)
