"""quenlix-acq and the Python package take the same settings: each row is given to both, as
options and as keywords, and both refuse it naming the same setting, or both send the same."""

import json

import h5py
import pytest

import quenlix
from quenlix import _settings
from test_hdf5 import acq
from test_quenlix import devices

# (quenlix-acq options, configure() keywords, the setting both must name; None: both accept)
CASES = [
    (["--trigger", "out-range", "--level-low", "100", "--level-high", "101"],
     {"trigger": "out-range", "level_low": 100, "level_high": 101}, "level_low"),
    (["--trigger", "rise", "--pre-memory", "1", "--ring", "1"],
     {"trigger": "rise", "pre_memory": 1, "ring": True}, "ring"),
    (["--period", "64"], {"period": "64"}, "period"),
    (["--period", "10us"], {"period": "10us"}, "period"),
    (["--clock", "int16", "--period", "263s"], {"clock": "int16", "period": 263}, "period"),
    (["--input", "diff"], {"input_mode": "diff"}, "channels"),
    (["--range", "3.0"], {"range": 3.0}, "range"),
    (["--trigger", "soft", "--pre-memory", "1"], {"pre_memory": 1}, "pre_memory"),
    (["--clock", "ext-rise"], {"clock": "ext-rise"}, "ext_freq"),
    (["--level-high", "256"], {"level_high": 256}, "level_high"),
    (["--scan-interval", "2us"], {"scan_interval": "2us"}, "scan_interval"),
    (["--range", "5.12"], {"range": 1}, None),
    (["--range", "1", "--period", "0.1ms"], {"range": 5.12, "period": 1e-4}, None),
    # A trigger by its number: 5 is out-range in both, whose levels must be 2 apart.
    (["--trigger", "5", "--level-low", "100", "--level-high", "101"],
     {"trigger": 5, "level_low": 100, "level_high": 101}, "level_low"),
    (["--trigger", "1", "--level-low", "20", "--level-high", "21", "--scan-interval", "5us",
      "--period", "100us"],
     {"trigger": "level+", "level_low": 20, "level_high": 21, "scan_interval": 5e-6,
      "period": "100us"}, None),
    # Every other rule of the check, refused by both.
    (["--channels", "16"], {"channels": [16]}, "channels"),
    (["--range", "4"], {"range": 4}, "range"),
    (["--trigger", "sideways"], {"trigger": "sideways"}, "trigger"),
    (["--trigger", "11"], {"trigger": 11}, "trigger"),
    (["--level-low", "-1"], {"level_low": -1}, "level_low"),
    (["--trigger", "rise", "--pre-memory", "8"], {"trigger": "rise", "pre_memory": 8},
     "pre_memory"),
    (["--clock", "int10"], {"clock": "int10"}, "clock"),
    (["--period", "3000s"], {"period": "3000s"}, "period"),
    (["--period", "1.0005ms"], {"period": "1.0005ms"}, "period"),
    (["--clock", "ext-rise", "--ext-freq", "3000000000"],
     {"clock": "ext-rise", "ext_freq": 3000000000}, "ext_freq"),
    (["--ext-divider", "20"], {"ext_divider": 20}, "ext_divider"),
    (["--scan-interval", "3277us"], {"scan_interval": "3277us"}, "scan_interval"),
    (["--transfer-size", "14"], {"transfer_size": 14}, "transfer_size"),
    (["--event-mask", "0x20"], {"event_mask": 0x20}, "event_mask"),
    (["--input", "diff", "--channels", "0-7"], {"input_mode": "diff", "channels": range(8)},
     None),
    (["--code", "twos", "--range", "1.28", "--transfer-size", "4", "--event-mask", "0x1F"],
     {"code": "twos", "range": 1.28, "transfer_size": 4, "event_mask": 0x1F}, None),
    # The table's keys and value names, and codes for names, in both.
    (["--trigger", "soft", "--pre-memory", "1"], {"pre_trigger_memory_code": 1},
     "pre_trigger_memory_code"),
    (["--clock", "3"], {"clock_source": 3}, "external_clock_hz"),
    (["--period", "10us"], {"period_us": 10}, "period_us"),
    (["--code", "twos_complement", "--input", "differential", "--channels", "0-7",
      "--transfer-size", "5", "--period", "640us", "--scan-interval", "5us"],
     {"code": "twos_complement", "input_mode": "differential", "channels": range(8),
      "transfer_size_code": 5, "period_us": 640, "scan_interval_us": 5}, None),
    (["--input", "1", "--code", "1", "--channels", "0-7", "--event-mask", "-1"],
     {"input_mode": 1, "code": 1, "channels": range(8), "event_mask": -1}, None),
    # The same words in both: a scan list and a range as text.
    (["--channels", "0-3,8"], {"channels": "0-3,8"}, None),
    (["--channels", "15,0-2,2"], {"channels": "15,0-2,2"}, None),
    (["--range", "5.12"], {"range": "5.12"}, None),
    (["--range", "3"], {"range": "3"}, None),
    (["--channels", "3-0"], {"channels": "3-0"}, "channels"),
    (["--channels", "0-16"], {"channels": "0-16"}, "channels"),
    (["--channels", "-1"], {"channels": "-1"}, "channels"),
    (["--range", "5.12V"], {"range": "5.12V"}, "range"),
]


def option(setting):
    """quenlix-acq's option of a setting, by the table."""
    return next(row["option"] for row in quenlix._core.SETTINGS if row["key"] == setting)


@pytest.mark.parametrize("args, keywords, named", CASES,
                         ids=[" ".join(args) for args, _, _ in CASES])
def test_the_command_line_and_python_agree_on_settings(args, keywords, named, tmp_path):
    # The cases give the earlier keywords; both name a problem by the table's key.
    named = _settings.ALIASES.get(named, named)
    cli = acq(["--channels", "0-15", "--scans", "10", *args, "-o", str(tmp_path / "run.bin"),
               "--json"], devices(1))
    with quenlix.open(devices(1)) as q:
        before = quenlix.sim.log_count(0)
        if named is not None:
            with pytest.raises(ValueError) as refused:
                q.configure(**{"channels": range(16), **keywords})
            assert str(refused.value).startswith(named + ":"), str(refused.value)
            assert quenlix.sim.log_count(0) == before
            assert cli.returncode == 2, cli.stderr
            first = cli.stderr.splitlines()[0]
            assert first.startswith(f"quenlix-acq: {option(named)}"), first
            assert first[len(f"quenlix-acq: {option(named)}")] in ": ", first
            return
        q.configure(**{"channels": range(16), **keywords})
        run = q.acquire(10)
    assert cli.returncode == 0, cli.stderr
    assert json.loads(cli.stdout)["settings"] == run.description["settings"]


# Scan counts: both refuse each with the same words after the name, the count as it was given.
COUNTS = [0, -1, 2**16 * 2**10, 2**31, 2**32, 2**63, 2**64, -2**64]


@pytest.mark.parametrize("scans", COUNTS, ids=[str(n) for n in COUNTS])
def test_the_command_line_and_python_refuse_the_same_scan_counts(scans, tmp_path):
    out = tmp_path / "run.csv"
    cli = acq(["--scans", str(scans), "-o", str(out)], devices(1))
    assert cli.returncode == 2, cli.stderr
    assert not out.exists()
    first = cli.stderr.splitlines()[0]
    with quenlix.open(devices(1)) as q:
        q.configure()
        before = quenlix.sim.log_count(0)
        with pytest.raises(ValueError) as refused:
            q.acquire(scans)
        assert quenlix.sim.log_count(0) == before
    python = str(refused.value)
    assert python.startswith(f"scans: {scans} is "), python
    assert first == "quenlix-acq: --" + python, first


# Every output's settings set the boards up again: quenlix-acq's raw file's, its HDF5 file's
# attribute and --json summary, and a Python run's description.
def outputs_settings(tmp_path, args):
    raw, h5 = tmp_path / "run.bin", tmp_path / "run.h5"
    for out in (raw, h5):
        cli = acq(["--channels", "0-3", "--scans", "10", *args, "-o", str(out), "--json"],
                  devices(1))
        assert cli.returncode == 0, cli.stderr
    summary = json.loads(cli.stdout)["settings"]
    with h5py.File(h5, "r") as f:
        attribute = json.loads(f["run"].attrs["settings"])
    return {"raw": json.loads(raw.with_name("run.bin.json").read_text())["settings"],
            "hdf5": attribute, "summary": summary}


def test_every_outputs_settings_configure_the_boards_again(tmp_path):
    args = ["--range", "2.56", "--trigger", "level-", "--level-low", "20", "--level-high", "40"]
    taken = outputs_settings(tmp_path, args)
    with quenlix.open(devices(1)) as q:
        q.configure(channels=range(4), range=2, trigger="level-", level_low=20, level_high=40)
        taken["python"] = q.acquire(10).description["settings"]
        for name, settings in taken.items():
            assert {"range_volts", "trigger_source", "trigger_type", "level_low_volts",
                    "level_high_volts"} <= set(settings), name
            q.configure(defaults=True)
            q.configure(**settings)
            assert q.acquire(10).description["settings"] == settings, name


# Derived keys beside the settings given or current (soft trigger, range 0 by default).
DERIVED = [
    ({"range_volts": 5.12}, None, 1),
    ({"range": 2, "range_volts": 2.56}, None, 2),
    ({"range": "1.28", "range_volts": 1.28}, None, 3),
    ({"trigger": "ext-fall", "trigger_source": 2, "trigger_type": 0}, None, 0),
    ({"trigger_source": 0, "trigger_type": 0}, None, 0),
    ({"range": 0, "range_volts": 5.12}, "range_volts: 5.12 contradicts range 0", None),
    ({"range_volts": 3.0}, "range_volts: must be the volts of a range", None),
    ({"range_volts": "5.12"}, "range_volts: '5.12' is not a number of volts", None),
    ({"trigger": "rise", "trigger_source": 0}, 'trigger_source: 0 contradicts trigger "rise"',
     None),
    ({"trigger_type": 3}, 'trigger_type: 3 contradicts trigger "soft"', None),
    ({"trigger": "level+", "trigger_source": 1, "trigger_type": 2},
     'trigger_type: 2 contradicts trigger "level+"', None),
    ({"trigger_source": True}, "trigger_source: True is not a whole number", None),
    # A level's volts: those of its level in the range, also of a level given in volts.
    ({"level_low": 134, "level_low_volts": 0.48}, None, 0),
    ({"range": 1, "level_low": "0.48V", "level_low_volts": 0.48}, None, 1),
    ({"level_low": 134, "level_low_volts": 0.5},
     "level_low_volts: 0.5 contradicts level_low 134 (0.48 V in the range)", None),
    ({"level_high_volts": "2V"}, "level_high_volts: '2V' is not a number of volts", None),
]


@pytest.mark.parametrize("keywords, refused, range_code", DERIVED,
                         ids=[repr(k) for k, _, _ in DERIVED])
def test_configure_takes_the_derived_keys_when_they_agree(keywords, refused, range_code):
    with quenlix.open(devices(1)) as q:
        q.configure(channels=range(4))
        before = quenlix.sim.log_count(0)
        if refused is not None:
            with pytest.raises(ValueError) as problem:
                q.configure(**keywords)
            assert str(problem.value).startswith(refused), str(problem.value)
            assert quenlix.sim.log_count(0) == before
            assert q.settings["range"] == 0
            return
        q.configure(**keywords)
        assert q.settings["range"] == range_code
        assert set(q.settings) == set(_settings.DEFAULTS)
