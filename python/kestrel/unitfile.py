"""Units files (JSON): one's own units and bounds, optionally on top of the catalogue.

Two forms are read. The table form::

    {
      "extends": "mass",
      "units": {
        "sack": {"factor": 55, "of": "lb", "spellings": ["sacks"]},
        "ct": {"factor": "0.0002", "of": "kg"}
      },
      "bounds": {"min": 0, "max": 650, "unit": "kg"}
    }

"extends" names catalogue dimensions (a text or a list) to start from. Each unit
is "factor" times the unit "of" (a unit already known), or "factor" times the
base of its own "dimension" when "of" is absent; "offset", "spellings", "min"
and "max" are optional. "bounds" bounds every unit of the named unit's dimension.
Numbers are read exactly ("0.45359237" or 0.45359237 alike; "5/9" as a text).

The raw form is the core's own dictionary: {"kg": [1, 0, 0, null], "g": [0.001, 0, null, null]}.
"""

from __future__ import annotations

import json
from fractions import Fraction
from pathlib import Path
from typing import Any

from kestrel.catalogue import CATALOGUE
from kestrel.units import CoreEntry, Exact, Unit, UnitTable

_TABLE_KEYS = {"extends", "units", "bounds"}
_UNIT_KEYS = {"factor", "of", "offset", "spellings", "min", "max", "dimension"}


class UnitsFileError(ValueError):
    """A units file that cannot be read or does not describe units."""


def load_units(path: str | Path) -> UnitTable | dict[str, CoreEntry]:
    """Read a units file; UnitsFileError names the file and the problem."""
    try:
        text = Path(path).read_text(encoding="utf-8")
        document = json.loads(text, parse_float=Fraction)
        return units_from_json(document)
    except (OSError, UnicodeDecodeError, json.JSONDecodeError, ValueError, TypeError) as error:
        raise UnitsFileError(f"{path}: {error}") from None


def units_from_json(document: object) -> UnitTable | dict[str, CoreEntry]:
    """Build a table (or a raw core dictionary) from a parsed units document."""
    if not isinstance(document, dict):
        raise ValueError("a units file holds a JSON object")
    if isinstance(document.get("units"), dict):
        return _table(document)
    return _raw(document)


def _raw(document: dict[str, Any]) -> dict[str, CoreEntry]:
    unit_map: dict[str, CoreEntry] = {}
    for key, entry in document.items():
        if not isinstance(entry, list) or len(entry) != 4:
            raise ValueError(f"unit {key!r}: expected [mult, offset, min, max]")
        mult, offset, low, high = (None if x is None else float(_number(key, x)) for x in entry)
        if mult is None or offset is None:
            raise ValueError(f"unit {key!r}: mult and offset must be numbers")
        unit_map[key] = (mult, offset, low, high)
    return unit_map


def _number(where: str, value: object) -> Exact:
    if isinstance(value, bool) or not isinstance(value, (int, Fraction, str)):
        raise ValueError(f"{where}: expected a number, not {value!r}")
    return value


def _table(document: dict[str, Any]) -> UnitTable:
    unknown = set(document) - _TABLE_KEYS
    if unknown:
        raise ValueError(f"unknown keys {sorted(unknown)} (expected {sorted(_TABLE_KEYS)})")
    extends = document.get("extends", [])
    dimensions = [extends] if isinstance(extends, str) else extends
    if not isinstance(dimensions, list) or not all(isinstance(d, str) for d in dimensions):
        raise ValueError('"extends" must be a dimension name or a list of them')
    table = UnitTable()
    for dimension in dimensions:
        table = table | CATALOGUE.dimension(dimension)
    for symbol, entry in document["units"].items():
        table = _define(table, symbol, entry, dimensions)
    bounds = document.get("bounds")
    if bounds is not None:
        if not isinstance(bounds, dict) or not isinstance(bounds.get("unit"), str):
            raise ValueError('"bounds" must be an object with "min", "max" and "unit"')
        table = table.bounded(
            _optional(bounds, "min", "bounds"), _optional(bounds, "max", "bounds"), unit=bounds["unit"]
        )
    return table


def _optional(entry: dict[str, Any], key: str, where: str) -> Exact | None:
    value = entry.get(key)
    return None if value is None else _number(f"{where}: {key!r}", value)


def _define(table: UnitTable, symbol: str, entry: object, dimensions: list[str]) -> UnitTable:
    where = f"unit {symbol!r}"
    if not isinstance(entry, dict):
        raise ValueError(f"{where}: expected an object with a factor")
    unknown = set(entry) - _UNIT_KEYS
    if unknown:
        raise ValueError(f"{where}: unknown keys {sorted(unknown)}")
    if "factor" not in entry:
        raise ValueError(f"{where}: a factor is required")
    spellings = entry.get("spellings", [])
    if not isinstance(spellings, list) or not all(isinstance(s, str) for s in spellings):
        raise ValueError(f"{where}: spellings must be a list of texts")
    factor = _number(where, entry["factor"])
    offset = _optional(entry, "offset", where) or 0
    low, high = _optional(entry, "min", where), _optional(entry, "max", where)
    if "of" in entry:
        if not isinstance(entry["of"], str):
            raise ValueError(f"{where}: \"of\" must name a unit")
        return table.define(
            symbol, factor, entry["of"], offset=offset, spellings=spellings, min=low, max=high
        )
    dimension = entry.get("dimension", dimensions[0] if len(dimensions) == 1 else "custom")
    unit = Unit(symbol, str(dimension), factor, offset, spellings, low, high)
    return table | UnitTable([unit])
