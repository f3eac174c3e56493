"""Random sequences of what a user of the quenlix package does, against simulated boards with the
counter or the hash pattern (patterns.py): open (1-4 boards in any bus order, paced or not),
configure (valid and invalid values), acquire (with and without timeouts that abandon runs),
stream (rings around the transfer block, consumers that stall or break), pulled boards, failing
requests, a second open, calls from a second thread, close.

After every step: every word handed out is the pattern's; a single run holds the history the
board kept (its length from the settings: trigger_after, memory and channels), also of a memory
that wrapped; every block follows the last with its lost scans counted; the events a run must
post came, once each where they are once; a refused call sent nothing to a board; every call
returned within its bound; only a fault or a timeout of a run that could not end in time fails
a call; after a failure a new open and run succeed; no thread is left after close.

QX_HYPOTHESIS_PROFILE=soak QX_EXAMPLES=N runs it long (scripts/soak.sh api).
"""

from __future__ import annotations

import os
import subprocess
import sys
import threading
import time
from typing import Any, Dict, List, Optional

import collections

import numpy as np
import pytest
from hypothesis import strategies as st
from hypothesis.stateful import (RuleBasedStateMachine, invariant, precondition, rule,
                                 run_state_machine_as_test)

import quenlix
from patterns import pattern
from stateful_support import PROFILE, STATUS_REQUESTS, TALLY, TRACE, bounded, requests_since, \
    summary, threads, threads_back_to

# Bounds of one call beyond the time it is asked to sample.
CALL_BOUND = 30.0
MAX_RUN_WORDS = 2**31 // 2 - 1  # a board's run holds at most this many words
MEMORY_STEP = 1048576  # words of pre-trigger memory per step of pre_memory
# Scans before the trigger that wrap one step of memory at every channel count, and seven at 7.
WRAPPING_TRIGGER_AFTER = 1100000
# Events a run of boards without a fault never posts: board error, board lost, error 2, no data.
FAULT_EVENTS = {1, 2, 8, 9}
# The master's event mask when the settings give none (quenlix.h): trigger, progress, wrap,
# service request.
DEFAULT_MASTER_MASK = 0x0F

# Request codes a failure can be injected into (quenlix_sim.h): any control transfer, bulk
# reads, and the settings, run-control and status requests.
FAILING_REQUESTS = [-1, 0x100, 0x24, 0x25, 0x27, 0x28, 0x2B, 0x2C, 0x2D, 0x2E]

# Settings, valid values and values configure() must refuse, by keyword.
VALID = {
    "channels": st.one_of(
        st.lists(st.integers(0, 15), min_size=1, max_size=16),
        st.integers(1, 16).map(lambda n: range(n)),
        st.integers(0, 15),
        st.sampled_from(["0-3", "0-3,8", "15"])),  # text as quenlix-acq takes it
    "range": st.sampled_from([10.24, 5.12, 2.56, 1.28, 0, 3, "5.12", "1"]),  # volts or a code
    "input_mode": st.sampled_from(["single", "single", "diff"]),
    "code": st.sampled_from(["binary", "twos"]),
    "trigger": st.sampled_from(["soft", "soft", "soft", "level+", "level-", "rise", "fall", "out-range",
                                "in-range", "dual+", "dual-", "ext-rise", "ext-fall"]),
    "level_low": st.one_of(st.integers(0, 120), st.integers(0, 255)),
    "level_high": st.one_of(st.integers(130, 255), st.integers(0, 255)),
    "pre_memory": st.one_of(st.just(0), st.integers(0, 7)),
    "clock": st.sampled_from(["int20", "int20", "int16", "ext-fall", "ext-rise"]),
    "period": st.sampled_from(["64us", "100us", "128us", "250us", "1ms", 0.0002, "20us"]),
    "ext_freq": st.sampled_from([0, 1000000, 500000]),
    "ext_divider": st.sampled_from([0, 0, 1, 20]),
    "scan_interval": st.sampled_from(["4us", "5us", "10us", 4e-6]),
    "transfer_size": st.integers(0, 13),
    "event_mask": st.sampled_from([None, 0, 0x0F, 0x1F]),
}
INVALID = {
    "channels": st.sampled_from([[], [16], [-1], list(range(17)), "0-16", "3-0", [1.5]]),
    "range": st.sampled_from([3.0, 4, "10.25", "4", None]),
    "input_mode": st.sampled_from(["both", 2, None]),  # codes 0 and 1 are input modes
    "code": st.sampled_from(["gray", 2]),
    "trigger": st.sampled_from(["sideways", "", 11, 3.0]),  # numbers 0-10 are triggers
    "level_low": st.sampled_from([-1, 256, 1.5, True]),
    "level_high": st.sampled_from([-1, 256, "155"]),
    "pre_memory": st.sampled_from([8, -1, 1.0]),
    "clock": st.sampled_from(["int10", 4]),
    "period": st.sampled_from(["fast", "1.0005ms", -1, float("nan"), "3000s"]),
    "ext_freq": st.sampled_from([-5, 2**31, 1.5]),
    "ext_divider": st.sampled_from([-1, 2**31]),
    "scan_interval": st.sampled_from(["2us", "3277us", "x"]),
    "transfer_size": st.sampled_from([14, -1, 13.0]),
    "event_mask": st.sampled_from([0x20, -2]),  # -1 is the default masks
    "colour": st.just("red"),
}


# The model's defaults, in the keywords and words VALID gives them.
MODEL_DEFAULTS: Dict[str, Any] = {
    "channels": list(range(16)), "range": 10.24, "input_mode": "single", "code": "binary",
    "trigger": "soft", "level_low": 100, "level_high": 155, "pre_memory": 0, "clock": "int20",
    "period": "64us", "ext_freq": 0, "ext_divider": 0, "scan_interval": "4us",
    "transfer_size": 13, "event_mask": None, "ring": False,
}


def read_back(s: Dict[str, Any]) -> Dict[str, Any]:
    """What configure() reads back for the model's settings `s`: each by the table's key, its
    value as the files' JSON settings hold it."""
    volts = [10.24, 5.12, 2.56, 1.28]
    r = s["range"]
    if isinstance(r, str):
        r = float(r) if "." in r else int(r)
    return {
        "channels": _channel_list(s["channels"]),
        "range": volts.index(r) if isinstance(r, float) else r,
        "input_mode": {"single": "single_ended", "diff": "differential"}[s["input_mode"]],
        "code": {"binary": "straight_binary", "twos": "twos_complement"}[s["code"]],
        "trigger": s["trigger"],
        "level_low": s["level_low"],
        "level_high": s["level_high"],
        "pre_trigger_memory_code": s["pre_memory"],
        "pre_trigger": 0,  # the model keeps the whole memory
        "clock_source": s["clock"],
        "period_us": round(_seconds(s["period"]) * 1e6),
        "external_clock_hz": s["ext_freq"],
        "external_divider": s["ext_divider"],
        "scan_interval_us": round(_seconds(s["scan_interval"]) * 1e6),
        "transfer_size_code": s["transfer_size"],
        "event_mask": -1 if s["event_mask"] is None else s["event_mask"],
        "ring": s["ring"],
    }


def expected_refusal(s: Dict[str, Any]) -> Optional[str]:
    """The setting configure() must name when the merged settings `s` (each value from VALID)
    do not go together, as its documentation says; None when they do."""
    channels = _channel_list(s["channels"])
    if s["input_mode"] == "diff" and any(c > 7 for c in channels):
        return "channels"
    if s["level_high"] - s["level_low"] < (2 if s["trigger"] in ("out-range", "in-range") else 1):
        return "level_low"
    if s["pre_memory"] and s["trigger"] == "soft":
        return "pre_memory"
    external = s["clock"].startswith("ext")
    period_us = round(_seconds(s["period"]) * 1e6)
    if not external and period_us < len(channels) * round(_seconds(s["scan_interval"]) * 1e6):
        return "period"
    if external and s["ext_freq"] == 0:
        return "ext_freq"
    if not external and s["ext_divider"]:
        return "ext_divider"
    return None


def _channel_list(value: Any) -> List[int]:
    """The scan list a `channels` value of VALID names: a channel, a sequence, or text."""
    if isinstance(value, int):
        return [value]
    if isinstance(value, str):
        return [c for part in value.split(",")
                for c in range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1)]
    return list(value)


def is_timeout(error: "quenlix.Error") -> bool:
    """Whether a failure is the run's own time limit passing (the layer's "sampling" step, code
    0, "did not end within"), not a board's or the library's failure."""
    return error.step == "sampling" and error.code == 0 and "did not end within" in error.detail


def _seconds(value: Any) -> float:
    if isinstance(value, str):
        for unit, scale in (("us", 1e-6), ("ms", 1e-3), ("s", 1.0)):
            if value.endswith(unit):
                return float(value[: -len(unit)]) * scale
    return float(value)


class ApiMachine(RuleBasedStateMachine):
    def __init__(self) -> None:
        super().__init__()
        quenlix.sim.reset()
        self.baseline = threads()
        self.q: Optional[quenlix.Boards] = None
        self.devices = ""
        self.bus_ids: List[int] = []  # board ID of each bus, in bus order
        self.paced: List[bool] = []
        self.trigger_after = -1
        self.pattern = 0
        self.dropped_before = 0  # events_dropped when the run being checked began
        # The master's trigger latch: True once a run that triggered was stopped (a stream, an
        # abandoned run), which leaves it set, so that the next run posts no trigger event;
        # False after a run that finished, or new workers; None when it cannot be told.
        self.latched: Optional[bool] = False
        # As configure() took them, in the keywords of VALID; empty: not configured.
        self.settings: Dict[str, Any] = {}
        self.faults = False  # a failure is pending on a board (failing request, pulled cable)
        self.pulled: set = set()
        TALLY["examples"] += 1
        TRACE.clear()

    # -- helpers
    def logs(self) -> List[int]:
        return [quenlix.sim.log_count(bus) for bus in range(len(self.bus_ids))]

    def sent_nothing(self, before: List[int]) -> bool:
        """Whether the boards were asked nothing but their status since `before` (logs()):
        the workers poll idle boards on their own."""
        return all(set(requests_since(bus, start)) <= STATUS_REQUESTS
                   for bus, start in enumerate(before))

    def trigger_scan(self) -> Optional[int]:
        """The scan the boards trigger at, counted from the start, as the settings and the
        boards' knobs give it; None when only the input fires it."""
        s = self.settings
        if s["trigger"] == "soft":
            return 0
        if self.trigger_after >= 0:
            return self.trigger_after
        return 0 if s["trigger"].startswith("ext") else None  # nothing wired to the input

    def history(self) -> Optional[int]:
        """The scans of history a single run holds: those before the trigger, at most what the
        memory holds; None when the trigger scan is the input's to tell."""
        s = self.settings
        if not s["pre_memory"]:
            return 0
        trigger = self.trigger_scan()
        room = s["pre_memory"] * MEMORY_STEP // len(s["channels"])
        return None if trigger is None else min(trigger, room)

    def check_run(self, run: quenlix.Run, scans: int) -> None:
        s = self.settings
        channels = len(s["channels"])
        memory = s["pre_memory"] * MEMORY_STEP
        assert self.q is not None
        assert run.data.dtype == np.uint16
        history = self.history()
        if history is None:
            assert 0 <= run.trigger_index <= memory // channels
            history = run.trigger_index
        assert run.trigger_index == history, (run.trigger_index, history)
        assert run.data.shape == (len(self.bus_ids), history + scans, channels)
        trigger = self.trigger_scan()
        wrapped = trigger is not None and trigger * channels > memory > 0
        # A wrapped memory whose size is no multiple of the scan: its oldest scan does not begin
        # at a word the library's read-out takes as a scan's first (a known fault, told in
        # test_quenlix.py); its rows are counted, the post-trigger words compared.
        skewed = wrapped and memory % channels != 0
        first = history if skewed else 0
        for b, board in enumerate(run.ids):
            np.testing.assert_array_equal(
                run.data[b, first:],
                pattern(self.pattern, np.arange(first - history, scans), channels, board),
                err_msg=f"board {board}")
        TALLY["words checked"] += run.data[:, first:].size
        TALLY["runs"] += 1
        TALLY["histories checked"] += history > 0
        TALLY["wrapped histories checked"] += wrapped and not skewed
        TALLY["wrapped histories of scans across the memory's end, not compared"] += skewed

    def begin_run(self) -> None:
        """Takes the events of earlier steps, so that check_events sees this run's alone."""
        assert self.q is not None
        self.q.events()
        self.dropped_before = self.q.events_dropped

    def check_events(self, ring: int = 0, scans_read: int = 0) -> None:
        """The events since begin_run are known ones of these boards; without a fault: no
        failure event; a single run's end once, from the master; the trigger once, from the
        master, when its mask asks for it (and, in a ring, the trigger came: a block was
        read); in a ring of paced boards, each board's wraps up to the last scan read in a
        block with rows (`scans_read`) at least. Events dropped (a full queue) only allow
        fewer."""
        assert self.q is not None
        events = self.q.events()
        for event in events:
            assert event.code in quenlix.EVENT_NAMES, event
            assert event.board in self.bus_ids, event
        if self.faults:
            return
        exact = self.q.events_dropped == self.dropped_before
        codes = collections.Counter(e.code for e in events)
        assert not FAULT_EVENTS & set(codes), events
        mask = self.settings["event_mask"]
        mask = DEFAULT_MASTER_MASK if mask is None else mask
        ends = [e for e in events if e.code == 0]
        triggers = [e for e in events if e.code == 3]
        assert all(e.board == 0 for e in ends + triggers), ends + triggers
        if not ring:
            assert len(ends) == 1 if exact else len(ends) <= 1, ends
            assert codes[5] == 0, "a single run wrapped"
        triggered = not ring or scans_read > 0
        most = 0 if self.latched or not mask & 0x01 else 1
        least = 1 if most and self.latched is False and triggered and exact else 0
        assert least <= len(triggers) <= most, (len(triggers), least, most, mask, self.latched)
        if ring and exact and all(self.paced) and scans_read > 0:
            for board in self.bus_ids:
                wraps = sum(1 for e in events if e.code == 5 and e.board == board)
                assert wraps >= (scans_read - 1) // ring, (board, wraps, scans_read, ring)
        TALLY["runs whose events were checked"] += 1

    def run_seconds(self, scans: int) -> Optional[float]:
        """How long a run of `scans` takes on these boards, or None when it may not end (a
        trigger that only the input can fire, an external clock)."""
        s = self.settings
        waits = s["trigger"] != "soft" and self.trigger_after < 0
        if waits or s["clock"].startswith("ext"):
            return None
        if not any(self.paced):
            return 0.0
        before = max(self.trigger_after, 0) if s["trigger"] != "soft" else 0
        return (before + scans) * _seconds(s["period"])

    def transfer_seconds(self, scans: int) -> float:
        """A generous bound on the time a run of `scans` takes beyond its sampling, to move its
        words (and its history) and the blocks they come in, on a slow, loaded machine."""
        s = self.settings
        boards = len(self.bus_ids)
        rows = scans + (self.history() or 0)
        words = boards * rows * len(s["channels"])
        blocks = boards * -(-scans // (1 << s["transfer_size"]))
        return 1.0 + words / 1e6 + blocks * 50e-6

    def failed(self, error: BaseException) -> None:
        """After a failure of the boards: the same handle, or failing that a new open, must
        take a whole run."""
        assert isinstance(error, quenlix.Error), repr(error)
        assert self.q is not None
        TALLY["failures raised"] += 1
        TRACE.append(f"  -> raised {error!r}; recovering")
        if not self.faults:
            # Only a timeout abandoned the run: the same handle runs again.
            self.configure_and_run_small()
            return
        bounded(CALL_BOUND, "close after a failure", self.q.close)
        self.q = None
        self.faults = False
        self.pulled = set()
        self.q = bounded(CALL_BOUND, "open after a failure", quenlix.open, self.devices)
        self.settings = {}
        self.configure_and_run_small()

    def configure_and_run_small(self) -> None:
        assert self.q is not None
        bounded(CALL_BOUND, "configure", self.q.configure, defaults=True, channels=range(4))
        self.settings = dict(MODEL_DEFAULTS, channels=list(range(4)))
        assert self.q.settings == read_back(self.settings)
        run = bounded(CALL_BOUND + 1, "acquire(64)", self.q.acquire, 64)
        self.check_run(run, 64)
        self.latched = False  # the run finished
        TALLY["recoveries"] += 1

    # -- rules
    @precondition(lambda self: self.q is None)
    @rule(data=st.data(), n=st.integers(1, 4))
    def open(self, data: Any, n: int) -> None:
        if data.draw(st.integers(0, 5), label="a set that is refused first") == 0:
            self.open_refused(data.draw(st.sampled_from([[1], [1, 2], [0, 0], [0, 3, 3]]),
                                        label="refused ids"))
        ids = data.draw(st.lists(st.integers(0, 15), min_size=n - 1, max_size=n - 1,
                                 unique=True).filter(lambda l: 0 not in l), label="other ids")
        ids = data.draw(st.permutations([0] + ids), label="bus order")
        # All paced or none: a slave that runs ahead of its master is nothing a board does.
        paced = [data.draw(st.booleans(), label="paced")] * n
        # Unpaced boards also fill their pre-trigger memory past its end, at once.
        wrapping = [] if paced[0] else [WRAPPING_TRIGGER_AFTER] * 2
        self.trigger_after = data.draw(st.sampled_from([-1, -1, 0, 100, 3000] + wrapping),
                                       label="trigger_after")
        self.pattern = data.draw(st.sampled_from([0, 2]), label="pattern")
        entries = []
        for board, p in zip(ids, paced):
            entry = f"sim:{board}/pattern={self.pattern}/paced={int(p)}"
            if self.trigger_after >= 0:
                entry += f"/trigger_after={self.trigger_after}"
            entries.append(entry)
        self.devices = ",".join(entries)
        self.bus_ids, self.paced = ids, paced
        TRACE.append(f"open({self.devices!r})")
        self.q = bounded(CALL_BOUND, "open", quenlix.open, self.devices)
        self.latched = False  # new workers
        assert sorted(self.q.ids) == sorted(ids)
        assert len(self.q.serials) == n
        self.settings = {}
        TALLY["opens"] += 1

    def open_refused(self, ids: List[int]) -> None:
        """A set of boards without a master or with a duplicate ID is refused; nothing stays
        held and the next open succeeds."""
        listed = ",".join(f"sim:{i}/pattern=0/paced=0" for i in ids)
        TRACE.append(f"open({listed!r}) refused")
        with pytest.raises(quenlix.Error) as refused:
            bounded(CALL_BOUND, "open", quenlix.open, listed)
        assert refused.value.code in (-11, -17), refused.value
        TALLY["opens refused"] += 1

    @precondition(lambda self: self.q is not None)
    @rule(devices=st.sampled_from([None, "sim:0", "sim:0/paced=0,sim:1/paced=0"]))
    def second_open(self, devices: Optional[str]) -> None:
        before = self.logs()
        TRACE.append(f"second open({devices!r})")
        with pytest.raises(quenlix.Error) as refused:
            bounded(CALL_BOUND, "second open", quenlix.open, devices)
        assert refused.value.step == "open"
        assert self.sent_nothing(before)
        assert self.q is not None
        assert sorted(self.q.ids) == sorted(self.bus_ids)  # still the boards it held
        TALLY["second opens refused"] += 1

    @precondition(lambda self: self.q is not None)
    @rule(data=st.data(), defaults=st.booleans())
    def configure(self, data: Any, defaults: bool) -> None:
        assert self.q is not None
        keys = data.draw(st.lists(st.sampled_from(sorted(VALID)), max_size=5, unique=True),
                         label="keys")
        changes = {k: data.draw(VALID[k], label=k) for k in keys}
        bad = []
        if data.draw(st.integers(0, 3), label="a bad value") == 0:
            bad = [data.draw(st.sampled_from(sorted(INVALID)), label="bad key")]
        for k in bad:
            changes[k] = data.draw(INVALID[k], label=f"bad {k}")
        if not self.settings and not defaults and "channels" not in changes:
            changes.setdefault("channels", range(16))
        base = MODEL_DEFAULTS if defaults or not self.settings else self.settings
        merged = dict(base, **{k: v for k, v in changes.items() if k in base and k not in bad})
        must_refuse = expected_refusal(merged)
        before_logs = self.logs()
        before = self.q.settings
        TRACE.append(f"configure(defaults={defaults}, **{changes!r})")
        try:
            bounded(CALL_BOUND, "configure", self.q.configure, defaults=defaults, **changes)
        except (ValueError, TypeError) as refused:
            TALLY["configure refused"] += 1
            assert bad or must_refuse, f"configure({changes}) refused: {refused}"
            # Every problem is listed ("a: ...; b: ..."): the bad value or the settings that do
            # not go together are among them, whichever comes first in field order.
            # Named by the table's keys.
            named = {problem.split(":")[0] for problem in str(refused).split("; ")}
            keys = {quenlix._settings.ALIASES.get(k, k) for k in {*bad, must_refuse} if k}
            assert named & keys, refused
            assert self.sent_nothing(before_logs), "a refused configure() sent requests"
            assert self.q.settings == before
            return
        except quenlix.Error as error:
            assert self.faults, f"configure({changes}) failed without a fault: {error}"
            assert self.q.settings == before, "a failed configure() changed the settings"
            self.failed(error)
            return
        assert not bad, f"configure({changes}) took a bad value"
        assert must_refuse is None, f"configure({changes}) took settings that do not go " \
            f"together ({must_refuse})"
        self.settings = dict(merged, channels=_channel_list(merged["channels"]))
        # Read back in the table's words.
        assert self.q.settings == read_back(merged), (self.q.settings, merged)
        if not self.faults:
            # What every board was sent.
            for bus in range(len(self.bus_ids)):
                order = self.settings["channels"]
                assert quenlix.sim.get(bus, "channel_count") == len(order)
                assert [quenlix.sim.get(bus, f"scan_{i}") for i in range(len(order))] == order
        TALLY["configures"] += 1

    @precondition(lambda self: self.q is not None and bool(self.settings))
    @rule(scans=st.one_of(st.integers(1, 3000), st.integers(3000, 60000),
                          st.sampled_from([0, -1, "10", 2**31, 2**40, 2**64])),
          timeout=st.sampled_from([None, None, 0.05, 0.3, 2.0, 0, -1.0]))
    def acquire(self, scans: Any, timeout: Any) -> None:
        assert self.q is not None
        channels = len(self.settings["channels"])
        invalid = (not isinstance(scans, int) or scans < 1 or scans * channels > MAX_RUN_WORDS or
                   (timeout is not None and timeout <= 0))
        expected = None if invalid else self.run_seconds(scans)
        if not invalid and expected is None and timeout is None:
            timeout = 0.3  # the run may wait forever: it is abandoned
        if not invalid and expected is not None and expected > 3 and timeout is None:
            timeout = 0.5
        before = self.logs()
        bound = CALL_BOUND + (timeout or 0) + (expected or 0)
        TRACE.append(f"acquire({scans!r}, timeout={timeout})")
        if not invalid:
            self.begin_run()
            before = self.logs()
        try:
            run = bounded(bound, f"acquire({scans}, timeout={timeout})", self.q.acquire, scans,
                          timeout)
        except (ValueError, TypeError) as refused:
            assert invalid, f"acquire({scans}, {timeout}) refused: {refused}"
            assert self.sent_nothing(before), "a refused acquire() sent requests"
            TALLY["acquire refused"] += 1
            return
        except quenlix.Error as error:
            assert not invalid
            if not self.faults:
                # Only its own time limit ends a run of sound boards, and only one that could
                # not have ended within it.
                assert timeout is not None and is_timeout(error), \
                    f"acquire({scans}, timeout={timeout}) failed: {error!r}"
                assert expected is None or expected + self.transfer_seconds(scans) > timeout, \
                    f"acquire({scans}, timeout={timeout}) timed out; it samples for " \
                    f"{expected} s and moves its words in {self.transfer_seconds(scans):.1f} s"
            TALLY["runs abandoned" if not self.faults else "runs failed by a fault"] += 1
            self.latched = None  # stopped: triggered or not
            self.failed(error)
            return
        assert not invalid, f"acquire({scans}, {timeout}) was taken"
        self.check_run(run, scans)
        self.check_events()
        self.latched = False

    @precondition(lambda self: self.q is not None and bool(self.settings) and not self.faults)
    @rule(memory=st.integers(1, 7), trigger=st.sampled_from(["rise", "level-", "dual+", "ext-rise"]),
          scans=st.sampled_from([1, 700, 3000]), timeout=st.sampled_from([None, 2.0]))
    def acquire_with_history(self, memory: int, trigger: str, scans: int,
                             timeout: Optional[float]) -> None:
        """A pre-trigger run, which the other steps draw seldom: the history the boards kept."""
        assert self.q is not None
        TRACE.append(f"configure(pre_memory={memory}, trigger={trigger!r})")
        try:
            bounded(CALL_BOUND, "configure", self.q.configure, pre_memory=memory,
                    trigger=trigger)
        except ValueError:
            TALLY["histories the other settings refused"] += 1  # levels, an external clock
            return
        self.settings = dict(self.settings, pre_memory=memory, trigger=trigger)
        assert self.q.settings == read_back(self.settings)
        self.acquire(scans=scans, timeout=timeout)

    @precondition(lambda self: self.q is not None and bool(self.settings))
    @rule(data=st.data(),
          delta=st.sampled_from([-1, 0, 1, 7, "block", "3 blocks", "100 blocks", "limit+1"]),
          seconds=st.sampled_from([None, 0.2, 0.5, 1.0]),
          stop_at=st.one_of(st.none(), st.integers(0, 6)))
    def stream(self, data: Any, delta: Any, seconds: Optional[float],
               stop_at: Optional[int]) -> None:
        assert self.q is not None
        channels = len(self.settings["channels"])
        block = 1 << self.settings["transfer_size"]
        extra = {"block": block, "3 blocks": 3 * block, "100 blocks": 100 * block}
        ring = 4 * block + extra.get(delta, 0 if delta == "limit+1" else delta)
        if delta == "limit+1":
            ring = MAX_RUN_WORDS // channels + 1
        invalid = (ring < 4 * block or ring * channels > MAX_RUN_WORDS or
                   bool(self.settings["pre_memory"]))  # a ring never reads the history
        may_wait = self.run_seconds(1) is None
        if seconds is None and (stop_at is None or may_wait):
            seconds = 0.5
        if not any(self.paced):
            seconds = min(seconds or 0.2, 0.2)
        block_seconds = block * _seconds(self.settings["period"]) if any(self.paced) else 0
        stalls = data.draw(st.dictionaries(st.integers(0, 6), st.sampled_from([0.05, 0.3]),
                                           max_size=2), label="stalls")
        before = self.logs()
        start = time.monotonic()
        TRACE.append(f"stream({ring}, seconds={seconds}), stalls {stalls}, leave after block "
                     f"{stop_at}")
        bound = CALL_BOUND + (seconds or block_seconds * (stop_at + 1)) + sum(stalls.values())
        if not invalid:
            self.begin_run()
            before = self.logs()
        try:
            stream = bounded(CALL_BOUND, "stream()", self.q.stream, ring, seconds)
        except (ValueError, TypeError) as refused:
            assert invalid, f"stream({ring}) refused: {refused}"
            assert self.sent_nothing(before), "a refused stream() sent requests"
            TALLY["streams refused"] += 1
            return
        except quenlix.Error as error:
            assert not invalid
            assert self.faults, f"stream({ring}) failed: {error!r}"
            self.failed(error)
            return
        assert not invalid, f"stream({ring}) was taken"
        expected_first = 0
        rows_end = 0  # the end of the last block with rows: every board wrote that far
        lost = 0
        n = 0
        try:
            while True:
                assert time.monotonic() - start < bound, "the stream did not end in time"
                got = bounded(CALL_BOUND + block_seconds, "next block", next, stream, None)
                if got is None:
                    break
                assert got.lost_scans >= 0
                assert got.first_scan == expected_first + got.lost_scans, \
                    (got.first_scan, expected_first, got.lost_scans)
                rows = got.data.shape[1]
                assert got.data.shape == (len(self.bus_ids), rows, channels)
                assert rows <= ring
                for b, board in enumerate(self.q.ids):
                    np.testing.assert_array_equal(
                        got.data[b],
                        pattern(self.pattern, np.arange(got.first_scan, got.first_scan + rows),
                                channels, board), err_msg=f"board {board}, block {n}")
                TALLY["words checked"] += got.data.size
                TALLY["blocks"] += 1
                lost += got.lost_scans
                assert stream.lost_scans == lost
                expected_first = got.first_scan + rows
                rows_end = expected_first if rows else rows_end
                if n in stalls:
                    time.sleep(stalls[n])
                    TALLY["consumer stalls"] += 1
                if stop_at is not None and n >= stop_at:
                    TALLY["streams left early"] += 1
                    break
                n += 1
        except quenlix.Error as error:
            bounded(CALL_BOUND, "stream close", stream.close)
            assert self.faults, f"stream failed: {error}"
            TALLY["streams failed by a fault"] += 1
            self.failed(error)
            return
        bounded(CALL_BOUND, "stream close", stream.close)
        TALLY["lost scans counted"] += lost
        TALLY["streams"] += 1
        self.check_events(ring=ring, scans_read=rows_end)
        self.latched = True if rows_end > 0 else None  # a stop ends every stream

    @precondition(lambda self: self.q is not None)
    @rule(data=st.data(), how=st.sampled_from(["detach", "detach_after", "fail_request"]))
    def fault(self, data: Any, how: str) -> None:
        bus = data.draw(st.integers(0, len(self.bus_ids) - 1), label="bus")
        if how == "detach":
            assert quenlix.sim.detach(bus) == 0
            self.pulled.add(bus)
        elif how == "detach_after":
            after = data.draw(st.sampled_from([0, 3, 20, 200]), label="transfers")
            assert quenlix.sim.set(bus, "detach_after", after) == 0
        else:
            request = data.draw(st.sampled_from(FAILING_REQUESTS), label="request")
            times = data.draw(st.sampled_from([1, 2, 1000]), label="times")
            assert quenlix.sim.fail_request(bus, request, times) == 0
        self.faults = True
        TALLY[f"faults: {how}"] += 1
        TRACE.append(f"fault {how} on bus {bus}: " + (
            f"detach_after={after}" if how == "detach_after" else
            f"fail_request({request:#x}, {times})" if how == "fail_request" else "pulled"))

    @precondition(lambda self: self.q is not None and bool(self.settings))
    @rule(other=st.sampled_from(["configure", "acquire", "stream", "events"]))
    def call_during_a_stream(self, other: str) -> None:
        """Calls on the handle while a stream of it is being read are refused (BusyError) and
        send nothing; the stream goes on."""
        assert self.q is not None
        if self.run_seconds(1) is None or self.faults or self.settings["pre_memory"]:
            return
        channels = len(self.settings["channels"])
        block = 1 << self.settings["transfer_size"]
        ring = max(4 * block, 4096)
        if ring * channels > MAX_RUN_WORDS:
            return
        TRACE.append(f"stream({ring}, 1.0) with {other}() from another thread")
        stream = bounded(CALL_BOUND, "stream()", self.q.stream, ring, 1.0)
        try:
            # The stream holds the handle from its start to its end: the call comes before
            # the first block, as a stream whose trigger has not come within its time ends at
            # its first next() and then holds nothing.
            calls = {
                "configure": lambda: self.q.configure(channels=[0]),
                "acquire": lambda: self.q.acquire(10),
                "stream": lambda: self.q.stream(ring),
                "events": lambda: self.q.events(),
            }
            if other == "events":
                # Allowed during a stream: it hands over what was collected, without waiting.
                bounded(CALL_BOUND, "events() from another thread", calls[other])
            else:
                with pytest.raises(quenlix.BusyError):
                    bounded(CALL_BOUND, f"{other}() from another thread", calls[other])
                TALLY["calls refused as busy"] += 1
            first = bounded(CALL_BOUND, "next block", next, stream, None)
            self.latched = True if first is not None else None
            if first is not None:
                rest = bounded(CALL_BOUND, "next block", next, stream, None)
                if rest is not None:
                    assert rest.first_scan == first.first_scan + first.data.shape[1] + \
                        rest.lost_scans
        finally:
            bounded(CALL_BOUND, "stream close", stream.close)

    @precondition(lambda self: self.q is not None and bool(self.settings))
    @rule(other=st.sampled_from(["configure", "acquire", "close"]))
    def acquire_from_two_threads(self, other: str) -> None:
        """acquire() on another thread while this one calls: either it is refused as busy or it
        came after the run; the run's words are right."""
        assert self.q is not None
        if self.faults or self.run_seconds(2000) is None:
            return
        scans = 2000
        out: Dict[str, Any] = {}

        def run() -> None:
            try:
                out["run"] = self.q.acquire(scans, 20.0)
            except BaseException as e:
                out["error"] = e

        TRACE.append(f"acquire({scans}) on a thread, {other}() on another")
        t = threading.Thread(target=run)
        t.start()
        time.sleep(0.01)
        if other == "close":
            bounded(CALL_BOUND, "close during acquire()", self.q.close)
        else:
            try:
                if other == "configure":
                    bounded(CALL_BOUND, "configure during acquire()", self.q.configure,
                            channels=self.settings["channels"])
                else:
                    bounded(CALL_BOUND, "acquire during acquire()", self.q.acquire, 10)
            except quenlix.BusyError:
                TALLY["calls refused as busy"] += 1
        t.join(CALL_BOUND + 20)
        assert not t.is_alive(), "acquire() on the other thread did not return"
        if other == "close":
            # The run ends one way or another; the boards are closed.
            assert "run" in out or isinstance(out["error"], (quenlix.Error, RuntimeError,
                                                                ValueError)), out
            self.q = None
            self.settings = {}
            TALLY["closes during a run"] += 1
            return
        assert "run" in out, f"acquire() on the other thread: {out.get('error')!r}"
        self.check_run(out["run"], scans)
        self.latched = False

    @precondition(lambda self: self.q is not None)
    @rule()
    def close(self) -> None:
        assert self.q is not None
        TRACE.append("close()")
        bounded(CALL_BOUND, "close", self.q.close)
        q, self.q = self.q, None
        self.settings = {}
        self.faults = False
        self.pulled = set()
        TALLY["closes"] += 1
        # A closed handle refuses calls; it does not hang or crash.
        with pytest.raises((quenlix.Error, ValueError, RuntimeError)):
            bounded(CALL_BOUND, "acquire after close", q.acquire, 10)

    @invariant()
    def no_thread_left_when_closed(self) -> None:
        if self.q is None:
            assert threads_back_to(self.baseline) == self.baseline, "threads left after close"

    def teardown(self) -> None:
        if self.q is not None:
            bounded(CALL_BOUND, "close", self.q.close)
            self.q = None
            assert threads_back_to(self.baseline) == self.baseline, "threads left after close"
        quenlix.sim.reset()


@pytest.mark.slow
def test_random_sequences_of_calls():
    try:
        run_state_machine_as_test(ApiMachine)
    finally:
        if PROFILE == "soak":
            print("\n" + summary("api"))


class _NoStalls:
    """Stands in for st.data() in a stream step taken by hand: a consumer that never stalls."""

    def draw(self, strategy: Any, label: str = "") -> Any:
        return {}


def machine_on(ids: List[int], paced: bool, trigger_after: int) -> ApiMachine:
    """An ApiMachine on boards `ids` with the hash pattern, opened as its open step does."""
    m = ApiMachine()
    m.bus_ids, m.paced, m.trigger_after, m.pattern = ids, [paced] * len(ids), trigger_after, 2
    m.devices = ",".join(f"sim:{b}/pattern=2/paced={int(paced)}/trigger_after={trigger_after}"
                         for b in ids)
    m.q = quenlix.open(m.devices)
    return m


@pytest.mark.parametrize("channels, memory", [(4, 1), (16, 3), (1, 1)])
def test_steps_the_sequences_draw_seldom_check_history_events_and_time_limits(channels, memory):
    """Steps of the machine taken by hand, so that the test command always checks them: a
    history of a memory that wrapped, word for word; a ring's events; the trigger event that a
    stopped run's latch holds back; a time limit that a run which ends at once must not meet."""
    m = machine_on([0], paced=False, trigger_after=WRAPPING_TRIGGER_AFTER)
    try:
        m.q.configure(channels=range(channels))
        m.settings = dict(MODEL_DEFAULTS, channels=list(range(channels)))
        m.acquire_with_history(memory=memory, trigger="rise", scans=700, timeout=None)
        assert m.history() == memory * MEMORY_STEP // channels  # wrapped: the memory full
        m.q.configure(defaults=True, channels=range(channels), transfer_size=6)
        m.settings = dict(MODEL_DEFAULTS, channels=list(range(channels)), transfer_size=6)
        assert m.q.settings == read_back(m.settings)
        m.stream(data=_NoStalls(), delta="block", seconds=0.2, stop_at=None)
        assert m.latched
        m.acquire(scans=100, timeout=2.0)  # no trigger event: the latch is still set
        assert m.latched is False
        m.acquire(scans=100, timeout=None)  # and now one
    finally:
        m.teardown()
    assert TALLY["wrapped histories checked"] > 0 and TALLY["runs whose events were checked"] >= 4


# Faults the sequences found, each as its shortest sequence.

def test_lost_scans_stay_counted_after_the_stream_ends():
    with quenlix.open("sim:0/pattern=0/paced=1") as q:
        q.configure(transfer_size=8)
        stream = q.stream(1024, seconds=1.0)
        lost = 0
        for n, block in enumerate(stream):
            lost += block.lost_scans
            if n == 0:
                time.sleep(0.3)  # a ring of 1024 scans at 64 us is lapped
    assert lost > 0
    assert stream.lost_scans == lost


def test_close_from_another_thread_while_a_stream_waits_for_its_block():
    """close() while another thread waits in a stream's next() must not crash the process
    (the run is in a child process, so that a crash fails only this test)."""
    code = """if True:
        import threading, time, quenlix
        q = quenlix.open("sim:0/pattern=0/paced=1")
        q.configure(period="1ms")  # a transfer block of 8192 scans takes 8 s
        stream = q.stream(32768)
        out = {}
        def reader():
            try:
                out["block"] = next(stream)
            except BaseException as e:
                out["error"] = e
        t = threading.Thread(target=reader)
        t.start()
        time.sleep(0.5)
        try:
            q.close()
        except quenlix.BusyError:
            stream.close()
            q.close()
        t.join(20)
        assert not t.is_alive()
        print("ended", sorted(out))
    """
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=120, env=dict(os.environ, QUENLIX_DEVICES=""))
    assert result.returncode == 0, result.stderr[-2000:]
    assert "ended" in result.stdout


def test_a_period_of_zero_with_an_external_clock_is_refused_before_anything_is_sent():
    with quenlix.open("sim:0/pattern=0/paced=0") as q:
        before = quenlix.sim.log_count(0)
        with pytest.raises(ValueError) as refused:
            q.configure(clock="ext-rise", ext_freq=1000000, period="0us")
        assert str(refused.value).startswith("period_us:")
        assert set(requests_since(0, before)) <= STATUS_REQUESTS
