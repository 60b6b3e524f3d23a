"""`kestrel.audit`: counts per reason, unknown units, bounds and examples, on every kind of column."""

from __future__ import annotations

import dataclasses

import json
import math
from typing import Any

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import _kestrel_columns
import kestrel
from kestrel import CATALOGUE, Reason
from kestrel.tally import Report, Tally, audit
from kestrel.core import prepare
from kestrel.tags import reader
from kestrel.units import UnitTable

MASS = CATALOGUE.dimension("mass").bounded(0, 1000, unit="kg")

# Position: text — one or more of every kind, with repeats for the unit ranking.
ITEMS = [
    "1 kg",        # 0 converted
    "x",           # 1 unreadable
    "",            # 2 null
    "-3 kg",       # 3 below min
    "5 sacks",     # 4 unknown
    "2 t",         # 5 above max
    "7 sacks",     # 6 unknown
    "-1 lb",       # 7 below min
    "9 crates",   # 8 unknown
    "300 g",       # 9 converted
    "1,5 kg",      # 10 unreadable
    "3e6 g",       # 11 above max
    None,          # 12 null
    "4 crates",   # 13 unknown
    "2 sacks",     # 14 unknown
]


def _counts(report: Report) -> dict[str, int]:
    return {k: v for k, v in report.to_dict()["reasons"].items() if v}


@pytest.mark.parametrize(
    ("errors", "expected"),
    [
        ("raise", {"converted": 2, "null": 2, "unreadable": 2, "unknown_unit": 5, "below_min": 2, "above_max": 2}),
        ("nan", {"converted": 2, "null": 2, "unreadable": 2, "unknown_unit": 5, "below_min": 2, "above_max": 2}),
        ("clamp", {"converted": 2, "null": 2, "unreadable": 2, "unknown_unit": 5, "clamped": 4}),
    ],
)
def test_counts_per_reason_in_every_policy(errors: Any, expected: dict[str, int]) -> None:
    report = audit(ITEMS, "kg", units=MASS, errors=errors)
    assert _counts(report) == expected
    assert report.items == len(ITEMS) and report.failed == len(ITEMS) - 4


@pytest.mark.parametrize("errors", ["nan", "clamp"])
def test_bounds_give_the_extreme_values_as_normalize_converts_them(errors: Any) -> None:
    report = audit(ITEMS, "kg", units=MASS, errors=errors)
    below, above = report.bounds
    assert (below.side, below.bound, below.count, below.first, below.extreme) == ("min", 0.0, 2, 3, -3.0)
    assert (above.side, above.bound, above.count, above.first, above.extreme) == ("max", 1000.0, 2, 5, 3000.0)
    assert (report.smallest, report.largest) == (-3.0, 3000.0)


def test_each_units_own_bound_in_the_target_unit() -> None:
    # A raw table whose units carry different bounds: each bound is reported on its own,
    # converted exactly as normalize converts a clamped value.
    units = {"kg": (1.0, 0.0, 0.0, 10.0), "lb": (0.45359237, 0.0, 1.0, None)}
    report = audit(["11 kg", "0.5 lb", "0.25 lb", "-1 kg", "20 kg"], "kg", units=units)
    got = [(b.side, b.bound, b.count, b.first, b.extreme) for b in report.bounds]
    assert got == [("min", 0.0, 1, 3, -1.0), ("min", 0.45359237, 2, 1, 0.25 * 0.45359237), ("max", 10.0, 2, 0, 20.0)]


def test_values_beyond_a_bound_are_those_normalize_gives_without_it() -> None:
    temperatures = CATALOGUE.dimension("temperature").units()
    unbounded = UnitTable([dataclasses.replace(u, min=None, max=None) for u in temperatures])
    report = audit(["-500 °F", "0.001 °R", "20 °C"], "K", errors="nan")
    [below] = report.bounds
    assert (below.side, below.bound, below.count, below.first) == ("min", 0.0, 1, 0)
    assert below.extreme == kestrel.normalize(["-500 °F"], "K", units=unbounded)[0]
    assert report.smallest == below.extreme and report.largest == kestrel.normalize(["20 °C"], "K")[0]


def test_unknown_units_ranked_by_count_then_first_position() -> None:
    report = audit(ITEMS, "kg", units=MASS, top=1)
    assert [(u.unit, u.count, u.first) for u in report.unknown_units] == [("sacks", 3, 4)]
    assert report.unknown_unit_tags == 2
    full = audit(ITEMS + ["1 crates"], "kg", units=MASS)
    assert [(u.unit, u.count, u.first) for u in full.unknown_units] == [("sacks", 3, 4), ("crates", 3, 8)]


def test_unknown_units_are_named_as_the_module_reads_them() -> None:
    # Glued and spaced tags, exotic spaces, exponents next to letters: each row's
    # unit must be the key the module itself reports for it under errors="raise".
    texts = ["5 sacks", "5sacks", "5\u00a0sacks", "5\u3000 st one ", "\t5e3 crates", "2.5E-1xyz", "7ex",
             "3Ex", "1 sq ft", "4µx", "8°X", "9%x", "1e5\u2009pints", "+.5 parsec", "6 kg kg", "2 sacks"]
    arguments, fallback = prepare("kg", CATALOGUE, "raise", None)
    expected: dict[str, list[int]] = {}
    for i, text in enumerate(texts):
        with pytest.raises(ValueError) as caught:
            _kestrel_columns.normalize([text], arguments.unit_map, 1.0, 0.0, 0, False, fallback)
        expected.setdefault(str(caught.value).split("|", 2)[2], []).append(i)
    # Tags of another dimension ("sq ft", "pints", "kg kg") are counted as such, as normalize refuses them.
    tags = reader(CATALOGUE, "kg")
    wrong = {unit: rows for unit, rows in expected.items() if tags.is_wrong_dimension(unit)}
    assert set(wrong) == {"sq ft", "pints", "kg kg"}
    report = audit(["1 kg", *texts], "kg", top=100)
    got = {u.unit: (u.count, u.first) for u in report.unknown_units}
    assert got == {unit: (len(rows), rows[0] + 1) for unit, rows in expected.items() if unit not in wrong}
    assert report.unknown_unit_tags == len(expected) - len(wrong) and report.unknown_units_unnamed == 0
    assert report.to_dict()["reasons"]["wrong_dimension"] == sum(len(rows) for rows in wrong.values())


def test_unknown_units_are_counted_apart_whatever_the_targets_factor() -> None:
    # A plain table whose target has a factor of its own (kg is 1000 g): every
    # unknown unit keeps its own count.
    units = {"g": (1.0, 0.0, None, None), "kg": (1000.0, 0.0, 0.0, None)}
    texts = ["207 sacks", "47.543G", "150LB", "517.9 mgs", "1 sacks", "2G", "3 kg"]
    report = audit(texts, "kg", units=units, errors="nan")
    got = [(u.unit, u.count, u.first) for u in report.unknown_units]
    assert got == [("sacks", 2, 0), ("G", 2, 1), ("LB", 1, 2), ("mgs", 1, 3)]


def test_past_the_rounds_of_one_batch_units_are_only_counted() -> None:
    arguments, fallback = prepare("kg", CATALOGUE, "nan", None)
    tally = Tally("kg", "nan", arguments, fallback, rounds=2)
    batch = ["1 a", "1 b", "1 a", "1 c", "1 d", "1 c"]
    data, codes = _kestrel_columns.normalize(batch, arguments.unit_map, 1.0, 0.0, 1, False, fallback, reasons=True)
    tally.add(batch, data, codes)
    report = tally.report()
    assert [(u.unit, u.count, u.first) for u in report.unknown_units] == [("a", 2, 0), ("b", 1, 1)]
    assert report.unknown_units_unnamed == 3 and report.counts[Reason.UNKNOWN_UNIT] == 6
    assert "3 items with yet other units" in str(report)


def test_examples_are_the_first_of_each_kind_with_their_positions() -> None:
    report = audit(ITEMS, "kg", units=MASS, examples=2)
    got = {k: [(e["position"], e["text"]) for e in v] for k, v in report.to_dict()["examples"].items()}
    assert got == {
        "unreadable": [(1, "x"), (10, "1,5 kg")],
        "unknown_unit": [(4, "5 sacks"), (6, "7 sacks")],
        "below_min": [(3, "-3 kg"), (7, "-1 lb")],
        "above_max": [(5, "2 t"), (11, "3e6 g")],
    }


@pytest.mark.parametrize(
    ("texts", "options", "expected"),
    [
        (["12,5 kg", "1.234,5 g", "3 kg"], {"decimal": ",", "thousands": "."}, {"converted": 3}),
        (["5 ft 3 in", "-2 ft", "1 m", "4 ft 13 parsec"], {"compound": True},
         {"converted": 2, "below_min": 1, "unreadable": 1}),
        (["1 1/2 ft", "½ m", "-½ m", "3/0 m"], {"fractions": True}, {"converted": 2, "below_min": 1, "unreadable": 1}),
    ],
    ids=["marks", "compound", "fractions"],
)
def test_reading_options_count_as_normalize_reads(texts: list[str], options: dict[str, Any],
                                                  expected: dict[str, int]) -> None:
    length = CATALOGUE.dimension("length").bounded(0, None, unit="m")
    units = MASS if "decimal" in options else length
    to = "kg" if "decimal" in options else "m"
    report = audit(texts, to, units=units, errors="nan", **options)
    assert _counts(report) == expected
    got = kestrel.normalize(texts, to, units=units, errors="nan", **options)
    if report.bounds:  # the item beyond the bound, read by the slow reader, converted without the bound
        [below] = report.bounds
        unbounded = CATALOGUE.dimension("length")
        assert below.extreme == kestrel.normalize([texts[below.first]], "m", units=unbounded, **options)[0]
        assert math.isnan(got[below.first])
    assert report.smallest == min(x for x in got if x == x) or report.bounds


def test_suggestions_name_the_options_that_would_read_the_failures() -> None:
    report = audit(["12,5 kg", "3,25 kg", "1 kg", "7 kg"], "kg", errors="nan")
    [first, *_] = report.suggestions
    assert (dict(first.options), first.recovered, first.total, first.lost) == ({"decimal": ","}, 2, 2, 0)
    assert report.to_dict()["suggestions"][0] == {"options": {"decimal": ","}, "recovered": 2, "of": 2, "lost": 0}
    assert "decimal=','" in str(report)
    assert audit(["1 kg"], "kg").suggestions == ()


def _columns() -> list[tuple[str, Any]]:
    half = len(ITEMS) // 2
    return [
        ("iterable", iter(ITEMS)),
        ("numpy", np.array(ITEMS, dtype=object)),
        ("pyarrow", pa.array(ITEMS)),
        ("chunked", pa.chunked_array([ITEMS[:half], ITEMS[half:], []], pa.large_string())),
        ("string_view", pa.array(ITEMS, pa.string_view())),
        ("dictionary", pa.array(ITEMS).dictionary_encode()),
        ("pandas", pd.Series(ITEMS, index=range(100, 100 + len(ITEMS)))),
        ("polars", pl.Series("w", ITEMS)),
    ]


@pytest.mark.parametrize(("kind", "column"), _columns(), ids=[c[0] for c in _columns()])
def test_every_kind_of_column_gives_the_report_of_the_list(kind: str, column: Any) -> None:
    expected = audit(ITEMS, "kg", units=MASS).to_dict()
    assert audit(column, "kg", units=MASS).to_dict() == expected


def test_batches_added_up_give_the_report_of_the_whole() -> None:
    arguments, fallback = prepare("kg", MASS, "nan", None)
    tally = Tally("kg", "nan", arguments, fallback, examples=2)
    for start in range(0, len(ITEMS), 4):
        batch = ITEMS[start : start + 4]
        data, codes = _kestrel_columns.normalize(batch, arguments.unit_map, 1.0, 0.0, 1, False, fallback,
                                                 reasons=True)
        tally.add(batch, data, codes)
    assert tally.report() == audit(ITEMS, "kg", units=MASS, errors="nan", examples=2)


def test_text_that_is_not_utf8_is_shown_as_its_bytes() -> None:
    offsets = np.array([0, 4, 9], dtype=np.int32).tobytes()
    column = pa.Array.from_buffers(pa.string(), 2, [None, pa.py_buffer(offsets), pa.py_buffer(b"1 kg\xff\xfe kg")])
    report = audit(column, "kg")
    assert report.counts[Reason.INVALID_TEXT] == 1
    assert report.examples[Reason.INVALID_TEXT][0].text == b"\xff\xfe kg"
    json.dumps(report.to_dict(), allow_nan=False)


def test_the_summary_of_given_values_and_codes_counts_them() -> None:
    # The module's summary of values and codes made before (and changed since, as the slow reader
    # does): the counts and the range are those of the buffers, not of the texts.
    rng = np.random.default_rng(7)
    codes = rng.choice(np.arange(9, dtype=np.uint8), size=50_000, p=[0.6, 0.1] + [0.3 / 7] * 7)
    values = rng.normal(size=50_000)
    values[codes != 0] = math.nan
    values[17] = math.inf
    codes[17] = 0
    column = ["1 kg"] * len(codes)
    summary, (first, *_) = _kestrel_columns.normalize(column, {"kg": (1.0, 0.0, None, None)}, 1.0, 0.0, 1, False,
                                                      "kg", converted=(values, codes, None), threads=4)
    assert list(summary[0]) == np.bincount(codes, minlength=len(Reason)).tolist()
    assert (summary[1], summary[2]) == (np.nanmin(values), np.nanmax(values))
    for r in range(len(Reason)):
        assert list(first[r]) == np.flatnonzero(codes == r)[:64].tolist()


@pytest.mark.parametrize("texts", [["0 g", "-0 g", "1 g"], ["-0 g", "0 g", "-1 g"], ["-0 g", "x"], ["0 g"]])
def test_the_range_puts_minus_zero_below_plus_zero_in_every_path(texts: list[str]) -> None:
    # The offset -0 keeps the sign of "-0" (-0 + 0 would be +0).
    units = {"g": (1.0, -0.0, None, None)}
    column = pa.array(texts * 20000)  # above one task of rows, so that threads split it
    values, codes, summary = _kestrel_columns.normalize(column, units, 1.0, 0.0, 1, False, "g", summary=True,
                                                         threads=4)
    signed = [math.copysign(1.0, x) for x in (summary[1], summary[2])]
    expected = [-1.0 if "-0 g" in texts else 1.0, 1.0 if "0 g" in texts or "1 g" in texts else -1.0]
    assert signed == expected
    again, _ = _kestrel_columns.normalize(column, units, 1.0, 0.0, 1, False, "g", converted=(values, codes, None),
                                          threads=4)
    assert [math.copysign(1.0, x) for x in (again[1], again[2])] == expected


class _Interrupting:
    """A buffer whose export is interrupted by Ctrl-C."""

    def __buffer__(self, flags: int) -> memoryview:
        raise KeyboardInterrupt


@pytest.mark.parametrize("place", range(3))
def test_an_interrupt_in_a_given_buffer_is_not_taken_for_a_bad_argument(place: int) -> None:
    # A Ctrl-C raised while the module asks for one of converted='s buffers is the call's error; a
    # buffer that refuses is a bad argument.
    given: list[object] = [np.zeros(1), np.zeros(1, dtype=np.uint8), np.zeros(1, dtype=np.uint8)]
    args = (["1 kg"], {"kg": (1.0, 0.0, None, None)}, 1.0, 0.0, 1, False, "kg")
    given[place] = _Interrupting()
    with pytest.raises(KeyboardInterrupt):
        _kestrel_columns.normalize(*args, converted=tuple(given))
    given[place] = object()
    with pytest.raises(ValueError, match="converted"):
        _kestrel_columns.normalize(*args, converted=tuple(given))


class TestForms:
    def test_json_has_every_part_and_no_bare_infinity(self) -> None:
        report = audit(ITEMS + ["inf kg"], "kg", units=MASS)
        document = json.loads(json.dumps(report.to_dict(), allow_nan=False))
        assert set(document) == {"to", "errors", "items", "reasons", "unknown_units", "unknown_unit_tags",
                                 "unknown_units_unnamed", "values", "bounds", "examples", "suggestions",
                                 "bare_numbers"}
        assert document["bounds"][1]["extreme"] == "inf" and document["values"]["largest"] == "inf"
        assert list(document["reasons"]) == ["converted", "null", "unreadable", "missing_unit", "unknown_unit",
                                             "below_min", "above_max", "clamped", "invalid_text",
                                             "wrong_dimension", "not_text", "bound_text"]

    def test_table_lines(self) -> None:
        lines = str(audit(ITEMS, "kg", units=MASS)).splitlines()
        assert lines[0] == "15 items into kg (errors='raise')"
        assert "  unknown unit      5  33.3%" in lines
        assert any(line.split() == ["'sacks'", "3", "4"] for line in lines)
        assert any(line.split() == ["below", "min", "0", "2", "-3", "3"] for line in lines)
        assert any(line.split() == ["unreadable", "10", '"1,5', 'kg"'] for line in lines)

    def test_html_escapes_the_texts(self) -> None:
        page = audit(["<b>5</b> kg", "1 kg"], "kg")._repr_html_()
        assert "&lt;b&gt;5&lt;/b&gt; kg" in page and "<b>" not in page
        assert page.count("<table>") == 3  # counts, values, examples

    def test_a_clean_column_has_only_the_counts_and_range(self) -> None:
        report = audit(["1 kg", "2 kg", None], "kg")
        assert (report.failed, report.bounds, report.unknown_units) == (0, (), ())
        assert [title for title in str(report).splitlines() if not title.startswith(" ")] == [
            "3 items into kg (errors='raise')", "", "values in kg"]


@pytest.mark.parametrize(
    ("values", "options", "error"),
    [
        (["1 kg"], {"errors": "ignore"}, "errors must be"),
        (["1 kg"], {"default_unit": "m"}, "does not measure the same thing"),
        ("1 kg", {}, "not a single text"),
        (5, {}, "not int"),
    ],
)
def test_arguments_are_checked_as_in_normalize(values: Any, options: dict[str, Any], error: str) -> None:
    with pytest.raises((ValueError, TypeError), match=error):
        audit(values, "kg", **options)


def test_without_numpy_the_report_is_the_same() -> None:
    import subprocess
    import sys

    script = (
        "import json, sys\n"
        "for m in ['numpy', 'pyarrow', 'pandas', 'polars']: sys.modules[m] = None\n"
        "import kestrel\n"
        "mass = kestrel.CATALOGUE.dimension('mass').bounded(0, 1000, unit='kg')\n"
        f"print(json.dumps(kestrel.audit({ITEMS!r}, 'kg', units=mass, errors='clamp').to_dict()))\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == audit(ITEMS, "kg", units=MASS, errors="clamp").to_dict()


# ---------------------------------------------------------------------------
# The report from the column module's findings (gathered in its pass) against
# the report from looking at the failed rows again (the path taken when the
# findings are incomplete), on columns long enough for several tasks.
# ---------------------------------------------------------------------------

from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

# A plain table (factors to grams, the target's own factor 1000) with bounds of each unit's own.
BOUNDED = {"kg": (1000.0, 0.0, 0.0, 1000.0), "g": (1.0, 0.0, None, 5000.0), "lb": (453.59237, 0.0, 1.0, 50.0),
           "t": (1e6, 0.0, None, 1.0), "Å": (1e-3, 0.0, 0.0, None)}
VOCABULARY = [
    "1 kg", "999 kg", "0 g", "-0 kg", "12 lb", "300 g", "2 t",        # converted or beyond a bound
    "-3 kg", "-1 lb", "60 lb", "0.5 lb", "3e6 g", "1e400 kg", "-1e400 kg",
    "5 sacks", "7 sacks", "9 crates", "1 G", "2 mgs", "3 ts", "-4 Å", "4 µ", "8",  # unknown, no unit
    "x", "1,5 kg", "", "none", None,
]


def _kinds(items: list[Any]) -> list[Any]:
    third = len(items) // 3
    return [
        items,
        pa.array(items, pa.string()),
        pa.array(items, pa.large_string()),
        pa.array(items, pa.string_view()),
        pa.array(items).dictionary_encode(),
        pa.chunked_array([items[:third], items[third:]], pa.string()),
        np.array(items, dtype=object),
        np.array(items, dtype=np.dtypes.StringDType(na_object=None)),
        np.array(["" if x is None else x for x in items]),  # UCS-4: the kernel writes each text out
    ]


def _without_suggestions(report: Report) -> dict[str, Any]:
    found = report.to_dict()
    del found["suggestions"]  # an option the call has is never suggested
    return found


@settings(max_examples=15, deadline=None)
@given(
    picks=st.lists(st.sampled_from(VOCABULARY), min_size=1, max_size=60),
    repeat=st.sampled_from([1, 700]),
    errors=st.sampled_from(["nan", "clamp", "raise"]),
    threads=st.sampled_from([1, 7]),
    examples=st.integers(0, 5),
    marks=st.sampled_from([{}, {"decimal": ","}, {"thousands": ","}]),
)
def test_every_kind_of_column_and_every_route_give_the_same_report(
    picks: list[Any], repeat: int, errors: str, threads: int, examples: int, marks: dict[str, str]
) -> None:
    # The same rows as a list, Arrow, numpy (objects, strings, UCS-4), under marks, and through the
    # slow reader (an option on that none of these texts needs): one report.
    items = picks * repeat  # up to 42,000 rows: several tasks, each thread's share
    options = dict(units=BOUNDED, errors=errors, threads=threads, examples=examples, **marks)
    expected = audit(items, "kg", **options).to_dict()
    for column in _kinds(items):
        assert audit(column, "kg", **options).to_dict() == expected
    for slow in ({"fractions": True}, {"compound": True}, {"shapes": True}, {"ranges": "mid"},
                 {"uncertainty": "value"}, {"approximate": True}, {"packs": "total"}, {"na_values": ["n/a"]}):
        assert _without_suggestions(audit(pa.array(items), "kg", **options, **slow)) == \
            _without_suggestions(audit(items, "kg", **options))


@pytest.mark.parametrize("distinct", [3, 70])
def test_more_unknown_units_than_a_task_holds_give_the_same_report(distinct: int) -> None:
    # More tags in one task than its table holds: the first 64 are named with
    # all their rows, the others' rows counted together.
    items = [f"{i} u{i % distinct}" for i in range(20_000)] + ["1 kg"] * 20_000
    arguments, fallback = prepare("kg", MASS, "nan", None)
    _, _, summary, (_, tags, _, unnamed, crowded, _) = _kestrel_columns.normalize(
        pa.array(items), arguments.unit_map, 1.0, 0.0, 1, False, fallback, findings=True)
    assert [t for t, _, _ in tags] == [f"u{i}" for i in range(min(distinct, 64))]
    assert sum(n for _, n, _ in tags) + unnamed == summary[0][Reason.UNKNOWN_UNIT] == 20_000
    assert crowded == (distinct > 64)
    report = audit(pa.array(items), "kg", units=MASS, errors="nan", threads=4)
    assert report.unknown_unit_tags == min(distinct, 64)
    assert sum(u.count for u in report.unknown_units) == sum(n for _, n, _ in tags[:10])
    assert report.unknown_units_unnamed == unnamed
    assert _without_suggestions(audit(np.array(items), "kg", units=MASS, errors="nan", threads=4)) == \
        _without_suggestions(report)


def test_findings_count_what_the_codes_say() -> None:
    items = ["1 kg", "5 sacks", "-3 kg", "2 t", "7 sacks", None, "x", "3e6 g"] * 3000
    arguments, fallback = prepare("kg", MASS, "nan", None)
    _, codes, summary, (first, tags, bounds, unnamed, crowded, _) = _kestrel_columns.normalize(
        pa.array(items), arguments.unit_map, 1.0, 0.0, 1, False, fallback, findings=True, threads=3)
    assert (unnamed, crowded) == (0, False)
    c = np.frombuffer(codes, dtype=np.uint8)
    for r in range(len(Reason)):
        assert list(first[r]) == np.flatnonzero(c == r)[:64].tolist()
    assert tags == (("sacks", 6000, 1),)
    assert bounds == ((Reason.BELOW_MIN, 0.0, 3000, 2, -3.0), (Reason.ABOVE_MAX, 1000.0, 6000, 3, 3000.0))
