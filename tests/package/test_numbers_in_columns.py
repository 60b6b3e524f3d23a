"""Items that are already numbers ([5, "5 kg"], as pandas makes from a spreadsheet).

In kestrel.normalize an int or float item of a list or an object column is a
bare number: read exactly (a float at its binary value) in `default_unit`,
subject to `require_unit` and the bounds; NaN and None stay null. Every route
gives the same bits, and texts read as they did.
"""

from __future__ import annotations

import math
import struct
from fractions import Fraction
from typing import Any

import pytest

import kestrel

np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")

POUND = Fraction("0.45359237")


def bits(values: Any) -> list[int]:
    return [struct.unpack("<Q", struct.pack("<d", float(x)))[0] for x in values]


KINDS = {
    "list": list,
    "iterable": iter,
    "numpy": lambda items: np.array(items, dtype=object),
    "pandas": lambda items: pd.Series(items, dtype=object),
}


def run(kind: str, items: list[Any], to: str, **options: Any) -> list[float]:
    got = kestrel.normalize(KINDS[kind](items), to, **options)
    return [float(x) for x in got]


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("options", [{}, {"shapes": True}])
def test_numbers_read_exactly_in_the_default_unit(kind: str, options: dict[str, Any]) -> None:
    items = [5, "5 kg", None, 0.1, math.nan, 10**30, np.int64(3), np.float64(2.5)]
    got = run(kind, items, "g", default_unit="lb", errors="nan", **options)
    exact = [5 * POUND, 5, None, Fraction(0.1) * POUND, None, 10**30 * POUND, 3 * POUND, Fraction(5, 2) * POUND]
    expected = [math.nan if x is None else float(x * 1000) for x in exact]
    assert bits(got) == bits(expected)


@pytest.mark.parametrize("kind", list(KINDS))
def test_a_number_fails_as_a_bare_number_does(kind: str) -> None:
    with pytest.raises(kestrel.NormalizeError) as caught:
        run(kind, ["5 kg", 5, "x"], "kg", require_unit=True)
    assert (caught.value.kind, caught.value.index, caught.value.text) == ("MISSING_UNIT_TAG", 1, 5)
    mass = kestrel.CATALOGUE.dimension("mass").bounded(0, None, unit="kg")
    with pytest.raises(kestrel.NormalizeError) as caught:
        run(kind, [-2.5, "x"], "kg", units=mass)
    assert (caught.value.kind, caught.value.index, caught.value.value) == ("AXIOM_MIN", 0, -2.5)
    assert run(kind, [-2.5], "kg", units=mass, errors="clamp") == [0.0]


@pytest.mark.parametrize("kind", list(KINDS))
def test_other_items_and_texts_are_as_before(kind: str) -> None:
    items = ["12 kg", True, b"5 kg", "", "none", 3]
    got = run(kind, items, "kg", errors="nan")
    assert [x == x for x in got] == [True, False, False, False, False, True]


@pytest.mark.parametrize("kind", ["list", "numpy", "pandas"])
def test_the_audit_counts_numbers_as_normalize_reads_them(kind: str) -> None:
    report = kestrel.audit(KINDS[kind]([5, "5 kg", None, "x", 2.5]), "kg", errors="nan")
    assert [report.counts[r] for r in (kestrel.Reason.CONVERTED, kestrel.Reason.NULL,
                                       kestrel.Reason.UNREADABLE)] == [3, 1, 1]
