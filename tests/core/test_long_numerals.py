"""Long plain numerals ("0.30000000000000004 kg", "6.02214076e23"): texts on both sides of
every edge of the fast reader's shape (digits before and after the point, the exponent's
digits, the text's length, the tag) read exactly as the model reads them, bit for bit.

Each text is read from a string object (its text read in place, with the bytes before it
readable) and from a str subclass (its UTF-8 copy, with nothing readable before it), so
that both forms of the reader, and the general steps for the texts they refuse, are met.
"""

from __future__ import annotations

import decimal
import math
import random
import struct
from fractions import Fraction

import pytest

import reference
from _kestrel_core import fast_fused_normalize

PASS = (1.0, -0.0, None, None)
TABLE = {tag: PASS for tag in ("g", "kg", "t", "%", "abcdefgh", "abcdefghi", "\u00b5g", "e", "ekg")}


class Text(str):
    """A str subclass: its text is not read in place."""


def bits(values: list[float]) -> list[int]:
    return [struct.unpack("<Q", struct.pack("<d", v))[0] for v in values]


CASES = [
    # Values that repr gives, and the extremes.
    "0.30000000000000004 kg", "-0.30000000000000004kg", "6.02214076e23", "+6.02214076E+23 g",
    "1.7976931348623157e308", "1.7976931348623158e308 t", "1.7976931348623159e308 t",
    "2.2250738585072011e-308kg", "2.2250738585072012e-308 kg", "4.9406564584124654E-324 kg",
    "2.4703282292062327e-324kg", "2.4703282292062328e-324kg", "9007199254740993", "7.3177701707893310e+15",
    # Digits before or after the point: 16, 17 and 19 (sixteen of them read at once, the
    # others from a word), after a zero, and up to 19 zeros first.
    "1234567890123456.7 kg", "12345678901234567.1 kg", "1234567890123456789.kg", "0.1234567890123456 kg",
    "0.12345678901234567kg", ".1234567890123456789 t", "9.876543210987654321", "98.76543210987654321",
    "0.000000000000000001 g", "0.0000000000000000001e5 g", "-0.3000000000000000444089209850062616169452667236328125",
    # Digits in all: 19 (fast, the largest exact integers) and 20 (general).
    "123456789.0123456789 kg", "1234567890.0123456789 kg", "9999999999999999999 g",
    "18446744073709551615 g", "18446744073709551616 g", "0000000000000000001.5 g",
    # Leading zeros before at most 19 significant digits: up to 24 digits after the point
    # (fast) and 25 (general), 19 significant digits after them (fast) and 20 (general),
    # 17 to 24 digits before the point (fast) and 25 (general), with an exponent, zeros alone.
    "0.000202655792236328125 g", "-0.000202655792236328125kg", "0.000001234567890123456789 g",
    "0.0000001234567890123456789 g", "0.000012345678901234567890 g", "-0.000000000000000000000001 g",
    "00000000000000012.34567890123456", "0.000000000000000000123456e-5g", "000000000000000001.5e3 kg",
    "0.00000000000000000000000 g", "00000000000000000000.5 g", "0000000000000000012.00000000000000001",
    "000000000000000000000001.5 g", "0000000000000000000000001.5 g", "000000001234567890123456789",
    # Exponent digits: five (fast) and six (general), below and above the folding limit.
    "1e-00005 kg", "1e000005 kg", "1e65535", "1e65536", "1e99999 kg", "1e-99999", "1.5E+308kg",
    "123456789e-99999", "0.000000001e65540",
    # An "e" that does not start an exponent.
    "1.5e+", "1.5e+kg", "1.5ekg", "1.5e kg", "1.5e5e5", "1.5e5e", "1.5e5.5 kg", "1.5E", "123456789e",
    # 32 and 33 bytes.
    "1234567890.123456789e-12345 kg", "1234567890.123456789e-12345 kgs",
    "12345678901234567e-1234 abcdefgh", "1.234567890123456e-1234 abcdefgh",
    # Tags and separators: eight and nine bytes, no-break spaces, glued, trailing space.
    "1.2345678901e3 abcdefgh", "1.2345678901e3 abcdefghi", "1.2345678901\u00a0kg", "1.2345678901\u202fkg",
    "1.2345678901\u3000kg", "12.345678901%", "1.2345678901\u00b5g", "1.2345678901 kg ",
    "1.2345678901  kg", " 1.2345678901 kg", "1.2345678901\tkg", "1.2345678901\u2009kg",
    # Signs, points, zeros.
    "-0e-5", ".5e-5 kg", "5.e3 kg", "-.12345678901 g", "+-1.23456789012", "1.234567890.12 g",
    "0000000000000000000.0 g", "-000000000000000000000", ".", "-.", "-e5", "..123456789",
]


@pytest.mark.parametrize("text", CASES)
@pytest.mark.parametrize("kind", [str, Text], ids=["in place", "subclass"])
@pytest.mark.parametrize("mode", [1, 2])
def test_long_numeral_reads_as_the_model(text: str, kind: type, mode: int) -> None:
    item = kind(text)
    args = (TABLE, 1.0, 0.0, mode, False, "g")
    got = fast_fused_normalize([item], *args)
    want = reference.fast_fused_normalize([text], *args)
    assert bits(got) == bits(want), (text, got, want)


def test_long_numerals_in_one_list_read_as_the_model() -> None:
    """All of the texts in one call, each next to others of other lengths and shapes."""
    items = [kind(text) for text in CASES for kind in (str, Text)]
    args = (TABLE, 1000.0, 0.0, 1, False, "g")
    assert bits(fast_fused_normalize(items, *args)) == bits(reference.fast_fused_normalize(
        [str(x) for x in items], *args))


def _near_halfway(seed: int, count: int) -> list[str]:
    """Numerals of 20 to 40 significant digits at, just below and just above the midpoint
    of two neighbouring doubles (subnormals included), and cut from it: the texts whose
    first 19 digits and those plus one unit of the 19th can round to different doubles."""
    rng = random.Random(seed)
    out = []
    with decimal.localcontext() as ctx:
        ctx.prec = 1200
        for _ in range(count):
            x = math.ldexp(rng.uniform(0.5, 1.0), rng.randint(-1074, 1022))
            mid = (decimal.Decimal(x) + decimal.Decimal(math.nextafter(x, math.inf))) / 2
            for digits in (20, 23, 40):
                ctx.prec = digits
                out += [f"{+mid:e}", f"{ctx.next_minus(mid):e}", f"{ctx.next_plus(mid):e}"]
            ctx.prec = 1200
            out.append(f"{mid:e}")
    return out


@pytest.mark.parametrize("sign", ["", "-"])
def test_numerals_past_19_digits_round_correctly(sign: str) -> None:
    texts = [sign + t for t in _near_halfway(1221, 150)]
    got = fast_fused_normalize(texts, TABLE, 1.0, 0.0, 1, False, "g")
    want = [float(Fraction(t)) for t in texts]
    assert bits(got) == bits(want)
