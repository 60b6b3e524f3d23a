"""Normalise the sample parcel log through `_kestrel_core` directly, in every error mode.

examples/measurements.csv holds a dozen parcels with a weight, a temperature and
a humidity each, written the way people write them: several units, tags glued
or spaced, blanks, typos and values outside the bounds. Each column goes through
one call of `fast_fused_normalize` with a hand-written unit dictionary, and the
demo prints, per mode, every text with its value in the target unit or the
reason it became NaN. Mode 0 (raise) comes last: what it raises on the same data.

Run: python examples/demo.py
"""

from __future__ import annotations

import csv
import math
from pathlib import Path
from typing import NamedTuple

import _kestrel_core

SAMPLE = Path(__file__).with_name("measurements.csv")

Entry = tuple[float, float, float | None, float | None]

LB = 0.45359237  # kg, exact by definition
CAPACITY_KG = 1000.0  # the scale's range is 0 to 1000 kg


def mass_units() -> dict[str, Entry]:
    """Mass in kg as the base; every unit bounded by the scale's range in its own terms."""
    factors = {"kg": 1.0, "kgs": 1.0, "g": 0.001, "t": 1000.0, "lb": LB, "lbs": LB, "oz": LB / 16}
    return {key: (f, 0.0, 0.0, CAPACITY_KG / f) for key, f in factors.items()}


def temperature_units() -> dict[str, Entry]:
    """°C as the base: a value goes to °C as (value + offset) * mult; nothing below absolute zero."""
    celsius: Entry = (1.0, 0.0, -273.15, None)
    fahrenheit: Entry = (5 / 9, -32.0, -459.67, None)
    kelvin: Entry = (1.0, -273.15, 0.0, None)
    return {"°C": celsius, "degC": celsius, "C": celsius,
            "°F": fahrenheit, "ºF": fahrenheit, "F": fahrenheit, "K": kelvin}


def humidity_units() -> dict[str, Entry]:
    """Relative humidity in percent, 0 to 100."""
    percent: Entry = (1.0, 0.0, 0.0, 100.0)
    return {"%": percent, "percent": percent, "pct": percent, "‰": (0.1, 0.0, 0.0, 1000.0)}


class Column(NamedTuple):
    name: str
    target: str
    units: dict[str, Entry]
    fallback: str  # unit of a bare number


COLUMNS = [
    Column("weight", "kg", mass_units(), "kg"),
    Column("temperature", "°C", temperature_units(), "°C"),
    Column("humidity", "%", humidity_units(), "%"),
]

MODES = {1: "every failure becomes NaN", 2: "values outside their bounds are clamped, other failures become NaN"}


def normalize(column: Column, texts: list[str], mode: int) -> list[float]:
    return _kestrel_core.fast_fused_normalize(texts, column.units, 1.0, 0.0, mode, False, column.fallback)


def explain(tag: str) -> str:
    """The error tag of the core ("UNIT_ERROR|0|stone") in words."""
    kind, _, rest = tag.partition("|")
    fields = rest.split("|", 1)[1] if "|" in rest else ""
    if kind == "PARSE_ERROR":
        return "not a number with a unit"
    if kind == "MISSING_UNIT_TAG":
        return "no unit"
    if kind == "UNIT_ERROR":
        return f"unknown unit {fields!r}"
    value, bound = fields.split("|")
    side = "below the minimum" if kind == "AXIOM_MIN" else "above the maximum"
    return f"{value} is {side} {bound}"


def why(column: Column, text: str) -> str:
    """Why one text fails: ask the core in mode 0 about that text alone."""
    try:
        normalize(column, [text], 0)
    except ValueError as error:
        return explain(str(error))
    return "blank or null"


def show(value: float, unit: str) -> str:
    return f"{value:.6g} {unit}"


def mode_table(rows: list[dict[str, str]], mode: int) -> list[str]:
    lines = [f"Mode {mode}: {MODES[mode]}", f"  {'id':>3}  {'column':<12} {'text':<14} result"]
    for column in COLUMNS:
        texts = [row[column.name] for row in rows]
        values = normalize(column, texts, mode)
        for row, text, value in zip(rows, texts, values):
            if math.isnan(value):
                result = f"NaN ({why(column, text)})"
            else:
                result = show(value, column.target)
                if mode == 2 and math.isnan(normalize(column, [text], 1)[0]):
                    result += f" (clamped: {why(column, text)})"
            lines.append(f"  {row['id']:>3}  {column.name:<12} {text!r:<14} {result}")
    return lines


def raising(rows: list[dict[str, str]]) -> list[str]:
    lines = ["Mode 0: the first failure raises ValueError with a tag, per column"]
    for column in COLUMNS:
        texts = [row[column.name] for row in rows]
        try:
            values = normalize(column, texts, 0)
            lines.append(f"  {column.name:<12} no failure: {values}")
        except ValueError as error:
            index = int(str(error).split("|")[1])
            lines.append(
                f"  {column.name:<12} ValueError({str(error)!r}): item {index} {texts[index]!r}, "
                f"{explain(str(error))}"
            )
    return lines


def main() -> None:
    with SAMPLE.open(encoding="utf-8", newline="") as file:
        rows = list(csv.DictReader(file))
    for mode in (1, 2):
        print("\n".join(mode_table(rows, mode)), end="\n\n")
    print("\n".join(raising(rows)))


if __name__ == "__main__":
    main()
