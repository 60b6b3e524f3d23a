"""`normalize`: free-text measurements to floats in one target unit, through the compiled core."""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Literal, TypeAlias

from kestrel._engine import core as _kestrel_core
from kestrel.catalogue import CATALOGUE
from kestrel.errors import NormalizeError, parse_tag
from kestrel.reasons import Reason
from kestrel.units import CoreArguments, UnitTable

Policy: TypeAlias = Literal["raise", "nan", "clamp"]

#: The core's on_error_mode for each policy.
MODES: dict[str, int] = {"raise": 0, "nan": 1, "clamp": 2}

#: A raw unit dictionary in the core's own form: key -> (mult, offset, min, max).
RawUnits: TypeAlias = Mapping[str, tuple[float, float, float | None, float | None]]

#: How a value reaches the target unit: "exact", the float nearest to the exact
#: quantity (docs/exact.md), or "steps", each step of the float formula rounded.
Rounding: TypeAlias = Literal["exact", "steps"]


def check_rounding(rounding: object) -> None:
    """ValueError unless `rounding` is "exact" or "steps"."""
    if rounding not in ("exact", "steps"):
        raise ValueError(f"rounding must be 'exact' or 'steps', not {rounding!r}")


def rounding_arguments(units: UnitTable | RawUnits, to: str, rounding: str) -> dict[str, object]:
    """The column module's rounding keywords for a call into `to`.

    A `UnitTable` hands over its exact factors and offsets; a raw dictionary's
    floats are taken by the column module at their own exact values.
    """
    if rounding != "exact":
        return {"rounding": "steps"}
    exact = units.exact_arguments(to) if isinstance(units, UnitTable) else None
    return {"rounding": "exact", "exact_units": exact}


def resolve(units: UnitTable | RawUnits, to: str) -> CoreArguments:
    """The core's unit dictionary, target factor and target offset for converting into `to`.

    A `UnitTable` is narrowed to `to`'s dimension with exact ratios; a raw
    dictionary is passed as it is, `to` being one of its keys.
    """
    if isinstance(units, UnitTable):
        return units.shared_core_arguments(to)  # read, never changed, by the core and the column module
    if to not in units:
        raise ValueError(f"unknown unit {to!r}")
    mult, offset, _, _ = units[to]
    unit_map = units if isinstance(units, dict) else dict(units)
    return CoreArguments(unit_map, float(mult), float(offset))


def prepare(
    to: str, units: UnitTable | RawUnits, errors: str, default_unit: str | None
) -> tuple[CoreArguments, str]:
    """The core's unit arguments and fallback key, once the options are checked.

    Shared by the list path here and the column path in `kestrel.normalize`.
    """
    if errors not in MODES:
        raise ValueError(f"errors must be 'raise', 'nan' or 'clamp', not {errors!r}")
    arguments = resolve(units, to)
    fallback = to if default_unit is None else default_unit
    if fallback not in arguments.unit_map:
        if isinstance(units, UnitTable) and fallback in units:
            raise ValueError(f"the default unit {fallback!r} does not measure the same thing as {to!r}")
        raise ValueError(f"unknown default unit {fallback!r}")
    return arguments, fallback


def normalize(
    values: Iterable[object],
    to: str,
    *,
    units: UnitTable | RawUnits = CATALOGUE,
    errors: Policy = "raise",
    require_unit: bool = False,
    default_unit: str | None = None,
) -> list[float]:
    """Convert each text of `values` ("12.5 kg", "3e-2m", "40%") into the unit `to`.

    Blank texts, "none", "nan" and items that are not str become NaN. Other
    failures follow `errors`: "raise" raises NormalizeError for the first bad
    item, "nan" makes every bad item NaN, "clamp" brings a value outside its
    unit's bounds to the bound and makes the other bad items NaN.

    A bare number is read in `default_unit`, or in `to` when that is None; with
    `require_unit` a bare number is a failure instead. `units` is the catalogue
    by default, or a `UnitTable`, or a raw {key: (mult, offset, min, max)} dict.
    A list is handed to the core as it is; any other iterable is read once into one.

    With a `UnitTable`, a tag the table does not list ("Mm", "kg/m³", "KGS") is
    read by kestrel.tags and its rows converted again (kestrel.tag_pass); so the
    core first runs as errors="raise", which on a list that converts throughout
    gives the same values, and any failure sends the list to the tag pass.
    """
    if isinstance(values, (str, bytes)):
        raise TypeError("values must be an iterable of texts, not a single text")
    arguments, fallback = prepare(to, units, errors, default_unit)
    items = values if isinstance(values, list) else list(values)
    table = units if isinstance(units, UnitTable) else None
    try:
        return _kestrel_core.fast_fused_normalize(
            items,
            arguments.unit_map,
            arguments.target_mult,
            arguments.target_offset,
            MODES[errors] if table is None else 0,
            bool(require_unit),
            fallback,
        )
    except ValueError as error:
        index = _tag_index(str(error))
        if index is None:
            raise
        if table is None:
            text = items[index] if index < len(items) else None
            raise NormalizeError(str(error), text) from None
        message = str(error)
    return _tag_pass(items, table, to, arguments, errors, bool(require_unit), fallback, message, index)


def _tag_pass(
    items: list[object], table: UnitTable, to: str, arguments: CoreArguments, errors: str, require_unit: bool,
    fallback: str, message: str, index: int,
) -> list[float]:
    """A list on which the core failed at item `index`, through the tag pass (kestrel.tag_pass)."""
    from kestrel.tag_pass import TagPass, is_unit_error, take_rows

    tag_pass = TagPass(table, to, arguments, MODES[errors], require_unit, fallback)
    if errors == "raise":
        unit = is_unit_error(message)
        if unit is None or not tag_pass.readable(unit):
            # The first failing item in order, and no reading of its tag: raised as it is, a unit of
            # another dimension under its own reason.
            fields = parse_tag(message)
            why = None
            if unit is not None:
                why = tag_pass.why(unit)
                if unit in tag_pass.wrong:
                    fields = fields.because(Reason.WRONG_DIMENSION)
            raise NormalizeError(fields, items[index], None, why) from None
    values, codes = tag_pass.run(items, take_rows(items, items.__getitem__))
    if errors == "raise":
        bad = tag_pass.first_failure(codes, items.__getitem__, lambda _: None)
        if bad is not None:
            raise bad from None
    return memoryview(values).tolist()  # type: ignore[return-value]


def _tag_index(message: str) -> int | None:
    """The item index of a core error tag, or None when `message` is no tag."""
    try:
        return parse_tag(message).index
    except ValueError:
        return None
