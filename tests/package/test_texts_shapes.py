"""The shapes of typed data (shapes=True): foot and inch marks, trailing dots, dash minus signs,
"27-kilometer", "℮"; and na_values.

The marks are proven against a reference of their own: a tokenizer written
here, the exact definitions of the foot and the inch as Fractions, and the
rules (a whole first part, inches below 12, no sign on a sum). kestrel must
give the correctly rounded value, or refuse where the reference refuses, with
the same reason. The other shapes are rewrites of a text into one the plain
rules read, so they must give the plain reading's bits.
"""

from __future__ import annotations

import math
import os
import struct
from fractions import Fraction
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kestrel

EXAMPLES = int(os.environ.get("KESTREL_FUZZ_EXAMPLES", "200"))
FUZZ = settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])

INCH = Fraction("0.0254")  # m, international inch (1959)
FOOT = 12 * INCH
TARGETS = {"m": Fraction(1), "cm": Fraction(1, 100), "mm": Fraction(1, 1000), "in": INCH, "ft": FOOT}

FOOT_MARKS = ["'", "\u2032", "\u2019"]
INCH_MARKS = ['"', "\u2033", "\u201d", "''", "\u2032\u2032", "\u2019\u2019"]
FOOT_WORDS = ["ft", "feet", "foot"]
INCH_WORDS = ["in", "inch", "inches"]
#: The words as typed in other cases, which the catalogue's case rule names as the foot and the inch.
CASED_WORDS = ["FT", "Ft", "FEET", "Feet", "Foot", "IN", "In", "INCH", "Inches"]


def bits(x: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def outcome(text: str, to: str, **options: Any) -> tuple[str, int | None]:
    """("value", bits) or (the failure's kind, None), as kestrel.normalize gives it under errors="raise"."""
    try:
        [value] = kestrel.normalize([text], to, shapes=True, **options)
    except kestrel.NormalizeError as error:
        return error.kind, None
    return "value", bits(value)


# ---------------------------------------------------------------------------
# The reference: a tokenizer and the rules, written apart from kestrel's patterns


def tokens(text: str, decimal: str) -> list[tuple[str, str]] | None:
    """(kind, text) tokens: "num", "sign", "foot", "inch"; None for anything else."""
    out: list[tuple[str, str]] = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == " ":
            i += 1
        elif c in "+-" and not out:
            if not text[i + 1 : i + 2].isdigit() and text[i + 1 : i + 2] != decimal:
                return None  # a sign stands against its number, as in the plain rules
            out.append(("sign", c))
            i += 1
        elif c.isdigit() or c == decimal:
            j = i
            while j < n and (text[j].isdigit() or text[j] == decimal):
                j += 1
            out.append(("num", text[i:j]))
            i = j
        else:
            for kind, spellings in (("inch", INCH_MARKS), ("foot", FOOT_MARKS), ("inch", INCH_WORDS + CASED_WORDS[5:]),
                                    ("foot", FOOT_WORDS + CASED_WORDS[:5])):
                # Longest spelling first: "''" before "'", "inches" before "in".
                found = next((s for s in sorted(spellings, key=len, reverse=True) if text.startswith(s, i)), None)
                if found is not None:
                    word = found.isalpha()
                    # A word runs into no letter, nor into a decimal mark ("5ft.5": 5 ft .5 in, or 5 ft. 5?).
                    if word and i + len(found) < n and (text[i + len(found)].isalpha()
                                                        or text[i + len(found)] == decimal):
                        return None
                    out.append((kind, found))
                    i += len(found)
                    break
            else:
                return None
    return out


def number(text: str, decimal: str) -> Fraction | None:
    if text.count(decimal) > 1 or not any(c.isdigit() for c in text):
        return None
    whole, _, frac = text.partition(decimal)
    return Fraction(int(whole or "0")) + (Fraction(int(frac), 10 ** len(frac)) if frac else 0)


def reference(text: str, to: str, decimal: str = ".") -> Fraction | str:
    """The exact value of a marked text in `to`, or the kind of its refusal."""
    found = tokens(text, decimal)
    if found is None:
        return "PARSE_ERROR"
    sign = found.pop(0)[1] if found and found[0][0] == "sign" else ""
    kinds = [k for k, _ in found]
    values = [number(t, decimal) for k, t in found if k == "num"]
    if any(v is None for v in values):
        return "PARSE_ERROR"
    words_only = all(t.isalpha() for k, t in found if k in ("foot", "inch"))
    if kinds == ["num", "inch"] and not words_only:
        total = values[0] * INCH
    elif kinds == ["num", "foot"] and not words_only:
        total = values[0] * FOOT
    elif kinds in (["num", "foot", "num"], ["num", "foot", "num", "inch"]):
        feet, inches = values
        first = found[0][1]
        if sign or decimal in first or not inches < 12:
            return "PARSE_ERROR"
        total = feet * FOOT + inches * INCH
    else:
        return "PARSE_ERROR"
    assert total is not None
    return (-total if sign == "-" else total) / TARGETS[to]


def spaced(parts: list[str], spaces: list[str]) -> str:
    return "".join(p + s for p, s in zip(parts, spaces))


numerals = st.one_of(
    st.integers(0, 99).map(str),
    st.tuples(st.integers(0, 99), st.integers(0, 999)).map(lambda p: f"{p[0]}.{p[1]}"),
    st.integers(0, 99).map(lambda x: f"{x}."),
    st.integers(0, 99).map(lambda x: f".{x}"),
)
marked_texts = st.builds(
    lambda sign, a, foot, b, inch, spaces: spaced([sign, a, foot, b, inch], spaces),
    st.sampled_from(["", "", "-", "+"]),
    numerals,
    st.sampled_from(FOOT_MARKS + FOOT_WORDS + CASED_WORDS[:5] + INCH_MARKS),
    st.one_of(st.just(""), numerals),
    st.sampled_from(["", ""] + INCH_MARKS + INCH_WORDS + CASED_WORDS[5:]),
    st.lists(st.sampled_from(["", "", " "]), min_size=5, max_size=5),
)


@FUZZ
@given(marked_texts, st.sampled_from(list(TARGETS)), st.sampled_from([".", ","]),
       st.sampled_from([{}, {"compound": True}, {"fractions": True}]))
def test_marks_agree_with_the_reference(text: str, to: str, decimal: str, options: dict[str, Any]) -> None:
    if decimal == ",":
        text = text.replace(".", ",")
    expected = reference(text.strip(), to, decimal)
    got = outcome(text, to, decimal=decimal, **options)
    if isinstance(expected, Fraction) and expected == 0:
        # A zero keeps the sign of the text ("-0'" is -0 m); the reference has no signed zero.
        assert got[0] == "value" and got[1] & ~(1 << 63) == 0, (text, to)
    elif isinstance(expected, Fraction):
        assert got == ("value", bits(float(expected))), (text, to)
    elif got[0] == "value":
        # The reference refuses; kestrel may read a text only by its plain rules (and so the same bits).
        [value] = kestrel.normalize([text], to, decimal=decimal, errors="nan", **options)
        assert bits(value) == got[1], (text, to)
    else:
        # A refusal, with the reason of its first fault ("0 ft in": a tag read as ft·in, an area).
        assert got[0] in ("PARSE_ERROR", "UNIT_ERROR", "DIMENSION_ERROR"), (text, got)


@pytest.mark.parametrize(
    ("text", "to", "value"),
    [
        ("5'7\"", "m", 67 * INCH),
        ("5' 7\"", "m", 67 * INCH),
        ("5'7", "m", 67 * INCH),
        ("6'", "m", 6 * FOOT),
        ("69\"", "m", 69 * INCH),
        ("5'7.5''", "cm", Fraction("67.5") * INCH * 100),
        ("5 ft 7", "m", 67 * INCH),
        ("5\u20197\u201d", "m", 67 * INCH),
        ("5\u20327\u2033", "m", 67 * INCH),
        ("5\u2032 7\u2032\u2032", "m", 67 * INCH),
        ("\u22126'", "m", -6 * FOOT),
        ("5'7\" \u212e", "m", 67 * INCH),
        ("5 feet 7 inches", "in", Fraction(67)),
    ],
)
def test_marks_by_example(text: str, to: str, value: Fraction) -> None:
    assert outcome(text, to) == ("value", bits(float(value)))


def plain_outcome(text: str, to: str) -> tuple[str, int | None]:
    """`outcome` without shapes=True."""
    try:
        [value] = kestrel.normalize([text], to)
    except kestrel.NormalizeError as error:
        return error.kind, None
    return "value", bits(value)


@pytest.mark.parametrize(
    ("text", "inches", "without"),
    [
        # A foot word glued to the inches: the marks' reading, not a power of the foot.
        ("5ft2", 62, "DIMENSION_ERROR"),
        ("5 ft2", 62, "DIMENSION_ERROR"),
        ("5FT2", 62, "DIMENSION_ERROR"),
        ("5ft1", 61, "UNIT_ERROR"),  # a glued 1 is refused as ambiguous without shapes
        ("0ft1", 1, "UNIT_ERROR"),
        ("5 ft 2", 62, "UNIT_ERROR"),
        ("5ft2in", 62, "UNIT_ERROR"),
        # The words in any case, where the case rule names the foot and the inch.
        ("5 FT 7", 67, "UNIT_ERROR"),
        ("5 Ft 7 In", 67, "UNIT_ERROR"),
        ("5FT7", 67, "UNIT_ERROR"),
        ("5 FEET 7 INCHES", 67, "UNIT_ERROR"),
    ],
)
def test_foot_words_before_inches(text: str, inches: int, without: str) -> None:
    assert outcome(text, "m") == ("value", bits(float(inches * INCH)))
    assert plain_outcome(text, "m") == (without, None)


@pytest.mark.parametrize("text", ["5ft^2", "5 ft^2", "5ft²", "5 ft**2", "5 sq ft"])
def test_powers_of_the_foot_stay_powers(text: str) -> None:
    # Refused for a length with and without shapes; an area, the same bits either way.
    assert outcome(text, "m") == plain_outcome(text, "m") == ("DIMENSION_ERROR", None)
    assert outcome(text, "m2") == plain_outcome(text, "m2") == ("value", bits(float(5 * FOOT**2)))


def test_glued_feet_of_an_area_target_are_square_feet() -> None:
    # The marks stand for a length's foot and inch: an area target keeps "ft2" a square foot.
    assert outcome("5ft2", "m2") == plain_outcome("5ft2", "m2") == ("value", bits(float(5 * FOOT**2)))


def test_a_foot_word_in_an_ambiguous_case_is_not_read() -> None:
    # A table where "Ft" case-folds to two lengths: "5 Ft 7" is no sum of feet and inches.
    other = kestrel.Unit("FT", "length", Fraction(1, 3))
    table = kestrel.CATALOGUE | kestrel.UnitTable([other])
    for text in ("5 Ft 7", "5 FT 7"):
        with pytest.raises(kestrel.NormalizeError) as caught:
            kestrel.normalize([text], "m", units=table, shapes=True)
        assert caught.value.kind == "UNIT_ERROR"
    assert kestrel.normalize(["5 ft 7"], "m", units=table, shapes=True) == [float(67 * INCH)]


@pytest.mark.parametrize(
    ("text", "to", "options", "kind"),
    [
        ("5'13\"", "m", {}, "PARSE_ERROR"),  # inches past a foot
        ("-5'7\"", "m", {}, "PARSE_ERROR"),  # the sign of a sum is never guessed
        ("5.5'3\"", "m", {}, "PARSE_ERROR"),  # a part of a foot, then inches
        ("5'30\"", "s", {}, "PARSE_ERROR"),  # minutes and seconds: not read
        ("5'7\"", "kg", {}, "PARSE_ERROR"),
        ("5'7", "m", {"thousands": "'"}, "PARSE_ERROR"),  # with ' as the group mark, a mistyped group
        ("6'", "m", {"thousands": "'"}, "PARSE_ERROR"),
    ],
)
def test_marks_refused(text: str, to: str, options: dict[str, Any], kind: str) -> None:
    assert outcome(text, to, **options) == (kind, None)


# ---------------------------------------------------------------------------
# marks="time": the same marks as minutes and seconds of a time target

TIME_TARGETS = {"s": Fraction(1), "min": Fraction(60), "ms": Fraction(1, 1000), "h": Fraction(3600)}


def time_reference(text: str, to: str) -> Fraction | str:
    """The exact value of a text of minute and second marks in `to`, or "PARSE_ERROR"."""
    found = tokens(text, ".")
    if found is None:
        return "PARSE_ERROR"
    sign = found.pop(0)[1] if found and found[0][0] == "sign" else ""
    kinds = [k for k, _ in found]
    values = [number(t, ".") for k, t in found if k == "num"]
    if any(v is None for v in values):
        return "PARSE_ERROR"
    if kinds == ["num", "inch"]:
        total = values[0]
    elif kinds == ["num", "foot"]:
        total = 60 * values[0]
    elif kinds in (["num", "foot", "num"], ["num", "foot", "num", "inch"]):
        minutes, seconds = values
        if sign or "." in found[0][1] or not seconds < 60:
            return "PARSE_ERROR"
        total = 60 * minutes + seconds
    else:
        return "PARSE_ERROR"
    return (-total if sign == "-" else total) / TIME_TARGETS[to]


time_texts = st.builds(
    lambda sign, a, first, b, second, spaces: spaced([sign, a, first, b, second], spaces),
    st.sampled_from(["", "", "-", "+"]),
    numerals,
    st.sampled_from(FOOT_MARKS + INCH_MARKS),
    st.one_of(st.just(""), numerals, st.integers(55, 75).map(str)),
    st.sampled_from(["", ""] + INCH_MARKS),
    st.lists(st.sampled_from(["", "", " "]), min_size=5, max_size=5),
)


@FUZZ
@given(time_texts, st.sampled_from(list(TIME_TARGETS)))
def test_time_marks_agree_with_the_reference(text: str, to: str) -> None:
    expected = time_reference(text.strip(), to)
    got = outcome(text, to, marks="time")
    if isinstance(expected, Fraction) and expected == 0:
        assert got[0] == "value" and got[1] & ~(1 << 63) == 0, (text, to)
    elif isinstance(expected, Fraction):
        assert got == ("value", bits(float(expected))), (text, to)
    else:
        assert got[0] in ("PARSE_ERROR", "UNIT_ERROR"), (text, got)  # '0′"': a number and the tag ′"


@pytest.mark.parametrize(
    ("text", "to", "value"),
    [("3'30\"", "s", Fraction(210)), ("3' 30\"", "min", Fraction(7, 2)), ("3'30", "s", Fraction(210)),
     ("5'", "s", Fraction(300)), ("45\"", "min", Fraction(3, 4)), ("1\u203259.5\u2033", "ms", Fraction(119_500))],
)
def test_time_marks_by_example(text: str, to: str, value: Fraction) -> None:
    assert outcome(text, to, marks="time") == ("value", bits(float(value)))


def test_time_marks_leave_other_dimensions_as_they_were() -> None:
    texts = ["5'7\"", "6'", "69\"", "3 oz.", "\u22125 kg"]
    for to in ("cm", "kg", "arcmin"):
        plain = [bits(x) for x in kestrel.normalize(texts, to, shapes=True, errors="nan")]
        assert [bits(x) for x in kestrel.normalize(texts, to, marks="time", errors="nan")] == plain


def test_time_marks_are_an_option_of_their_own() -> None:
    assert kestrel.options.TextOptions(marks="time").shapes  # the marks are shapes: setting one sets both
    with pytest.raises(ValueError, match="marks must be None or 'time', not 'angle'"):
        kestrel.normalize(["1 s"], "s", marks="angle")
    assert kestrel.audit(["3'30\"", "4'", "x"], "s", marks="time", errors="nan").to_dict()["reasons"]["converted"] == 2


def test_marks_stand_for_the_tables_own_feet_and_inches() -> None:
    # A table without both "ft" and "in" does not read marks; a raw table's "ft" and "in" are its own.
    metric = kestrel.UnitTable(u for u in kestrel.CATALOGUE.dimension("length").values() if u.symbol != "ft")
    assert math.isnan(kestrel.normalize(["5'"], "m", units=metric, shapes=True, errors="nan")[0])
    raw = {"m": (1.0, 0.0, None, None), "ft": (0.5, 0.0, None, None), "in": (0.25, 0.0, None, None)}
    assert kestrel.normalize(["2'1\""], "m", units=raw, shapes=True) == [1.25]
    bounded = kestrel.CATALOGUE.dimension("length").bounded(0, None, unit="m")
    with pytest.raises(kestrel.NormalizeError) as caught:
        kestrel.normalize(["-6'"], "m", units=bounded, shapes=True)
    assert (caught.value.kind, caught.value.value) == ("AXIOM_MIN", -6)


# ---------------------------------------------------------------------------
# Rewrites: the bits of the text they stand for


@pytest.mark.parametrize(
    ("text", "plain", "to"),
    [
        ("3 oz.", "3 oz", "g"),
        ("2 lbs.", "2 lbs", "kg"),
        ("5 Kg.", "5 Kg", "kg"),
        ("2 sq. ft.", "2 sq. ft", "m²"),
        ("\u22125 kg", "-5 kg", "kg"),
        ("\u20125.5 kg", "-5.5 kg", "kg"),
        ("\u2013" + "3 °C", "-3 °C", "K"),
        ("\uff0d1e3 g", "-1e3 g", "kg"),
        ("27-kilometer", "27 kilometer", "mi"),
        ("3.5-inch", "3.5 inch", "mm"),
        ("500 g \u212e", "500 g", "lb"),
        ("75cl\u212e", "75cl", "L"),
        ("\u22122.5 lbs.", "-2.5 lbs", "kg"),
    ],
)
@pytest.mark.parametrize("kind", ["list", "pyarrow"])
def test_rewrites_read_as_the_plain_text(text: str, plain: str, to: str, kind: str) -> None:
    pa = pytest.importorskip("pyarrow")
    column: Any = [text, plain] if kind == "list" else pa.array([text, plain])
    got = kestrel.normalize(column, to, shapes=True)
    got = list(got) if kind == "list" else got.to_pylist()
    assert bits(got[0]) == bits(got[1])


@pytest.mark.parametrize(
    ("text", "tag"),
    [
        ("5 zz.", "UNIT_ERROR|0|zz."),  # a rewrite that still fails keeps the text's own reason
        ("x.", "PARSE_ERROR|0"),
        ("\u2014" + "5 kg", "PARSE_ERROR|0"),  # an em dash is no minus sign
        ("5-", "PARSE_ERROR|0"),
        ("5--kg", "PARSE_ERROR|0"),
        ("5-10 kg", "PARSE_ERROR|0"),  # a range, not an adjective
        ("\u212e", "PARSE_ERROR|0"),
        ("\u212e 5 kg", "PARSE_ERROR|0"),
    ],
)
def test_rewrites_that_do_not_read_keep_their_reason(text: str, tag: str) -> None:
    with pytest.raises(kestrel.NormalizeError) as caught:
        kestrel.normalize([text], "kg", shapes=True)
    assert caught.value.tag == tag


def test_a_rewritten_text_beyond_a_bound_names_its_value() -> None:
    mass = kestrel.CATALOGUE.dimension("mass").bounded(0, None, unit="kg")
    with pytest.raises(kestrel.NormalizeError) as caught:
        kestrel.normalize(["1 kg", "\u22122 kg."], "kg", units=mass, shapes=True)
    assert caught.value.tag == "AXIOM_MIN|1|-2|0"
    assert kestrel.normalize(["\u22122 kg."], "kg", units=mass, shapes=True, errors="clamp") == [0.0]


def test_every_option_off_reads_no_shape() -> None:
    for text in ("5'7\"", "3 oz.", "\u22125 kg", "27-kilogram", "5 kg \u212e"):
        assert math.isnan(kestrel.normalize([text], "kg" if "k" in text or "oz" in text else "m", errors="nan")[0])


# ---------------------------------------------------------------------------
# Every kind of column reads the same, each distinct text read once


def _kinds(texts: list[str]) -> list[tuple[str, Any]]:
    np = pytest.importorskip("numpy")
    pa = pytest.importorskip("pyarrow")
    pd = pytest.importorskip("pandas")
    pl = pytest.importorskip("polars")
    return [
        ("numpy", np.array(texts, dtype=object)),
        ("pyarrow", pa.array(texts)),
        ("chunked", pa.chunked_array([texts[:3], texts[3:]])),
        ("pandas", pd.Series(texts)),
        ("polars", pl.Series(texts)),
    ]


HEIGHTS = ["5'7\"", "170", "6'", "5 ft 7", "n/a", "5'13\"", "69\"", "5'7\"", "1.7 m", "3 oz."]


@pytest.mark.parametrize("errors", ["nan", "clamp"])
def test_every_kind_of_column_reads_as_the_list(errors: Any) -> None:
    expected = [bits(x) for x in kestrel.normalize(HEIGHTS, "cm", errors=errors, shapes=True)]
    for kind, column in _kinds(HEIGHTS):
        got = kestrel.normalize(column, "cm", errors=errors, shapes=True)
        values = got.to_pylist() if hasattr(got, "to_pylist") else list(got)
        assert [bits(float(x)) for x in values] == expected, kind


def test_each_distinct_text_is_read_once(monkeypatch: pytest.MonkeyPatch) -> None:
    from kestrel.slow_reader import SlowReader

    seen: list[str] = []
    read = SlowReader.read

    def counting(self: SlowReader, text: str) -> Any:
        seen.append(text)
        return read(self, text)

    monkeypatch.setattr(SlowReader, "read", counting)
    # (The commonest marks, "5'7\"" and "6'", the column module reads itself.)
    kestrel.normalize(["5'7\"", "5 FT 7", "6'", "\u22126'", "1 m"] * 50, "cm", errors="nan", shapes=True)
    assert sorted(seen) == ["5 FT 7", "\u22126'"]


# ---------------------------------------------------------------------------
# na_values


@pytest.mark.parametrize("errors", ["raise", "nan", "clamp"])
def test_na_values_are_null_in_every_mode(errors: Any) -> None:
    texts = ["N/A", "5 kg", " - ", "#N/A", "-999", "n/a"]
    got = kestrel.normalize(texts, "kg", errors=errors if errors != "raise" else "nan",
                            na_values=["N/A", "-", "#N/A", "-999"])
    assert [x == x for x in got] == [False, True, False, False, False, False]
    if errors == "raise":
        with pytest.raises(kestrel.NormalizeError) as caught:
            kestrel.normalize(texts, "kg", na_values=["N/A", "-", "#N/A", "-999"])
        assert caught.value.index == 5  # "n/a": the comparison keeps case
    pa = pytest.importorskip("pyarrow")
    column = kestrel.normalize(pa.array(texts), "kg", errors="nan", missing="null", na_values={"N/A", "-", "#N/A"})
    assert column.to_pylist()[:4] == [None, 5.0, None, None]
    assert column.to_pylist()[4] == -999.0


@pytest.mark.parametrize(
    ("na_values", "error"),
    [("N/A", TypeError), (["N/A", 3], TypeError), (5, TypeError)],
)
def test_na_values_must_be_texts(na_values: Any, error: type[Exception]) -> None:
    with pytest.raises(error, match="na_values"):
        kestrel.normalize(["1 kg"], "kg", na_values=na_values)


def test_na_values_count_as_null_in_the_audit() -> None:
    report = kestrel.audit(["N/A", "5 kg", "-", "x"], "kg", na_values=["N/A", "-"])
    assert (report.counts[kestrel.Reason.NULL], report.counts[kestrel.Reason.UNREADABLE]) == (2, 1)


@pytest.mark.parametrize(("text", "to", "options", "expected"), [
    ("5'7,5\"", "in", {"decimal": ","}, 67.5),
    ("5'7.5\"", "in", {}, 67.5),
    ("5'7,5\"", "in", {}, math.nan),
    ("1.234'", "ft", {"decimal": ",", "thousands": "."}, 1234.0),
    ("1.234'", "ft", {}, 1.234),
    ("3'30\"", "s", {"marks": "time"}, 210.0),
    ("3'30\"", "s", {}, math.nan),
])
def test_each_call_reads_the_marks_under_its_own_options(text: str, to: str, options: dict[str, Any],
                                                          expected: float) -> None:
    """The marks' patterns are built once per set of marks and unit pair: calls in turn under other
    marks each read as they would alone."""
    for _ in range(2):
        for other in ({}, {"decimal": ","}, {"marks": "time"}):
            kestrel.normalize([text], to, shapes=True, errors="nan", **other)
        got = kestrel.normalize([text], to, shapes=True, errors="nan", **options)
        assert got == [expected] or (math.isnan(expected) and math.isnan(got[0]))
