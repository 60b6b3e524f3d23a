"""How numbers and item indices are written into error messages.

The display of a double x is observed as the bound field of a bound failure: the item
"-inf u" against a unit "u" whose min is x gives "AXIOM_MIN|0|-inf|<x>", and "inf u" against
a max of x gives "AXIOM_MAX|0|inf|<x>". Numbers are written positionally (never with an
exponent) with the shortest digits that read back as x, the nearest such digits, and the
larger of two equally near candidates. The index is seen in "PARSE_ERROR|<i>".
"""

from __future__ import annotations

import math
import re
import struct
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

from _kestrel_core import fast_fused_normalize

POSITIONAL = re.compile(r"-?(?:0\.[0-9]*[1-9]|[1-9][0-9]*(?:\.[0-9]*[1-9])?)")


def from_bits(b: int) -> float:
    value: float = struct.unpack("<d", struct.pack("<Q", b))[0]
    return value


Spec = tuple[float, float, float | None, float | None]


def failure(item: str, spec: Spec) -> str:
    with pytest.raises(ValueError) as info:
        fast_fused_normalize([item], {"u": spec}, 1.0, 0.0, 0, False, "u")
    message: str = info.value.args[0]
    return message


def display_as_min(x: float) -> str:
    message = failure("-inf u", (1.0, 0.0, x, None))
    prefix = "AXIOM_MIN|0|-inf|"
    assert message.startswith(prefix), message
    return message[len(prefix):]


def display_as_max(x: float) -> str:
    message = failure("inf u", (1.0, 0.0, None, x))
    prefix = "AXIOM_MAX|0|inf|"
    assert message.startswith(prefix), message
    return message[len(prefix):]


# ---------------------------------------------------------------------------
# Worked examples

DISPLAY_CASES: list[tuple[str, float, str]] = [
    ("one", 1.0, "1"),
    ("hundred", 100.0, "100"),
    ("half", 0.5, "0.5"),
    ("negative", -2.5, "-2.5"),
    ("fraction", 123.456, "123.456"),
    ("0.1+0.2", 0.1 + 0.2, "0.30000000000000004"),
    ("third", 1 / 3, "0.3333333333333333"),
    ("1e21", 1e21, "1000000000000000000000"),
    ("1e23", 1e23, "100000000000000000000000"),
    ("18-digit-int", 123456789012345678.0, "123456789012345680"),
    ("1e-7", 1e-7, "0.0000001"),
    ("-1e-7", -1e-7, "-0.0000001"),
    ("2^53", 2.0**53, "9007199254740992"),
    ("1e16", 1e16, "10000000000000000"),
    ("0.1", 0.1, "0.1"),
    ("1.5", 1.5, "1.5"),
    ("2^60", 2.0**60, "1152921504606847000"),
    ("min-subnormal", 5e-324, "0." + "0" * 323 + "5"),
    ("-min-subnormal", -5e-324, "-0." + "0" * 323 + "5"),
    ("min-normal", 2.0**-1022, "0." + "0" * 307 + "22250738585072014"),
    ("max", 1.7976931348623157e308, "17976931348623157" + "0" * 292),
    ("-max", -1.7976931348623157e308, "-17976931348623157" + "0" * 292),
    # Exact ties between two shortest candidates go to the larger one.
    ("tie-2^-25", 2.0**-25, "0.000000029802322387695313"),
    ("tie-neg-2^-25", -(2.0**-25), "-0.000000029802322387695313"),
    ("tie-1e15+0.25", 1000000000000000.25, "1000000000000000.3"),
    ("tie-quarter", 1801514316094494.25, "1801514316094494.3"),
    ("zero", 0.0, "0"),
    ("neg-zero", -0.0, "-0"),
]


@pytest.mark.parametrize(("x", "text"), [(x, t) for _, x, t in DISPLAY_CASES], ids=[i for i, _, _ in DISPLAY_CASES])
def test_display_as_max_bound(x: float, text: str) -> None:
    assert display_as_max(x) == text


@pytest.mark.parametrize(("x", "text"), [(x, t) for _, x, t in DISPLAY_CASES], ids=[i for i, _, _ in DISPLAY_CASES])
def test_display_as_min_bound(x: float, text: str) -> None:
    assert display_as_min(x) == text


def test_extreme_lengths() -> None:
    assert len(display_as_min(5e-324)) == 326
    assert len(display_as_min(1.7976931348623157e308)) == 309


def test_infinities() -> None:
    assert display_as_min(math.inf) == "inf"
    assert display_as_max(-math.inf) == "-inf"
    assert failure("-inf u", (1.0, 0.0, 0.0, None)) == "AXIOM_MIN|0|-inf|0"
    assert failure("inf u", (1.0, 0.0, None, 0.0)) == "AXIOM_MAX|0|inf|0"


@pytest.mark.parametrize(
    ("item", "spec", "message"),
    [
        ("-0 u", (1.0, 0.0, 1.0, None), "AXIOM_MIN|0|-0|1"),
        ("1e-7 u", (1.0, 0.0, None, -1e-7), "AXIOM_MAX|0|0.0000001|-0.0000001"),
        ("1e22 u", (1.0, 0.0, None, 1e21), "AXIOM_MAX|0|10000000000000000000000|1000000000000000000000"),
        ("0.30000000000000004 u", (1.0, 0.0, 0.5, None), "AXIOM_MIN|0|0.30000000000000004|0.5"),
        ("-2.5e-1 u", (1.0, 0.0, -0.0, None), "AXIOM_MIN|0|-0.25|-0"),
    ],
    ids=["neg-zero", "small", "large", "long-fraction", "neg-zero-bound"],
)
def test_value_field_uses_the_same_display(item: str, spec: Spec, message: str) -> None:
    assert failure(item, spec) == message


@pytest.mark.parametrize("index", [0, 9, 10, 12, 100, 1_234_567])
def test_index_display(index: int) -> None:
    # Null tokens are NaN even in mode 0, so the first failure is the last item.
    strings = [""] * index + ["x"]
    with pytest.raises(ValueError) as info:
        fast_fused_normalize(strings, {}, 1.0, 0.0, 0, False, "")
    assert info.value.args == (f"PARSE_ERROR|{index}",)


# ---------------------------------------------------------------------------
# Properties of the display of any finite double


def significant_digits(text: str) -> str:
    """The significant digits of a decimal text (sign, point, exponent, outer zeros removed)."""
    mantissa = re.split("[eE]", text.lstrip("-"))[0]
    return mantissa.replace(".", "").strip("0")


def check_display(x: float, text: str) -> None:
    """Positional, reads back as x, and matches repr's shortest digits except at exact ties."""
    assert POSITIONAL.fullmatch(text) or text in ("0", "-0"), text
    assert struct.pack("<d", float(text)) == struct.pack("<d", x), (x, text)
    mine, theirs = significant_digits(text), significant_digits(repr(x))
    assert len(mine) <= len(theirs), (x, text)
    if x == 0 or Decimal(text) == Decimal(repr(x)):
        return
    # repr resolves an exact tie differently: both candidates must be equally near x,
    # and the display takes the larger one.
    exact, ours, other = Fraction(x), Fraction(text), Fraction(repr(x))
    assert len(mine) == len(theirs), (x, text)
    assert abs(ours - exact) == abs(other - exact), (x, text, repr(x))
    assert abs(ours) > abs(other), (x, text, repr(x))


def test_powers_of_two() -> None:
    for k in range(-1074, 1024):
        x = math.ldexp(1.0, k)
        check_display(x, display_as_min(x))
        check_display(-x, display_as_max(-x))


finite_from_bits = (
    st.integers(min_value=0, max_value=2**64 - 1).map(from_bits).filter(math.isfinite)
)
finite = st.floats(allow_nan=False, allow_infinity=False)


@settings(max_examples=150, deadline=None)
@given(st.lists(finite | finite_from_bits, min_size=1, max_size=64))
def test_display_of_random_doubles(xs: list[float]) -> None:
    for x in xs:
        check_display(x, display_as_min(x))


@settings(max_examples=50, deadline=None)
@given(finite_from_bits)
def test_display_as_value_and_bound_agree(x: float) -> None:
    # repr(x) reads back as x; a max just below x makes the value field show it.
    below = math.nextafter(x, -math.inf)
    assume(below != -math.inf)
    message = failure(f"{x!r} u", (1.0, 0.0, None, below))
    assert message == f"AXIOM_MAX|0|{display_as_min(x)}|{display_as_min(below)}"
