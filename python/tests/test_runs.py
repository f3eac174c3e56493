"""What a Boards handle does across runs and calls, against simulated boards with the counter
pattern: sample k of scan s of board b is (s * channels + k + 0x1000 * b) mod 65536 (or, where a
ring lap is a whole number of its cycles, the hash pattern of patterns.py)."""

import logging
import math
import os
import re
import resource
import threading
import time

import numpy as np
import pytest

import quenlix
from patterns import hashed


def counter(first, rows, channels, board):
    s = np.arange(first, first + rows, dtype=np.int64)[:, None]
    k = np.arange(channels, dtype=np.int64)[None, :]
    return ((s * channels + k + 0x1000 * board) % 65536).astype(np.uint16)


def devices(n, options="/pattern=0/paced=0"):
    return ",".join(f"sim:{b}{options}" for b in range(n))


def expect_whole_run(q, scans, channels):
    run = q.acquire(scans)
    assert run.data.shape == (len(q.ids), scans, channels)
    for b, board in enumerate(q.ids):
        np.testing.assert_array_equal(run.data[b], counter(0, scans, channels, board))
    return run


UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


class AddressSpace:
    """Limits the process's address space to what it uses now plus `spare` bytes."""

    def __init__(self, spare):
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        self.limit = used + spare

    def __enter__(self):
        self.before = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (self.limit, self.before[1]))

    def __exit__(self, *exc):
        resource.setrlimit(resource.RLIMIT_AS, self.before)


def test_an_abandoned_run_does_not_end_the_next_one():
    with quenlix.open(devices(1, "/pattern=0/paced=1")) as q:
        q.configure(channels=range(4))
        with pytest.raises(quenlix.Error, match="did not end within"):
            q.acquire(100000, timeout=0.3)
        # The next run waits for a trigger that does not come: it ends at its own time limit,
        # not at the end the abandoned run posted.
        quenlix.sim.set(0, "trigger_after", 10**9)
        q.configure(trigger="rise")
        with pytest.raises(quenlix.Error) as failure:
            q.acquire(1000, timeout=0.5)
        assert failure.value.step == "sampling"
        assert "did not end within" in str(failure.value)
        quenlix.sim.set(0, "trigger_after", -1)
        quenlix.sim.set(0, "paced", 0)
        q.configure(trigger="soft")
        expect_whole_run(q, 3000, 4)


LEFT_OUT = '" left out: the library serves board IDs 0..15 only'


# The table quenlix-acq --list and the console's detection are tested with.
@pytest.mark.parametrize("devices_list, ids, notes", [
    ("sim:0,sim:20", [0], ['device list entry "sim:20' + LEFT_OUT]),
    ("sim:0,sim:15", [0, 15], []),
    ("sim:0,sim:16,sim:255/paced=0", [0],
     ['device list entry "sim:16' + LEFT_OUT, 'device list entry "sim:255/paced=0' + LEFT_OUT]),
    ("sim:20", [], ['device list entry "sim:20' + LEFT_OUT]),
    ("sim:0,sim:x", [0], ['device list entry "sim:x" skipped: board ID must be 0..255']),
])
def test_open_names_the_entries_that_give_no_board(caplog, devices_list, ids, notes):
    caplog.set_level(logging.WARNING, logger="quenlix")
    if not ids:
        with pytest.raises(quenlix.Error) as failure:
            quenlix.open(devices_list)
        assert failure.value.step == "Quenlix_Open_Driver"
        for note in notes:
            assert note in str(failure.value)
    else:
        with quenlix.open(devices_list) as q:
            assert q.ids == ids
    assert quenlix.sim.notes() == notes
    said = [r.getMessage() for r in caplog.records if r.name == "quenlix"]
    assert said == (notes if ids else [])


def test_a_second_open_is_refused_and_the_first_handle_keeps_working():
    with quenlix.open(devices(1)) as a:
        for again in [devices(2), None, devices(1)]:  # a notebook cell run once more, too
            with pytest.raises(quenlix.Error) as refused:
                quenlix.open(again)
            assert refused.value.step == "open"
            assert "close" in str(refused.value) and "first" in str(refused.value)
        assert a.ids == [0]  # the device list was left alone
        a.configure(channels=range(4))
        expect_whole_run(a, 1000, 4)
    with quenlix.open(devices(2)) as b:  # closed: a new open works
        assert b.ids == [0, 1]


def test_a_failed_bulk_read_is_recovered_by_the_next_run():
    with quenlix.open(devices(2)) as q:
        q.configure(channels=range(4))
        quenlix.sim.fail_request(1, 0x100, 1)
        with pytest.raises(quenlix.Error) as failure:
            q.acquire(400000)
        assert failure.value.code == 2 and failure.value.board == 1
        expect_whole_run(q, 3000, 4)
        expect_whole_run(q, 500, 4)


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's shadow memory needs the address space")
def test_memory_the_run_cannot_have_is_told_with_its_size():
    with quenlix.open(devices(1)) as q:
        q.configure(channels=range(16))
        with AddressSpace(256 << 20):
            with pytest.raises(quenlix.Error) as failure:
                q.acquire(2**26 - 1)  # 2 GiB a board
        assert failure.value.step == "Quenlix_Start_Samp"
        assert "memory for the run could not be had" in str(failure.value)
        assert "67108863 scans x 16 channels, 2048.0 MiB per board" in str(failure.value)
        expect_whole_run(q, 500, 16)


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's shadow memory needs the address space")
def test_a_stream_short_of_memory_leaves_the_boards_ready():
    with quenlix.open(devices(1, "/pattern=0/paced=1")) as q:
        q.configure(channels=range(16), ring=True)
        # Room for the library's ring of 1 GiB, little more: the stream's blocks must fit.
        with AddressSpace((1 << 30) + (128 << 20)):
            try:
                for block in q.stream(2**25, seconds=0.2):
                    np.testing.assert_array_equal(
                        block.data[0], counter(block.first_scan, block.data.shape[1], 16, 0))
            except (quenlix.Error, MemoryError) as failure:
                assert "memory" in str(failure).lower() or isinstance(failure, MemoryError)
        quenlix.sim.set(0, "paced", 0)
        q.configure(ring=False)
        expect_whole_run(q, 500, 16)  # nothing was left sampling


def test_a_stream_whose_last_block_only_tells_lost_scans_ends_cleanly():
    # Unpaced boards lap the ring; a lap is 16 cycles of the counter pattern, so the hash
    # pattern is the one that tells a block read a lap stale.
    with quenlix.open(devices(2, "/pattern=2/paced=0")) as q:
        q.configure()  # ring mode comes with stream()
        stream = q.stream(65536, seconds=0.5)
        blocks = list(stream)
    assert blocks, "no block"
    expected = lost = 0
    for block in blocks:
        assert block.first_scan == expected + block.lost_scans
        assert block.data.shape[0] == 2 and block.data.shape[2] == 16
        for b in range(2):
            first = block.first_scan
            np.testing.assert_array_equal(
                block.data[b], hashed(np.arange(first, first + block.data.shape[1]), 16, b))
        expected = block.first_scan + block.data.shape[1]
        lost += block.lost_scans
    assert lost == stream.lost_scans
    assert all(block.settings["ring"] for block in blocks)


def test_stream_and_acquire_choose_their_mode_whatever_ring_says():
    with quenlix.open(devices(1, "/pattern=0/paced=1")) as q:
        q.configure(channels=range(4), transfer_size=8, ring=False)
        first = next(iter(q.stream(4096)))  # dropped at once: the stream ends
        np.testing.assert_array_equal(first.data[0],
                                      counter(first.first_scan, first.data.shape[1], 4, 0))
        q.configure(ring=True)
        quenlix.sim.set(0, "paced", 0)
        run = expect_whole_run(q, 2000, 4)
        assert run.settings["ring"] is False


def test_configure_changes_only_what_it_names():
    with quenlix.open(devices(1)) as q:
        q.configure(channels=range(4), period="100us", range=5.12)
        q.configure(code="twos")
        assert quenlix.sim.get(0, "channel_count") == 4
        assert quenlix.sim.get(0, "range") == 1
        run = q.acquire(10)
        assert run.data.shape == (1, 10, 4)
        assert run.period == pytest.approx(100e-6)
        # Read back in the table's words, as the files' JSON settings hold them.
        assert (run.settings["range"], run.settings["code"], run.settings["period_us"]) == \
            (1, "twos_complement", 100)
        q.configure(defaults=True, channels=[0, 1])
        assert q.settings["range"] == 0 and q.settings["code"] == "straight_binary"
        assert q.acquire(10).period == pytest.approx(64e-6)
        with pytest.raises(ValueError, match="^range:"):
            q.configure(range=3.0)
        assert q.settings["channels"] == [0, 1]  # a refused change changes nothing


def test_the_version_is_the_projects():
    cmake = __file__.rsplit("/python/", 1)[0] + "/CMakeLists.txt"
    with open(cmake) as f:
        version = re.search(r"project\(Quenlix VERSION ([0-9.]+)", f.read()).group(1)
    assert quenlix.__version__ == version


@pytest.mark.parametrize("call, error, named", [
    (lambda q: q.acquire(-1), ValueError, "scans"),
    (lambda q: q.acquire(0), ValueError, "scans"),
    (lambda q: q.acquire(1.5), TypeError, "scans"),
    (lambda q: q.acquire("10"), TypeError, "scans"),
    (lambda q: q.acquire(True), TypeError, "scans"),
    (lambda q: q.acquire(2**32 + 10), ValueError, "scans"),
    (lambda q: q.acquire(2**100), ValueError, "scans"),
    (lambda q: q.acquire(10, timeout=-1), ValueError, "timeout"),
    (lambda q: q.acquire(10, timeout=0), ValueError, "timeout"),
    (lambda q: q.acquire(10, timeout=math.nan), ValueError, "timeout"),
    (lambda q: q.acquire(10, timeout="1"), TypeError, "timeout"),
    (lambda q: q.stream(2**32 + 65536), ValueError, "ring_scans"),
    (lambda q: q.stream(63), ValueError, "ring_scans"),  # under 4 blocks of 16 scans
    (lambda q: q.stream(4096.0), TypeError, "ring_scans"),
    (lambda q: q.stream(4096, seconds=-1), ValueError, "seconds"),
    (lambda q: q.stream(4096, seconds=math.nan), ValueError, "seconds"),
    (lambda q: q.configure(period=math.nan), ValueError, "period_us"),
    (lambda q: q.configure(period=math.inf), ValueError, "period_us"),
    (lambda q: q.configure(period=2147), ValueError, "period_us"),
    (lambda q: q.configure(clock="int16", period=263), ValueError, "period_us"),
    (lambda q: q.configure(level_low=1.0), ValueError, "level_low"),
    (lambda q: q.configure(channels=[0.0]), ValueError, "channels"),
])
def test_bad_arguments_are_refused_naming_them_before_anything_is_sent(call, error, named):
    with quenlix.open(devices(1)) as q:
        q.configure(channels=[0], transfer_size=4)
        before = quenlix.sim.log_count(0)
        with pytest.raises(error) as refused:
            call(q)
        assert str(refused.value).startswith(named + ":"), str(refused.value)
        assert quenlix.sim.log_count(0) == before


def test_a_stream_refuses_pre_trigger_memory_as_a_ring_setting_before_anything_is_sent():
    with quenlix.open(devices(1)) as q:
        q.configure(channels=[0], transfer_size=4, trigger="rise", pre_memory=1)
        before = quenlix.sim.log_count(0)
        with pytest.raises(ValueError) as refused:
            q.stream(4096)
        assert str(refused.value).startswith("ring:"), str(refused.value)  # stream() is a ring
        assert "pre_trigger_memory_code" in str(refused.value)
        assert quenlix.sim.log_count(0) == before
        q.configure(pre_memory=0)  # the refusal left the handle free for the next stream
        q.stream(4096, seconds=0.2).close()


def test_numpy_numbers_are_whole_numbers_and_times():
    with quenlix.open(devices(1)) as q:
        q.configure(channels=np.arange(4), level_low=np.int64(50), level_high=np.uint8(60),
                    period=np.float64(1e-4), transfer_size=np.int32(8))
        assert quenlix.sim.get(0, "channel_count") == 4
        run = q.acquire(np.int64(100), timeout=np.float32(20))
        np.testing.assert_array_equal(run.data[0], counter(0, 100, 4, 0))
        assert run.period == pytest.approx(1e-4)


def test_a_second_call_while_one_is_in_progress_fails_at_once():
    with quenlix.open(devices(1, "/pattern=0/paced=1")) as q:
        q.configure(channels=range(16), transfer_size=8)
        result = {}

        def run():
            result["run"] = q.acquire(8000)  # half a second at 64 us

        thread = threading.Thread(target=run)
        thread.start()
        deadline = time.monotonic() + 10
        while q._busy is None and time.monotonic() < deadline:
            time.sleep(0.001)
        for call in [lambda: q.acquire(100), lambda: q.configure(channels=[0]),
                     lambda: q.stream(4096)]:
            with pytest.raises(quenlix.BusyError, match=r"acquire\(\) is in progress"):
                call()
        thread.join()
        np.testing.assert_array_equal(result["run"].data[0], counter(0, 8000, 16, 0))
        # A stream holds the boards until it ends; configure() meanwhile leaves it alone.
        blocks = 0
        for block in q.stream(4096, seconds=0.5):
            np.testing.assert_array_equal(block.data[0],
                                          counter(block.first_scan, block.data.shape[1], 16, 0))
            with pytest.raises(quenlix.BusyError, match=r"stream\(\) is in progress"):
                q.configure(channels=[0])
            blocks += 1
        assert blocks > 0
        assert isinstance(quenlix.BusyError("x", "y"), RuntimeError)
        q.configure(channels=[0])  # the stream ended: the turn is free again


def read_all(stream):
    for _ in stream:
        pass


@pytest.mark.parametrize("call", [
    lambda q: q.acquire(100000, timeout=20),
    lambda q: read_all(q.stream(262144)),
], ids=["acquire", "stream"])
def test_close_from_another_thread_stops_the_call_in_progress(call):
    q = quenlix.open(devices(2, "/pattern=0/paced=1"))
    outcome = {}

    def run():
        try:
            call(q)
            outcome["raised"] = None
        except BaseException as e:  # noqa: B036 - handed to the test's thread
            outcome["raised"] = e

    try:
        q.configure(channels=range(4))
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        deadline = time.monotonic() + 10
        while q._busy is None and time.monotonic() < deadline:
            time.sleep(0.001)
        time.sleep(0.2)  # into the wait for the run's end
        q.close()
        thread.join(10)
        assert not thread.is_alive(), "the call did not return after close()"
        assert isinstance(outcome["raised"], quenlix.Error), outcome
        assert "the boards are closed" in str(outcome["raised"])
    finally:
        q.close()
    with quenlix.open(devices(2)) as again:  # the boards were left ready
        again.configure(channels=range(4))
        expect_whole_run(again, 3000, 4)


@pytest.mark.parametrize("call, closed_error", [
    (lambda q: q.configure(channels=[0]), True),
    (lambda q: q.acquire(100), True),
    (lambda q: q.stream(262144), True),
    (lambda q: q.events(), True),
    (lambda q: q.close(), False),  # a second close does nothing
], ids=["configure", "acquire", "stream", "events", "close"])
def test_calls_after_close_say_the_boards_are_closed(call, closed_error):
    q = quenlix.open(devices(1))
    q.configure(channels=range(4))
    q.close()
    if closed_error:
        with pytest.raises(quenlix.Error, match="the boards are closed") as refused:
            call(q)
        assert refused.value.step == "closed"
    else:
        call(q)
    with quenlix.open(devices(1)) as again:  # the close was whole
        again.configure(channels=range(4))
        expect_whole_run(again, 100, 4)
