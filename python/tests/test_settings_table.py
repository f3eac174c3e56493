"""The table of settings is the one source of the Python keywords, their defaults, the type
stub, configure()'s help and the JSON settings of every output; the earlier keywords and
value names are still taken."""

import ast
import os

import pytest

import quenlix
from quenlix import _core, _settings
from test_quenlix import devices

DERIVED = {"range_volts", "trigger_source", "trigger_type", "level_low_volts", "level_high_volts"}


def stub():
    """The type stub of the compiled module, parsed."""
    path = os.path.join(os.path.dirname(quenlix.__file__), "_core.pyi")
    with open(path, encoding="utf-8") as f:
        return ast.parse(f.read())


def test_the_keywords_and_their_defaults_are_the_tables():
    keys = [row["key"] for row in _core.SETTINGS]
    assert list(_settings.DEFAULTS) == keys
    assert _settings.DEFAULTS == {row["key"]: row["default"] for row in _core.SETTINGS}
    # The defaults are what the JSON of a new Settings holds.
    json = _core.settings_json(_core.Settings())
    assert set(json) == set(keys) | DERIVED
    assert all(json[key] == _settings.DEFAULTS[key] for key in keys)
    for row in _core.SETTINGS:
        assert hasattr(_core.Settings(), row["field"]), row
        if row["kind"] == "names":
            assert (row["default"] in row["names"]) if row["json_name"] else \
                0 <= row["default"] < len(row["names"])


def test_the_stub_declares_the_tables_fields_and_the_table():
    tree = stub()
    settings = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Settings")
    fields = [n.target.id for n in settings.body if isinstance(n, ast.AnnAssign)]
    assert fields == [row["field"] for row in _core.SETTINGS]
    names = {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)}
    functions = {n.name for n in tree.body if isinstance(n, ast.FunctionDef)}
    assert "SETTINGS" in names and {"check", "settings_json"} <= functions


def test_configures_help_lists_every_key_with_its_domain_and_default():
    doc = " ".join(quenlix.Boards.configure.__doc__.split())
    for row in _core.SETTINGS:
        assert f"{row['key']}: {row['help']}; {row['domain']};" in doc, row["key"]
        assert f"default {row['default']!r}" in doc, row["key"]


# (keywords as given, what configure() reads back for them)
READBACK = [
    ({"code": "twos"}, {"code": "twos_complement"}),
    ({"code": "binary"}, {"code": "straight_binary"}),
    ({"input_mode": "diff", "channels": "0-3"},
     {"input_mode": "differential", "channels": [0, 1, 2, 3]}),
    ({"input_mode": "single"}, {"input_mode": "single_ended"}),
    ({"pre_memory": 1, "trigger": 3}, {"pre_trigger_memory_code": 1, "trigger": "rise"}),
    ({"period": 1e-3}, {"period_us": 1000}),
    ({"period": "2ms"}, {"period_us": 2000}),
    ({"period_us": 640}, {"period_us": 640}),
    # A number for a key in microseconds is microseconds, also as a float (never seconds).
    ({"period_us": 64.0}, {"period_us": 64}),
    ({"scan_interval_us": 8.0, "channels": [0]}, {"scan_interval_us": 8}),
    ({"scan_interval": 8e-6, "channels": [0]}, {"scan_interval_us": 8}),
    ({"clock": "int16"}, {"clock_source": "int16"}),
    ({"clock_source": "ext-rise", "ext_freq": 1000000},
     {"clock_source": "ext-rise", "external_clock_hz": 1000000}),
    ({"clock_source": 2, "ext_freq": 1000000}, {"clock_source": "ext-fall"}),
    ({"transfer_size": 4}, {"transfer_size_code": 4}),
    ({"range": 5.12}, {"range": 1}),
    ({"event_mask": None}, {"event_mask": -1}),
]


@pytest.mark.parametrize("given, read", READBACK, ids=[repr(g) for g, _ in READBACK])
def test_configure_reads_back_in_the_tables_words_as_the_files_hold_them(given, read):
    with quenlix.open(devices(1)) as q:
        q.configure(**given)
        assert {key: q.settings[key] for key in read} == read
        assert list(q.settings) == list(_settings.DEFAULTS)
        run = q.acquire(10)
        json = run.description["settings"]
        assert set(json) - DERIVED == set(q.settings)
        assert {key: json[key] for key in q.settings} == q.settings
        # What is read back is taken again as it is.
        q.configure(**q.settings)
        assert {key: json[key] for key in q.settings} == q.settings


# Whole numbers beyond what a field holds are refused naming their setting, as any value
# outside the setting's limits, not with a TypeError of the binding.
HUGE = [("level_low", 2**31), ("level_high", -2**31 - 1), ("pre_trigger_memory_code", 2**40),
        ("transfer_size_code", 2**33), ("scan_interval_us", 2**40), ("event_mask", 2**63),
        ("external_clock_hz", 2**64), ("period_us", 2**63)]


@pytest.mark.parametrize("key, value", HUGE)
def test_a_whole_number_beyond_the_field_is_refused_naming_its_setting(key, value):
    with quenlix.open(devices(1)) as q:
        before = q.settings
        with pytest.raises(ValueError, match=f"^{key}: "):
            q.configure(**{key: value})
        assert q.settings == before


def test_a_key_given_twice_by_its_two_names_is_refused():
    with quenlix.open(devices(1)) as q:
        with pytest.raises(ValueError, match="^period_us: given twice"):
            q.configure(period="1ms", period_us=1000)


def test_an_old_description_is_read_in_the_tables_words():
    old = {"boards": [], "channels": [0], "range": 1, "code": "twos", "input": "diff",
           "sampling_period_s": 6.4e-05, "trigger_scan_index": 0, "scans": 0}
    import json
    described = _core.read_raw_description(json.dumps(old))
    assert (described["code"], described["input_mode"]) == ("twos_complement", "differential")
