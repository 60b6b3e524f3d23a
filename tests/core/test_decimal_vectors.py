"""Decimal number text: which texts are numbers, and the exact double each one reads as.

Covers the grammar (signs, special words, numerals), correct rounding in the hard places
(halfway cases decided by a far digit, subnormals, overflow and underflow), the exponent
folding limit, and the public decimal-to-binary vectors kept in tests/data/parse-number-fxx
(each line: F16 F32 F64 TEXT; every TEXT must read as exactly its F64 bits).

Number texts reach the reader through tokens: "<text> u" (whitespace form, any text without
White_Space), "<text>u" (glued form) and "<text>" alone (read through the fallback key).
"""

from __future__ import annotations

import math
import struct
from collections.abc import Callable
from decimal import Context, Decimal
from pathlib import Path

import pytest

from _kestrel_core import fast_fused_normalize

QUIET_NAN = 0x7FF8000000000000
# Adding -0.0 (not +0.0) keeps a negative zero reading negative; x * 1 / 1 - 0 is exact.
TABLE = {"u": (1.0, -0.0, None, None)}
FORMS: dict[str, Callable[[str], str]] = {
    "spaced": lambda text: f"{text} u",
    "glued": lambda text: f"{text}u",
    "bare": lambda text: text,
}
DATA = Path(__file__).resolve().parents[1] / "data" / "parse-number-fxx"


def bits(x: float) -> int:
    value: int = struct.unpack("<Q", struct.pack("<d", x))[0]
    return value


def read_all(items: list[str]) -> list[int]:
    """Bits of each item's reading; the module's quiet NaN marks an unreadable item."""
    got = fast_fused_normalize(items, TABLE, 1.0, 0.0, 1, False, "u")
    assert len(got) == len(items)
    return list(struct.unpack(f"<{len(got)}Q", struct.pack(f"<{len(got)}d", *got)))


def read_number(text: str, form: str = "spaced") -> int:
    return read_all([FORMS[form](text)])[0]


def expect(x: float) -> str:
    return f"{bits(x):016x}"


# ---------------------------------------------------------------------------
# Grammar

NUMBERS = {
    "5": 5.0,
    "+5": 5.0,
    "-5": -5.0,
    "5.": 5.0,
    ".5": 0.5,
    "007": 7.0,
    "1.e5": 1e5,
    "1E5": 1e5,
    "1e+05": 1e5,
    "1e-0005": 1e-5,
    "-0": -0.0,
    "+0": 0.0,
    "-.0": -0.0,
    "-0.0e10": -0.0,
    "0.": 0.0,
    "000000.000000": 0.0,
    "-.5E-1": -0.05,
    "12.5e1": 125.0,
    "0" * 1000 + "1": 1.0,
}


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize(("text", "value"), NUMBERS.items(), ids=[t[:20] for t in NUMBERS])
def test_accepted_numerals(text: str, value: float, form: str) -> None:
    assert f"{read_number(text, form):016x}" == expect(value)


REFUSED = [
    "+", ".", "-.", "+.e1", ".e5", "e5", "1e", "1e+", "1e-", "1e5.", "1e5e5", "1e.5", "1..5",
    "1.5.2", "++5", "+-5", "-+5", "--5", "5+", "5-", "5e+-3", "5e++3", "0x10", "0X1p3", "1_000",
    "1,5", "5%", "5\x00", "\x005", "\uff15", "1e\u0665", "\u0663", "1e5\u200b",
]


@pytest.mark.parametrize("text", REFUSED, ids=[repr(t) for t in REFUSED])
def test_refused_number_texts(text: str) -> None:
    assert read_number(text) == QUIET_NAN


SPECIAL = {
    "inf": math.inf,
    "INF": math.inf,
    "Inf": math.inf,
    "infinity": math.inf,
    "Infinity": math.inf,
    "INFINITY": math.inf,
    "iNfInItY": math.inf,
    "+inf": math.inf,
    "-inf": -math.inf,
    "-Infinity": -math.inf,
    "+INFINITY": math.inf,
}


@pytest.mark.parametrize(("text", "value"), SPECIAL.items(), ids=list(SPECIAL))
def test_special_words_in_whitespace_form(text: str, value: float) -> None:
    assert f"{read_number(text, 'spaced'):016x}" == expect(value)


@pytest.mark.parametrize("text", list(SPECIAL))
@pytest.mark.parametrize("form", ["glued", "bare"])
def test_special_words_glued_are_unreadable(text: str, form: str) -> None:
    assert read_number(text, form) == QUIET_NAN


# NaN words read as NaN, which makes the token unreadable; the rest are not words at all.
NOT_A_READING = [
    "nan", "NaN", "nAn", "NAN", "-nan", "+nan", "-NaN",
    "in", "i", "n", "na", "infin", "infinit", "infinite", "infinityy", "infs", "inf.", "inf5",
    "5inf", "nan(1)", "nanx", "nan0", "++inf", "+-inf", "-+nan", "\u0131nf", "\uff49nf",
]


@pytest.mark.parametrize("text", NOT_A_READING)
def test_nan_words_and_near_words_are_unreadable(text: str) -> None:
    assert read_number(text) == QUIET_NAN


# ---------------------------------------------------------------------------
# Values: rounding, signed zeros, overflow and underflow

# 2**-1075, half the smallest subnormal: 752 significant digits after 323 zeros.
HALF_MIN_SUBNORMAL = format(Context(prec=2000).power(Decimal(2), -1075), "f")
# Halfway between the largest finite double and 2**1024.
HALF_BEYOND_MAX = str(2**1024 - 2**970)
# 1 + 2**-53, halfway between 1 and the next double.
HALF_ABOVE_ONE = "1.00000000000000011102230246251565404236316680908203125"

MAX = 1.7976931348623157e308
MIN_SUB = 5e-324
TWO_53 = 9007199254740992.0

VALUES: list[tuple[str, str, float]] = [
    ("2^53+1", "9007199254740993", TWO_53),
    ("2^53+1-far-1-beyond-19", "9007199254740993.000000000000000000001", TWO_53 + 2),
    ("2^53+1-far-1-beyond-768", "9007199254740993." + "0" * 780 + "1", TWO_53 + 2),
    ("2^53+1-far-1-int-digits", "9007199254740993" + "0" * 800 + "1e-801", TWO_53 + 2),
    ("2^53+1-zeros-only", "9007199254740993." + "0" * 1000, TWO_53),
    ("2^53+0.999...", "9007199254740992." + "9" * 800, TWO_53),
    ("2^53+3-tie-to-even", "9007199254740995", TWO_53 + 4),
    ("1+2^-53-tie", HALF_ABOVE_ONE, 1.0),
    ("1+2^-53-far-1", HALF_ABOVE_ONE + "0" * 800 + "1", 1.0000000000000002),
    ("below-half-min-sub", "2.4703282292062327e-324", 0.0),
    ("above-half-min-sub", "2.4703282292062328e-324", MIN_SUB),
    ("half-min-sub-exact", HALF_MIN_SUBNORMAL, 0.0),
    ("half-min-sub-far-1", HALF_MIN_SUBNORMAL + "0" * 100 + "1", MIN_SUB),
    ("neg-half-min-sub-far-1", "-" + HALF_MIN_SUBNORMAL + "0" * 100 + "1", -MIN_SUB),
    ("neg-half-min-sub", "-" + HALF_MIN_SUBNORMAL, -0.0),
    ("min-subnormal", "5e-324", MIN_SUB),
    ("min-subnormal-long", "4.9406564584124654e-324", MIN_SUB),
    ("3e-324", "3e-324", MIN_SUB),
    ("1.5-min-sub-tie", "7.5e-324", 2 * MIN_SUB),
    ("largest-subnormal", "2.2250738585072009e-308", float.fromhex("0x0.fffffffffffffp-1022")),
    ("largest-subnormal-b", "2.2250738585072011e-308", float.fromhex("0x0.fffffffffffffp-1022")),
    ("smallest-normal", "2.2250738585072014e-308", float.fromhex("0x1p-1022")),
    ("1e23", "1e23", float.fromhex("0x1.52d02c7e14af6p+76")),
    ("0.1", "0.1", float.fromhex("0x1.999999999999ap-4")),
    ("30-digits", "123456789012345678901234567890", float.fromhex("0x1.8ee90ff6c373ep+96")),
    ("2^53+1-times-1e30", "9007199254740993e30", float.fromhex("0x1.93e5939a08cebp+152")),
    ("max", "1.7976931348623157e308", MAX),
    ("max-rounded-down", "1.7976931348623158e308", MAX),
    ("just-below-half-beyond-max", str(2**1024 - 2**970 - 1), MAX),
    ("half-beyond-max", HALF_BEYOND_MAX, math.inf),
    ("max-rounded-up", "1.7976931348623159e308", math.inf),
    ("1e309", "1e309", math.inf),
    ("-1e309", "-1e309", -math.inf),
    ("310-digits", "1" + "0" * 309, math.inf),
    ("1e99999", "1e99999", math.inf),
    ("exp-25-nines", "1e" + "9" * 25, math.inf),
    ("1e-400", "1e-400", 0.0),
    ("-1e-400", "-1e-400", -0.0),
    ("exp-minus-25-nines", "1e-" + "9" * 25, 0.0),
    ("0e99999", "0e99999", 0.0),
    ("-0e-99999", "-0e-99999", -0.0),
    ("0.[1000 digits]e1000", "0." + "0" * 1000 + "1e1000", 0.1),
]


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize(("text", "value"), [(t, v) for _, t, v in VALUES], ids=[i for i, _, _ in VALUES])
def test_values(text: str, value: float, form: str) -> None:
    assert f"{read_number(text, form):016x}" == expect(value)


# ---------------------------------------------------------------------------
# Exponent folding: e <- 10e + d only while e < 65536; later digits are read but ignored.
# The fraction holds F digits, so the value is 10 ** (folded e - F).

def tiny(fraction_digits: int) -> str:
    """The numeral 10 ** -fraction_digits written with that many fraction digits."""
    return "0." + "0" * (fraction_digits - 1) + "1"


FOLDING: list[tuple[str, str, float]] = [
    ("leading-zeros", "1e0000000000005", 100000.0),
    ("100-leading-zeros", "1e" + "0" * 100 + "5", 100000.0),
    ("negative-leading-zeros", "1e-" + "0" * 100 + "5", 1e-5),
    # 10000 < 65536 so "1" folds to 100001; then e >= 65536 and the 30 nines are ignored.
    ("100000-fraction-zeros", tiny(100001) + "e100001" + "9" * 30, 1.0),
    ("100000-integer-zeros", "1" + "0" * 100000 + "e-100000" + "9" * 30, 1.0),
    ("stops-after-exceeding", "1" + "0" * 70000 + "e-700000", 1.0),
    # 6553 < 65536 folds to 65536; 65536 is not below the limit, so the final 0 is ignored.
    ("stops-at-65536", tiny(65536) + "e655360", 1.0),
    # 6553 folds to 65535, still below the limit, so the final 0 folds too: e = 655350.
    ("folds-at-65535", tiny(655350) + "e655350", 1.0),
    ("folds-at-65535-negative", "1" + "0" * 655350 + "e-655350", 1.0),
]


@pytest.mark.parametrize(("text", "value"), [(t, v) for _, t, v in FOLDING], ids=[i for i, _, _ in FOLDING])
def test_exponent_folding(text: str, value: float) -> None:
    assert f"{read_number(text, 'spaced'):016x}" == expect(value)
    assert f"{read_number(text, 'bare'):016x}" == expect(value)


# ---------------------------------------------------------------------------
# The public vectors

VECTOR_FILES = sorted(DATA.glob("*.txt"))


def load_vectors(path: Path) -> list[tuple[int, str, int]]:
    """(line number, text, F64 bits) for every line of one vector file."""
    rows = []
    for number, line in enumerate(path.read_text(encoding="ascii").splitlines(), start=1):
        assert line[4] == line[13] == line[30] == " ", f"{path.name}:{number}: {line!r}"
        rows.append((number, line[31:], int(line[14:30], 16)))
    return rows


def test_vector_files_are_present() -> None:
    names = {p.name for p in VECTOR_FILES}
    assert {"google-wuffs.txt", "lemire-fast-float.txt", "exhaustive-float16.txt"} <= names
    assert (DATA / "LICENSE").is_file()


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("path", VECTOR_FILES, ids=[p.stem for p in VECTOR_FILES])
def test_vectors(path: Path, form: str) -> None:
    rows = load_vectors(path)
    assert rows
    got = read_all([FORMS[form](text) for _, text, _ in rows])
    wrong = [
        f"line {number}: {text[:80]!r} expected {want:016x} got {have:016x}"
        for (number, text, want), have in zip(rows, got)
        if have != want
    ]
    assert not wrong, f"{len(wrong)} of {len(rows)} lines wrong:\n" + "\n".join(wrong[:5])
