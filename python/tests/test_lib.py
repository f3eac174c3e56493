"""quenlix.lib and quenlix.sim as Python sees them: the buffers the exports fill, and the
parameter names help() shows. One simulated board with the counter pattern: sample k of scan s
(numbered from the trigger scan, negative before it) is (s * channels + k) mod 65536."""

import array
import ast
import re
import time
from pathlib import Path

import numpy as np
import pytest

import quenlix
from test_quenlix import single_run_through_exports

lib = quenlix.lib
CHANNELS = 2
PRE_SCANS = 50  # scans before the trigger, held in the pre-trigger memory
POST_SCANS = 100


def counter(scans):
    """The counter pattern of board 0 for an iterable of scan numbers, as uint16 words."""
    s = np.asarray(list(scans), dtype=np.int64)[:, None]
    k = np.arange(CHANNELS, dtype=np.int64)[None, :]
    return ((s * CHANNELS + k) % 65536).astype(np.uint16).ravel()


@pytest.fixture
def finished_run():
    """A finished pre-trigger run on board 0, the driver still started."""
    quenlix.sim.configure(f"sim:0/pattern=0/paced=0/trigger_after={PRE_SCANS}")
    rc, count, _ = lib.Quenlix_Open_Driver()
    assert (rc, count) == (0, 1)
    lib.events(0)
    try:
        assert lib.Quenlix_Start_Driver() == 0
        # Pre-trigger memory 1, falling edge of levels 10 and 20.
        single_run_through_exports((1, 1, 0, 10, 20), CHANNELS, 1, POST_SCANS)
        yield
    finally:
        lib.Quenlix_Stop_Samp()
        lib.Quenlix_Stop_Driver()
        lib.Quenlix_Close_Driver()
        lib.events(0)


# The exports that fill a caller's buffer: how to call one with a buffer of `nbytes` bytes,
# the result it gives on the finished run, and what it writes there. Their parameter names
# are passed as keywords, which the bindings accept as well as positions.
EXPORTS = {
    "Quenlix_Read_DllData": (
        lambda dest, nbytes: lib.Quenlix_Read_DllData(0, 40, 10, dest, nbytes), 0,
        counter(range(10, 50))),
    "Quenlix_Read_PriTrig_Buff": (
        lambda dest, nbytes: lib.Quenlix_Read_PriTrig_Buff(0, 30, dest, nbytes), 30,
        counter(range(-30, 0))),
    "Quenlix_Read_DirectRam": (
        lambda dest, nbytes: lib.Quenlix_Read_DirectRam(
            board_id=0, count=30, start=5, dest=dest, destBytes=nbytes), 0,
        counter(range(-PRE_SCANS + 5, -PRE_SCANS + 35))),
    "Quenlix_Get_OneScan": (
        lambda buffer, nbytes: lib.Quenlix_Get_OneScan(0, buffer, nbytes), 0, counter([0])),
    "Quenlix_Get_MultiPalams": (
        lambda buffer, nbytes: lib.Quenlix_Get_MultiPalams(0, buffer, nbytes), 0,
        np.arange(62, dtype=np.uint8)),
}
WORD_EXPORTS = [n for n in EXPORTS if n != "Quenlix_Get_MultiPalams"]


def sentinel(n, dtype):
    """n items of 0x55, which no export is expected to write where the test looks."""
    return np.full(n, 0x55, dtype=dtype)


# Buffers that fit: (name, make(items) -> (buffer passed, numpy view of the words to check,
# numpy view of what must stay untouched or None)).
def _slice_of_larger(n, dtype):
    whole = sentinel(n + 16, dtype)
    part = whole[8:8 + n]
    return part, part, np.concatenate([whole[:8], whole[8 + n:]])


def _int16_array_module(n):
    buffer = array.array("h", [0x55] * n)
    return buffer, np.frombuffer(buffer, dtype=np.int16), None


def _bytearray(n, wrap):
    b = bytearray([0x55] * n)
    return wrap(b), np.frombuffer(b, np.uint8), None


GOOD_WORDS = [
    ("int16 array", lambda n: (lambda a: (a, a, None))(sentinel(n, np.int16))),
    ("2-D C-order int16 array",
     lambda n: (lambda a: (a, a.ravel(), None))(sentinel(n, np.int16).reshape(-1, CHANNELS))),
    ("contiguous slice of a larger array", lambda n: _slice_of_larger(n, np.int16)),
    ("array.array('h')", _int16_array_module),
]
GOOD_BYTES = [
    ("uint8 array", lambda n: (lambda a: (a, a, None))(sentinel(n, np.uint8))),
    ("bytearray", lambda n: _bytearray(n, lambda b: b)),
    ("memoryview of a bytearray", lambda n: _bytearray(n, memoryview)),
    ("contiguous slice of a larger array", lambda n: _slice_of_larger(n, np.uint8)),
]


@pytest.mark.parametrize("export,kind,make", [
    (e, kind, make) for e in EXPORTS
    for kind, make in (GOOD_BYTES if e == "Quenlix_Get_MultiPalams" else GOOD_WORDS)])
def test_a_fitting_buffer_gets_every_word(finished_run, export, kind, make):
    call, rc, want = EXPORTS[export]
    buffer, words, rest = make(len(want))
    assert call(buffer, want.nbytes) == rc, f"{export} into a {kind}"
    np.testing.assert_array_equal(words.view(want.dtype), want, err_msg=f"{export} into a {kind}")
    if rest is not None:
        assert (rest == 0x55).all(), f"{export} wrote outside the {kind}"


def _read_only(n, dtype):
    a = np.zeros(n, dtype=dtype)
    a.flags.writeable = False
    return a


# Buffers the bindings refuse: (name, make(nbytes of the call) -> buffer, exception). A copy
# of any of them would be filled and dropped, the caller's buffer left as it was.
BAD_WORDS = [
    ("strided view", lambda b: np.zeros(b, np.int16)[::2], TypeError),
    ("Fortran-order array", lambda b: np.zeros((b // 2, 2), np.int16, order="F"), TypeError),
    ("int8 array", lambda b: np.zeros(b, np.int8), TypeError),
    ("uint16 array", lambda b: np.zeros(b // 2, np.uint16), TypeError),
    ("big-endian int16 array", lambda b: np.zeros(b // 2, ">i2"), TypeError),
    ("float64 array", lambda b: np.zeros(b // 2, np.float64), TypeError),
    ("list", lambda b: [0] * (b // 2), TypeError),
    ("bytearray", lambda b: bytearray(b), TypeError),
    ("read-only array", lambda b: _read_only(b // 2, np.int16), TypeError),
    ("None", lambda b: None, TypeError),
    ("array one word short", lambda b: np.zeros(b // 2 - 1, np.int16), ValueError),
]
BAD_BYTES = [
    ("strided view", lambda b: np.zeros(2 * b, np.uint8)[::2], TypeError),
    ("int8 array", lambda b: np.zeros(b, np.int8), TypeError),
    ("int16 array", lambda b: np.zeros(b, np.int16), TypeError),
    ("list", lambda b: [0] * b, TypeError),
    ("bytes", lambda b: bytes(b), TypeError),
    ("memoryview of bytes", lambda b: memoryview(bytes(b)), TypeError),
    ("read-only array", lambda b: _read_only(b, np.uint8), TypeError),
    ("bytearray one byte short", lambda b: bytearray(b - 1), ValueError),
]


@pytest.mark.parametrize("export,kind,make,error", [
    (e, kind, make, error) for e in EXPORTS
    for kind, make, error in (BAD_BYTES if e == "Quenlix_Get_MultiPalams" else BAD_WORDS)])
def test_a_buffer_the_library_cannot_fill_in_place_is_refused(finished_run, export, kind, make,
                                                               error):
    call, _, want = EXPORTS[export]
    buffer = make(want.nbytes)
    before = np.array(buffer, copy=True) if buffer is not None else None
    sent = quenlix.sim.log_count(0)
    with pytest.raises(error) as raised:
        call(buffer, want.nbytes)
    assert ("dest" if export.startswith("Quenlix_Read") else "buffer") in str(raised.value), \
        f"{export} with a {kind}: {raised.value}"
    assert quenlix.sim.log_count(0) == sent, f"{export} with a {kind} reached the board"
    if before is not None:
        np.testing.assert_array_equal(np.array(buffer), before, err_msg=f"{export}: {kind}")


@pytest.mark.parametrize("export", WORD_EXPORTS)
def test_a_negative_byte_count_is_refused(finished_run, export):
    call, _, want = EXPORTS[export]
    with pytest.raises(ValueError):
        call(np.zeros(len(want), np.int16), -2)


def test_a_refused_buffer_stays_resizable():
    # The bindings hold the caller's buffer only for the call, refused or not.
    quenlix.sim.configure("sim:0/pattern=0/paced=0")
    assert lib.Quenlix_Open_Driver()[0] == 0
    try:
        b = bytearray(8)
        with pytest.raises(ValueError):
            lib.Quenlix_Get_MultiPalams(0, b, 62)
        b.extend(bytes(54))  # raises BufferError while an export is held
        assert lib.Quenlix_Get_MultiPalams(0, b, 62) == 0
        assert b == bytes(range(62))
    finally:
        lib.Quenlix_Close_Driver()


def _doc_parameters(function):
    """Parameter names in the signature line help() shows for a binding."""
    first = function.__doc__.lstrip().splitlines()[0]
    inside = first[first.index("(") + 1:first.rindex(")")]
    return re.findall(r"(?:^|, )(\w+): ", inside)


@pytest.mark.parametrize("function,names", [
    (lib.Quenlix_Set_Trigger,
     ["trg_mode", "trg_source", "trg_type", "trig_level1", "trig_level2", "StopFunc"]),
    (lib.Quenlix_Set_Clock, ["clk_source", "set_mode", "time_unit", "clk_period", "exclk_freq"]),
    (lib.Quenlix_Set_SampCh, ["board_id", "no_ch", "scan_order", "range"]),
    (lib.Quenlix_Get_Calibration, ["board_id", "cal_item", "cal_bank"]),
    (lib.Quenlix_Read_DllData, ["board_id", "count", "start", "dest", "destBytes"]),
    (lib.Quenlix_Read_PriTrig_Buff, ["board_id", "count", "dest", "destBytes"]),
    (lib.Quenlix_Get_MultiPalams, ["board_id", "buffer", "size"]),
    (lib.Quenlix_Set_Memory, ["board_id", "Memory_size"]),
    (lib.Quenlix_Start_Samp, ["scans"]),
    (lib.Quenlix_Stop_Samp, []),
    (quenlix.sim.configure, ["list"]),
    (quenlix.sim.set, ["bus", "key", "value"]),
    (quenlix.sim.fail_request, ["bus", "request", "times"]),
])
def test_help_names_the_parameters_as_the_headers_do(function, names):
    assert _doc_parameters(function) == names, function.__doc__


def _bindings():
    for module in (lib, quenlix.sim):
        for name in dir(module):
            if callable(getattr(module, name)) and not name.startswith("_"):
                yield module, name


def test_every_binding_has_a_description_and_no_unnamed_parameters():
    for module, name in _bindings():
        doc = getattr(module, name).__doc__
        lines = [line for line in doc.strip().splitlines() if line.strip()]
        assert len(lines) >= 2, f"{module.__name__}.{name} has no description"
        assert "arg0" not in lines[0], f"{module.__name__}.{name}: {lines[0]}"


def test_the_type_hints_name_the_parameters_help_shows():
    stub = Path(__file__).resolve().parent.parent / "quenlix" / "_core.pyi"
    tree = ast.parse(stub.read_text())
    hinted = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name in ("lib", "sim"):
            for f in node.body:
                if isinstance(f, ast.FunctionDef):
                    hinted[(node.name, f.name)] = [a.arg for a in f.args.args]
    for module, name in _bindings():
        key = (module.__name__.rsplit(".", 1)[-1], name)
        assert key in hinted, f"{key} has no type hint"
        assert hinted[key] == _doc_parameters(getattr(module, name)), key
