"""Acquisition settings by keyword, checked before anything is sent to a board."""

from __future__ import annotations

import math
import numbers
import re
from typing import Any, Dict, Iterable, Optional, Tuple, Union

import numpy as np

TRIGGERS = ("soft", "level+", "level-", "rise", "fall", "out-range", "in-range", "dual+",
            "dual-", "ext-rise", "ext-fall")
RANGES = {10.24: 0, 5.12: 1, 2.56: 2, 1.28: 3}
CLOCKS = ("int20", "int16", "ext-fall", "ext-rise")
INPUTS = ("single", "diff")
CODES = ("binary", "twos")

# The console's defaults.
DEFAULTS: Dict[str, Any] = {
    "channels": list(range(16)),
    "range": 10.24,
    "input_mode": "single",
    "code": "binary",
    "trigger": "soft",
    "level_low": 100,
    "level_high": 155,
    "pre_memory": 0,
    "clock": "int20",
    "period": "64us",
    "ext_freq": 0,
    "ext_divider": 0,
    "scan_interval": "4us",
    "transfer_size": 13,
    "event_mask": None,
    "ring": False,
}

# The longest sampling period the internal clocks count, in microseconds: 20 respectively
# 16.384 counts a microsecond must still fit 32 bits.
_LONGEST_PERIOD_US = {"int20": 214748364, "int16": 262143999}

_UNITS = {"s": 1.0, "ms": 1e-3, "us": 1e-6, "µs": 1e-6}


def _microseconds(name: str, value: Union[str, float, int]) -> int:
    """A time as whole microseconds: "64us", "1.5ms", "2s", or seconds as a number."""
    if isinstance(value, str):
        match = re.fullmatch(r"\s*([0-9]*\.?[0-9]+)\s*(s|ms|us|µs)\s*", value)
        if match is None:
            raise ValueError(f"{name}: {value!r} is not a time such as '64us', '1ms' or '0.5s'")
        seconds = float(match.group(1)) * _UNITS[match.group(2)]
    elif isinstance(value, numbers.Real) and not isinstance(value, bool):
        seconds = float(value)
        if not math.isfinite(seconds):
            raise ValueError(f"{name}: {value!r} is not a finite time")
    else:
        raise ValueError(f"{name}: {value!r} is not a time")
    if seconds * 1e6 > 2**31 - 1:
        raise ValueError(f"{name}: {value!r} is too long")
    micros = round(seconds * 1e6)
    if abs(micros - seconds * 1e6) > 1e-6 * max(1.0, seconds * 1e6) or micros < 0:
        raise ValueError(f"{name}: {value!r} is not a whole number of microseconds")
    return micros


def _choice(name: str, value: Any, choices: Iterable[Any]) -> int:
    options = list(choices)
    if value in options:
        return options.index(value)
    raise ValueError(f"{name}: {value!r} is not one of {', '.join(map(str, options))}")


def _whole(value: Any) -> bool:
    """Whether `value` is a whole number (numpy's integers too), not a bool."""
    return isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_))


def _integer(name: str, value: Any, low: int, high: int) -> int:
    if not _whole(value) or not low <= value <= high:
        raise ValueError(f"{name}: {value!r} is not a whole number from {low} to {high}")
    return int(value)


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
          **settings: Any) -> Tuple[Dict[str, Any], Dict[str, Any]]:
    """Merges `settings` over `base` (the settings as merged before; None: the defaults) and
    checks them; raises ValueError naming the first bad setting. Returns the settings as the
    layer takes them, and the merged settings."""
    unknown = sorted(set(settings) - set(DEFAULTS))
    if unknown:
        raise ValueError(f"{unknown[0]}: unknown setting (known: {', '.join(DEFAULTS)})")
    s = dict(DEFAULTS if base is None else base)
    s.update(settings)
    channels = s["channels"]
    if _whole(channels):
        channels = [channels]
    try:
        channels = list(channels)
    except TypeError:
        raise ValueError(f"channels: {channels!r} is not a list of channel numbers") from None
    if not 1 <= len(channels) <= 16 or any(not _whole(c) or not 0 <= c <= 15 for c in channels):
        raise ValueError(f"channels: {s['channels']!r} must be 1 to 16 channel numbers 0-15")
    channels = [int(c) for c in channels]
    out: Dict[str, Any] = {"channels": channels}
    if s["range"] not in RANGES:
        raise ValueError(f"range: {s['range']!r} is not one of 10.24, 5.12, 2.56, 1.28 (volts)")
    out["range"] = RANGES[s["range"]]
    out["input_mode"] = _choice("input_mode", s["input_mode"], INPUTS)
    if out["input_mode"] == 1 and any(c > 7 for c in channels):
        raise ValueError("channels: differential input has channels 0-7 only")
    out["ad_code"] = _choice("code", s["code"], CODES)
    out["trigger"] = _choice("trigger", s["trigger"], TRIGGERS)
    out["level_low"] = _integer("level_low", s["level_low"], 0, 255)
    out["level_high"] = _integer("level_high", s["level_high"], 0, 255)
    if out["level_low"] >= out["level_high"]:
        raise ValueError("level_low: must be below level_high")
    out["memory_code"] = _integer("pre_memory", s["pre_memory"], 0, 7)
    if out["memory_code"] and out["trigger"] == 0:
        raise ValueError("pre_memory: needs a trigger other than 'soft', which has no history")
    out["clock_source"] = _choice("clock", s["clock"], CLOCKS)
    external = out["clock_source"] >= 2
    out["ext_freq_hz"] = _integer("ext_freq", s["ext_freq"], 0, 2**31 - 1)
    out["ext_divider"] = _integer("ext_divider", s["ext_divider"], 0, 2**31 - 1)
    if external and out["ext_freq_hz"] == 0:
        raise ValueError("ext_freq: required with an external clock")
    if not external and out["ext_divider"]:
        raise ValueError("ext_divider: needs an external clock")
    out["period_us"] = _microseconds("period", s["period"])
    out["scan_interval_us"] = _microseconds("scan_interval", s["scan_interval"])
    if not 4 <= out["scan_interval_us"] <= 3276:
        raise ValueError("scan_interval: must be 4us to 3276us")
    # With an external clock the period still spaces the scans, unless a divider does.
    if not out["ext_divider"] and out["period_us"] < len(channels) * out["scan_interval_us"]:
        raise ValueError(f"period: shorter than {len(channels)} channels x the scan interval")
    if not external:
        longest = _LONGEST_PERIOD_US[CLOCKS[out["clock_source"]]]
        # The board counts whole microseconds per channel.
        per_scan = len(channels) * (out["period_us"] // len(channels))
        if per_scan > longest:
            raise ValueError(f"period: longer than the {s['clock']} clock counts "
                             f"({longest / 1e6:g} s)")
    out["transfer_code"] = _integer("transfer_size", s["transfer_size"], 0, 13)
    if s["event_mask"] is not None:
        out["event_mask"] = _integer("event_mask", s["event_mask"], 0, 0x1F)
    if not isinstance(s["ring"], (bool, np.bool_)):
        raise ValueError(f"ring: {s['ring']!r} is not True or False")
    out["ring"] = bool(s["ring"])
    s["ring"] = out["ring"]
    s["channels"] = channels
    return out, s
