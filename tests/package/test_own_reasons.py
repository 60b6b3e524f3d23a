"""The three reasons of the package and the column module through `normalize`, `audit` and the errors.

A unit of another dimension, an item that is not a text and a bound each raise
under errors="raise" with their own kind and sentence, are NaN otherwise, and
are counted under their own names by `audit`.
"""

from __future__ import annotations

import pickle
import struct
from typing import Any

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import kestrel
from kestrel import NormalizeError, Reason


@pytest.mark.parametrize("wrap", [list, pa.array, pd.Series], ids=["list", "pyarrow", "pandas"])
@pytest.mark.parametrize(("items", "index", "kind", "reason"), [
    (["1 m", "5 kg"], 1, "DIMENSION_ERROR", "'kg' is a unit of mass, and the target 'm' is a length"),
    (["1 m", "3 km²"], 1, "DIMENSION_ERROR", "'km²' is a unit of area, and the target 'm' is a length"),
    (["1 m", "<5 m"], 1, "BOUND_TEXT", "a bound, not a value"),
    (["at least 5 m"], 0, "BOUND_TEXT", "a bound, not a value"),
    (["5 parsecs"], 0, "UNIT_ERROR", "unknown unit 'parsecs'"),
])
def test_raise_names_the_reason(wrap: type, items: list[str], index: int, kind: str, reason: str) -> None:
    with pytest.raises(NormalizeError) as caught:
        kestrel.normalize(wrap(items), "m")
    error = caught.value
    assert (error.kind, error.index, error.code.tag) == (kind, index, kind)
    assert reason in error.reason and str(error).endswith(f"({kestrel.errors.quote(items[index])}): {error.reason}")
    again = pickle.loads(pickle.dumps(error))
    assert (str(again), again.kind, again.unit) == (str(error), error.kind, error.unit)


#: Bounds before and after a quantity, between its number and its unit, and a plus after its number.
BOUNDS = ["<5 m", "5 m or more", "5 m or less", "5 M OR MORE", "5 m and up", "5+ m", "5+m", "5 m+", "5+",
          "more than 5 m", "over 5 m", "under 5 m", "5 or more m", "5 OR LESS m", "2.5  or fewer\tkm"]
#: Texts with a plus or a bound's words that are no bounds: a signed number, a sum, an uncertainty, words
#: nobody writes between a number and its unit.
NOT_BOUNDS = ["+5 m", "5 m + 3 m", "5+3 m", "5 +/- 0.1 m", "5 m or", "or more", "5 at least m", "5 or morem"]
ROUTES = {
    "list": list,
    "numpy-object": lambda items: np.array(items, dtype=object),
    "pyarrow": pa.array,
    "pandas-object": lambda items: pd.Series(items, dtype=object),
}
OPTIONS = [{}, {"shapes": True}, {"compound": True, "fractions": True},
           {"approximate": True, "ranges": "low", "uncertainty": "value", "packs": "each"}]


def bits_of(values: Any) -> list[int]:
    return [struct.unpack("<Q", struct.pack("<d", v))[0] for v in list(values)]


@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: ",".join(o) or "plain")
@pytest.mark.parametrize("route", ROUTES)
def test_bounds_are_refused_on_every_route(route: str, options: dict[str, Any]) -> None:
    wrap = ROUTES[route]
    items = ["2 m", *BOUNDS, *NOT_BOUNDS]
    # The same bits on every route as a list under the same options; every bound NaN, never 5.
    values = kestrel.normalize(wrap(items), "m", errors="nan", **options)
    expected = kestrel.normalize(items, "m", errors="nan", **options)
    assert bits_of(values) == bits_of(expected)
    assert all(v != v for v in expected[1:1 + len(BOUNDS)])
    assert kestrel.audit(wrap(items), "m", **options).to_dict()["reasons"]["bound_text"] == len(BOUNDS)
    for text in BOUNDS:
        with pytest.raises(NormalizeError) as caught:
            kestrel.normalize(wrap(["2 m", text]), "m", **options)
        assert (caught.value.kind, caught.value.index) == ("BOUND_TEXT", 1), text


@pytest.mark.parametrize(("text", "options"), [
    ("\u22125 m or more", {"shapes": True}),  # a dash minus sign, rewritten: still a bound
    ("5 m. or more", {"shapes": True}),
    ("~5 m or more", {"approximate": True}),
    ("about 5+ m", {"approximate": True}),
])
def test_a_rewritten_bound_is_refused_as_a_bound(text: str, options: dict[str, Any]) -> None:
    with pytest.raises(NormalizeError) as caught:
        kestrel.normalize([text], "m", **options)
    assert caught.value.kind == "BOUND_TEXT"


def test_what_is_no_bound_keeps_its_reading() -> None:
    assert kestrel.normalize(["+5 m"], "m") == [5.0]
    assert kestrel.normalize(["5 +/- 0.1 m", "5+/-0.1 m"], "m", uncertainty="value") == [5.0, 5.0]
    with pytest.raises(NormalizeError) as caught:
        kestrel.normalize(["5 m + 3 m"], "m", compound=True)
    assert caught.value.kind != "BOUND_TEXT"


@pytest.mark.parametrize("errors", ["nan", "clamp"])
def test_other_policies_give_nan(errors: str) -> None:
    values = kestrel.normalize(["5 kg", "<5 m", "2 m", "2 km"], "m", errors=errors)  # type: ignore[arg-type]
    assert values[2:] == [2.0, 2000.0] and all(v != v for v in values[:2])


@pytest.mark.parametrize("item", [True, b"5 m", {"m": 5}, 1j])
@pytest.mark.parametrize("wrap", [list, lambda items: pd.Series(items, dtype=object)], ids=["list", "object"])
def test_an_item_that_is_not_a_text_raises_naming_its_type(wrap, item: object) -> None:
    with pytest.raises(NormalizeError) as caught:
        kestrel.normalize(wrap(["1 m", item]), "m")
    assert (caught.value.kind, caught.value.index, caught.value.text) == ("NOT_TEXT", 1, item)
    assert repr(type(item).__name__) in caught.value.reason
    assert kestrel.normalize(wrap(["1 m", item]), "m", errors="nan")[1] != kestrel.normalize(["1 m"], "m")[0]


@pytest.mark.parametrize(("item", "value"), [(None, None), (5, 5.0), (2.5, 2.5), (pd.NA, None), (pd.NaT, None)])
def test_numbers_and_missing_markers_are_not_refused(item: object, value: float | None) -> None:
    values = kestrel.normalize(pd.Series(["1 m", item], dtype=object), "m", missing="null")
    assert values.tolist()[0] == 1.0
    assert pd.isna(values.iloc[1]) if value is None else values.iloc[1] == value


def test_the_core_route_keeps_its_own_reasons() -> None:
    # rounding="steps" on a plain list is _kestrel_core's route, which has none of the new reasons but the
    # package's wrong dimension.
    with pytest.raises(NormalizeError) as caught:
        kestrel.normalize(["<5 m"], "m", rounding="steps")
    assert caught.value.kind == "PARSE_ERROR"
    with pytest.raises(NormalizeError) as caught:
        kestrel.normalize(["5 kg"], "m", rounding="steps")
    assert caught.value.kind == "DIMENSION_ERROR" and "is a unit of mass" in caught.value.reason


@pytest.mark.parametrize("wrap", [list, pa.array], ids=["list", "pyarrow"])
def test_audit_counts_each_reason(wrap: type) -> None:
    report = kestrel.audit(wrap(["5 kg", "1 m", "<5 m", "x", "5 parsec", "3 kg"]), "m")
    counts = report.to_dict()["reasons"]
    assert (counts["wrong_dimension"], counts["bound_text"], counts["unknown_unit"], counts["unreadable"]) == (2, 1, 1, 1)
    assert [u.unit for u in report.unknown_units] == ["parsec"]
    assert "wrong dimension" in str(report) and "bound text" in str(report)


def test_audit_counts_items_that_are_not_texts() -> None:
    counts = kestrel.audit(["1 m", True, None], "m").to_dict()["reasons"]
    assert (counts["not_text"], counts["null"], counts["converted"]) == (1, 1, 1)


def test_every_raising_reason_has_a_kind() -> None:
    assert {r.tag for r in Reason if r.raises} == set(kestrel.errors.KINDS)
