"""Every setting that takes a unit (levels in volts, times, rates, the pre-trigger history, the
run's duration) is given to quenlix-acq and to the Python package in the same words: both take
it and record the same settings and rows, or both refuse it naming the same setting."""

import json

import pytest

import quenlix
from quenlix import _settings
from test_hdf5 import acq
from test_quenlix import devices

# Keywords that are no row of the table but give one in another form, and the run's length.
FORMS = {"rate": "--rate"}
DURATION = "duration"

# (setting or form, text, other settings both get, the setting both must name; None: taken)
CASES = [
    ("level_low", "0.5V", {"trigger": "rise"}, None),
    ("level_low", "-200mV", {"trigger": "rise"}, None),
    ("level_low", "0.5 V", {"trigger": "rise"}, None),
    ("level_low", "100", {}, None),
    ("level_low", "-10.24V", {}, None),  # the range's edge: level 0
    ("level_low", "10.3V", {}, "level_low"),
    ("level_low", "1.5V", {"range": "3"}, "level_low"),  # beyond 1.28 V
    ("level_low", "0.5", {}, "level_low"),  # no unit
    ("level_low", "0.5A", {}, "level_low"),
    ("level_high", "10.24V", {}, None),  # the range's other edge: level 255
    ("level_high", "-9V", {}, "level_low"),  # now below level_low
    ("level_high", "20V", {}, "level_high"),
    ("pre_trigger", "10ms", {"trigger": "rise"}, None),
    ("pre_trigger", "5", {"trigger": "rise"}, None),
    ("pre_trigger", "0", {}, None),
    ("pre_trigger", "28s", {"trigger": "rise"}, None),  # within the largest memory
    ("pre_trigger", "30s", {"trigger": "rise"}, "pre_trigger"),  # beyond it
    ("pre_trigger", "10ms", {}, "pre_trigger"),  # a software trigger has no history
    ("pre_trigger", "1.5", {"trigger": "rise"}, "pre_trigger"),
    ("pre_trigger", "-1", {"trigger": "rise"}, "pre_trigger"),
    ("period_us", "64us", {}, None),
    ("period_us", "10kHz", {}, None),
    ("period_us", "0.0001", {}, "period_us"),
    ("period_us", "1.0005ms", {}, "period_us"),
    ("period_us", "2min", {}, "period_us"),
    ("scan_interval_us", "8us", {"channels": "0-3"}, None),
    ("scan_interval_us", "3276us", {"channels": "0", "period_us": "1s"}, None),
    ("scan_interval_us", "3277us", {}, "scan_interval_us"),
    ("scan_interval_us", "8", {}, "scan_interval_us"),
    ("rate", "10kHz", {}, None),
    ("rate", "15.625k", {}, None),
    ("rate", "3kHz", {}, "rate"),
    ("rate", "0Hz", {}, "rate"),
    ("rate", "64us", {}, "rate"),
    (DURATION, "2ms", {}, None),
    (DURATION, "0.5", {}, None),  # bare seconds
    (DURATION, "0s", {}, DURATION),
    (DURATION, "fast", {}, DURATION),
]

UNIT_KINDS = {"level", "history", "micros"}


def test_every_setting_that_takes_a_unit_has_cases():
    keys = {row["key"] for row in _settings.TABLE if row["kind"] in UNIT_KINDS}
    assert keys | set(FORMS) | {DURATION} == {case[0] for case in CASES}
    for key in keys | set(FORMS) | {DURATION}:
        named = {case[3] is None for case in CASES if case[0] == key}
        assert named == {True, False}, f"{key} needs cases taken and refused"


def option(key):
    """quenlix-acq's option of a setting, a form or the duration."""
    if key in FORMS:
        return FORMS[key]
    if key == DURATION:
        return "--duration"
    return next(row["option"] for row in _settings.TABLE if row["key"] == key)


def arguments(settings):
    out = []
    for key, text in settings.items():
        out += [option(key), text]
    return out


@pytest.mark.parametrize("key, text, others, named", CASES,
                         ids=[f"{k}={t}" + "".join(f",{o}={v}" for o, v in others.items())
                              for k, t, others, _ in CASES])
def test_the_command_line_and_python_take_and_refuse_the_same_units(key, text, others, named,
                                                                    tmp_path):
    given = dict(others) if key == DURATION else {**others, key: text}
    length = ["--duration", text] if key == DURATION else ["--scans", "10"]
    cli = acq([*arguments(given), *length, "-o", str(tmp_path / "run.bin"), "--json"],
              devices(1))
    with quenlix.open(devices(1)) as q:
        refused = None
        before = quenlix.sim.log_count(0)
        try:
            q.configure(**given)
        except ValueError as error:
            refused = str(error)
            assert quenlix.sim.log_count(0) == before  # nothing was sent
        if refused is None:
            try:
                run = q.acquire(duration=text) if key == DURATION else q.acquire(10)
            except ValueError as error:
                refused = str(error)
    if named is None:
        assert refused is None, refused
        assert cli.returncode == 0, cli.stderr
        described = json.loads(cli.stdout)
        assert described["settings"] == run.description["settings"]
        assert described["rows"] == run.description["rows"]
        assert described["trigger_row"] == run.description["trigger_row"]
        return
    assert refused is not None and refused.startswith(named + ":"), refused
    assert cli.returncode == 2, cli.stderr
    first = cli.stderr.splitlines()[0]
    assert first.startswith(f"quenlix-acq: {option(named)}"), first
    # A value the parser refuses is refused in the same words.
    head = f"quenlix-acq: {option(named)}: "
    if first.startswith(head):
        assert refused == f"{named}: {first[len(head):]}", (refused, first)


# The examples of the user's units, in numbers.
def test_a_level_in_volts_triggers_where_the_first_channel_crosses_it(tmp_path):
    cli = acq(["--trigger", "rise", "--level-low", "0.5V", "--channels", "0", "--scans", "4",
               "--pre-trigger", "3", "--volts", "-o", str(tmp_path / "run.csv"), "--json"],
              devices(1, "/paced=0"))  # the inputs' waveforms, not the counter
    assert cli.returncode == 0, cli.stderr
    described = json.loads(cli.stdout)
    level = described["settings"]["level_low_volts"]
    assert described["settings"]["level_low"] == 134 and level == pytest.approx(0.48)
    rows = [float(line) for line in (tmp_path / "run.csv").read_text().splitlines()[1:]
            if not line.startswith("#")]
    trigger = described["trigger_row"]
    assert trigger == 3
    assert rows[trigger - 1] < level <= rows[trigger]


def test_history_duration_and_rate_come_out_as_asked(tmp_path):
    cli = acq(["--trigger", "fall", "--level-low", "0.5V", "--channels", "8-15",
               "--pre-trigger", "10ms", "--scans", "5", "-o", str(tmp_path / "a.bin"), "--json"],
              devices(1))
    assert cli.returncode == 0, cli.stderr
    described = json.loads(cli.stdout)
    # 10 ms at 64 us is 156.25 scans: the fewest whole scans that cover it.
    assert described["trigger_row"] == 157 and described["rows"] == 162
    assert described["settings"]["pre_trigger_memory_code"] == 1
    cli = acq(["--duration", "2s", "-o", str(tmp_path / "b.bin"), "--json"], devices(1))
    assert json.loads(cli.stdout)["rows"] == 31250
    cli = acq(["--rate", "10kHz", "--channels", "0-4", "--scans", "3", "-o",
               str(tmp_path / "c.bin"), "--json"], devices(1))
    assert json.loads(cli.stdout)["settings"]["period_us"] == 100
    assert json.loads(cli.stdout)["sample_period_s"] == pytest.approx(100e-6)


def test_the_same_through_pythons_keywords():
    with quenlix.open(devices(1)) as q:
        q.configure(channels="8-15", trigger="fall", level_low="0.5V", pre_trigger="10ms")
        run = q.acquire(5)
        assert run.trigger_row == 157 and run.data.shape[1] == 162
        assert run.description["settings"]["level_low_volts"] == pytest.approx(0.48)
        q.configure(defaults=True, rate="10kHz", channels="0-4")
        assert q.settings["period_us"] == 100
        assert q.acquire(duration="2s").data.shape[1] == 20000
        q.configure(defaults=True)
        assert q.acquire(duration="2s").data.shape[1] == 31250
        with pytest.raises(ValueError, match="^scans: give a scan count or a duration"):
            q.acquire(10, duration="2s")


@pytest.mark.parametrize("name, words", [
    ("x.nc", ".nc names no format"), ("x.txt", ".txt names no format"),
])
def test_an_output_named_in_no_format_is_refused_unless_the_format_is_given(name, words,
                                                                           tmp_path):
    out = tmp_path / name
    cli = acq(["--scans", "3", "-o", str(out)], devices(1))
    assert cli.returncode == 2 and words in cli.stderr, cli.stderr
    assert not out.exists()
    cli = acq(["--scans", "3", "-o", str(out), "--format", "csv"], devices(1))
    assert cli.returncode == 0, cli.stderr
    assert out.read_text().startswith("b0_ch0")


@pytest.mark.parametrize("name, format", [("X.CSV", "csv"), ("run.H5", "hdf5"),
                                          ("run.Bin", "raw")])
def test_an_extension_names_its_format_in_any_case(name, format, tmp_path):
    cli = acq(["--scans", "3", "-o", str(tmp_path / name), "--json"], devices(1))
    assert cli.returncode == 0, cli.stderr
    assert json.loads(cli.stdout)["format"] == format


def test_the_short_options_are_the_long_ones(tmp_path):
    short = acq(["-C", "0-1", "-s", "7", "-p", "128us", "-O", "csv", "-b", "0", "-o",
                 str(tmp_path / "a"), "--json"], devices(1))
    long = acq(["--channels", "0-1", "--scans", "7", "--period", "128us", "--format", "csv",
                "--boards", "0", "-o", str(tmp_path / "b"), "--json"], devices(1))
    assert short.returncode == 0 and long.returncode == 0, short.stderr + long.stderr
    assert json.loads(short.stdout)["settings"] == json.loads(long.stdout)["settings"]
    timed = acq(["-t", "1ms", "-r", "10kHz", "-o", str(tmp_path / "c"), "--json"], devices(1))
    assert json.loads(timed.stdout)["rows"] == 11  # 1 ms at 96 us (16 channels)
