"""kestrel.audit's count of bare numbers (rows converted without a unit) and of the decades of values.

The column module counts them in its own pass. The reference here is the way
they were counted before: the column converted a second time with
require_unit, its MISSING_UNIT rows among the converted ones being the bare
ones; the decades come from a Fraction reference, exact at every power of ten.
"""

from __future__ import annotations

import math
from fractions import Fraction
from typing import Any

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import _kestrel_columns
import kestrel
from kestrel import Reason
from kestrel.core import prepare
from kestrel.options import TextOptions
from kestrel.tally import Tally

MASS = {"kg": (1.0, 0.0, None, 5000.0), "g": (0.001, 0.0, None, None), "lb": (0.45359237, 0.0, None, None)}


def decade(x: float) -> int:
    """floor(log10(x)) of a finite x > 0, in exact arithmetic."""
    q = Fraction(x)
    d = math.floor(math.log10(x))
    while Fraction(10) ** d > q:
        d -= 1
    while Fraction(10) ** (d + 1) <= q:
        d += 1
    return d


def second_look(column: object, values: Any, codes: Any, arguments: Any, fallback: str,
                options: dict[str, Any]) -> tuple[int, float, float, dict[int, int], dict[int, int]]:
    """The bare rows as the audit found them before: a second conversion with require_unit."""
    v = np.frombuffer(values, dtype=np.float64)
    c = np.frombuffer(codes, dtype=np.uint8)
    converted = c == Reason.CONVERTED
    _, again = _kestrel_columns.normalize(column, dict(arguments.unit_map), arguments.target_mult,
                                          arguments.target_offset, 1, True, fallback, reasons=True,
                                          **TextOptions.of(options).module_arguments())
    bare = converted & (np.frombuffer(again, dtype=np.uint8) == Reason.MISSING_UNIT)
    decades: list[dict[int, int]] = [{}, {}]
    for mask, counts in ((bare, decades[0]), (converted & ~bare, decades[1])):
        for x in np.abs(v[mask]).tolist():
            if 0 < x < math.inf:
                counts[decade(x)] = counts.get(decade(x), 0) + 1
    n = int(bare.sum())
    low, high = (float(v[bare].min()), float(v[bare].max())) if n else (math.inf, -math.inf)
    return n, low, high, decades[0], decades[1]


def kestrel_bare(column: object, to: str, units: Any, options: dict[str, Any], errors: Any = "nan",
                 numbers: bool = False, threads: int | None = None) -> tuple[Tally, Any, Any]:
    """The tally of one column as `audit` makes it, with the values and codes it converted into."""
    arguments, fallback = prepare(to, units, errors, None)
    tally = Tally(to, errors, arguments, fallback, mode=2 if errors == "clamp" else 1,
                  reading=TextOptions.of(options), units=units, numbers=numbers, threads=threads)
    seen: dict[str, Any] = {}
    add = tally.add

    def keep(column: object, values: Any, codes: Any, summary: Any = None, findings: Any = None) -> None:
        seen.update(values=values, codes=codes)
        add(column, values, codes, summary, findings)

    tally.add = keep  # type: ignore[method-assign]
    tally.add_column(column)
    return tally, seen["values"], seen["codes"]


def own(tally: Tally) -> tuple[int, float, float, dict[int, int], dict[int, int]]:
    count, low, high = tally._bare
    return int(count), low, high, tally._bare_decades, tally._unit_decades


TEXTS = ["12 kg", "3", "4.5", "2000 g", None, "x", "1e-5", "300", "  17  ", "-0.25", "8 lb", "0", "-0", "inf",
         "5,5", "1,234.5", "1.234,5 kg", "1/2", "1 1/2 kg", "5 ft 3 in", "n/a", "-999", "1e400", "12.", "9000",
         "1 kg or more", "<5", "1-2 kg", "3 ± 0.1 kg", "~4 kg", "2x5 kg", "6 zz", "7e-310", "1e308"]

OPTIONS = [
    {},
    {"decimal": ","},
    {"thousands": ","},
    {"decimal": ",", "thousands": "."},
    {"fractions": True},
    {"compound": True, "fractions": True},
    {"shapes": True},
    {"na_values": ["-999", "n/a"]},
    {"ranges": "mid", "uncertainty": "value", "approximate": True},
    {"packs": "total"},
]


def kinds(items: list[str | None]) -> dict[str, object]:
    texts = ["" if t is None else t for t in items]
    return {
        "list": items,
        "arrow": pa.array(items, pa.string()),
        "arrow large": pa.array(items, pa.large_string()),
        "arrow views": pa.array(items, pa.string_view()),
        "arrow dictionary": pa.array(items).dictionary_encode(),
        "numpy object": np.array(items, dtype=object),
        "numpy StringDType": np.array(texts, dtype=np.dtypes.StringDType()),
        "numpy UCS-4": np.array(texts),
        "pandas": pd.Series(items, dtype=object),
        "polars": pl.Series(items, dtype=pl.String),
    }


@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: ",".join(o) or "plain")
@pytest.mark.parametrize("kind", list(kinds([])))
@pytest.mark.parametrize("units", ["raw", "table"])
def test_bare_numbers_are_those_a_second_look_finds(options: dict[str, Any], kind: str, units: str) -> None:
    table = MASS if units == "raw" else kestrel.CATALOGUE
    try:
        TextOptions.of(options)
    except ValueError:
        pytest.skip("options not taken together")
    if kind == "arrow views" and units == "table" and options:
        pytest.skip("the tag pass under options takes rows with pyarrow's take, which has no string_view kernel")
    column = kinds(TEXTS * 3)[kind]
    adapter = kestrel.adapters.adapter_for(column)
    read = adapter.column() if adapter is not None else column
    numbers = adapter is None or kestrel.adapters.holds_objects(read)
    tally, values, codes = kestrel_bare(read, "kg", table, options, numbers=numbers)
    arguments = tally.arguments
    assert own(tally) == second_look(read, values, codes, arguments, tally.fallback, options)


@pytest.mark.parametrize("errors", ["nan", "clamp"])
def test_bare_numbers_of_a_large_column_on_many_threads(errors: str) -> None:
    # Many tasks, each with its own table: the counts and the range do not depend on the threads.
    rng = np.random.default_rng(7)
    magnitudes = 10.0 ** rng.uniform(-8, 8, 70_000)
    texts = [f"{x:.6g}" if i % 3 else f"{x:.6g} g" for i, x in enumerate(magnitudes)]
    texts[::97] = ["x"] * len(texts[::97])
    column = pa.array(texts)
    one = own(kestrel_bare(column, "kg", MASS, {}, errors, threads=1)[0])
    tally, values, codes = kestrel_bare(column, "kg", MASS, {}, errors, threads=4)
    assert one == own(tally) == second_look(column, values, codes, tally.arguments, tally.fallback, {})
    assert one[0] > 30_000


@pytest.mark.parametrize(
    "x",
    [1.0, 10.0, 1e22, 1e23, 1e-1, 1e-5, 1e-300, 5e-324, 1e-323, 2.5e-308, 2.2250738585072014e-308, 1.7976931348623157e308,
     1e308, 999.9999999999999, 1000.0000000000001, 0.09999999999999999, 0.1, 1e15 - 0.5, 123456.789],
)
def test_decades_are_exact_at_powers_of_ten(x: float) -> None:
    # numpy's floor(log10) puts 999.9999999999999 in decade 3: log10 rounds it up to 3.0.
    for v in (x, math.nextafter(x, 0), math.nextafter(x, math.inf)):
        if not 0 < v < math.inf:
            continue
        _, _, _, findings = _kestrel_columns.normalize([repr(v), repr(-v) + " kg"], {"kg": (1.0, 0.0, None, None)},
                                                       1.0, 0.0, 1, False, "kg", findings=True)
        assert findings[5] == (1, v, v, ((decade(v), 1),), ((decade(v), 1),))


def test_untagged_bytes_and_rereading_agree() -> None:
    # find_in_column with the conversion's untagged bytes, and without them (reading the rows again).
    column = kinds(TEXTS * 5)["arrow views"]
    unit_map = dict(prepare("kg", MASS, "nan", None)[0].unit_map)
    values, codes, summary, findings, untagged = _kestrel_columns.normalize(
        column, unit_map, 1.0, 0.0, 1, False, "kg", findings=True, untagged=True)
    with_bytes = _kestrel_columns.normalize(column, unit_map, 1.0, 0.0, 1, False, "kg",
                                            converted=(values, codes, None, untagged))
    again = _kestrel_columns.normalize(column, unit_map, 1.0, 0.0, 1, False, "kg", converted=(values, codes, None))
    assert with_bytes == again == (summary, findings)
    bare = [t is not None and t.strip() in {"3", "4.5", "1e-5", "300", "17", "-0.25", "0", "-0", "1e400", "12.",
                                            "9000", "7e-310", "1e308", "-999"} for t in TEXTS * 5]
    assert list(bytes(untagged)) == [int(b) for b in bare]


def test_no_bare_numbers_under_require_unit() -> None:
    report = kestrel.audit(["3", "4 kg"], "kg", units=MASS, errors="nan", require_unit=True)
    assert report.bare is None and report.counts[Reason.MISSING_UNIT] == 1


def test_the_hint_of_another_units_scale() -> None:
    # Heights in feet among centimetres: the bare numbers lie two decades below.
    texts = ["170 cm", "165 cm", "5.5", "6", "180 cm", "172 cm", "190"]
    report = kestrel.audit(texts, "cm", errors="nan")
    assert report.bare is not None
    assert (report.bare.count, report.bare.smallest, report.bare.largest) == (3, 5.5, 190.0)
    assert (report.bare.usual_decade, report.bare.below, report.bare.above) == (2, 2, 0)


def test_numbers_in_a_list_are_counted_as_before() -> None:
    # Numbers in a list are read by the slow reader, never by the module's pass: not among its bare rows.
    items: list[Any] = [1.5, 3, "4 kg", "5", None, "6 g", float("nan")]
    tally, values, codes = kestrel_bare(items, "kg", MASS, {}, numbers=True)
    assert own(tally) == second_look(items, values, codes, tally.arguments, tally.fallback, {})
    assert own(tally)[0] == 1
