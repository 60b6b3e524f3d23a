"""The column module's findings (findings=True): the tags of the unknown-unit rows and the bounds crossed,
complete for every kind of column and every marks, and past the tables a task holds.

The texts are built so that a few lines of Python say what the findings must be: every tag and bound
with its rows and first row, the first 64 tags in row order named, the rows of the others counted
together.
"""

from __future__ import annotations

from collections import Counter
from typing import Any

import numpy as np
import pyarrow as pa
import pytest

import _kestrel_columns
from kestrel import Reason

TASK = 16384  # rows per task in the column module
GROUPS = _kestrel_columns.FINDING_GROUPS


def findings(column: object, table: dict[str, Any], mode: int = 1, threads: int = 4,
             **options: Any) -> tuple[Any, ...]:
    _, codes, summary, found = _kestrel_columns.normalize(column, table, 1.0, 0.0, mode, False, "kg",
                                                          findings=True, threads=threads, **options)
    return bytes(codes), summary, found


def expected_tags(tags_by_row: list[str | None]) -> tuple[list[tuple[str, int, int]], int]:
    """The first GROUPS tags met with their rows and first rows, and the rows of the others."""
    counts = Counter(t for t in tags_by_row if t is not None)
    first: dict[str, int] = {}
    for row, t in enumerate(tags_by_row):
        if t is not None:
            first.setdefault(t, row)
    named = list(first)[:GROUPS]
    return [(t, counts[t], first[t]) for t in named], sum(counts.values()) - sum(counts[t] for t in named)


def kinds(items: list[str]) -> dict[str, object]:
    return {
        "list": items,
        "arrow": pa.array(items, pa.string()),
        "arrow views": pa.array(items, pa.string_view()),
        "arrow dictionary": pa.array(items).dictionary_encode(),
        "arrow chunks": pa.chunked_array([items[: len(items) // 3], items[len(items) // 3 :]], pa.large_string()),
        "numpy object": np.array(items, dtype=object),
        "numpy UCS-4": np.array(items),
    }


TABLE = {"kg": (1.0, 0.0, 0.0, 1000.0), "g": (0.001, 0.0, None, 5000.0)}


def crowded_tags(rows: int) -> list[str | None]:
    """Tags laid out so that tables overflow and a named tag falls in another task's overflow: task 0
    meets a0..a9 then b0..b99; task 1 meets c0..c63 first and only then a0..a9 and b0."""
    tags: list[str | None] = []
    for row in range(rows):
        task, at = divmod(row, TASK)
        if task == 0:
            tags.append(f"a{at % 10}" if at < 1000 else f"b{at % 100}")
        elif at < 64 * 20:
            tags.append(f"c{at % 64}")
        elif at % 3 == 0:
            tags.append(None)  # converted
        else:
            tags.append(f"a{at % 10}" if at % 7 else "b0")
    return tags


def texts_of(tags: list[str | None], decimal: str = ".") -> list[str]:
    return [f"1{decimal}5 kg" if t is None else f"{row % 9}{decimal}5 {t}" for row, t in enumerate(tags)]


@pytest.mark.parametrize("kind", list(kinds(["x"])))
@pytest.mark.parametrize("marks", [{}, {"decimal": ","}, {"thousands": ","}])
def test_tags_past_the_tables_are_counted_exactly(kind: str, marks: dict[str, str]) -> None:
    tags = crowded_tags(3 * TASK + 100)
    column = kinds(texts_of(tags, marks.get("decimal", ".")))[kind]
    codes, summary, (_, named, bounds, unnamed, crowded, _) = findings(column, TABLE, **marks)
    want_named, want_unnamed = expected_tags(tags)
    assert [tuple(t) for t in named] == want_named
    assert unnamed == want_unnamed
    assert sum(n for _, n, _ in named) + unnamed == summary[0][Reason.UNKNOWN_UNIT] == codes.count(Reason.UNKNOWN_UNIT)
    assert bounds == ()
    assert crowded


@pytest.mark.parametrize("kind", list(kinds(["x"])))
@pytest.mark.parametrize("marks", [{}, {"decimal": ","}])
@pytest.mark.parametrize("threads", [1, 5])
def test_findings_are_the_same_for_every_kind_and_marks(kind: str, marks: dict[str, str], threads: int) -> None:
    decimal = marks.get("decimal", ".")
    vocabulary = [f"-3{decimal}5 kg", f"2{decimal}5 t", "7 sacks", f"6000{decimal}5 g", "µ 5", f"1{decimal}5 kg",
                  "9 crätes", "", f"-0{decimal}0 g", "1e400 kg", "x"]
    items = [vocabulary[(i * 7) % len(vocabulary)] for i in range(2 * TASK + 11)]
    codes, summary, found = findings(items, TABLE, threads=1, **marks)
    got_codes, got_summary, got = findings(kinds(items)[kind], TABLE, threads=threads, **marks)
    assert (got_codes, got_summary) == (codes, summary)
    assert got[:4] == found[:4]  # all but `crowded`, which says how the texts were read
    assert {t for t, _, _ in got[1]} == {"t", "sacks", "crätes"}
    assert sum(n for _, n, _ in got[1]) == codes.count(Reason.UNKNOWN_UNIT)
    assert {(side, bound) for side, bound, *_ in got[2]} == {(Reason.BELOW_MIN, 0.0), (Reason.ABOVE_MAX, 5.0), (Reason.ABOVE_MAX, 1000.0)}


def test_more_bounds_than_a_task_holds_are_all_listed() -> None:
    # One unit per bound: 100 units, each bounded below at its own number, every row below its unit's
    # bound; a task's table holds 64 bounds, the rest are read again after the tasks.
    units = 100
    table = {f"u{i}": (1.0, 0.0, float(i), None) for i in range(units)}
    rows = 2 * TASK + 5
    unit_of = [(row * 37) % units for row in range(rows)]
    value_of = [-(row % 11) - 0.5 for row in range(rows)]
    items = [f"{v} u{u}" for v, u in zip(value_of, unit_of)]
    for column in (items, np.array(items), pa.array(items)):
        _, summary, (_, _, bounds, _, _, _) = findings(column, table)
        want: dict[int, list[Any]] = {}
        for row, (u, v) in enumerate(zip(unit_of, value_of)):
            b = want.setdefault(u, [int(Reason.BELOW_MIN), float(u), 0, row, v])
            b[2] += 1
            b[4] = min(b[4], v)
        assert [tuple(b) for b in bounds] == sorted((tuple(b) for b in want.values()), key=lambda b: b[3])
        assert sum(b[2] for b in bounds) == summary[0][Reason.BELOW_MIN] == rows


def test_a_tag_is_its_own_copy() -> None:
    # The tags outlive the texts they came from: the column goes before the findings are looked at.
    items = [f"{i} zz{i % 3}" for i in range(40_000)]
    column = np.array(items)
    found = findings(column, TABLE)[2]
    del column
    assert [t for t, _, _ in found[1]] == ["zz0", "zz1", "zz2"]


def test_without_findings_nothing_changes() -> None:
    items = [f"{i % 9}.5 {t}" for i, t in enumerate(["kg", "sacks", "t", "g"] * 10_000)]
    for column in (items, np.array(items), pa.array(items)):
        values, codes = _kestrel_columns.normalize(column, TABLE, 1.0, 0.0, 1, False, "kg", reasons=True)
        again, again_codes, _, _ = _kestrel_columns.normalize(column, TABLE, 1.0, 0.0, 1, False, "kg",
                                                              findings=True)
        assert bytes(values) == bytes(again) and bytes(codes) == bytes(again_codes)


@pytest.mark.parametrize("untagged", [False, True])
def test_findings_without_the_bare_rows(untagged: bool) -> None:
    """bare=False leaves out the bare rows' findings alone: values, codes, summary, first rows, tags and
    bounds are as with them; the untagged bytes, when asked for, too."""
    items = [f"{i % 9}.5 {t}" for i, t in enumerate(["kg", "", "sacks", "t", "-1 g", "5"] * 9_000)]
    column = pa.array(items)
    with_bare = _kestrel_columns.normalize(column, TABLE, 1.0, 0.0, 1, False, "kg", findings=True, threads=4,
                                           untagged=untagged)
    without = _kestrel_columns.normalize(column, TABLE, 1.0, 0.0, 1, False, "kg", findings=True, threads=4,
                                         untagged=untagged, bare=False)
    assert bytes(without[0]) == bytes(with_bare[0]) and bytes(without[1]) == bytes(with_bare[1])
    assert without[2] == with_bare[2] and without[3][:5] == with_bare[3][:5]
    assert with_bare[3][5][0] > 0
    if untagged:
        assert bytes(without[4]) == bytes(with_bare[4]) and without[3][5] == with_bare[3][5]
    else:
        assert without[3][5][0] == 0
