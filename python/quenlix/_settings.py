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


def _defaults() -> Dict[str, Any]:
    """The layer's defaults (the console's) as keywords."""
    d = _core.Settings()
    return {
        "channels": list(d.channels),
        "range": RANGE_VOLTS[d.range],
        "input_mode": INPUTS[d.input_mode],
        "code": CODES[d.ad_code],
        "trigger": TRIGGERS[d.trigger],
        "level_low": d.level_low,
        "level_high": d.level_high,
        "pre_memory": d.memory_code,
        "clock": CLOCKS[d.clock_source],
        "period": f"{d.period_us}us",
        "ext_freq": d.ext_freq_hz,
        "ext_divider": d.ext_divider,
        "scan_interval": f"{d.scan_interval_us}us",
        "transfer_size": d.transfer_code,
        "event_mask": None,
        "ring": d.ring,
    }


#: The keywords of configure(), in the order the layer checks them, with their defaults.
DEFAULTS: Dict[str, Any] = _defaults()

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


def _name(value: Any, names: Tuple[str, ...]) -> int:
    if isinstance(value, str) and value in names:
        return names.index(value)
    raise _Refused(f"{value!r} is not one of {', '.join(names)}")


def _name_or_index(value: Any, names: Tuple[str, ...]) -> int:
    """A name of `names`, or its index as a whole number (as quenlix-acq takes it)."""
    if _whole(value) and 0 <= value < len(names):
        return int(value)
    return _name(value, names)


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


def _microseconds(value: Any) -> int:
    """A time as whole microseconds: text with its unit ("64us", "1.5ms", "2s"), or seconds as
    a number; both are read by the layer's parser."""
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
    if value is None:
        return -1  # the layer's default masks
    if _whole(value) and value < 0:
        raise _Refused(f"{value!r} is not a mask 0-0x1F (None: the default masks)")
    return _integer(value)


def _ring(value: Any) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise _Refused(f"{value!r} is not True or False")
    return bool(value)


# Each keyword: the field of the layer's Settings it sets and how its value is read.
_FIELDS = {
    "channels": ("channels", _channels),
    "range": ("range", _range),
    "input_mode": ("input_mode", lambda v: _name(v, INPUTS)),
    "code": ("ad_code", lambda v: _name(v, CODES)),
    "trigger": ("trigger", lambda v: _name_or_index(v, TRIGGERS)),
    "level_low": ("level_low", _integer),
    "level_high": ("level_high", _integer),
    "pre_memory": ("memory_code", _integer),
    "clock": ("clock_source", lambda v: _name(v, CLOCKS)),
    "period": ("period_us", _microseconds),
    "ext_freq": ("ext_freq_hz", lambda v: _integer(v, _INT64_MIN, _INT64_MAX)),
    "ext_divider": ("ext_divider", lambda v: _integer(v, _INT64_MIN, _INT64_MAX)),
    "scan_interval": ("scan_interval_us", _microseconds),
    "transfer_size": ("transfer_code", _integer),
    "event_mask": ("event_mask", _event_mask),
    "ring": ("ring", _ring),
}


def count(name: str, value: Any) -> int:
    """A scan count argument: a whole number (TypeError otherwise) of 1 or more (ValueError)."""
    if not _whole(value):
        raise TypeError(f"{name}: {value!r} is not a whole number")
    if value < 1:
        raise ValueError(f"{name}: {value!r} is not a scan count of 1 or more")
    return int(value)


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
    """Merges `settings` over `base` (the settings as merged before; None: the defaults), makes
    them into the layer's Settings and lets the layer's check decide. Raises ValueError listing
    every problem ("period: ...; level_low: ..."), the first problem's setting first: values
    that cannot be read (a name that is no trigger, "64" without a unit, a bool for a number),
    else what the check refuses. Returns the layer's Settings and the merged settings."""
    unknown = sorted(set(settings) - set(DEFAULTS))
    if unknown:
        raise ValueError(f"{unknown[0]}: unknown setting (known: {', '.join(DEFAULTS)})")
    s = dict(DEFAULTS if base is None else base)
    s.update(settings)
    layer = _core.Settings()
    problems: List[Tuple[str, str]] = []
    for name, (field, read) in _FIELDS.items():
        try:
            setattr(layer, field, read(s[name]))
        except _Refused as refused:
            problems.append((name, str(refused)))
    if not problems:  # the check judges settings that could all be read
        problems = _core.check(layer)
    if problems:
        raise ValueError("; ".join(f"{name}: {text}" for name, text in problems))
    s["channels"] = list(layer.channels)
    s["ring"] = layer.ring
    return layer, s
