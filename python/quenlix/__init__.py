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

The package in layers, over the compiled module quenlix._core: boards (open, Boards and their
settings and events), runs (Run, Block, volts), streams (Boards.stream and its publishing),
files (raw files read back, streams written to HDF5); stream_reader and the exceptions are pure
Python and need only numpy and python3-redis, so that a host that only reads published runs
can import them (quenlix.subscribe) without the compiled module.
"""

from __future__ import annotations

# Names the package's namespace held before it was split into modules, kept for code that
# reached them through it.
import collections  # noqa: F401
import importlib as _importlib
from typing import (Any, Callable, Deque, Dict, List, Mapping, NamedTuple,  # noqa: F401
                    Optional, Tuple)

import numpy as np  # noqa: F401

from ._errors import BusyError, Error
from .stream_reader import PublishedBlock, RedisRefusedError, Subscription, subscribe

# The names that need the compiled module (from boards, runs, streams and files).
_COMPILED_NAMES = frozenset({
    "open", "Boards", "Event", "EVENT_NAMES", "sim", "lib", "Run", "Block", "volts", "Stream",
    "PublishCounts", "read", "read_raw", "Hdf5StreamWriter", "__version__",
})

try:
    # Imported by its full name: a missing module is then named as such in the error.
    _core = _importlib.import_module("quenlix._core")
except ImportError as _error:
    # Without it only the reader of published runs and the exceptions are here; every other
    # name raises an ImportError that says why.
    _core_error: Optional[ImportError] = _error
    del _error
else:
    _core_error = None

if _core_error is None:
    from . import _settings, boards, files, runs, streams
    from .boards import EVENT_NAMES, Boards, Event, lib, open, sim
    from .files import Hdf5StreamWriter, read, read_raw
    from .runs import Block, Run, volts
    from .streams import PublishCounts, Stream

    #: The project's version, as the compiled module was built with.
    __version__: str = _core.__version__

    # Names the package's namespace held before it was split into modules, kept for code that
    # reached them through it.
    from ._errors import closed_error as _closed_error  # noqa: F401
    from .boards import _MAX_PENDING_EVENTS, _log  # noqa: F401
    from .runs import _BlockFields  # noqa: F401
else:
    def __getattr__(name: str) -> Any:
        if name in _COMPILED_NAMES:
            raise ImportError(
                f"quenlix.{name} needs the compiled module quenlix._core, which cannot be "
                f"imported ({_core_error}); only quenlix.subscribe, quenlix.stream_reader and "
                f"the exceptions work without it", name="quenlix._core") from _core_error
        raise AttributeError(f"module 'quenlix' has no attribute {name!r}")

__all__ = ["open", "Boards", "Run", "Block", "Stream", "PublishCounts", "Event", "Error",
           "BusyError", "Hdf5StreamWriter", "volts", "read", "read_raw", "sim", "lib", "EVENT_NAMES",
           "__version__", "subscribe", "Subscription", "PublishedBlock", "RedisRefusedError"]
if _core_error is not None:
    __all__ = [name for name in __all__ if name not in _COMPILED_NAMES]
