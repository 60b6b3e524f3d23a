"""Qualified quantities, each read only when its option asks: ranges=, uncertainty=, approximate=, packs=.

A range's end, an uncertainty's value, an approximate quantity and a pack's
item are rewritten into the plain text they hold (so they give its bits); a
range's middle and a pack's total are computed exactly and rounded once.
Anything else of these shapes stays refused, and with every option off
nothing of them reads.
"""

from __future__ import annotations

import itertools
import struct
from fractions import Fraction
from typing import Any

import pytest
from hypothesis import given
from hypothesis import strategies as st

import kestrel

from .test_texts_shapes import FUZZ


def bits(x: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def read(text: str, to: str, **options: Any) -> float:
    [value] = kestrel.normalize([text], to, **options)
    return value


@pytest.mark.parametrize(
    ("text", "to", "options", "plain"),
    [
        ("5-10 kg", "kg", {"ranges": "low"}, "5 kg"),
        ("5–10 kg", "kg", {"ranges": "high"}, "10 kg"),
        ("5 to 10 lb", "kg", {"ranges": "high"}, "10 lb"),
        ("5 lb - 10 lb", "kg", {"ranges": "low"}, "5 lb"),
        ("-5 to 10 °F", "K", {"ranges": "low"}, "-5 °F"),
        ("1.5 ± 0.1 mm", "in", {"uncertainty": "value"}, "1.5 mm"),
        ("1.5 +/- 0.1 mm", "in", {"uncertainty": "value"}, "1.5 mm"),
        ("1.5±0.1mm", "in", {"uncertainty": "value"}, "1.5 mm"),
        ("~5 oz", "g", {"approximate": True}, "5 oz"),
        ("≈ 5 oz", "g", {"approximate": True}, "5 oz"),
        ("approx. 5 oz", "g", {"approximate": True}, "5 oz"),
        ("ca. 5 oz", "g", {"approximate": True}, "5 oz"),
        ("about 5 oz", "g", {"approximate": True}, "5 oz"),
        ("2 × 500 g", "lb", {"packs": "each"}, "500 g"),
        ("6 x 33 cl", "gal", {"packs": "each"}, "33 cl"),
    ],
)
def test_rewritten_readings_give_the_plain_texts_bits(text: str, to: str, options: dict[str, Any], plain: str) -> None:
    assert bits(read(text, to, **options)) == bits(read(plain, to))


@pytest.mark.parametrize(
    ("text", "to", "options", "value"),
    [
        ("5-10 kg", "g", {"ranges": "mid"}, Fraction(7500)),
        ("0.1 to 0.2 lb", "kg", {"ranges": "mid"}, Fraction("0.15") * Fraction("0.45359237")),
        ("-5 to 10 °C", "°C", {"ranges": "mid"}, Fraction(5, 2)),
        ("6 x 33 cl", "L", {"packs": "total"}, Fraction("1.98")),
        ("12 × 0.1 lb", "kg", {"packs": "total"}, Fraction("1.2") * Fraction("0.45359237")),
        ("3 x 7", "m", {"packs": "total"}, Fraction(21)),  # a bare number in the default unit
    ],
)
def test_middles_and_totals_are_exact(text: str, to: str, options: dict[str, Any], value: Fraction) -> None:
    assert bits(read(text, to, **options)) == bits(float(value))


@pytest.mark.parametrize(
    ("text", "options"),
    [
        ("10-5 kg", {"ranges": "low"}),  # low above high
        ("5 kg - 10 lb", {"ranges": "mid"}),  # two units
        ("-5-10 kg", {"ranges": "low"}),  # a sign by a dash
        ("5--10 kg", {"ranges": "low"}),
        ("0 x 33 cl", {"packs": "total"}),  # no items
        ("1.5 x 33 cl", {"packs": "total"}),  # a part of an item
        ("about5 kg", {"approximate": True}),
        ("<5 kg", {"ranges": "low", "approximate": True}),  # bounds stay refused
        ("≥ 10 kg", {"ranges": "high", "approximate": True}),
        ("5-10 kg", {}),  # every option off
        ("5 ± 0.1 kg", {}),
        ("~5 kg", {}),
        ("6 x 33 cl", {}),
    ],
)
def test_refused(text: str, options: dict[str, Any]) -> None:
    with pytest.raises(kestrel.NormalizeError) as caught:
        read(text, "L" if "cl" in text else "kg", **options)
    # Unreadable, a bound, or (with its option off) as the plain rules read it: "6 x 33 cl" has the
    # unit 'x 33 cl'.
    assert caught.value.kind in ("PARSE_ERROR", "UNIT_ERROR", "BOUND_TEXT")


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"ranges": "middle"}, "ranges must be None or 'low' or 'mid' or 'high'"),
        ({"uncertainty": "max"}, "uncertainty must be None or 'value'"),
        ({"packs": True}, "packs must be None or 'total' or 'each'"),
        ({"approximate": "yes"}, "approximate must be a bool"),
    ],
)
def test_bad_options(options: dict[str, Any], message: str) -> None:
    with pytest.raises((ValueError, TypeError), match=message):
        kestrel.normalize(["1 kg"], "kg", **options)


def test_texts_that_read_are_untouched() -> None:
    texts = ["1 kg", "2.5 lb", "-3 g", "1e3 mg", "x", "", "5 t"]
    every = {"ranges": "mid", "uncertainty": "value", "approximate": True, "packs": "total", "shapes": True}
    plain = kestrel.normalize(texts, "kg", errors="nan")
    assert [bits(x) for x in kestrel.normalize(texts, "kg", errors="nan", **every)] == [bits(x) for x in plain]


# A generated check: ends and joins of every kind against an exact reference.
numerals = st.one_of(st.integers(0, 999).map(str),
                     st.tuples(st.integers(0, 99), st.integers(0, 99)).map(lambda p: f"{p[0]}.{p[1]}"))


@FUZZ
@given(numerals, numerals, st.sampled_from(["-", "–", " - ", " – ", " to "]), st.sampled_from(["", " "]),
       st.sampled_from(["low", "mid", "high"]))
def test_ranges_agree_with_an_exact_reference(a: str, b: str, join: str, space: str, choice: str) -> None:
    text = f"{a}{join}{b}{space}lb"
    low, high = Fraction(a), Fraction(b)
    got = kestrel.normalize([text], "lb", ranges=choice, errors="nan")[0]
    if low > high:
        assert got != got
        return
    expected = {"low": low, "mid": (low + high) / 2, "high": high}[choice]
    assert bits(got) == bits(float(expected))


def test_options_combine_in_one_column() -> None:
    texts = ["~5-10 kg", "2 x 1.5 kg", "5 ± 1 kg", "about 3 kg"]
    options = {"ranges": "mid", "packs": "total", "uncertainty": "value", "approximate": True}
    assert kestrel.normalize(texts, "kg", **options) == [7.5, 3.0, 5.0, 3.0]
    assert list(itertools.chain(kestrel.normalize(texts[1:2], "kg", packs="each"))) == [1.5]
