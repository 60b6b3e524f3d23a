"""Measurement token reading: trimming, null tokens, the whitespace and glued forms, unit tags.

A token's outcome is observed through `fast_fused_normalize` in mode 0: a null token gives
NaN, an unreadable one "PARSE_ERROR|0", a reading without a tag "MISSING_UNIT_TAG|0" when a
tag is required, and a tagged reading "UNIT_ERROR|0|<tag>" against an empty table, which shows
the tag's exact text. The value is then read through a unit that passes it through unchanged.
"""

from __future__ import annotations

import math
import struct

import pytest

from _kestrel_core import fast_fused_normalize

Spec = tuple[float, float, float | None, float | None]

# Adding -0.0 (not +0.0) keeps a negative zero reading negative; x * 1 / 1 - 0 is exact.
PASS_THROUGH: Spec = (1.0, -0.0, None, None)
NO_TAG_KEY = "<no tag>"

NULL = ("null",)
UNREADABLE = ("unreadable",)

Outcome = tuple[str, ...]


def bits(x: float) -> int:
    value: int = struct.unpack("<Q", struct.pack("<d", x))[0]
    return value


def reading(value: float, tag: str | None = None) -> Outcome:
    return ("reading", f"{bits(value):016x}", tag if tag is not None else NO_TAG_KEY)


def call(text: str, table: dict[str, Spec], require_tag: bool) -> list[float]:
    result: list[float] = fast_fused_normalize([text], table, 1.0, 0.0, 0, require_tag, NO_TAG_KEY)
    return result


def outcome(text: str) -> Outcome:
    """Classify one item text as NULL, UNREADABLE or reading(value, tag)."""
    try:
        got = call(text, {}, True)
    except ValueError as error:
        message = error.args[0]
        if message == "PARSE_ERROR|0":
            return UNREADABLE
        if message == "MISSING_UNIT_TAG|0":
            key = NO_TAG_KEY
        else:
            prefix = "UNIT_ERROR|0|"
            assert message.startswith(prefix), message
            key = message[len(prefix):]
        (value,) = call(text, {key: PASS_THROUGH}, False)
        assert not math.isnan(value)
        return ("reading", f"{bits(value):016x}", key)
    assert len(got) == 1 and bits(got[0]) == 0x7FF8000000000000, got
    return NULL


# ---------------------------------------------------------------------------
# White_Space: exactly 25 code points separate and trim; nothing else does.

WHITE_SPACE = [
    *range(0x09, 0x0E),
    0x20,
    0x85,
    0xA0,
    0x1680,
    *range(0x2000, 0x200B),
    0x2028,
    0x2029,
    0x202F,
    0x205F,
    0x3000,
]
NOT_WHITE_SPACE_ASCII = [0x1C, 0x1D, 0x1E, 0x1F]
NOT_WHITE_SPACE_WIDE = [0x180E, 0x200B, 0x2060, 0xFEFF]


def cp_id(cp: int) -> str:
    return f"U+{cp:04X}"


@pytest.mark.parametrize("cp", WHITE_SPACE, ids=cp_id)
@pytest.mark.parametrize(
    ("template", "expected"),
    [
        ("5{w}kg", reading(5.0, "kg")),
        ("{w}5 kg{w}", reading(5.0, "kg")),
        ("{w}{w}-2.5{w}{w}m{w}", reading(-2.5, "m")),
        ("{w}5{w}", reading(5.0)),
        ("5 sq{w}m", reading(5.0, "sq{w}m")),
        ("{w}", NULL),
        ("{w}none{w}", NULL),
        ("NaN{w}", NULL),
        ("nan{w}kg", UNREADABLE),
        ("5kg{w}2", UNREADABLE),
    ],
    ids=["separator", "trim", "runs", "trim-untagged", "inside-tag", "alone",
         "around-null", "after-null", "splits-nan", "splits-glued"],
)
def test_white_space(cp: int, template: str, expected: Outcome) -> None:
    w = chr(cp)
    text = template.format(w=w)
    if expected[0] == "reading" and expected[2] != NO_TAG_KEY:
        expected = (*expected[:2], expected[2].format(w=w))
    assert outcome(text) == expected


@pytest.mark.parametrize("cp", NOT_WHITE_SPACE_ASCII, ids=cp_id)
@pytest.mark.parametrize(
    ("template", "expected"),
    [
        # Neither White_Space nor unit-starting: it stays in the number text.
        ("5{c}kg", UNREADABLE),
        ("{c}5 kg", UNREADABLE),
        ("5 kg{c}", reading(5.0, "kg{c}")),
        ("5 {c}kg", reading(5.0, "{c}kg")),
        ("{c}", UNREADABLE),
        ("5{c}", UNREADABLE),
        ("none{c}", UNREADABLE),
    ],
    ids=["glued", "leading", "trailing", "tag-start", "alone", "after-number", "after-null"],
)
def test_ascii_separators_are_not_white_space(cp: int, template: str, expected: Outcome) -> None:
    c = chr(cp)
    if expected[0] == "reading":
        expected = (*expected[:2], expected[2].format(c=c))
    assert outcome(template.format(c=c)) == expected


@pytest.mark.parametrize("cp", NOT_WHITE_SPACE_WIDE, ids=cp_id)
@pytest.mark.parametrize(
    ("template", "expected"),
    [
        # Non-ASCII, so in the glued form it starts the unit tag.
        ("5{c}kg", reading(5.0, "{c}kg")),
        ("5{c}", reading(5.0, "{c}")),
        ("{c}5 kg", UNREADABLE),
        ("5 kg{c}", reading(5.0, "kg{c}")),
        ("{c}", UNREADABLE),
        ("{c}nan", UNREADABLE),
    ],
    ids=["glued", "after-number", "leading", "trailing", "alone", "before-null"],
)
def test_wide_near_misses_are_not_white_space(cp: int, template: str, expected: Outcome) -> None:
    c = chr(cp)
    if expected[0] == "reading":
        expected = (*expected[:2], expected[2].format(c=c))
    assert outcome(template.format(c=c)) == expected


# ---------------------------------------------------------------------------
# Null tokens

@pytest.mark.parametrize(
    "text",
    ["", "   ", "\t\r\n", "none", " NONE ", "NoNe", "nOnE", "NaN", "nAn", "nan", "NAN",
     "\u3000nan\u2029", "\u00a0None\u0085"],
)
def test_null_tokens(text: str) -> None:
    assert outcome(text) == NULL


@pytest.mark.parametrize(
    "text",
    [
        "none kg", "nan kg", "+nan kg", "-nan kg", "NaN %", "-nan", "+none", "+nan", "-none",
        "nones", "nana", "non", "na", "null", "n a n", "no ne",
        "n\u0430n",  # Cyrillic a
        "\uff4e\uff41\uff4e",  # fullwidth nan
        "nan\u200b",
        "\ufeffnone",
    ],
)
def test_not_null_tokens_are_unreadable(text: str) -> None:
    assert outcome(text) == UNREADABLE


# ---------------------------------------------------------------------------
# Token forms: the worked examples and the glued split with its e/E exception

TOKEN_CASES: list[tuple[str, Outcome]] = [
    ("12.5 kg", reading(12.5, "kg")),
    ("  3e-2m ", reading(0.03, "m")),
    ("40%", reading(40.0, "%")),
    ("40 %", reading(40.0, "%")),
    ("-5%", reading(-5.0, "%")),
    ("5", reading(5.0)),
    ("7.", reading(7.0)),
    (".5kg", reading(0.5, "kg")),
    ("5.kg", reading(5.0, "kg")),
    ("212F", reading(212.0, "F")),
    ("1e5kg", reading(100000.0, "kg")),
    ("2E-3mm", reading(0.002, "mm")),
    ("5e", reading(5.0, "e")),
    ("5E", reading(5.0, "E")),
    ("5em", reading(5.0, "em")),
    ("5Em", reading(5.0, "Em")),
    ("1e5e", reading(100000.0, "e")),
    ("5e-3e", reading(0.005, "e")),
    # An "E" before a sign is an exponent marker again, so the number text is "1e+5E+".
    ("1e+5E+", UNREADABLE),
    ("1e+5E", reading(100000.0, "E")),
    ("5e+kg", UNREADABLE),
    ("5E-", UNREADABLE),
    ("5e5.5", UNREADABLE),
    ("5°C", reading(5.0, "°C")),
    ("5µm", reading(5.0, "µm")),
    ("5 °C", reading(5.0, "°C")),
    ("-40\u00b0F", reading(-40.0, "\u00b0F")),
    ("3\u043a\u0433", reading(3.0, "\u043a\u0433")),
    ("2\u65e5", reading(2.0, "\u65e5")),
    ("5 sq m", reading(5.0, "sq m")),
    ("5   sq   m  ", reading(5.0, "sq   m")),
    ("5\tkg", reading(5.0, "kg")),
    ("5\u00a0kg", reading(5.0, "kg")),
    ("5\u3000kg", reading(5.0, "kg")),
    ("5\u200bkg", reading(5.0, "\u200bkg")),
    ("5\x1fkg", UNREADABLE),
    ("5kg 2", UNREADABLE),
    ("12,5 kg", UNREADABLE),
    ("12,5kg", UNREADABLE),
    ("1 000 kg", reading(1.0, "000 kg")),
    ("5 m/s", reading(5.0, "m/s")),
    ("5 2", reading(5.0, "2")),
    ("5x10", reading(5.0, "x10")),
    ("0x10", reading(0.0, "x10")),
    ("5/s", UNREADABLE),
    ("1_000kg", UNREADABLE),
    ("5 kg|x", reading(5.0, "kg|x")),
    ("inf", UNREADABLE),
    ("Infinity", UNREADABLE),
    ("-inf", UNREADABLE),
    ("kg", UNREADABLE),
    ("%5", UNREADABLE),
    ("%", UNREADABLE),
    ("e5", UNREADABLE),
    ("µ5", UNREADABLE),
    ("-", UNREADABLE),
    ("+", UNREADABLE),
    (".", UNREADABLE),
    (".e5", UNREADABLE),
    ("-e5", UNREADABLE),
    ("5..kg", UNREADABLE),
    ("inf kg", reading(math.inf, "kg")),
    ("-Infinity m", reading(-math.inf, "m")),
    ("+INF %", reading(math.inf, "%")),
    ("1e999", reading(math.inf)),
    ("-1e999 kg", reading(-math.inf, "kg")),
    ("1e-999 kg", reading(0.0, "kg")),
    ("-0 kg", reading(-0.0, "kg")),
    ("-0kg", reading(-0.0, "kg")),
    ("-0", reading(-0.0)),
]


@pytest.mark.parametrize(("text", "expected"), TOKEN_CASES, ids=[repr(t) for t, _ in TOKEN_CASES])
def test_token(text: str, expected: Outcome) -> None:
    assert outcome(text) == expected


def test_tag_keeps_punctuation_and_pipes_verbatim() -> None:
    tag = "kg·m²/s³ (SI) | x"
    assert outcome(f"7 {tag}") == reading(7.0, tag)


def test_long_token() -> None:
    tag = "u" * 10000
    assert outcome("1" + "0" * 300 + tag) == reading(1e300, tag)
