"""kestrel.audit and --report on rows that only the slow reader reads (compound and fractions).

A fraction or compound with a unit the table lacks fails on that unit; the
report must name and count it as `normalize` does, never crash on it, and
never suggest an option the call already has.
"""

from __future__ import annotations

import io
import json
import sys
from pathlib import Path
from fractions import Fraction
from typing import Any

import pytest

import kestrel
from kestrel.cli import main


@pytest.mark.parametrize(
    ("texts", "to", "options", "units"),
    [
        (["1/2 cubit"], "mL", {"fractions": True}, {"cubit": 1}),
        (["1/2 cubit", "1/2 L", "3 cubit", "x", "¾ parsec"], "mL", {"fractions": True}, {"cubit": 2, "parsec": 1}),
        (["5 ft 3 zz", "1 ft 2 in", "2 h 3 zz"], "m", {"compound": True}, {}),
        (["1 1/2 cubit", "5 ft 3 in"], "m", {"compound": True, "fractions": True}, {"cubit": 1}),
    ],
)
@pytest.mark.parametrize("errors", ["raise", "nan", "clamp"])
def test_units_unknown_to_the_slow_reader_are_counted(texts: list[str], to: str, options: dict[str, Any],
                                                      units: dict[str, int], errors: Any) -> None:
    report = kestrel.audit(texts, to, errors=errors, **options)
    assert {u.unit: u.count for u in report.unknown_units} == units
    assert report.unknown_units_unnamed == 0
    # The count is the rows normalize fails with an unknown unit.
    assert report.counts[kestrel.Reason.UNKNOWN_UNIT] == sum(units.values())
    assert all(set(x.options.items()) - set(options.items()) for x in report.suggestions)


def test_report_of_the_command_line_names_the_unit(monkeypatch: pytest.MonkeyPatch,
                                                   capsys: pytest.CaptureFixture[str], tmp_path: Path) -> None:
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO("1/2 cubit\n2 L\n".encode())))
    path = tmp_path / "report.json"
    code = main(["--to", "mL", "--fractions", "-e", "nan", "--report", "--report-json", str(path)])
    out, err = capsys.readouterr()
    assert code == 0
    assert "Traceback" not in err and "'cubit'" in err
    [column] = json.loads(path.read_text())["columns"]
    assert column["unknown_units"] == [{"unit": "cubit", "count": 1, "first": 0}]
    assert column["suggestions"] == []


# ---------------------------------------------------------------------------
# Bare numbers and the suggestions' rules

HEIGHTS = ["170", "165 cm", "5,3", "5.5", "6", "180 cm", "172 cm", "5'7\"", "190", "1.8 m"]


def test_bare_numbers_are_counted_with_their_range_and_scale() -> None:
    pytest.importorskip("numpy")
    report = kestrel.audit(HEIGHTS, "cm", errors="nan")
    assert report.bare is not None
    b = report.bare
    assert (b.count, b.smallest, b.largest, b.usual_decade, b.below, b.above) == (4, 5.5, 190.0, 2, 2, 0)
    assert report.to_dict()["bare_numbers"]["below"] == 2
    assert "another unit" in str(report)
    # All with a unit, or a unit required: nothing to count.
    assert kestrel.audit(["1 kg", "2 kg"], "kg").bare is None
    assert kestrel.audit(["1", "2 kg"], "kg", require_unit=True, errors="nan").bare is None
    # Without values that have a unit there is no scale to compare with.
    only = kestrel.audit(["1", "20"], "kg").bare
    assert only is not None and (only.count, only.usual_decade) == (2, None)


@pytest.mark.parametrize(
    ("texts", "suggested"),
    [
        (["12,5 kg", "3,25 kg", "1 kg", "7 kg"], [{"decimal": ","}]),
        # "5,3" may be 5.3, or 5 ft 3 in: the comma is not shown to be a decimal mark.
        (["5,3", "6,1", "12,5 kg"], []),
        # decimal="," would read 1 and lose 3 ("1.5 kg" and the like stop reading).
        (["2,5 kg", "1.5 kg", "2.5 kg", "3.5 kg"], []),
        (["5'7\"", "6'", "170 cm"], [{"shapes": True}]),
    ],
)
def test_an_option_is_suggested_only_when_it_reads_more_than_it_loses(texts: list[str],
                                                                     suggested: list[dict[str, Any]]) -> None:
    report = kestrel.audit(texts, "cm" if "'" in texts[0] else "kg", errors="nan")
    assert [dict(x.options) for x in report.suggestions] == suggested


def _unbounded(table: kestrel.UnitTable) -> kestrel.UnitTable:
    import dataclasses

    return kestrel.UnitTable(dataclasses.replace(u, min=None, max=None) for u in table.values())


@pytest.mark.parametrize("texts", [["-500 °C", "5 K"], ["-500 °c", "-600 °F"], ["-1e3 degC", "-460 °F", "3 °C"]])
@pytest.mark.parametrize("options", [{}, {"shapes": True}, {"compound": True}, {"fractions": True}],
                         ids=lambda o: ",".join(o) or "plain")
def test_bounds_and_extremes_are_the_values_normalize_gives(texts: list[str], options: dict[str, Any]) -> None:
    # Under every option the report's figures for rows past a bound are normalize's floats (exactly
    # rounded): the bound crossed as clamping gives it, and the value as a table without bounds reads
    # it; the same figures as the report without options.
    report = kestrel.audit(texts, "K", **options)
    clamped = kestrel.normalize(texts, "K", errors="clamp", **options)
    free = kestrel.normalize(texts, "K", units=_unbounded(kestrel.CATALOGUE.dimension("temperature")), **options)
    below = [i for i, v in enumerate(free) if v < 0]
    [bound] = report.bounds
    assert (bound.side, bound.bound, bound.count) == ("min", 0.0, len(below))
    assert bound.extreme == min(free[i] for i in below)
    assert all(clamped[i] == 0.0 for i in below)
    plain = kestrel.audit(texts, "K")
    assert (report.bounds, report.smallest, report.largest) == (plain.bounds, plain.smallest, plain.largest)


# ---------------------------------------------------------------------------
# What the slow reader finds of its rows, merged with what the column module finds of its own

MASS = kestrel.CATALOGUE.dimension("mass").bounded(0, 1000, unit="kg")


def _expected_bounds(rows: list[tuple[str, Fraction]], to_factor: Fraction) -> list[tuple[str, float, int, int, float]]:
    """(side, bound, count, first, extreme) in the target unit from each row's exact value in kg."""
    found: dict[str, list[Any]] = {}
    for at, (side, value) in enumerate(rows):
        if side == "":
            continue
        entry = found.setdefault(side, [0, at, value])
        entry[0] += 1
        entry[2] = min(entry[2], value) if side == "min" else max(entry[2], value)
    bound = {"min": Fraction(0), "max": Fraction(1000)}
    return [(side, float(bound[side] / to_factor), n, first, float(extreme / to_factor))
            for side, (n, first, extreme) in sorted(found.items(), key=lambda kv: kv[0] != "min")]


@pytest.mark.parametrize("errors", ["nan", "clamp", "raise"])
@pytest.mark.parametrize(("to", "to_factor"), [("kg", Fraction(1)), ("g", Fraction(1, 1000)), ("lb", Fraction(45359237, 10**8))])
def test_bounds_of_slow_and_plain_rows_are_one_report(errors: Any, to: str, to_factor: Fraction) -> None:
    # Rows beyond a bound read by the slow reader ("2001/2 kg") and by the module ("1500 kg"), on both
    # sides, in one report: counts added, the first row the earliest, the extreme the most extreme, each
    # value exactly the conversion of the text rounded once.
    rows = [("", Fraction(1)), ("max", Fraction(1500)), ("max", Fraction(2001, 2)), ("min", Fraction(-1, 3)),
            ("", Fraction(1, 2)), ("min", Fraction(-2)), ("max", Fraction(7001, 3))]
    texts = ["1 kg", "1500 kg", "2001/2 kg", "-1/3 kg", "1/2 kg", "-2 kg", "7001/3 kg"]
    report = kestrel.audit(texts * 3, to, units=MASS, errors=errors, fractions=True)
    expected = _expected_bounds(rows, to_factor)
    assert [(b.side, b.bound, b.count, b.first, b.extreme) for b in report.bounds] == \
        [(side, bound, 3 * n, first, extreme) for side, bound, n, first, extreme in expected]
    beyond = 3 * sum(1 for side, _ in rows if side)
    counts = report.counts
    assert (counts[kestrel.Reason.CLAMPED] if errors == "clamp" else
            counts[kestrel.Reason.BELOW_MIN] + counts[kestrel.Reason.ABOVE_MAX]) == beyond
    assert counts[kestrel.Reason.CONVERTED] == 6


def test_tags_of_slow_and_plain_rows_are_one_count_each() -> None:
    texts = ["3 cubit", "x", "1/2 cubit", "2 sacks", "1/4 sacks", "1/2 kg", "1/3 parsec"] * 2
    report = kestrel.audit(texts, "kg", units=MASS, errors="nan", fractions=True)
    assert [(u.unit, u.count, u.first) for u in report.unknown_units] == \
        [("cubit", 4, 0), ("sacks", 4, 3), ("parsec", 2, 6)]
    assert report.unknown_units_unnamed == 0
    assert report.smallest == report.largest == 0.5
    assert [(e.position, e.text) for e in report.examples[kestrel.Reason.UNKNOWN_UNIT]] == \
        [(0, "3 cubit"), (2, "1/2 cubit"), (3, "2 sacks")]


@pytest.mark.parametrize("errors", ["nan", "clamp"])
def test_rewritten_shapes_beyond_a_bound_report_as_their_plain_texts(errors: Any) -> None:
    # "50000 oz." is rewritten to "50000 oz" for the module: its bound is the plain text's.
    shaped = kestrel.audit(["1 kg", "50000 oz.", "-3 oz.", "60000 oz", "7 zz."], "kg", units=MASS, errors=errors,
                           shapes=True)
    plain = kestrel.audit(["1 kg", "50000 oz", "-3 oz", "60000 oz", "7 zz."], "kg", units=MASS, errors=errors)
    assert shaped.bounds == plain.bounds
    assert shaped.counts == plain.counts


@pytest.mark.parametrize("kind", ["list", "arrow"])
@pytest.mark.parametrize("later", [0, 20_000])
def test_a_slow_readers_tag_is_counted_with_the_rows_the_module_does_not_name(kind: str, later: int) -> None:
    # The slow reader meets "zz" first (row 0); the module meets 100 other tags before its own "zz" rows,
    # which it counts among the unnamed ones. The report names "zz" with all six of its rows.
    import pyarrow as pa

    texts = ["1/2 zz"] + [f"1 t{i}" for i in range(100)] + ["1 kg"] * later + ["2 zz"] * 5
    column = texts if kind == "list" else pa.array(texts)
    report = kestrel.audit(column, "kg", units={"kg": (1.0, 0.0, None, None)}, errors="nan", fractions=True,
                           top=1000)
    assert report.unknown_units[0] == kestrel.tally.UnknownUnit("zz", 6, 0)
    # Named and unnamed rows add up to the unknown-unit rows: 64 tags named, the other 37 tags' rows apart.
    assert len(report.unknown_units) == 64 and report.unknown_unit_tags == 64
    assert sum(u.count for u in report.unknown_units) + report.unknown_units_unnamed == 106
    assert report.counts[kestrel.Reason.UNKNOWN_UNIT] == 106
