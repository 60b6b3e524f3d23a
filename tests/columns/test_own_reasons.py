"""The column module's own reasons: a bound, an item that is not a text, a refused tag.

The engine knows none of them (the list module keeps its reasons); the column
module finds them by looking again at the rows the engine failed, so every
layout and every policy must give the same codes, and mode 0 must raise the
first failing row with its fields.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pyarrow as pa
import pytest

import _kestrel_columns
import _kestrel_core
from kestrel import Reason

TABLE = {"kg": (1.0, 0.0, 0.0, 100.0), "g": (0.001, 0.0, 0.0, float("inf"))}
REFUSED = {"m": int(Reason.WRONG_DIMENSION), "m²": int(Reason.WRONG_DIMENSION)}


def codes(column: object, mode: int = 1, **options: Any) -> list[int]:
    _, found = _kestrel_columns.normalize(column, TABLE, 1.0, 0.0, mode, False, "kg", reasons=True, **options)
    return list(memoryview(found))


def failure(column: object, **options: Any) -> ValueError:
    with pytest.raises(ValueError) as raised:
        _kestrel_columns.normalize(column, TABLE, 1.0, 0.0, 0, False, "kg", **options)
    return raised.value


@pytest.mark.parametrize("text", [
    "<5 kg", "< 5 kg", ">3", "<=5 kg", ">= 5", "=< 2 g", "≤ 5 kg", "≥10 g", "⩽ 2 kg", "⩾2",
    "at least 5 kg", "At  Most 5 kg", "no more than 5", "not less than 2 g", "up to 5 kg", "under 5 kg",
    "max 5 kg", "min. 2 g", "  less than 1e3 g", "<5 parsec",  # a bound of an unknown unit is still a bound
    # After the quantity, or a plus after its number: failed texts (unknown units, unreadable) that read
    # once the bound is taken out.
    "5 kg or more", "5 kg or less", "5 KG  OR\tMORE", "5 or more", "2 g and up", "5 parsec or above",
    "5 kg+", "5 kg +", "5+ kg", "5+kg", "5+", "1e3+ g", "5+ parsec", "more than 5 kg", "over 5 kg",
    # Between the number and its unit.
    "5 or more kg", "5 or less kg", "5 or fewer g", "5 OR  MORE\tkg", "1e3 or more g", "5 or more parsec",
    "5 or less kg or more",
])
def test_bounds_are_refused_as_bounds(text: str) -> None:
    assert codes([text]) == [Reason.BOUND_TEXT]
    error = failure([text])
    assert (str(error), error.reason, error.row) == ("BOUND_TEXT|0", Reason.BOUND_TEXT, 0)
    # The list module's face is unchanged: an unreadable text, or one of an unknown unit ("kg or more").
    with pytest.raises(ValueError, match=r"^(PARSE_ERROR\|0|UNIT_ERROR\|0\|.+)$"):
        _kestrel_core.fast_fused_normalize([text], TABLE, 1.0, 0.0, 0, False, "kg")


@pytest.mark.parametrize("text", [
    "<", "< kg", "at least", "at least kg", "at leastx 5 kg", "less 5 kg", "<<5 kg", "over",
    "under5 kg", "maximum",
])
def test_texts_that_only_look_like_bounds_stay_unreadable(text: str) -> None:
    assert codes([text]) == [Reason.UNREADABLE]


@pytest.mark.parametrize(("text", "code"), [
    ("+5 kg", Reason.CONVERTED),  # a signed number
    ("5 kg + 3 kg", Reason.UNKNOWN_UNIT),  # a sum, whose rest is no bound
    ("5+3 kg", Reason.UNREADABLE),
    ("5+/-0.1 kg", Reason.UNREADABLE),  # an uncertainty
    ("5 +- 0.1 kg", Reason.UNKNOWN_UNIT),
    ("or more", Reason.UNREADABLE),
    ("5 kgor more", Reason.UNKNOWN_UNIT),  # the words stand apart
    ("5 kg or more kg", Reason.UNKNOWN_UNIT),
    ("x or more", Reason.UNREADABLE),  # nothing that reads before the words
    ("5,5 kg or more", Reason.UNREADABLE),
    ("5,5 or more kg", Reason.UNREADABLE),
    ("5 or morekg", Reason.UNKNOWN_UNIT),
    ("5 at least kg", Reason.UNKNOWN_UNIT),  # not written between a number and its unit
    ("5 or greater kg", Reason.UNKNOWN_UNIT),
    ("x or more kg", Reason.UNREADABLE),
    ("5x or more kg", Reason.UNREADABLE),
])
def test_texts_with_a_plus_or_trailing_words_that_are_no_bounds(text: str, code: Reason) -> None:
    assert codes([text]) == [code]


def test_bounds_after_the_quantity_read_it_under_the_marks() -> None:
    assert codes(["5,5 kg or more", "1.234+ kg", "1.234,5 or more g"], decimal=",", thousands=".") == \
        [Reason.BOUND_TEXT] * 3


ITEMS = ["5 kg", "<5 kg", "5 m", "x", "200 kg", "5 parsec", "at most 2 g", "5,5 m²", "5 g or more", "5+ kg",
         "7 m+", None]


@pytest.mark.parametrize("layout", ["list", "numpy-U", "numpy-object", "string", "large_string", "string_view",
                                    "dictionary", "chunked"])
def test_every_layout_gives_the_same_codes(layout: str) -> None:
    texts = [t for t in ITEMS if t is not None]
    column: object = {
        "list": ITEMS,
        "numpy-U": np.array(texts),
        "numpy-object": np.array(ITEMS, dtype=object),
        "string": pa.array(ITEMS, pa.string()),
        "large_string": pa.array(ITEMS, pa.large_string()),
        "string_view": pa.array(ITEMS, pa.string_view()),
        "dictionary": pa.array(ITEMS, pa.string()).dictionary_encode(),
        "chunked": pa.chunked_array([ITEMS[:3], ITEMS[3:]], pa.string()),
    }[layout]
    expected = [Reason.CONVERTED, Reason.BOUND_TEXT, Reason.WRONG_DIMENSION, Reason.UNREADABLE,
                Reason.ABOVE_MAX, Reason.UNKNOWN_UNIT, Reason.BOUND_TEXT, Reason.UNREADABLE,
                Reason.BOUND_TEXT, Reason.BOUND_TEXT, Reason.BOUND_TEXT, Reason.NULL]  # a bound's refused tag too
    if layout == "numpy-U":
        expected = expected[:-1]
    for mode in (1, 2):
        found = codes(column, mode, refused=REFUSED)
        assert found == [Reason.CLAMPED if mode == 2 and r == Reason.ABOVE_MAX else r for r in expected]
    # Under a decimal comma "5,5 m²" reads, and its tag is refused.
    assert codes(column, decimal=",", refused=REFUSED)[7] == Reason.WRONG_DIMENSION
    assert codes(column, decimal=",")[7] == Reason.UNKNOWN_UNIT


def test_codes_are_found_in_every_task_of_a_large_column() -> None:
    column = pa.array(["1 kg"] * 40_000 + ["<2 kg", "3 m"] + ["1 kg"] * 40_000)
    found = np.frombuffer(_kestrel_columns.normalize(column, TABLE, 1.0, 0.0, 1, False, "kg", reasons=True,
                                                     threads=4, refused=REFUSED)[1], dtype=np.uint8)
    assert np.flatnonzero(found != Reason.CONVERTED).tolist() == [40_000, 40_001]
    assert found[40_000:40_002].tolist() == [Reason.BOUND_TEXT, Reason.WRONG_DIMENSION]
    _, _, summary = _kestrel_columns.normalize(column, TABLE, 1.0, 0.0, 1, False, "kg", summary=True,
                                               refused=REFUSED)
    assert summary[0][Reason.BOUND_TEXT] == summary[0][Reason.WRONG_DIMENSION] == 1


@pytest.mark.parametrize(("item", "code"), [
    (True, Reason.NOT_TEXT), (b"5 kg", Reason.NOT_TEXT), ({}, Reason.NOT_TEXT), (np.float32(5), Reason.NOT_TEXT),
    (None, Reason.NULL), (5, Reason.NULL), (2.5, Reason.NULL), (float("nan"), Reason.NULL),  # the package reads numbers
])
def test_items_that_are_not_texts(item: object, code: Reason) -> None:
    assert codes([item]) == [code]
    assert codes(np.array([item, "1 kg"], dtype=object))[0] == code
    if code is Reason.NOT_TEXT:
        error = failure(["1 kg", item])
        assert (str(error), error.row, error.reason, error.unit) == ("NOT_TEXT|1", 1, Reason.NOT_TEXT, None)


@pytest.mark.parametrize(("column", "message", "fields"), [
    (pa.chunked_array([["1 kg"], ["2 kg", "5 m"]]), "DIMENSION_ERROR|2|m", (2, Reason.WRONG_DIMENSION, "m", None, None)),
    (["1 kg", "5 parsec"], "UNIT_ERROR|1|parsec", (1, Reason.UNKNOWN_UNIT, "parsec", None, None)),
    (np.array(["-2 kg"]), "AXIOM_MIN|0|-2|0", (0, Reason.BELOW_MIN, None, -2.0, 0.0)),
    (["1 kg", "x"], "PARSE_ERROR|1", (1, Reason.UNREADABLE, None, None, None)),
    (pa.array(["1 kg", "5 m"]).dictionary_encode(), "DIMENSION_ERROR|1|m", (1, Reason.WRONG_DIMENSION, "m", None, None)),
])
def test_a_failing_row_is_raised_with_its_fields(column: object, message: str, fields: tuple) -> None:
    error = failure(column, refused=REFUSED)
    assert str(error) == message
    assert (error.row, error.reason, error.unit, error.value, error.bound) == fields  # type: ignore[attr-defined]


@pytest.mark.parametrize("refused", [["m"], {"m": 1}, {"m": 99}, {"m": True}, {"m": int(Reason.CLAMPED)}, {1: 9}])
def test_refused_must_map_tags_to_raising_reasons(refused: object) -> None:
    with pytest.raises((ValueError, TypeError)):
        _kestrel_columns.normalize(["5 m"], TABLE, 1.0, 0.0, 1, False, "kg", refused=refused)
