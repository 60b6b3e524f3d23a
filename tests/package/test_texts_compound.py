"""Compound and fractional quantities: kestrel.normalize with compound=True and fractions=True.

Every reading must be the correctly rounded value of the text's exact
meaning, computed here with Fractions from the catalogue's exact definitions
(or a raw table's floats at their exact values): generated compounds and
fractions are compared with that, and with the plain reading of the same
quantity where one exists. Tables show each rule's refusals; the error
policies, the bounds and the column kinds are checked on small cases.

The number of examples per property is KESTREL_FUZZ_EXAMPLES (default 200).
"""

from __future__ import annotations

import math
import struct
from fractions import Fraction
from typing import Any

import pytest
from hypothesis import given
from hypothesis import strategies as st

import generators as gen  # noqa: E402  (the settings)

import kestrel  # noqa: E402
from kestrel.exact_units import display_number  # noqa: E402
from kestrel.numerals import VULGAR_FRACTIONS  # noqa: E402
from kestrel.suggestions import suggest_options  # noqa: E402
from kestrel.catalogue import CATALOGUE  # noqa: E402

BOTH = {"compound": True, "fractions": True}


def bits(x: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def exact(value: Fraction, unit: str, to: str) -> float:
    """The correctly rounded value of `value` written in `unit`, in `to`, from the catalogue."""
    return float(CATALOGUE[to].from_base(CATALOGUE[unit].to_base(value)))


def nan_list(n: int) -> list[float]:
    return [math.nan] * n


# ---------------------------------------------------------------------------
# By example


@pytest.mark.parametrize(
    ("text", "to", "value"),
    [
        ("5 ft 3 in", "m", Fraction("1.6002")),
        ("5ft 3in", "m", Fraction("1.6002")),
        ("5 feet 3 inches", "m", Fraction("1.6002")),
        ("1 lb 4 oz", "kg", Fraction("0.45359237") * Fraction(5, 4)),
        ("2 h 5 min 30 s", "s", Fraction(7530)),
        ("1 h 30 min", "min", Fraction(90)),
        ("1 mi 1 yd 1 ft 1 in", "m", Fraction("0.0254") * (63360 + 36 + 12 + 1)),
        ("1/2 lb", "g", Fraction("453.59237") / 2),
        ("1 1/2 lb", "g", Fraction("453.59237") * 3 / 2),
        ("½ lb", "g", Fraction("453.59237") / 2),
        ("1 ½ lb", "g", Fraction("453.59237") * 3 / 2),
        ("1½lb", "g", Fraction("453.59237") * 3 / 2),
        ("¾ in", "m", Fraction("0.0254") * 3 / 4),
        ("1⁄3 in", "mm", Fraction("25.4") / 3),
        ("-1 1/2 in", "mm", Fraction("-38.1")),
        ("⅞", "in", Fraction(7, 8)),
        ("2/3 °F", "K", (Fraction(2, 3) - 32) * Fraction(5, 9) + Fraction("273.15")),
        ("5 ft 3 1/2 in", "m", Fraction("0.0254") * Fraction(127, 2)),
        ("1 h 2 ½ min", "s", Fraction(3750)),
        ("5 ft, 3 in", "m", Fraction("1.6002")),  # parts joined by ", " or " and "
        ("5 feet and 8 inches", "in", Fraction(68)),
        ("2 h, 30 min", "s", Fraction(9000)),
        ("1 h, 2 min and 3 s", "s", Fraction(3723)),
    ],
)
def test_compounds_and_fractions_read_exactly(text: str, to: str, value: Fraction) -> None:
    assert kestrel.normalize([text], to, **BOTH) == [float(value)]


def test_five_feet_three_inches_is_one_point_six_zero_zero_two() -> None:
    # Rounded once: the float steps of the plain path would give another double here.
    assert kestrel.normalize(["5 ft 3 in"], "m", compound=True) == [1.6002]


@pytest.mark.parametrize(
    ("text", "options"),
    [
        ("5 in 3 ft", {"compound": True}),  # ascending
        ("5 ft 3 kg", {"compound": True}),  # mixed dimensions
        ("5 ft 5 ft", {"compound": True}),  # repeated
        ("5 ft 5 feet", {"compound": True}),  # repeated, under another spelling
        ("5 ft 3", {"compound": True}),  # a part without a unit
        ("5 ft 3 parsec", {"compound": True}),  # a unit not in the table
        ("-5 ft 3 in", {"compound": True}),  # a sign is ambiguous in a compound
        ("5 ft -3 in", {"compound": True}),
        ("5 ft,3 in", {"compound": True}),  # a comma joins parts only before white space
        ("5 ft ,3 in", {"compound": True}),
        ("5 ft and3 in", {"compound": True}),
        ("5 ft, and 3 in", {"compound": True}),
        ("5 °F 3 °F", {"compound": True}),
        ("1 °C 5 K", {"compound": True}),  # units with an offset never add up
        ("1/0 lb", {"fractions": True}),  # zero denominator
        ("1 1/0 lb", {"fractions": True}),
        ("1 3/2 lb", {"fractions": True}),  # an improper fraction after a whole number
        ("1/2/3 lb", {"fractions": True}),
        ("1/2.5 lb", {"fractions": True}),
        ("½½ lb", {"fractions": True}),
        ("1 ½ ¼ lb", {"fractions": True}),
        ("1/ 2 lb", {"fractions": True}),
        ("1 lb 4 oz", {"fractions": True}),  # a compound, with compound off
        ("1/2 lb", {"compound": True}),  # a fraction, with fractions off
        ("5 ft 3 1/2 in", {"compound": True}),
    ],
)
def test_broken_rules_stay_unreadable(text: str, options: dict[str, bool]) -> None:
    to = "°C" if "°" in text or " K" in text else ("kg" if "lb" in text else "m")
    with pytest.raises(kestrel.NormalizeError) as caught:
        kestrel.normalize([text], to, **options)
    assert caught.value.kind in ("PARSE_ERROR", "UNIT_ERROR")
    # A compound that breaks a rule is a parse error; a text that is not a
    # compound at all keeps the reason of the plain reading.
    if options.get("compound") and text not in ("1/2 lb", "5 ft,3 in", "5 ft ,3 in", "5 ft and3 in"):
        assert caught.value.kind == "PARSE_ERROR", text


def test_fraction_of_an_unknown_unit_is_a_unit_error() -> None:
    with pytest.raises(kestrel.NormalizeError) as caught:
        kestrel.normalize(["1 kg", "1/2 sacks"], "kg", fractions=True)
    assert (caught.value.tag, caught.value.text) == ("UNIT_ERROR|1|sacks", "1/2 sacks")


# ---------------------------------------------------------------------------
# Policies, bounds, units


HEIGHT = CATALOGUE.dimension("length").bounded(0, 6, unit="ft")


@pytest.mark.parametrize(
    ("errors", "expected"),
    [
        ("nan", [float(Fraction("1.6002")), math.nan, math.nan]),
        ("clamp", [float(Fraction("1.6002")), float(Fraction("1.8288")), math.nan]),
    ],
)
def test_bounds_see_the_sum_in_the_first_unit(errors: Any, expected: list[float]) -> None:
    # 5 ft 13 in is 6 1/12 ft: above the 6 ft bound of the first part's unit.
    got = kestrel.normalize(["5 ft 3 in", "5 ft 13 in", "5 in 3 ft"], "m", units=HEIGHT, errors=errors, compound=True)
    assert [bits(v) for v in got] == [bits(v) for v in expected]


def test_bound_failure_tag_shows_the_sum() -> None:
    with pytest.raises(kestrel.NormalizeError) as caught:
        kestrel.normalize(["5 ft 3 in", "6 ft 6 in"], "m", units=HEIGHT, compound=True)
    assert caught.value.tag == "AXIOM_MAX|1|6.5|6"


@pytest.mark.parametrize(
    ("items", "tag"),
    [
        (["5 ft 3 in", "1 parsec", "5 in 3 ft"], "UNIT_ERROR|1|parsec"),  # a plain failure first
        (["5 in 3 ft", "1 parsec"], "PARSE_ERROR|0"),  # a slow-path failure first
        (["1/2 m", "x", "1 1/0 m"], "PARSE_ERROR|1"),
        (["1/2 m", "-1/2 m"], "AXIOM_MIN|1|-0.5|0"),
    ],
)
def test_raise_reports_the_first_failing_row(items: list[str], tag: str) -> None:
    with pytest.raises(kestrel.NormalizeError) as caught:
        kestrel.normalize(items, "m", units=HEIGHT, **BOTH)
    assert caught.value.tag == tag
    assert caught.value.text == items[caught.value.index]


def test_bare_fractions_follow_the_unit_options() -> None:
    assert kestrel.normalize(["1/2"], "m", default_unit="cm", fractions=True) == [0.005]
    with pytest.raises(kestrel.NormalizeError) as caught:
        kestrel.normalize(["1/2 m", "1/2"], "m", require_unit=True, fractions=True)
    assert caught.value.tag == "MISSING_UNIT_TAG|1"


RAW = {"lb": (453.59237, 0.0, 0.0, None), "oz": (28.349523125, 0.0, None, None), "g": (1.0, 0.0, None, None),
       "kg": (1000.0, 0.0, None, 1e6), "odd": (0.1, 0.0, None, None)}


@pytest.mark.parametrize(
    ("text", "value"),
    [
        ("1 lb 4 oz", (Fraction(453.59237) + 4 * Fraction(28.349523125)) / Fraction(1000.0)),
        ("1/3 odd", Fraction(0.1) / 3 / 1000),
        ("2 kg 1/3 odd", (2000 + Fraction(0.1) / 3) / 1000),
    ],
)
def test_raw_tables_use_their_floats_exactly(text: str, value: Fraction) -> None:
    assert kestrel.normalize([text], "kg", units=RAW, **BOTH) == [float(value)]


def test_compound_options_combine_with_marks() -> None:
    got = kestrel.normalize(["1 h 2,5 min", "1,5 min", "1 234 s 1/2 ms"], "s", decimal=",", thousands=" ", **BOTH)
    assert got == [3750.0, 90.0, float(Fraction(1234) + Fraction(1, 2000))]


def test_every_column_kind_gets_the_slow_path() -> None:
    np = pytest.importorskip("numpy")
    pa = pytest.importorskip("pyarrow")
    pd = pytest.importorskip("pandas")
    items = ["5 ft 3 in", "1/2 in", "x", "2 m", "5 in 3 ft"]
    want = [bits(v) for v in kestrel.normalize(items, "m", errors="nan", **BOTH)]
    assert [bits(v) for v in kestrel.normalize(np.array(items), "m", errors="nan", **BOTH)] == want
    assert [bits(v) for v in kestrel.normalize(pa.array(items), "m", errors="nan", **BOTH).to_pylist()] == want
    series = pd.Series(items, index=list("abcde"))
    assert [bits(v) for v in kestrel.normalize(series, "m", errors="nan", **BOTH)] == want
    nulls = kestrel.normalize(pa.chunked_array([items[:2], items[2:]]), "m", errors="nan", missing="null", **BOTH)
    assert nulls.to_pylist() == [float(Fraction("1.6002")), 0.0127, None, 2.0, None]
    with pytest.raises(kestrel.NormalizeError) as caught:
        kestrel.normalize(series, "m", **BOTH)
    assert (caught.value.index, caught.value.label, caught.value.text) == (2, "c", "x")


# ---------------------------------------------------------------------------
# Differential: generated texts against the exact value


LENGTHS = ["mi", "yd", "ft", "in"]  # descending
TIMES = ["wk", "d", "h", "min", "s", "ms"]
MASSES = ["t", "kg", "lb", "oz", "g", "mg"]

decimals = st.builds(
    lambda i, f: (f"{i}" if f is None else f"{i}.{f}"),
    st.integers(0, 10**6), st.one_of(st.none(), st.text(alphabet="0123456789", min_size=1, max_size=8)),
)


@st.composite
def compounds(draw: st.DrawFn) -> tuple[str, Fraction, str, str]:
    """A compound text, its exact sum in the first unit, that unit, and a target."""
    family = draw(st.sampled_from([LENGTHS, TIMES, MASSES]))
    chosen = sorted(draw(st.sets(st.sampled_from(family), min_size=2, max_size=4)), key=family.index)
    decimal = draw(st.sampled_from([".", ","]))
    parts, total = [], Fraction(0)
    first = CATALOGUE[chosen[0]]
    for unit in chosen:
        number = draw(decimals)
        space = draw(st.sampled_from([" ", "", "\u00a0"]))
        parts.append(number.replace(".", decimal) + space + unit)
        total += CATALOGUE[unit].to_base(Fraction(number)) / first.factor
    text = draw(st.sampled_from([" ", "  ", "\t"])).join(parts)
    to = draw(st.sampled_from(family))
    return text, total, chosen[0], to


@gen.FUZZ
@given(st.lists(compounds(), min_size=1, max_size=5))
def test_generated_compounds_read_exactly(cases: list[tuple[str, Fraction, str, str]]) -> None:
    for text, total, unit, to in cases:
        decimal = "," if "," in text else "."
        assert kestrel.normalize([text], to, compound=True, decimal=decimal) == [exact(total, unit, to)], text


@gen.FUZZ
@given(st.sampled_from([("ft", "in", 12), ("h", "min", 60), ("min", "s", 60), ("lb", "oz", 16), ("yd", "ft", 3)]),
       st.integers(0, 10**6), st.text(alphabet="0123456789", max_size=6), st.sampled_from([".", ","]))
def test_split_quantities_read_as_the_plain_one(pair: tuple[str, str, int], whole: int, frac: str,
                                               decimal: str) -> None:
    # "X in" split into "a ft b in": in the smaller unit both are exactly X,
    # which the plain reading (factor 1) rounds correctly too.
    big, small, ratio = pair
    number = f"{whole}.{frac}" if frac else str(whole)
    value = Fraction(number)
    a = int(value // ratio)
    rest = value - a * ratio
    rest_text = f"{rest.numerator // rest.denominator}" + (f"{decimal}{frac}" if frac else "")
    assert Fraction(rest_text.replace(",", ".")) == rest
    compound = kestrel.normalize([f"{a} {big} {rest_text} {small}"], small, compound=True, decimal=decimal)
    plain = kestrel.normalize([f"{number} {small}"], small)
    assert [bits(v) for v in compound] == [bits(v) for v in plain]


fraction_texts = st.one_of(
    st.builds(lambda a, b: (f"{a}/{b}", Fraction(a, b)), st.integers(0, 10**4), st.integers(1, 10**4)),
    st.builds(
        lambda w, a, b, s: (f"{w}{s}{a}/{b}", w + Fraction(a, b)),
        st.integers(0, 10**4), st.integers(0, 50), st.integers(51, 100), st.sampled_from([" ", "  ", "\u00a0"]),
    ).filter(lambda t: t[1] >= 0),
    st.builds(lambda v: (v, VULGAR_FRACTIONS[v]), st.sampled_from(sorted(VULGAR_FRACTIONS))),
    st.builds(
        lambda w, v, s: (f"{w}{s}{v}", w + VULGAR_FRACTIONS[v]),
        st.integers(0, 10**4), st.sampled_from(sorted(VULGAR_FRACTIONS)), st.sampled_from(["", " "]),
    ),
)


@gen.FUZZ
@given(st.lists(st.tuples(fraction_texts, st.sampled_from(["", "-"]), st.sampled_from(["in", "lb", "°F", "min"]),
                          st.sampled_from(["", " "])), min_size=1, max_size=6))
def test_generated_fractions_read_exactly(cases: list[tuple[tuple[str, Fraction], str, str, str]]) -> None:
    for (body, value), sign, unit, space in cases:
        to = {"in": "mm", "lb": "kg", "°F": "°C", "min": "s"}[unit]
        signed = -value if sign else value
        got = kestrel.normalize([f"{sign}{body}{space}{unit}"], to, errors="nan", fractions=True)
        low = CATALOGUE[unit].min
        want = math.nan if low is not None and signed < low else exact(signed, unit, to)
        assert [bits(v) for v in got] == [bits(want)], (sign, body, unit)


@gen.FUZZ
@given(st.integers(0, 10**6), st.integers(1, 10**3))
def test_fractions_with_a_decimal_twin_read_as_it(a: int, e: int) -> None:
    # a / 10**k is exactly the decimal a·10⁻ᵏ, whose plain reading through
    # a unit with factor 1 is its correctly rounded value too.
    k = e % 12
    plain = kestrel.normalize([f"{a}e-{k} m"], "m")
    assert kestrel.normalize([f"{a}/{10**k} m"], "m", fractions=True) == plain


# ---------------------------------------------------------------------------
# Suggestions for the audit


def test_suggests_the_decimal_comma_when_it_recovers_most() -> None:
    unreadable = ["12,5 kg", "3,25 kg", "0,5 kg", "n/a"]
    found = suggest_options(unreadable, readable_texts=["12 kg", "1.5 kg"])
    best = found[0]
    assert (best.options, best.recovered, best.total, best.lost, best.most) == ({"decimal": ","}, 3, 4, 1, True)
    assert str(best).startswith("most unreadable texts would read with decimal=','")


@pytest.mark.parametrize(
    ("unreadable", "options", "recovered"),
    [
        (["1,234,567 g", "12,000 g"], {"thousands": ","}, 2),
        (["1.234,5 g", "2.000,25 g"], {"decimal": ",", "thousands": "."}, 2),
        (["5 ft 3 in", "1 lb 4 oz", "x"], {"compound": True}, 2),
        (["1/2 lb", "¾ in"], {"fractions": True}, 2),
        (["5 ft 3 1/2 in", "5 ft 3 in", "1/2 in"], {"compound": True, "fractions": True}, 3),
    ],
)
def test_suggestions_name_the_option(unreadable: list[str], options: dict[str, Any], recovered: int) -> None:
    best = suggest_options(unreadable)[0]
    assert (best.options, best.recovered) == (options, recovered)


def test_no_suggestion_for_texts_no_option_reads() -> None:
    assert suggest_options(["n/a", "5 in 3 ft", "kg", "1/0 lb"]) == []
    assert suggest_options([]) == []


# ---------------------------------------------------------------------------
# The tags' number display


import reference as ref  # noqa: E402


@gen.FUZZ
@given(st.one_of(gen.display_cases(), st.floats()))
def test_slow_tags_display_numbers_as_the_module(x: float) -> None:
    if math.isfinite(x) and x != 0 and ref.is_display_tie(x):
        return  # repr and the module may pick different shortest digits at a tie
    assert display_number(x) == ref.display_number(x)
