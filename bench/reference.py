"""A straightforward pure-Python normaliser: the benchmark's Python anchor.

It does per item what a careful Python programmer would write: one regular
expression for "number, optional white space, optional unit tag", float()
for the value, a dict lookup for the unit, the two bound checks and the
conversion ((v + offset) * mult) / target_mult - target_offset. It also
serves as the cross-check of the module's results on every workload.
"""

from __future__ import annotations

import decimal
import math
import re
from typing import Any, Sequence

# The 25 Unicode White_Space code points.
WHITE_SPACE = ("\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005"
               "\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000")
# Spelled with \uXXXX escapes, which both Python's re and Rust's regex read.
_WS = "[" + "".join(f"\\u{ord(c):04X}" for c in WHITE_SPACE) + "]"
NUMBER = r"[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|(?i:inf(?:inity)?|nan))"
# Group 1: number text, group 2: unit tag (empty when there is none).
TOKEN_PATTERN = rf"{_WS}*({NUMBER}){_WS}*(.*?){_WS}*"
_TOKEN = re.compile(TOKEN_PATTERN, re.S)
_NULLS = ("", "none", "nan")
NAN = float("nan")


def is_null(text: str) -> bool:
    """Empty after trimming, or "none"/"nan" in any ASCII letter case."""
    core = text.strip(WHITE_SPACE)
    return len(core) <= 4 and core.isascii() and core.lower() in _NULLS


def display_number(x: float) -> str:
    """Positional shortest digits: "1", "0.5", "-0", "inf"."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    return format(decimal.Decimal(repr(x)).normalize(), "f")


def _divide(x: float, d: float) -> float:
    """x / d with binary64 semantics for a zero divisor."""
    if d != 0.0:
        return x / d
    if x == 0.0 or math.isnan(x):
        return NAN
    return math.copysign(math.inf, x) * math.copysign(1.0, d)


def normalize(strings: Sequence[Any], unit_map: dict[str, tuple], target_mult: float,
              target_offset: float, mode: int, require_tag: bool, fallback: str) -> list[float]:
    """The whole call in plain Python; raises ValueError(tag) in mode 0."""
    out: list[float] = []
    append = out.append
    match = _TOKEN.fullmatch
    for i, item in enumerate(strings):
        if not isinstance(item, str):
            append(NAN)
            continue
        if not item.isascii():
            try:
                item.encode("utf-8")
            except UnicodeEncodeError:
                append(NAN)
                continue
        m = match(item)
        v = float(m.group(1)) if m else NAN
        if m is None or v != v:
            if is_null(item):
                append(NAN)
                continue
            if mode == 0:
                raise ValueError(f"PARSE_ERROR|{i}")
            append(NAN)
            continue
        tag = m.group(2)
        if require_tag and not tag:
            if mode == 0:
                raise ValueError(f"MISSING_UNIT_TAG|{i}")
            append(NAN)
            continue
        key = tag or fallback
        spec = unit_map.get(key)
        if spec is None:
            if mode == 0:
                raise ValueError(f"UNIT_ERROR|{i}|{key}")
            append(NAN)
            continue
        mult, offset, lo, hi = spec
        if lo is not None and v < lo:
            if mode == 0:
                raise ValueError(f"AXIOM_MIN|{i}|{display_number(v)}|{display_number(lo)}")
            if mode != 2:
                append(NAN)
                continue
            v = lo
        if hi is not None and v > hi:
            if mode == 0:
                raise ValueError(f"AXIOM_MAX|{i}|{display_number(v)}|{display_number(hi)}")
            if mode != 2:
                append(NAN)
                continue
            v = hi
        append(_divide((v + offset) * mult, target_mult) - target_offset)
    return out
