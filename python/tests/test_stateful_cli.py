"""Random sequences of quenlix-acq commands (the built binary, QX_ACQ) against simulated boards
with the hash pattern (patterns.py; the counter pattern where only the input fires the trigger,
whose words tell the history's length): option sets drawn from its option table, valid and invalid, with a
fault now and then (a board pulled during the run, Ctrl-C, a full file system, a second writer
of the same file), in one folder whose earlier outputs stay.

After every command: the exit status is a documented one and matches what happened; every row
of the output is the pattern's, in order, gaps included; a single run's history is as long as
the settings make it (memory, channels, trigger_after; also a memory that wrapped); the file
says whether it is complete; a refused command (status 2) touched no board and wrote no file.
When an interrupt and a failure both cut a run short, the first one seen decides the status
(130 or 1), and the message, the file's mark and the --json summary say that one first.

QX_HYPOTHESIS_PROFILE=soak QX_EXAMPLES=N runs it long (scripts/soak.sh cli).
"""

from __future__ import annotations

import hashlib
import json
import os
import random
import resource
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

import h5py
import numpy as np
import pytest
from hypothesis import settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, rule, run_state_machine_as_test

from patterns import pattern
from stateful_support import (PROFILE, TALLY, TRACE, report_failure, summary,
                               wait_for_lock)

ACQ = os.path.abspath(os.environ.get("QX_ACQ", "build/tools/quenlix-acq/quenlix-acq"))
STATUSES = {0, 1, 2, 3, 4, 130}  # quenlix-acq --help
BOUND = 90.0  # seconds a command may take beyond what it samples
TRIGGERS = ["soft", "level+", "level-", "rise", "fall", "out-range", "in-range", "dual+",
            "dual-", "ext-rise", "ext-fall"]
MAX_RUN_WORDS = 2**31 // 2 - 1
MEMORY_STEP = 1048576  # words of pre-trigger memory per step of --pre-memory


@dataclass
class Command:
    """One quenlix-acq command: its options, what the documentation makes of them, and the
    boards it runs on."""
    args: List[str] = field(default_factory=list)
    bad: List[str] = field(default_factory=list)  # why the options must be refused
    ids: List[int] = field(default_factory=list)  # boards present, in bus order
    paced: bool = False
    trigger_after: int = -1
    detach: Optional[Tuple[int, int]] = None  # (bus, after transfers)
    selected: List[int] = field(default_factory=list)  # boards written, in order
    missing_board: bool = False  # --boards names a board that is not there
    channels: List[int] = field(default_factory=lambda: list(range(16)))
    code: str = "binary"
    range_code: int = 0
    trigger: str = "soft"
    pre_memory: int = 0
    external: bool = False
    period_us: int = 64
    scans: int = 1000
    ring: float = 0.0
    timeout: float = 0.0
    output: str = ""
    fmt: str = "csv"
    time_column: bool = False
    volts: bool = False
    json: bool = False
    pattern: int = 2

    def history(self) -> Optional[int]:
        """The scans of history a single run holds, from the settings: those before the trigger,
        at most what the memory holds; None when only the input fires the trigger."""
        if not self.pre_memory:
            return 0
        if self.trigger_after >= 0:
            trigger = self.trigger_after
        elif self.trigger.startswith("ext"):
            trigger = 0  # nothing wired to the input: at once
        else:
            return None
        return min(trigger, self.pre_memory * MEMORY_STEP // len(self.channels))

    def skewed(self) -> bool:
        """A wrapped memory whose size is no multiple of the scan: the library's read-out takes
        its oldest scan from a word that begins none (a known fault, told in test_quenlix.py)."""
        memory = self.pre_memory * MEMORY_STEP
        return (self.trigger_after * len(self.channels) > memory > 0 and
                memory % len(self.channels) != 0)

    def devices(self) -> str:
        entries = []
        for bus, board in enumerate(self.ids):
            entry = f"sim:{board}/pattern={self.pattern}/paced={int(self.paced)}"
            if self.trigger_after >= 0:
                entry += f"/trigger_after={self.trigger_after}"
            if self.detach is not None and self.detach[0] == bus:
                entry += f"/detach_after={self.detach[1]}"
            entries.append(entry)
        return ",".join(entries)

    def may_wait(self) -> bool:
        """Whether the run may wait as long as --timeout lets it (a trigger only the input
        fires, an external clock)."""
        return (self.trigger != "soft" and self.trigger_after < 0) or self.external

    def may_time_out(self) -> bool:
        """Whether --timeout may end the run first: it waits for what may not come, or its
        paced scans take about as long as the timeout or longer."""
        return bool(self.timeout) and not self.ring and (
            self.may_wait() or (self.paced and self.seconds() > 0.5 * self.timeout))

    def seconds(self) -> float:
        """About how long it samples."""
        if self.ring:
            return self.ring
        if self.may_wait():
            return self.timeout
        if not self.paced:
            return 1.0
        before = self.trigger_after if self.trigger != "soft" else 0
        return (before + self.scans) * self.period_us * 1e-6


def snapshot(folder: str) -> Dict[str, str]:
    """Every file of `folder` and a digest of its bytes."""
    out = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                out[name] = hashlib.sha256(f.read()).hexdigest()
    return out


def command_from(seed: int, folder: str) -> Command:
    """A command drawn from `seed`: options from quenlix-acq's table, mostly valid values,
    now and then an invalid one, and the boards it runs on. (One number per command keeps the
    examples small; the command line is printed with every failure.)"""
    rnd = random.Random(seed)
    c = Command()
    n = rnd.randint(1, 3)
    c.ids = rnd.sample([0] + rnd.sample(range(1, 16), n - 1), n)
    c.paced = rnd.random() < 0.5
    c.trigger_after = rnd.choice([-1, 0, 100, 3000])
    a = c.args

    def maybe(one_in: int) -> bool:
        return rnd.randrange(one_in) == 0

    # Most commands keep to what the options allow together; a sloppy one need not.
    sloppy = maybe(4)

    def opt(name: str, valid: List[Any], invalid: List[str], why: str) -> Optional[str]:
        """Adds --name with a valid value, or (now and then) an invalid one."""
        if maybe(25):
            a.extend([name, rnd.choice(invalid)])
            c.bad.append(f"{name} {why}")
            return None
        value = str(rnd.choice(valid))
        a.extend([name, value])
        return value

    if maybe(2):
        selected = rnd.sample(c.ids, rnd.randint(1, n))
        if maybe(7):
            selected.append(rnd.choice([i for i in range(16) if i not in c.ids]))
            c.missing_board = True
        if opt("--boards", [",".join(map(str, selected))], ["16", "0,0", "a", ""],
               "is not a list of boards") is not None:
            c.selected = selected
    if not c.selected:
        c.selected = list(c.ids)
        c.missing_board = False
    input_mode = "single"
    if maybe(4):
        input_mode = opt("--input", ["single", "diff"], ["both"], "is bad") or "single"
    top_channel = 7 if input_mode == "diff" and not sloppy else 15
    if maybe(2) or top_channel == 7:
        chans = [rnd.randint(0, top_channel) for _ in range(rnd.randint(1, 16))]
        if opt("--channels", [",".join(map(str, chans))], ["16", "3-1", "", "0,", "0-16"],
               "is bad") is not None:
            c.channels = chans
    if maybe(2):
        c.range_code = int(opt("--range", [0, 1, 2, 3], ["4", "-1", "x"], "is bad") or 0)
    if maybe(2):
        c.code = opt("--code", ["binary", "twos"], ["gray"], "is bad") or "binary"
    if maybe(3):
        value = opt("--trigger", TRIGGERS + [str(i) for i in range(11)], ["11", "sideways"],
                    "is bad")
        if value is not None:
            c.trigger = TRIGGERS[int(value)] if value.isdigit() else value
    low, high = 100, 155
    if maybe(4):
        lows = list(range(256 if sloppy else 120))
        low = int(opt("--level-low", lows, ["256"], "is bad") or 100)
    if maybe(4):
        highs = list(range(0 if sloppy else 130, 256))
        high = int(opt("--level-high", highs, ["-1"], "is bad") or 155)
    if maybe(4) and (sloppy or c.trigger != "soft"):
        c.pre_memory = int(opt("--pre-memory", list(range(1, 8)), ["0", "8"], "is bad") or 0)
    clock = "int20"
    if maybe(5):
        clock = opt("--clock", ["int20", "int16", "ext-fall", "ext-rise"], ["int10"],
                    "is bad") or "int20"
    c.external = clock.startswith("ext")
    ext_freq = 0
    if c.external or maybe(7):
        ext_freq = int(opt("--ext-freq", [1000000, 250000], ["0", "-5"], "is bad") or 0)
    ext_divider = 0
    if maybe(6) and (sloppy or c.external):
        ext_divider = int(opt("--ext-divider", [1, 20, 100], ["0"], "is bad") or 0)
    if maybe(2):
        periods = {"64us": 64, "100us": 100, "128us": 128, "1ms": 1000, "200us": 200, "20us": 20}
        # A period without its unit is refused: "200" could be read as seconds or microseconds.
        value = opt("--period", list(periods)[: None if sloppy else -1],
                    ["0us", "fast", "1.0005ms", "-1ms", "200"], "is bad")
        if value is not None:
            c.period_us = periods[value]
    interval = 4
    if maybe(5):
        value = opt("--scan-interval", ["4us", "5us"], ["2us", "3277us"], "is bad")
        interval = int(value[:-2]) if value else 4
    transfer = 13
    if maybe(2):
        transfer = int(opt("--transfer-size", list(range(14)), ["14"], "is bad") or 13)
    if c.paced and maybe(4) and (sloppy or not c.pre_memory):
        c.ring = float(opt("--ring", [0.3, 0.6, 1.0], ["0", "-1", "nan"], "is bad") or 0)
    scans_given = False
    if not maybe(5):
        top = 20000 if not c.paced else 4000
        valid = ([4 << transfer, (4 << transfer) - 1 if sloppy else 4 << transfer,
                  max(5000, 4 << transfer), 65536] if c.ring else
                 [rnd.randint(1, top), rnd.randint(1, 100)])
        value = opt("--scans", valid, ["0", "-5", "2147483648"], "is bad")
        if value is not None:
            c.scans, scans_given = int(value), True
    if c.ring and not scans_given:
        c.scans = max(16 << transfer, 1000)
    if maybe(6):
        opt("--event-mask", ["0", "0x0F", "31"], ["0x20"], "is bad")
    if c.may_wait() or maybe(6):
        c.timeout = float(opt("--timeout", [1.0, 2.0], ["-1"], "is bad") or 0)
    # Output.
    name = rnd.choice(["out.csv", "out.bin", "out.h5", "out.txt", "-", "no-such-folder/out.csv"])
    c.output = name if name == "-" else os.path.join(folder, name)
    c.fmt = {"out.bin": "raw", "out.h5": "hdf5"}.get(name, "csv")
    format_given = False
    if maybe(6):
        fmt = rnd.choice(["csv", "raw", "hdf5"] if sloppy or name != "-" else ["csv"])
        if opt("--format", [fmt], ["xml"], "is bad") is not None:
            c.fmt = fmt
        format_given = True
    if name == "out.txt" and not format_given:
        c.bad.append("-o out.txt names no format without --format")
    a.extend(["-o", c.output])
    if c.fmt == "hdf5" and maybe(4):
        opt("--compress", list(range(10)), ["10"], "is bad")
    if maybe(4) and (sloppy or c.fmt == "csv"):
        a.append("--time")
        c.time_column = True
    if maybe(4) and (sloppy or c.fmt == "csv"):
        a.append("--volts")
        c.volts = True
    if maybe(3) and (sloppy or c.output != "-"):
        a.append("--json")
        c.json = True
    if maybe(21):
        a.extend(rnd.choice([["--colour", "red"], ["stray"], ["--scans"]]))
        c.bad.append("an unknown option or argument")
    a.append("--quiet")
    # What the options say together (quenlix-acq --help).
    together = [
        (input_mode == "diff" and any(ch > 7 for ch in c.channels), "diff takes 0-7"),
        (c.pre_memory and c.trigger == "soft", "pre-memory needs a trigger"),
        (c.ring and c.pre_memory, "ring and pre-memory"),
        (low >= high, "levels"),
        (c.trigger in ("out-range", "in-range") and high == low + 1, "range levels by 2"),
        (c.external and ext_freq == 0, "external clock needs a frequency"),
        (not c.external and ext_divider != 0, "divider needs an external clock"),
        (not c.external and c.period_us < len(c.channels) * interval, "period too short"),
        (c.ring and c.scans < (4 << transfer), "ring under 4 blocks"),
        (c.scans * len(c.channels) > MAX_RUN_WORDS, "run too long"),
        (c.fmt in ("raw", "hdf5") and c.output == "-", "binary to standard output"),
        (c.fmt == "hdf5" and (c.volts or c.time_column), "volts/time in HDF5"),
        (c.json and c.output == "-", "json and data on standard output"),
        (c.fmt == "raw" and c.volts, "volts in raw"),
    ]
    c.bad.extend(why for wrong, why in together if wrong)
    if c.trigger != "soft" and c.trigger_after < 0:
        c.trigger_after = rnd.choice([-1, 50])
    if c.pre_memory == 1 and not c.paced and maybe(2):
        # Beyond the memory: it wraps, and holds the newest 1,048,576 words.
        c.trigger_after = MEMORY_STEP // len(c.channels) + rnd.choice([1, 3000])
    if c.history() is None:
        c.pattern = 0  # the first row's counter word tells where the history begins
    if not c.bad and maybe(6):
        # After 1 or more transfers: the board answered its ID and is found.
        c.detach = (rnd.randrange(n), rnd.choice([1, 5, 40, 300]))
    return c


def read_csv(text: str, c: Command) -> Tuple[List[str], np.ndarray, Optional[str]]:
    """The header, the cells (rows x columns, as float64) and the last line when it says
    whether the file is whole."""
    lines = text.splitlines()
    if not text.endswith("\n") and lines:
        lines.pop()  # cut short by a failed write
    marker = lines[-1] if lines and lines[-1].startswith("#") else None
    body = [line for line in lines[1:] if not line.startswith("#")]
    header = lines[0].split(",") if lines else []
    cells = np.array([[float(x) for x in line.split(",")] for line in body], dtype=np.float64)
    return header, cells.reshape(len(body), len(header)), marker


class CliMachine(RuleBasedStateMachine):
    def __init__(self) -> None:
        super().__init__()
        self.folder = tempfile.mkdtemp(prefix="quenlix-acq-stateful-")
        # What the exit status says ended the command's run: "interrupt" (130), "failure" (1)
        # or None; the outputs must say the same first.
        self.ended_by: Optional[str] = None
        TALLY["examples"] += 1
        TRACE.clear()

    def teardown(self) -> None:
        shutil.rmtree(self.folder, ignore_errors=True)

    # -- running
    def start(self, c: Command, devices: Optional[str] = None,
              fsize: int = 0) -> "subprocess.Popen[bytes]":
        env = dict(os.environ, QUENLIX_DEVICES=devices if devices is not None else c.devices())

        def limits() -> None:
            if fsize:
                # A full file system: writes past the limit fail with EFBIG.
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))

        TRACE.append(f"QUENLIX_DEVICES={env['QUENLIX_DEVICES']} quenlix-acq "
                     f"{' '.join(c.args)}" + (f" (file size limit {fsize})" if fsize else ""))
        return subprocess.Popen([ACQ, *c.args], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=False, preexec_fn=limits,
                                cwd=self.folder)

    def finish(self, p: "subprocess.Popen[bytes]", c: Command) -> Tuple[int, bytes, str]:
        try:
            out, err = p.communicate(timeout=BOUND + c.seconds())
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            raise AssertionError(f"quenlix-acq did not end within {BOUND + c.seconds():.0f} s: "
                                 f"{' '.join(c.args)}") from None
        TALLY["commands"] += 1
        TALLY[f"exit {p.returncode}"] += 1
        assert p.returncode in STATUSES or p.returncode == -signal.SIGINT, \
            (p.returncode, err.decode(errors="replace"))
        return p.returncode, out, err.decode(errors="replace")

    # -- checking
    def check_refused(self, c: Command, before: Dict[str, str], status: int, err: str) -> None:
        assert status == 2, f"{' '.join(c.args)}: status {status} for bad options " \
            f"({c.bad}): {err}"
        assert err.startswith("quenlix-acq: "), err
        assert snapshot(self.folder) == before, "a refused command changed the files"
        TALLY["commands refused"] += 1

    def check_output(self, c: Command, status: int, out: bytes, err: str,
                     before: Dict[str, str]) -> None:
        """The output's rows and whether it says it is complete, for a command that ran.
        `before`: the files before it (a failure before the output was opened leaves an
        earlier run's file as it was)."""
        complete = status in (0, 3)
        path = c.output
        name = os.path.basename(path)
        if not complete and name in before and snapshot(self.folder).get(name) == before[name]:
            TALLY["earlier files left alone by a failed run"] += 1
            return
        if c.output == "-":
            text = out.decode()
            if not text:
                assert not complete, "nothing on standard output"
                return
            self.check_csv(c, text, complete, status)
            return
        if not os.path.exists(path):
            assert not complete, f"{path} is missing after status {status}"
            return
        if c.fmt == "csv":
            with open(path, encoding="utf-8", errors="replace") as f:
                self.check_csv(c, f.read(), complete, status)
        elif c.fmt == "raw":
            self.check_raw(c, path, complete, status)
        else:
            self.check_hdf5(c, path, complete, status)
        if c.json and status in (0, 1, 3):
            said = json.loads(out.decode())
            assert said["ok"] == (status != 1), said
        if c.json and self.ended_by is not None:
            said = json.loads(out.decode())
            assert said["interrupted"] == (self.ended_by == "interrupt"), said
            assert not said["complete"], said
            if not said["ok"]:
                assert said["failure"].startswith("interrupted") == \
                    (self.ended_by == "interrupt"), said

    def check_rows(self, c: Command, codes: np.ndarray, scans: Optional[np.ndarray],
                   complete: bool, status: int) -> None:
        """codes: (rows, boards x channels) as unsigned words; scans: the scan number of each
        row when the file tells it."""
        ch = len(c.channels)
        nb = len(c.selected)
        rows = codes.shape[0]
        assert codes.shape[1] == nb * ch
        if rows == 0:
            assert not complete or c.ring, "a complete single run without rows"
            return
        history = c.history()
        if scans is None and not c.ring:
            # A single run: rows from the history's first scan on, without gaps.
            first = 0 if history is None else -history
            if history is None:
                b0 = (int(codes[0, 0]) - 0x1000 * c.selected[0]) % 65536
                first = -(((-b0) % 65536) // ch)
            scans = np.arange(first, first + rows)
        if not c.ring and history is not None:
            assert int(scans[0]) == -history, (int(scans[0]), history)  # as the settings say
        if scans is None and c.pattern != 0:
            # A ring run without scan numbers (a file cut short): whole only when nothing was
            # lost.
            if status != 0:
                TALLY["ring rows without scan numbers not compared"] += 1
                return
            scans = np.arange(rows)
        if scans is None:
            # A ring run without scan numbers: rows in order, each consistent, no gap when
            # nothing was lost.
            base = (codes[:, 0].astype(np.int64) - 0x1000 * c.selected[0]) % 65536
            for b, board in enumerate(c.selected):
                for k in range(ch):
                    np.testing.assert_array_equal(codes[:, b * ch + k],
                                                  (base + k + 0x1000 * board) % 65536)
            steps = np.diff(base) % 65536
            if status == 0:
                assert (steps == ch % 65536).all() and base[0] == 0
            TALLY["words checked"] += codes.size
            return
        start = 0
        if not c.ring and c.skewed():
            start = -int(scans[0])  # the post-trigger rows
            TALLY["wrapped histories of scans across the memory's end, not compared"] += 1
        elif not c.ring and c.pre_memory and c.trigger_after * ch > c.pre_memory * MEMORY_STEP:
            TALLY["wrapped histories checked"] += 1
        for b, board in enumerate(c.selected):
            np.testing.assert_array_equal(codes[start:, b * ch:(b + 1) * ch],
                                          pattern(c.pattern, scans[start:], ch, board),
                                          err_msg=f"board {board}")
        TALLY["words checked"] += codes[start:].size
        if complete and not c.ring:
            assert rows == c.scans + max(0, -int(scans[0])), (rows, c.scans)
            TALLY["histories checked"] += int(scans[0]) < 0
        if status == 0 and c.ring:
            assert (np.diff(scans) == 1).all() and scans[0] == 0

    def check_csv(self, c: Command, text: str, complete: bool, status: int) -> None:
        header, cells, marker = read_csv(text, c)
        names = [f"b{board}_ch{k}" for board in c.selected for k in c.channels]
        lead = header[: len(header) - len(names)]
        assert header[len(lead):] == names, header
        assert set(lead) <= {"scan", "time_s"}, header
        if complete:
            assert marker is not None and marker.startswith("# complete"), marker
        else:
            assert marker is None or marker.startswith("# incomplete"), marker
        if marker is not None and self.ended_by is not None:
            assert marker.startswith("# incomplete: interrupted") == \
                (self.ended_by == "interrupt"), (marker, self.ended_by)
        values = cells[:, len(lead):]
        step = 10.24 / 32768 / (1 << c.range_code)
        if c.volts:
            steps = np.round(values / step)
            np.testing.assert_allclose(values, steps * step, rtol=0, atol=1e-9)
            values = steps + (32768 if c.code == "binary" else 0)
        codes = (values.astype(np.int64) % 65536).astype(np.uint16)
        if c.code == "binary":
            assert (values >= 0).all() and (values <= 65535).all()
        else:
            assert (values >= -32768).all() and (values <= 32767).all()
        scans = cells[:, lead.index("scan")].astype(np.int64) if "scan" in lead else None
        self.check_rows(c, codes, scans, complete, status)
        TALLY["CSV files checked"] += 1

    def check_raw(self, c: Command, path: str, complete: bool, status: int) -> None:
        data = np.fromfile(path, dtype="<u2")
        row = len(c.selected) * len(c.channels)
        described = None
        if os.path.exists(path + ".json"):
            with open(path + ".json") as f:
                described = json.load(f)
        if complete:
            assert described is not None and described.get("complete", True), described
        elif described is not None:
            assert described.get("complete") is False, described
            if self.ended_by is not None:
                assert described.get("interrupted") == (self.ended_by == "interrupt"), \
                    (described, self.ended_by)
        whole = data[: len(data) // row * row].reshape(-1, row)
        scans = None
        if described is not None and "gaps" in described:
            scans = np.arange(whole.shape[0], dtype=np.int64)
            for gap in described["gaps"]:
                first, lost = (gap["first"], gap["lost"]) if isinstance(gap, dict) else gap
                scans[scans >= first] += lost
            scans -= int(described.get("trigger_row", described.get("trigger_scan_index", 0)))
        if complete:
            assert len(data) % row == 0
            assert described.get("rows", described.get("scans")) == whole.shape[0], described
        self.check_rows(c, whole, scans, complete, status)
        TALLY["raw files checked"] += 1

    def check_hdf5(self, c: Command, path: str, complete: bool, status: int) -> None:
        try:
            f = h5py.File(path, "r")
        except OSError:
            assert not complete, f"{path} does not open"
            return
        with f:
            assert int(f["run/complete"][()]) == int(complete)
            said = f["run/status"][()].split(b"\0")[0].decode(errors="replace")
            if said.startswith("incomplete:") and self.ended_by is not None:
                assert said.startswith("incomplete: interrupted") == \
                    (self.ended_by == "interrupt"), (said, self.ended_by)
            gaps = {int(a): int(b) for a, b in f["run/gaps"][()]}
            tables = [f[f"run/board_{board}/input"][()].view(np.uint16) for board in c.selected]
            rows = min(t.shape[0] for t in tables)
            trigger = int(f[f"run/board_{c.selected[0]}/input"].attrs["trigger_row"])
        scans = []
        position = 0
        for _ in range(rows):
            while position in gaps:
                position += gaps.pop(position)
            scans.append(position)
            position += 1
        codes = np.concatenate([t[:rows] for t in tables], axis=1)
        self.check_rows(c, codes, np.array(scans, dtype=np.int64) - trigger, complete, status)
        TALLY["HDF5 files checked"] += 1

    # -- rules
    @rule(seed=st.integers(0, 2**32 - 1),
          fault=st.sampled_from(["none"] * 5 + ["full", "interrupt", "csv", "raw", "hdf5"]),
          fsize=st.sampled_from([4096, 65536]), interrupt_after=st.sampled_from([0.05, 0.3, 0.8]))
    def command(self, seed: int, fault: str, fsize: int = 0,
                interrupt_after: float = 0.0) -> None:
        try:
            if fault in ("csv", "raw", "hdf5"):
                self.two_writers(fault)  # a second writer of a file of this format
            else:
                self.run_command(seed, fault, fsize, interrupt_after)
        except BaseException as error:
            report_failure(f"command(seed={seed}, fault={fault!r}, fsize={fsize}, "
                           f"interrupt_after={interrupt_after})", error)
            raise

    def run_command(self, seed: int, fault: str, fsize: int, interrupt_after: float) -> None:
        c = command_from(seed, self.folder)
        before = snapshot(self.folder)
        devices = None
        if c.bad:
            # A board that fails at once shows whether the refusal came before any board.
            devices = "sim:0/id_fails=1"
            fault = "none"
        if fault != "full":
            fsize = 0
        p = self.start(c, devices, fsize)
        if fault == "interrupt":
            time.sleep(interrupt_after)
            p.send_signal(signal.SIGINT)
            TALLY["interrupts"] += 1
        status, out, err = self.finish(p, c)
        self.ended_by = {1: "failure", 130: "interrupt"}.get(status)
        if status == -signal.SIGINT and fault == "interrupt":
            # Interrupted before its handler was set up: the shell's 130 as well, but no
            # output says so.
            TALLY["interrupted before the handler"] += 1
            status = 130
            err = "interrupted " + err
        if c.bad:
            self.check_refused(c, before, status, err)
            return
        why = f"{' '.join(c.args)} on {c.devices()}: status {status}: {err}"
        if "no-such-folder" in c.output:
            # Checked before the run: refused as an option, or failed before sampling (unless
            # an interrupt came first, as it may on a slow machine).
            assert status in (1, 2) or (status == 130 and fault == "interrupt"), why
            assert snapshot(self.folder) == before, why
            TALLY["bad paths refused"] += 1
            return
        assert status != 2, why
        assert status != 4, why
        if status == 3:
            assert c.ring, why
        if status == 130:
            assert fault == "interrupt", why
            assert "interrupted" in err, why
            if self.ended_by is not None:
                # The interrupt ended the run: the last line, how it ended, says so first.
                assert err.splitlines()[-1].startswith("quenlix-acq: interrupted"), why
                TALLY["interrupted runs"] += 1
        if status == 1 and "interrupted" in err:
            # A failure ended the run; the interrupt came after it, and is told after it.
            assert ", then interrupted" in err, why
            TALLY["failures followed by an interrupt"] += 1
        if status == 130 and ", then " in err:
            TALLY["interrupts followed by a failure"] += 1
        if status == 1:
            expected = (c.detach is not None or fault == "full" or c.missing_board or
                        "no-such-folder" in c.output or c.may_time_out())
            assert expected, why
            assert err.startswith("quenlix-acq: "), why
            if (fault == "full" and c.detach is None and not c.missing_board and
                    not c.may_time_out()):
                # The reason, as the system gives it (HDF5's messages are checked for it in
                # test_a_full_file_system_is_named_in_the_message).
                assert "File too large" in err or c.fmt == "hdf5", why
        if fault == "full":
            TALLY["file systems filled"] += 1
        if c.detach is not None:
            TALLY["boards pulled"] += 1
        self.check_output(c, status, out, err, before)

    def two_writers(self, fmt: str) -> None:
        """A second run naming the file a run is writing is refused (status 4) and leaves the
        first run's file alone."""
        path = os.path.join(self.folder, {"csv": "w.csv", "raw": "w.bin", "hdf5": "w.h5"}[fmt])
        first = Command(args=["--channels", "0-3", "--period", "100us", "--scans", "15000",
                              "--quiet", "-o", path], ids=[0], paced=True, channels=[0, 1, 2, 3],
                        period_us=100, scans=15000, output=path, fmt=fmt, selected=[0])
        second = Command(args=["--channels", "0", "--scans", "10", "--quiet", "-o", path],
                         ids=[0], channels=[0], scans=10, output=path, fmt=fmt, selected=[0])
        p = self.start(first)
        # The file of an earlier step may still be there: only the first run's lock on it
        # makes the second run come second.
        wait_for_lock(path, timeout=20)
        q = self.start(second)
        self.ended_by = None
        status2, _, err2 = self.finish(q, second)
        # Only a second run that ended while the first still ran certainly overlapped it; on a
        # starved machine the first may be done before the second even starts.
        overlapped = p.poll() is None
        status1, out1, err1 = self.finish(p, first)
        assert status1 == 0, err1
        if not overlapped:
            TALLY["second writers that came after the first had ended"] += 1
            return
        assert status2 == 4, (status2, err2)
        assert "another run" in err2, err2
        TALLY["second writers refused"] += 1
        self.check_output(first, status1, out1, err1, {})


@pytest.mark.slow
def test_random_sequences_of_commands():
    assert os.access(ACQ, os.X_OK), f"{ACQ} is not built"
    try:
        # Whole commands take longer than calls: the test command runs fewer of them.
        fewer = settings(max_examples=8, stateful_step_count=8) if PROFILE == "ci" else None
        run_state_machine_as_test(CliMachine, settings=fewer)
    finally:
        if PROFILE == "soak":
            print("\n" + summary("cli"))


@pytest.mark.parametrize("fmt, name", [("csv", "h.csv"), ("raw", "h.bin"), ("hdf5", "h.h5")])
def test_a_wrapped_history_is_as_long_as_the_settings_make_it(fmt, name):
    """A command the sequences draw seldom, checked as they check theirs: two boards whose
    pre-trigger memory wrapped; the file holds the newest 262,144 scans of 4 channels before the
    trigger, word for word."""
    m = CliMachine()
    path = os.path.join(m.folder, name)
    c = Command(args=["--channels", "0-3", "--trigger", "rise", "--pre-memory", "1", "--scans",
                      "500", "--quiet", "-o", path], ids=[0, 2], selected=[0, 2],
                trigger_after=MEMORY_STEP // 4 + 3000, channels=[0, 1, 2, 3], trigger="rise",
                pre_memory=1, scans=500, output=path, fmt=fmt)
    assert c.history() == MEMORY_STEP // 4
    try:
        status, out, err = m.finish(m.start(c), c)
        assert status == 0, err
        m.check_output(c, status, out, err, {})
    finally:
        m.teardown()
    assert TALLY["wrapped histories checked"] > 0 and TALLY["histories checked"] > 0


# Faults the sequences found, each as its shortest command.

@pytest.mark.parametrize("name", ["full.csv", "full.bin", "full.h5"])
def test_a_full_file_system_is_named_in_the_message(name, tmp_path):
    """A write that fails says why, as the system says it ("File too large" here), in every
    format; and the file says it is not complete."""
    def limit() -> None:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

    path = tmp_path / name
    result = subprocess.run(
        [ACQ, "--channels", "0-3", "--scans", "5000", "--quiet", "-o", str(path)],
        env=dict(os.environ, QUENLIX_DEVICES="sim:0/pattern=0/paced=0"), capture_output=True,
        text=True, timeout=120, preexec_fn=limit)
    assert result.returncode == 1, result.stderr
    assert "File too large" in result.stderr, result.stderr
    if name.endswith(".csv"):
        assert "# complete" not in path.read_text(errors="replace")
    elif name.endswith(".bin"):
        description = tmp_path / (name + ".json")
        assert not description.exists() or json.loads(description.read_text())["complete"] is False
    else:
        try:
            with h5py.File(path, "r") as f:
                assert int(f["run/complete"][()]) == 0
        except OSError:
            pass  # it does not open at all: not complete either
