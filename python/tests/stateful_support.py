"""What the stateful tests share: the Hypothesis profiles, the counter pattern, bounded calls, a
thread count, the tally a long run prints, and a wait for a writer's lock on its file.

Profiles (QX_HYPOTHESIS_PROFILE): "ci" (the default: few examples, derandomized, the same
sequences every time) and "soak" (QX_EXAMPLES examples from a random seed; scripts/soak.sh
passes --hypothesis-seed so that a failure can be replayed). Neither keeps an example database,
so nothing is written into the source tree.
"""

from __future__ import annotations

import collections
import ctypes
import faulthandler
import os
import sys
import threading
import time
from typing import Any, Callable, Dict, List

import numpy as np
from hypothesis import HealthCheck, Phase, settings

_SLOW_OK = [HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much]

settings.register_profile(
    "ci", derandomize=True, database=None, deadline=None, print_blob=True,
    max_examples=int(os.environ.get("QX_EXAMPLES", "25")), stateful_step_count=15,
    suppress_health_check=_SLOW_OK)
settings.register_profile(
    "soak", derandomize=False, database=None, deadline=None, print_blob=True,
    max_examples=int(os.environ.get("QX_EXAMPLES", "200")), stateful_step_count=25,
    suppress_health_check=_SLOW_OK,
    # A long run reports the sequence it failed with as it is (its steps are printed as they
    # fail): shrinking sequences of whole runs would take longer than the run itself.
    phases=[Phase.explicit, Phase.reuse, Phase.generate])
PROFILE = os.environ.get("QX_HYPOTHESIS_PROFILE", "ci")
settings.load_profile(PROFILE)


def counter(scans: Any, channels: int, board: int) -> np.ndarray:
    """The counter pattern of the scans numbered in `scans` (from the trigger scan, negative
    before it) on board ID `board`: sample k of scan s is s * channels + k + 0x1000 * board."""
    s = np.asarray(scans, dtype=np.int64)[:, None]
    k = np.arange(channels, dtype=np.int64)[None, :]
    return ((s * channels + k + 0x1000 * board) % 65536).astype(np.uint16)


def threads() -> int:
    """The threads of this process now."""
    return len(os.listdir("/proc/self/task"))


def threads_back_to(baseline: int, within: float = 2.0) -> int:
    """Waits (briefly: a joined thread leaves /proc a moment after its join returns) until the
    process has `baseline` threads again; returns the count it last saw."""
    deadline = time.monotonic() + within
    while True:
        now = threads()
        if now <= baseline or time.monotonic() > deadline:
            return now
        time.sleep(0.01)


#: The steps of the current sequence, printed when a call hangs.
TRACE: List[str] = []


def bounded(limit: float, what: str, fn: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
    """Runs fn(*args, **kwargs) on another thread and returns its result or raises what it
    raised. When it takes more than `limit` seconds, prints every thread's stack and the steps
    in TRACE and ends the process with status 70: the hung call still holds the boards, and
    nothing after it could run cleanly (a close would race it)."""
    out: Dict[str, Any] = {}

    def run() -> None:
        try:
            out["value"] = fn(*args, **kwargs)
        except BaseException as e:  # handed to the caller
            out["error"] = e

    t = threading.Thread(target=run, name=f"bounded {what}", daemon=True)
    t.start()
    t.join(limit)
    if t.is_alive():
        print(f"\n{what} did not return within {limit:.0f} s; the stacks:", file=sys.stderr)
        faulthandler.dump_traceback(file=sys.stderr, all_threads=True)
        print("The steps that led to it:\n  " + "\n  ".join(TRACE), file=sys.stderr)
        sys.stderr.flush()
        os._exit(70)
    if "error" in out:
        raise out["error"]
    return out.get("value")


def report_failure(step: str, error: BaseException) -> None:
    """Prints a failing step with the steps before it at once: a failure that depends on
    timing may not come again when Hypothesis replays the sequence."""
    print(f"\nFAILED: {step}: {error!r}\nafter the steps:\n  " + "\n  ".join(TRACE),
          file=sys.stderr)
    TALLY["failures"] += 1


#: What the runs tried, for the long runs' summary.
TALLY: "collections.Counter[str]" = collections.Counter()


def summary(title: str) -> str:
    """The tally as one line per item."""
    lines = [f"{title}: what was tried"]
    for key in sorted(TALLY):
        lines.append(f"  {key}: {TALLY[key]}")
    return "\n".join(lines)


class _Transfer(ctypes.Structure):
    # QxSimTransfer of quenlix_sim.h.
    _fields_ = [("request_type", ctypes.c_uint8), ("request", ctypes.c_uint8),
                ("value", ctypes.c_uint16), ("index", ctypes.c_uint16),
                ("length", ctypes.c_uint16), ("endpoint", ctypes.c_uint8),
                ("bulk_bytes", ctypes.c_uint32), ("data", ctypes.c_uint8 * 64),
                ("ok", ctypes.c_int32), ("seq", ctypes.c_uint32),
                ("begin_ns", ctypes.c_int64), ("end_ns", ctypes.c_int64)]


def _platform() -> ctypes.CDLL:
    """The platform library the quenlix module loaded (it holds the simulated boards)."""
    import quenlix  # noqa: F401 - loads it
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if "libquenlix-platform.so" in path:
                lib = ctypes.CDLL(path)
                lib.QxSim_LogGet.argtypes = [ctypes.c_int, ctypes.c_int,
                                             ctypes.POINTER(_Transfer)]
                return lib
    raise RuntimeError("libquenlix-platform.so is not loaded")


# What a board is asked while it idles or a worker waits: status, nothing that changes it.
STATUS_REQUESTS = {0x2C, 0x2D}


def requests_since(bus: int, start: int) -> List[int]:
    """bRequest of every control transfer bus `bus` logged from entry `start` on (bulk reads
    as 0x100)."""
    lib = _platform()
    out = []
    t = _Transfer()
    i = start
    while lib.QxSim_LogGet(bus, i, ctypes.byref(t)) == 0:
        out.append(0x100 if t.endpoint == 0x86 else t.request)
        i += 1
    return out


def wait_for_lock(name, timeout=10.0):
    """Waits until a writer holds its lock on `name` (its inode is in /proc/locks): only then
    is a second writer sure to come second."""
    deadline = time.monotonic() + timeout
    while True:
        if os.path.exists(name):
            inode = f":{os.stat(name).st_ino} "
            with open("/proc/locks") as locks:
                if any(inode in line for line in locks):
                    return
        assert time.monotonic() < deadline, f"{name} was never locked"
        time.sleep(0.02)
