"""Acquisition settings by keyword, made into the acquisition layer's Settings and checked by
its check (the one quenlix-acq uses) before anything is sent to a board."""

from __future__ import annotations

import math
import numbers
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from . import _core

# The layer's tables, by code.
TRIGGERS: Tuple[str, ...] = _core.TRIGGERS
RANGE_VOLTS: Tuple[float, ...] = _core.RANGE_VOLTS
CLOCKS: Tuple[str, ...] = _core.CLOCKS
INPUTS: Tuple[str, ...] = _core.INPUT_MODES
CODES: Tuple[str, ...] = _core.CODES


#: The acquisition layer's table of settings, a dict a row: key (the keyword, and the key of
#: every output's JSON settings), field (of _core.Settings), option (quenlix-acq's), old_key
#: (the keyword before, still taken), kind, names and old_names (of the values), low, high,
#: unit, help, domain (what the check accepts) and default (as the JSON holds it).
TABLE: Tuple[Dict[str, Any], ...] = _core.SETTINGS
_ROWS: Dict[str, Dict[str, Any]] = {row["key"]: row for row in TABLE}

#: The earlier keywords, still taken, and the keys they stand for.
ALIASES: Dict[str, str] = {row["old_key"]: row["key"] for row in TABLE if row["old_key"]}

#: The keywords of configure(), in the order the layer checks them, with their defaults: the
#: console's, as every output's JSON settings holds them.
DEFAULTS: Dict[str, Any] = {row["key"]: row["default"] for row in TABLE}

#: The keys every output's JSON settings holds beside the table's, worked out from range and
#: trigger. configure() takes them too, so that a file's settings set the boards up again:
#: each must agree with its setting (range_volts alone selects the range).
DERIVED: Tuple[str, ...] = ("range_volts", "trigger_source", "trigger_type", "level_low_volts",
                            "level_high_volts")


# What each kind of row takes from Python, beside the row's own words.
_TAKES = {
    "channels": 'a list in scan order, or a scan list "0-3,8"',
    "range": "the code, or its volts, as a number or as text",
    "names": "a name, an earlier name or the code",
    "whole": "a whole number",
    "micros": 'whole microseconds, or text with its unit ("64us", "1.5ms", "0.5s") or a rate '
              '("10kHz")',
    "flag": "True or False",
    "level": 'the code as a whole number, or volts with their unit as text ("0.5V", "-200mV")',
    "history": 'a scan count as a whole number, or a time with its unit as text ("10ms")',
}


def keyword_help(indent: str = "") -> str:
    """configure()'s keywords, one a paragraph, made from the table."""
    lines = ["", "Settings:"]
    for row in TABLE:
        text = (f"{row['key']}: {row['help']}; {row['domain']}; takes "
                f"{_TAKES[row['kind']]}; default {row['default']!r}")
        if row["old_key"]:
            text += f" (was {row['old_key']})"
        lines.append("    " + text)
    lines.append('    rate: instead of period_us, a sampling rate as text with its unit ("10kHz", '
                 '"500Hz", "1MHz"), as quenlix-acq\'s --rate takes it')
    return "\n".join(indent + line if line else line for line in lines) + "\n"


def readback(layer: _core.Settings) -> Dict[str, Any]:
    """The layer's Settings by keyword, each value as every output's JSON settings holds it."""
    json = _core.settings_json(layer)
    return {key: json[key] for key in DEFAULTS}


_INT_MIN, _INT_MAX = -2**31, 2**31 - 1
_INT64_MIN, _INT64_MAX = -2**63, 2**63 - 1


class _Refused(Exception):
    """A keyword's value that cannot be made into its field; the text names no setting."""


def _whole(value: Any) -> bool:
    """Whether `value` is a whole number (numpy's integers too), not a bool."""
    return isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_))


def _integer(value: Any, low: int = _INT_MIN, high: int = _INT_MAX) -> int:
    """A whole number for a field of [low, high]. One beyond the field is brought to its edge,
    still out of every setting's domain, so that the check names it."""
    if not _whole(value):
        raise _Refused(f"{value!r} is not a whole number")
    return min(max(int(value), low), high)


def _name(value: Any, row: Dict[str, Any]) -> int:
    """A name of the row's values, an earlier name, or its code as a whole number (as
    quenlix-acq takes them)."""
    names, old = row["names"], row["old_names"]
    if _whole(value) and 0 <= value < len(names):
        return int(value)
    if isinstance(value, str) and value in names:
        return names.index(value)
    if isinstance(value, str) and value in old:
        return old.index(value)
    raise _Refused(f"{value!r} is not one of {', '.join(names)}")


def _channels(value: Any) -> List[int]:
    """Channel numbers in scan order, or a scan list as quenlix-acq's --channels takes it
    ("0-3,8"), read by the layer's parser."""
    if isinstance(value, str):
        try:
            return list(_core.parse_channels(value))
        except ValueError as refused:
            raise _Refused(str(refused)) from None
    items = [value] if _whole(value) else value
    if isinstance(items, bytes):
        raise _Refused(f"{value!r} is not a list of channel numbers")
    try:
        items = list(items)
    except TypeError:
        raise _Refused(f"{value!r} is not a list of channel numbers") from None
    if not all(_whole(c) for c in items):
        raise _Refused(f"{value!r} is not a list of whole channel numbers")
    return [_integer(c) for c in items]


def _range(value: Any) -> int:
    """Volts of RANGE_VOLTS, or a code as a whole number (the check refuses codes beyond 0-3);
    as text, either one as quenlix-acq's --range takes it ("5.12", "1"), read by the layer's
    parser."""
    if isinstance(value, str):
        try:
            return _core.parse_range(value)
        except ValueError as refused:
            raise _Refused(str(refused)) from None
    if _whole(value):
        return _integer(value)
    if isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_)):
        volts = float(value)
        return RANGE_VOLTS.index(volts) if volts in RANGE_VOLTS else -1
    raise _Refused(f"{value!r} is not a range: volts ({', '.join(map(str, RANGE_VOLTS))}) "
                   f"or a code 0-3")


def _bounds(row: Dict[str, Any]) -> Tuple[int, int]:
    """The whole numbers the row's field of the layer's Settings holds (32 or 64 bits)."""
    try:
        setattr(_core.Settings(), row["field"], _INT64_MAX)
    except TypeError:
        return _INT_MIN, _INT_MAX
    return _INT64_MIN, _INT64_MAX


def _microseconds(value: Any, row: Dict[str, Any]) -> int:
    """A time as whole microseconds: text with its unit ("64us", "1.5ms", "2s"), read by the
    layer's parser, or microseconds as a number (64 or 64.0)."""
    if _whole(value):
        return _integer(value, *_bounds(row))
    if isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_)):
        if not math.isfinite(float(value)):
            raise _Refused(f"{value!r} is not a finite time")
        value = f"{float(value)!r}us"
    return _time(value)


def _time(value: Any) -> int:
    """A time as whole microseconds: text with its unit ("64us", "1.5ms", "2s"), or seconds as
    a number (the earlier keywords period and scan_interval); both are read by the layer's
    parser."""
    if isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_)):
        if not math.isfinite(float(value)):
            raise _Refused(f"{value!r} is not a finite time")
        text = f"{float(value)!r}s"
    elif isinstance(value, str):
        text = value
    else:
        raise _Refused(f"{value!r} is not a time such as '64us' or seconds as a number")
    try:
        return _core.parse_period(text)
    except ValueError as refused:
        raise _Refused(str(refused)) from None


def _event_mask(value: Any) -> int:
    """A mask, -1 (or None) for the layer's default masks."""
    return -1 if value is None else _integer(value)


def _ring(value: Any) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise _Refused(f"{value!r} is not True or False")
    return bool(value)


def _as_text(value: Any) -> str:
    """A value for the layer's parser as quenlix-acq's option would give it."""
    if isinstance(value, str):
        return value
    if _whole(value):
        return str(int(value))
    if isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_)):
        return repr(float(value))
    raise _Refused(f"{value!r} is not a number or text")


def _parsed(row: Dict[str, Any], value: Any, layer: _core.Settings) -> None:
    """Sets the row's setting of `layer` from `value` by the layer's parser, which also takes
    the forms in the user's units (volts, times) for settle() to work in."""
    if row["kind"] == "level" and _whole(value):
        setattr(layer, row["field"], _integer(value))
        return
    try:
        _core.parse_setting(layer, row["key"], _as_text(value))
    except ValueError as refused:
        raise _Refused(str(refused)) from None


#: Keywords that give a setting in another form: rate sets period_us.
FORMS: Dict[str, str] = {"rate": "period_us"}

# How a value of each kind of row is read; event_mask also takes None.
_READERS = {
    "channels": lambda row, v: _channels(v),
    "range": lambda row, v: _range(v),
    "names": lambda row, v: _name(v, row),
    "whole": lambda row, v: _event_mask(v) if row["key"] == "event_mask" else _integer(
        v, *_bounds(row)),
    "micros": lambda row, v: _microseconds(v, row),
    "flag": lambda row, v: _ring(v),
}


def _read(name: str, value: Any) -> Tuple[Dict[str, Any], Any]:
    """The row of keyword `name` (a key or an earlier keyword) and the field's value; a
    number of seconds for the earlier period and scan_interval."""
    key = ALIASES.get(name, name)
    row = _ROWS[key]
    if name != key and row["kind"] == "micros":
        return row, _time(value)
    return row, _READERS[row["kind"]](row, value)


def _derived(key: str, value: Any) -> Any:
    """A derived key's value: volts as a number for range_volts and the levels' volts, else a
    whole number."""
    if key in ("range_volts", "level_low_volts", "level_high_volts"):
        if isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_)):
            return float(value)
        raise _Refused(f"{value!r} is not a number of volts")
    if not _whole(value):
        raise _Refused(f"{value!r} is not a whole number")
    return _integer(value, _INT64_MIN, _INT64_MAX)


def count(name: str, value: Any) -> int:
    """A scan count argument: a whole number (TypeError otherwise) of 1 or more (ValueError)."""
    if not _whole(value):
        raise TypeError(f"{name}: {value!r} is not a whole number")
    if value < 1:
        raise ValueError(f"{name}: {value!r} is not a scan count of 1 or more")
    return int(value)


def duration_scans(layer: _core.Settings, value: Any) -> int:
    """The fewest scans that cover a duration (text with its unit, "2s", or seconds as a
    number) at the settings' period, as quenlix-acq's --duration takes it. ValueError for a
    duration that is none."""
    if isinstance(value, bool) or not isinstance(value, (str, numbers.Real)):
        raise TypeError(f"duration: {value!r} is not a duration such as '2s' or seconds")
    try:
        seconds_ = _core.parse_duration(value if isinstance(value, str) else repr(float(value)))
    except ValueError as refused:
        raise ValueError(f"duration: {refused}") from None
    return max(1, _core.scans_covering(layer, seconds_))


def seconds(name: str, value: Any) -> Optional[float]:
    """A time limit argument: None (no limit), or a number of seconds above 0 (TypeError for
    another type, ValueError for 0, a negative number or nan; inf is no limit)."""
    if value is None:
        return None
    if not isinstance(value, numbers.Real) or isinstance(value, bool):
        raise TypeError(f"{name}: {value!r} is not a number of seconds")
    value = float(value)
    if math.isnan(value) or value <= 0:
        raise ValueError(f"{name}: {value!r} is not a time above 0 (None: no limit)")
    return None if math.isinf(value) else value


def check(base: Optional[Dict[str, Any]] = None,
          **settings: Any) -> Tuple[_core.Settings, Dict[str, Any]]:
    """Merges `settings` over `base` (the settings as check returned them before; None: the
    defaults), makes them into the layer's Settings and lets the layer's check decide. A
    keyword is a key of TABLE, an earlier keyword of ALIASES or a key of DERIVED (each must
    agree with the setting it comes from, given or in `base`; range_volts alone selects the
    range; the result holds them as readback does). Raises ValueError listing every
    problem ("period_us: ...; level_low: ..."), each named by its key, the first problem's
    setting first: values that cannot be read (a name that is no trigger, "64" without a unit,
    a bool for a number), else what the check refuses. Returns the layer's Settings and the
    merged settings by key, as every output's JSON settings holds them (readback)."""
    known = list(DEFAULTS) + list(ALIASES) + list(FORMS) + list(DERIVED)
    unknown = sorted(set(settings) - set(known))
    if unknown:
        raise ValueError(f"{unknown[0]}: unknown setting (known: {', '.join(known)})")
    derived = {key: settings.pop(key) for key in DERIVED if key in settings}
    given: Dict[str, Tuple[str, Any]] = {}
    for name, value in settings.items():
        key = ALIASES.get(name, FORMS.get(name, name))
        if key in given:
            raise ValueError(f"{key}: given twice (as {given[key][0]} and {name})")
        given[key] = (name, value)
    s = dict(DEFAULTS if base is None else base)
    both = "pre_trigger" in given and "pre_trigger_memory_code" in given
    if "pre_trigger_memory_code" in given and not both:
        s["pre_trigger"] = 0  # the memory given is kept whole
    if "pre_trigger" in given and not both:
        s["pre_trigger_memory_code"] = 0  # chosen again from the history asked for
    layer = _core.Settings()
    problems: List[Tuple[str, str]] = []
    for key in DEFAULTS:
        name, value = given.get(key, (key, s[key]))
        try:
            if name in FORMS:
                layer.period_us = _core.parse_rate(_as_text(value))
                continue
            if _ROWS[key]["kind"] in ("level", "history"):
                _parsed(_ROWS[key], value, layer)
                continue
            row, field = _read(name, value)
            setattr(layer, row["field"], field)
        except (_Refused, ValueError) as refused:
            problems.append((name if name in FORMS else key, str(refused)))
    taken: Dict[str, Any] = {}
    for key, value in derived.items():
        try:
            taken[key] = _derived(key, value)
        except _Refused as refused:
            problems.append((key, str(refused)))
    if not problems:  # derived keys agree with settings that could all be read
        problems = _core.take_derived(layer, "range" in given, **taken)
    if not problems:  # the check judges settings that agree
        memory = layer.pre_trigger_memory_code
        problems = _core.settle(layer)
        if not problems and both and layer.pre_trigger_scans and \
                layer.pre_trigger_memory_code != memory:
            problems = [("pre_trigger", _core.memory_conflict(layer, memory))]
    if problems:
        raise ValueError("; ".join(f"{name}: {text}" for name, text in problems))
    return layer, readback(layer)
