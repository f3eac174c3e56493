"""The quenlix package against simulated boards with the counter pattern: sample k of scan s
(numbered from the trigger scan) of board b is (s * channels + k + 0x1000 * b) mod 65536; where a
ring lap or a memory step is a whole number of its cycles, with the hash pattern (patterns.py),
which never repeats."""

import threading
import time

import numpy as np
import pytest

import quenlix
from patterns import hashed


def counter(scans, channels, board):
    """The counter pattern of `scans` (an array of scan numbers) on one board."""
    s = np.asarray(scans, dtype=np.int64)[:, None]
    k = np.arange(channels, dtype=np.int64)[None, :]
    return ((s * channels + k + 0x1000 * board) % 65536).astype(np.uint16)


def devices(n, options="/pattern=0/paced=0"):
    return ",".join(f"sim:{b}{options}" for b in range(n))


def single_run_through_exports(trigger, channels, memory, scans):
    """Sets board 0 up through quenlix.lib in the console's order (`trigger`: the mode, source,
    type and levels of Quenlix_Set_Trigger; `channels` in order from 0; `memory` the pre-trigger
    memory code), samples a single run of `scans` scans and waits for its end and for the board
    to go idle. The driver must be started."""
    lib = quenlix.lib
    assert lib.Quenlix_Set_Trigger(*trigger, 0) == 0
    assert lib.Quenlix_Set_SampCh(0, channels, list(range(channels)), 0) == 0
    assert lib.Quenlix_Set_Clock(0, 0, 64, 2, 0) == 0
    assert lib.Quenlix_Set_ScanSpeed(0, 4) == 0
    assert lib.Quenlix_Set_InpMode(0, 0, 0) == 0
    assert lib.Quenlix_Set_TransferSize(13) == 0
    assert lib.Quenlix_Set_Memory(0, memory) == 0
    assert lib.Quenlix_Set_SampLoop(0) == 0
    assert lib.Quenlix_Plus_Message(0, 0) == 0
    assert lib.Quenlix_Start_Samp(scans) == 0
    deadline = time.monotonic() + 20
    while not any(code == 0 for _, _, code in lib.events(100)):
        assert time.monotonic() < deadline, "no end-of-run event"
    while lib.Quenlix_Get_Status(0)[0] != 0:
        assert time.monotonic() < deadline, "board 0 stays busy"


@pytest.mark.parametrize("boards", [1, 3])
def test_single_run_holds_every_word_of_every_board(boards):
    with quenlix.open(devices(boards)) as q:
        assert q.ids == list(range(boards))
        assert len(q.serials) == boards and q.serials[0].startswith("QLX")
        q.configure(channels=range(16))
        run = q.acquire(20000)
    assert run.data.dtype == np.uint16
    assert run.data.shape == (boards, 20000, 16)
    assert run.trigger_index == 0
    for b in range(boards):
        np.testing.assert_array_equal(run.data[b], counter(np.arange(20000), 16, b))


def test_runs_follow_each_other_without_configuring_again():
    with quenlix.open(devices(2)) as q:
        q.configure(channels=range(8))
        for _ in range(3):
            run = q.acquire(500)
            np.testing.assert_array_equal(run.data[1], counter(np.arange(500), 8, 1))


def test_pre_trigger_rows_come_first():
    with quenlix.open("sim:0/pattern=0/paced=0/trigger_after=3000") as q:
        q.configure(channels=[0, 1, 2, 3], trigger="rise", pre_memory=1)
        run = q.acquire(500)
    assert run.trigger_index == 3000
    assert run.data.shape == (1, 3500, 4)
    np.testing.assert_array_equal(run.data[0], counter(np.arange(-3000, 500), 4, 0))
    assert run.time()[3000] == 0.0
    # The older names are the same facts.
    assert run.trigger_index == run.trigger_row == run.description["trigger_row"] == 3000
    assert run.period == run.sample_period_s == run.description["sample_period_s"]
    assert run.description["rows"] == 3500 and run.description["complete"] is True
    assert run.description["tool"].startswith("quenlix (Python) ")
    assert "acquire(500" in run.description["invocation"]


@pytest.mark.parametrize("channels, memory, trigger_after, history", [
    (4, 1, 3000, 3000),  # not wrapped: every scan since the start
    # Wrapped over four times: the newest 1,048,576 words; a memory step is 16 cycles of the
    # counter pattern, so a history a lap old would pass for right with it.
    (4, 1, 1100000, 262144),
    (16, 2, 300000, 131072),  # two steps of memory, wrapped twice
    (1, 1, 2500000, 1048576),
])
def test_the_history_is_the_newest_the_memory_holds_word_for_word(channels, memory,
                                                                   trigger_after, history):
    """`history` = min(trigger_after, memory x 1,048,576 / channels): from the settings alone."""
    entry = f"/pattern=2/paced=0/trigger_after={trigger_after}"
    with quenlix.open(f"sim:0{entry},sim:5{entry}") as q:
        q.configure(channels=range(channels), trigger="rise", pre_memory=memory)
        run = q.acquire(700)
    assert run.trigger_index == history
    assert run.data.shape == (2, history + 700, channels)
    for b, board in enumerate(run.ids):
        np.testing.assert_array_equal(run.data[b], hashed(np.arange(-history, 700), channels,
                                                          board), err_msg=f"board {board}")


@pytest.mark.parametrize("channels, trigger_after", [
    (5, 300000),  # the board's write position is 4 words past a scan boundary
    (3, 400000),  # 2 words past
    # 1,048,580 words written: the write position is word 4, short of a whole scan.
    (5, 209716),
    # 2 x 1,048,576 words written: the write position is word 0 of a wrapped memory.
    (16, 131072),
])
def test_a_wrapped_history_of_scans_that_do_not_divide_the_memory_is_word_for_word(
        channels, trigger_after):
    """The history is the 1,048,576 // channels whole scans before the write position."""
    with quenlix.open(f"sim:0/pattern=2/paced=0/trigger_after={trigger_after}") as q:
        q.configure(channels=range(channels), trigger="rise", pre_memory=1)
        run = q.acquire(100)
    history = 1048576 // channels
    assert run.trigger_index == history
    np.testing.assert_array_equal(run.data[0], hashed(np.arange(-history, 100), channels, 0))


def test_volts_and_time_follow_range_code_and_period():
    with quenlix.open(devices(1)) as q:
        q.configure(channels=[0, 1], range=2.56, code="twos", period="1ms")
        run = q.acquire(10)
    assert run.period == pytest.approx(1e-3)
    np.testing.assert_allclose(run.time(), np.arange(10) * 1e-3)
    codes = run.data[0].view(np.int16).astype(np.float64)
    np.testing.assert_allclose(run.volts()[0], codes * 2.56 / 32768)
    assert run.settings["range"] == 2 and run.settings["code"] == "twos_complement"


def test_straight_binary_volts_are_centred_on_32768():
    with quenlix.open(devices(1)) as q:
        q.configure(channels=[0])
        run = q.acquire(4)
    np.testing.assert_allclose(run.volts()[0, :, 0],
                               (run.data[0, :, 0].astype(float) - 32768) * 10.24 / 32768)


def test_stream_with_a_slow_reader_counts_every_lost_scan():
    # 0.26 s of scans at 64 us; a lap of 65,536 words is a cycle of the counter pattern, so a
    # block read a lap stale would pass for right: the hash pattern tells it.
    ring = 4096
    with quenlix.open(devices(2, "/pattern=2/paced=1")) as q:
        q.configure(ring=True, transfer_size=8)
        expected = 0
        lost = 0
        for n, block in enumerate(q.stream(ring, seconds=2.0)):
            # Every block starts where the last one ended plus what was lost in between.
            assert block.first_scan == expected + block.lost_scans
            lost += block.lost_scans
            for b in range(2):
                np.testing.assert_array_equal(
                    block.data[b],
                    hashed(np.arange(block.first_scan, block.first_scan + len(block.data[b])),
                           16, b))
            expected = block.first_scan + block.data.shape[1]
            assert block.description["ring"] is True and block.description["trigger_row"] == 0
            assert [b["id"] for b in block.description["boards"]] == [0, 1]
            # value x scale + add_offset, as CF readers decode the HDF5 files' codes.
            np.testing.assert_array_equal(
                block.volts(),
                block.data.astype(float) * (10.24 / 32768) - 32768 * (10.24 / 32768))
            if n % 3 == 0:
                time.sleep(0.2)  # falls behind: most of a lap is overwritten
    assert expected > 3 * ring  # several wraps
    assert lost > 0


def test_stream_stops_cleanly_on_break_and_the_boards_run_again():
    with quenlix.open(devices(1, "/pattern=0/paced=1")) as q:
        q.configure(ring=True, transfer_size=8)
        for block in q.stream(4096):
            assert block.lost_scans == 0
            break
        q.configure(channels=range(16))
        run = q.acquire(100)
    np.testing.assert_array_equal(run.data[0], counter(np.arange(100), 16, 0))


def test_a_pulled_cable_during_a_stream_raises_and_the_boards_close():
    with quenlix.open(devices(2, "/pattern=0/paced=1")) as q:
        q.configure(ring=True, transfer_size=8)
        quenlix.sim.set(1, "detach_after", 50)
        with pytest.raises(quenlix.Error) as failure:
            for _ in q.stream(4096, seconds=30):
                pass
    assert failure.value.step == "sampling"
    assert failure.value.board == 1
    assert failure.value.code == 2
    # Closed: a new open finds the board that is left.
    quenlix.sim.configure(devices(1))
    with quenlix.open() as q:
        assert q.ids == [0]


def test_a_pulled_cable_during_acquire_hands_over_the_rows_taken_until_then():
    with quenlix.open("sim:0/pattern=0,sim:1/pattern=0/detach_after=200") as q:
        q.configure(channels=range(4), transfer_size=8)
        with pytest.raises(quenlix.Error) as failure:
            q.acquire(100000)
    error = failure.value
    assert (error.step, error.board) == ("sampling", 1)
    run = error.run
    assert isinstance(run, quenlix.Run)
    rows = run.data.shape[1]
    assert run.data.shape == (2, rows, 4) and 0 < rows < 100000
    for board in range(2):
        np.testing.assert_array_equal(run.data[board], counter(np.arange(rows), 4, board))
    assert run.description["complete"] is False
    assert run.description["rows"] == rows
    assert "board 1 stopped answering" in run.description["failure"]
    assert run.description["failure"] in str(error)


def test_a_failed_acquire_that_took_no_scan_has_no_run():
    with quenlix.open(devices(1, "/pattern=0/paced=1")) as q:
        quenlix.sim.set(0, "trigger_after", 10**9)
        q.configure(channels=range(4), trigger="rise")
        with pytest.raises(quenlix.Error) as failure:
            q.acquire(1000, timeout=0.5)
    assert failure.value.step == "sampling"
    assert failure.value.run is None


@pytest.mark.parametrize("settings, named", [
    ({"channels": [16]}, "channels"),
    ({"channels": []}, "channels"),
    ({"range": 3.0}, "range"),
    ({"input_mode": "diff", "channels": [8]}, "channels"),
    ({"code": "gray"}, "code"),
    ({"trigger": "sideways"}, "trigger"),
    ({"level_low": 200, "level_high": 100}, "level_low"),
    ({"pre_memory": 8}, "pre_trigger_memory_code"),
    ({"pre_memory": 1}, "pre_trigger_memory_code"),
    ({"clock": "ext-rise"}, "external_clock_hz"),
    ({"period": "10us"}, "period_us"),
    ({"period": "1.0005ms"}, "period_us"),
    ({"period": "fast"}, "period_us"),
    ({"scan_interval": "2us"}, "scan_interval_us"),
    ({"transfer_size": 14}, "transfer_size_code"),
    ({"transfer_size_code": 14}, "transfer_size_code"),
    ({"period_us": 10}, "period_us"),
    ({"code": "twos_complement", "input_mode": "differential", "channels": [8]}, "channels"),
    ({"ring": "yes"}, "ring"),
    ({"colour": "red"}, "colour"),
])
def test_bad_settings_are_refused_before_anything_is_sent(settings, named):
    with quenlix.open(devices(1)) as q:
        before = quenlix.sim.log_count(0)
        with pytest.raises(ValueError) as refused:
            q.configure(**settings)
        assert str(refused.value).startswith(named + ":")
        assert quenlix.sim.log_count(0) == before


def test_other_python_threads_run_during_acquire():
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    with quenlix.open(devices(1, "/pattern=0/paced=1")) as q:
        q.configure(channels=range(16))
        thread = threading.Thread(target=tick)
        thread.start()
        q.acquire(8000)  # about half a second of sampling at 64 us
        during = len(ticks)
        stop.set()
        thread.join()
    assert during > 20


def test_events_arrive_in_order_by_callback_and_by_list():
    seen = []
    with quenlix.open(devices(2)) as q:
        q.on_event = seen.append
        q.configure(channels=range(4))
        q.acquire(100)
        listed = q.events(wait=0.2)
    assert [e.name for e in seen if e.board == 0][-1] == "finished"
    assert listed[: len(seen)] == seen
    assert all(isinstance(e, quenlix.Event) for e in seen)


def test_events_not_taken_are_bounded_and_the_dropped_counted(monkeypatch):
    # A ring lapped many times wraps far more often than a reader takes events.
    monkeypatch.setattr(quenlix.boards, "_MAX_PENDING_EVENTS", 8)
    seen = []
    with quenlix.open(devices(1, "/pattern=0/paced=0")) as q:
        q.on_event = seen.append
        q.configure(channels=range(4), transfer_size=6)
        for n, _ in enumerate(q.stream(256)):
            if n == 200:
                break
        listed = q.events(wait=0.2)
        seen_after = len(seen)
    assert len(listed) == 8
    assert listed == seen[seen_after - 8:seen_after]  # the latest, in order
    # Besides those seen and not kept, the native side may have dropped some before they were
    # taken; every one dropped is counted.
    assert q.events_dropped >= seen_after - 8 > 0


def test_library_failures_raise_with_code_and_text():
    with pytest.raises(quenlix.Error) as failure:
        quenlix.open("")
    assert failure.value.step == "Quenlix_Open_Driver"
    assert failure.value.code == -10
    assert failure.value.text == quenlix._core.result_text(-10)
    with quenlix.open(devices(1)) as q:
        with pytest.raises(ValueError):
            q.acquire(10)  # not configured


def test_lib_has_the_42_exports_and_runs_a_run_through_them():
    exports_file = __file__.rsplit("/python/", 1)[0] + "/tests/exports.txt"
    with open(exports_file) as f:
        exports = f.read().split()
    assert len(exports) == 42
    assert sorted(n for n in dir(quenlix.lib) if n.startswith("Quenlix_")) == sorted(exports)
    lib = quenlix.lib
    quenlix.sim.configure("sim:0/pattern=0/paced=0")
    rc, count, ids = lib.Quenlix_Open_Driver()
    assert (rc, count, ids[:2]) == (0, 1, [0, 255])
    assert lib.Quenlix_Start_Driver() == 0
    single_run_through_exports((0, 0, 0, 100, 155), 2, 0, 100)
    dest = np.zeros(200, dtype=np.int16)
    assert lib.Quenlix_Read_DllData(0, 100, 0, dest, 400) == 0
    np.testing.assert_array_equal(dest.view(np.uint16).reshape(100, 2),
                                  counter(np.arange(100), 2, 0))
    with pytest.raises(ValueError):
        lib.Quenlix_Read_DllData(0, 100, 0, dest, 401)  # more than the array holds
    rc, serial = lib.Quenlix_Get_SerialNumber(0)
    assert rc == 0 and serial.startswith(b"QLX")
    assert lib.Quenlix_Stop_Samp() == 0
    assert lib.Quenlix_Stop_Driver() == 0
    assert lib.Quenlix_Close_Driver() == 0


def test_the_type_hints_name_every_export():
    stub = __file__.rsplit("/tests/", 1)[0] + "/quenlix/_core.pyi"
    with open(stub) as f:
        text = f.read()
    missing = [n for n in dir(quenlix.lib) if n.startswith("Quenlix_") and f"def {n}(" not in text]
    assert missing == []
