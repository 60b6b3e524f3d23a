"""The units of one call in exact arithmetic (factors, offsets and bounds as fractions), the one
rounding of an exact value to binary64, and numbers written as the error tags write them.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping
from decimal import Decimal
from fractions import Fraction
from typing import NamedTuple

from kestrel.units import CoreEntry, Unit, UnitTable


class ExactUnit(NamedTuple):
    """One unit as the slow path reads it: target = ((v + offset) * factor) / target_factor - target_offset.

    `factor` and `offset` are None for a raw entry that is not finite; such a
    unit is converted with the plain path's float steps on `entry`, the
    column module's (mult, offset, min, max) with absent bounds as infinities.
    """

    factor: Fraction | None
    offset: Fraction | None
    min: Fraction | None
    max: Fraction | None
    entry: tuple[float, float, float, float]


class ExactUnits(NamedTuple):
    """The units of one call with their exact factors, and the target's (None when not finite)."""

    units: dict[str, ExactUnit]
    target_factor: Fraction | None
    target_offset: Fraction | None
    target_mult: float
    target_offset_float: float
    #: For a table: reads a tag that `units` lacks ("KGS", "Mm", "kg/m³"), as the tag pass reads it.
    more: Callable[[str], ExactUnit | None] | None = None

    def unit(self, key: str) -> ExactUnit | None:
        """The unit of `key`: one of the call's, else a tag the table's reader reads (kept once read)."""
        found = self.units.get(key)
        if found is None and self.more is not None:
            found = self.more(key)
            if found is not None:
                self.units[key] = found
        return found


def _finite(x: object) -> Fraction | None:
    value = float(x)  # type: ignore[arg-type]  # the core's own entries: numbers
    return Fraction(value) if math.isfinite(value) else None


def _bound(x: object | None) -> Fraction | None:
    return None if x is None else _finite(x)


def _float_entry(entry: CoreEntry) -> tuple[float, float, float, float]:
    mult, offset, low, high = entry
    lo = -math.inf if low is None or math.isnan(float(low)) else float(low)
    hi = math.inf if high is None or math.isnan(float(high)) else float(high)
    return float(mult), float(offset), lo, hi


def exact_units(
    units: UnitTable | Mapping[str, CoreEntry],
    to: str,
    unit_map: Mapping[str, CoreEntry],
    target_mult: float,
    target_offset: float,
) -> ExactUnits:
    """The exact form of the call's units: a table's own definitions, or a raw dict's floats as they are.

    A `UnitTable` keeps its factors, offsets and bounds as exact fractions;
    `unit_map` (the column module's dictionary for `to`) says which of its
    keys take part, and which bounds: a bound its entry lacks (None, NaN or
    infinite, as in the audit's look at values without bounds) is none here.
    A raw {key: (mult, offset, min, max)} dictionary is taken at the exact
    values of its floats.
    """
    if isinstance(units, UnitTable):
        shared = units.shared_core_arguments(to)
        if unit_map is shared.unit_map and _same_float(target_mult, shared.target_mult) and \
                _same_float(target_offset, shared.target_offset):
            # The table's own units for `to`, made once per target and kept by the table (which never
            # changes), as its tag readers are; each call gets its own dictionary of them, which
            # `ExactUnits.unit` extends with the tags it reads.
            made: dict[str, ExactUnits] = units.__dict__.setdefault("_exact_units", {})
            kept = made.get(to)
            if kept is None:
                kept = made[to] = _table_units(units, to, unit_map, target_mult, target_offset)
            return kept._replace(units=dict(kept.units))
        return _table_units(units, to, unit_map, target_mult, target_offset)
    table: dict[str, ExactUnit] = {}
    for key, entry in unit_map.items():
        mult, offset, low, high = entry
        table[key] = ExactUnit(_finite(mult), _finite(offset), _bound(low), _bound(high), _float_entry(entry))
    return ExactUnits(table, _finite(target_mult), _finite(target_offset), float(target_mult), float(target_offset))


def _same_float(x: float, y: float) -> bool:
    """Whether two numbers are the same float, the sign of a zero included."""
    return float(x).hex() == float(y).hex()


def _table_units(
    units: UnitTable, to: str, unit_map: Mapping[str, CoreEntry], target_mult: float, target_offset: float,
) -> ExactUnits:
    """`exact_units` of a table, made anew."""
    table: dict[str, ExactUnit] = {}
    target = units.unit(to)
    more = _tag_reader(units, to)
    for key, entry in unit_map.items():
        u: Unit | ExactUnit | None
        try:
            u = units.unit(key)
        except ValueError:  # a tag the call's reader reads and the table's own does not ("°c", by case)
            u = more(key)
            if u is None:
                raise
        least = u.min if _bound(entry[2]) is not None else None
        most = u.max if _bound(entry[3]) is not None else None
        table[key] = ExactUnit(u.factor, u.offset, least, most, _float_entry(entry))
    return ExactUnits(table, target.factor, target.offset, float(target_mult), float(target_offset), more)


def _tag_reader(units: UnitTable, to: str) -> Callable[[str], ExactUnit | None]:
    """The exact unit of a tag that the table's reader reads for `to` (kestrel.tags), or None."""
    from kestrel.tags import reader

    tags = reader(units, to)

    def read(tag: str) -> ExactUnit | None:
        entry = tags.entry(tag)
        if isinstance(entry, str):  # refused: unknown, of another dimension, fuel economy
            return None
        u = tags.read(tag)
        return ExactUnit(u.factor, u.offset, u.min, u.max, _float_entry(entry))

    return read


def round_exact(x: Fraction) -> float:
    """The binary64 value nearest to x (ties to even), with infinities past the range."""
    try:
        return float(x)  # int / int: correctly rounded
    except OverflowError:
        return math.inf if x > 0 else -math.inf


def divide(num: int, den: int) -> float:
    """num / den (den > 0) correctly rounded, with infinities past the range."""
    try:
        return num / den  # int / int: correctly rounded
    except OverflowError:
        return math.inf if num > 0 else -math.inf


def display_number(x: float) -> str:
    """A number as the error tags write it: positional shortest digits ("0.5", "-0", "inf", "NaN")."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    if x == 0:
        return "-0" if math.copysign(1.0, x) < 0 else "0"
    text = format(Decimal(repr(x)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text

