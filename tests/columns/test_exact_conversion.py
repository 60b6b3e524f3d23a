"""rounding="exact" in the column module against a Fraction reference, bit for bit.

Every catalogue unit is converted into every target of its dimension from
generated texts: short and long mantissas, exponents near the ends of the
binary64 range, negative zero, overflow, and texts built to land within
1e-30 (relative) of a midpoint between two floats, or on one exactly. The
reference is the exact quantity D * factor + offset as a Fraction, rounded
once (Python's int / int division is correctly rounded). The same texts go
through the list route and every column kind, which must agree bit for bit.
"""

from __future__ import annotations

import decimal
import math
import random
import struct
from collections.abc import Callable, Iterator
from decimal import Decimal
from fractions import Fraction
from typing import Any

import pytest

import _kestrel_columns
from kestrel.catalogue import CATALOGUE
from kestrel.units import Unit

np = pytest.importorskip("numpy")
pa = pytest.importorskip("pyarrow")

normalize: Callable[..., Any] = _kestrel_columns.normalize


def bits(x: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def nearest(x: Fraction, negative_zero: bool) -> float:
    """The binary64 nearest to x, ties to even; an exact zero is -0 when `negative_zero`."""
    if x == 0:
        return -0.0 if negative_zero else 0.0
    try:
        return x.numerator / x.denominator
    except OverflowError:
        return math.inf if x > 0 else -math.inf


def reference(text: str, unit: Unit, target: Unit) -> float:
    """What rounding="exact" gives for the number text `text` written in `unit`."""
    d = Fraction(Decimal(text))
    ratio = unit.factor / target.factor
    offset = unit.offset * ratio - target.offset
    # -0 times a factor, with no offset, stays -0 (the sign of the product).
    return nearest(d * ratio + offset, text.startswith("-") and offset == 0)


def midpoint_texts(rng: random.Random, ratio: Fraction, offset: Fraction) -> Iterator[str]:
    """Texts whose exact converted value is within 1e-30 (relative) of a midpoint between two floats."""
    for exponent in (0, 7, -9, 60, -300, 1000, -1060):
        m = rng.randrange(2**52, 2**53)
        mid = (Fraction(2 * m + 1) / 2) * Fraction(2) ** (exponent - 52)  # halfway between m and m + 1 ulps
        if exponent < -1022:  # a subnormal midpoint
            mid = Fraction(2 * rng.randrange(1, 2**40) + 1, 2 ** 1075)
        d = (mid - offset) / ratio
        if d == 0:
            continue
        for digits in (40, 45):
            with decimal.localcontext(prec=60):
                text = f"{Decimal(d.numerator) / Decimal(d.denominator):.{digits}e}"
            yield text
            yield "-" + text if not text.startswith("-") else text[1:]


def number_texts(rng: random.Random, ratio: Fraction, offset: Fraction) -> list[str]:
    texts = ["0", "-0", "1", "-1", "0.1", "1.1", "44", "63", "2.2", "98.6", "-40", "1e308", "-1e308", "1e-320",
             "4.9e-324", "2.4703282292062328e-324", "1.7976931348623157e308", "1e400", "-1e-400",
             "123456789012345678", "0.30000000000000004", "12345678901234567890123", "1" + "0" * 30 + "1",
             "0." + "0" * 20 + "123456789123456789123456789"]
    for _ in range(12):
        digits = rng.choice((1, 3, 8, 12, 17, 19, 25))
        mantissa = str(rng.randrange(10 ** (digits - 1), 10**digits))
        point = rng.randrange(len(mantissa) + 1)
        text = mantissa[:point] + ("." + mantissa[point:] if point < len(mantissa) else "")
        e = rng.choice((0, 0, rng.randrange(-30, 30), rng.randrange(-340, -300), rng.randrange(290, 320)))
        texts.append(("-" if rng.random() < 0.3 else "") + text.lstrip(".") + (f"e{e}" if e else ""))
    texts.extend(midpoint_texts(rng, ratio, offset))
    return texts


def cases() -> Iterator[tuple[str, str]]:
    for target in CATALOGUE.units():
        yield target.dimension, target.symbol


def call(column: object, to: str, **extra: Any) -> list[float]:
    return call_with_codes(column, to, **extra)[0]


def call_with_codes(column: object, to: str, rounding: str = "exact", **extra: Any) -> tuple[list[float], list[int]]:
    arguments = CATALOGUE.core_arguments(to)
    exact = CATALOGUE.exact_arguments(to) if rounding == "exact" else None
    values, codes = normalize(column, arguments.unit_map, arguments.target_mult, arguments.target_offset, 1, False,
                              to, rounding=rounding, exact_units=exact, reasons=True, **extra)
    return list(memoryview(values)), list(memoryview(codes))


def texts_for(to: str) -> tuple[list[str], list[float]]:
    """Texts of every unit of `to`'s dimension and their reference values in `to`."""
    target = CATALOGUE.unit(to)
    rng = random.Random(to)
    texts, expected = [], []
    for unit in CATALOGUE.dimension(target.dimension).units():
        ratio = unit.factor / target.factor
        offset = unit.offset * ratio - target.offset
        for number in number_texts(rng, ratio, offset):
            texts.append(f"{number} {unit.symbol}")
            expected.append(reference(number, unit, target))
    return texts, expected


@pytest.mark.parametrize(("dimension", "to"), list(cases()))
def test_every_unit_into_every_target_is_the_nearest_float(dimension: str, to: str) -> None:
    texts, expected = texts_for(to)
    got, codes = call_with_codes(texts, to)
    # The bounds (absolute zero) are checked on the reading, as in steps mode.
    assert codes == call_with_codes(texts, to, rounding="steps")[1]
    wrong = [(t, g, e) for t, g, e, c in zip(texts, got, expected, codes, strict=True) if c == 0 and bits(g) != bits(e)]
    assert wrong == []
    assert codes.count(0) > len(texts) * 3 // 4


def kinds(texts: list[str]) -> Iterator[tuple[str, object]]:
    yield "numpy object", np.array(texts, dtype=object)
    yield "numpy U", np.array(texts)
    yield "numpy StringDType", np.array(texts, dtype=np.dtypes.StringDType())
    yield "arrow string", pa.array(texts, pa.string())
    yield "arrow large_string", pa.array(texts, pa.large_string())
    yield "arrow string_view", pa.array(texts, pa.string_view())
    yield "arrow dictionary", pa.array(texts).dictionary_encode()
    half = len(texts) // 2
    yield "arrow chunked", pa.chunked_array([texts[:half], texts[half:]])


@pytest.mark.parametrize("to", ["kg", "m", "°C", "K", "h", "gal", "bit"])
def test_every_column_kind_gives_the_list_route_bits(to: str) -> None:
    texts, expected = texts_for(to)
    got, codes = call_with_codes(texts, to)
    want = [bits(x) if c == 0 else bits(g) for x, g, c in zip(expected, got, codes, strict=True)]
    for kind, column in kinds(texts):
        assert [bits(x) for x in call(column, to)] == want, kind
    # Many rows: the threads and tasks change nothing.
    many = texts * (40000 // len(texts) + 1)
    assert [bits(x) for x in call(pa.array(many), to, threads=4)] == want * (len(many) // len(texts))


@pytest.mark.parametrize(
    ("text", "to", "value"),
    [
        ("1.1 m", "cm", 110.0),
        ("50 mg", "kg", 5e-05),
        ("2.2 lb", "kg", 0.997903214),
        ("44 lb", "kg", 19.95806428),
        ("63 in", "m", 1.6002),
        ("98.6 °F", "°C", 37.0),
        ("-40 °F", "°C", -40.0),
        ("-0 m", "cm", -0.0),
        ("-0 °C", "K", 273.15),
        ("1 h", "s", 3600.0),
        ("7 s", "h", 7 / 3600),
    ],
)
def test_the_examples(text: str, to: str, value: float) -> None:
    assert bits(call([text], to)[0]) == bits(value)


def dyadic_text(n: int, k: int) -> str:
    """The exact decimal text of n / 2^k."""
    with decimal.localcontext(prec=2000):
        return str(Decimal(n) / Decimal(2) ** k)


def test_ties_go_to_even() -> None:
    # 1 + 2^-53 lies halfway between 1 and the next float: even is 1. 1 + 3 * 2^-53
    # lies halfway between 1 + 2^-52 and 1 + 2^-51: even is the upper one.
    half = Decimal(dyadic_text(2**53 + 1, 53))
    three_halves = Decimal(dyadic_text(2**53 + 3, 53))
    got = call([f"{half} m", f"{three_halves} m", f"{half}e-2 m"], "cm")
    assert [bits(x) for x in got] == [
        bits(reference(str(half), CATALOGUE.unit("m"), CATALOGUE.unit("cm"))),
        bits(reference(str(three_halves), CATALOGUE.unit("m"), CATALOGUE.unit("cm"))),
        bits(reference(f"{half}e-2", CATALOGUE.unit("m"), CATALOGUE.unit("cm"))),
    ]
    same = call([f"{half} m", f"{three_halves} m"], "m")
    assert same == [1.0, 1 + 2**-51]


def raw_call(texts: list[str], units: dict[str, tuple[float, float, float | None, float | None]], to: str,
             mode: int = 1, **extra: Any) -> tuple[list[float], list[int]]:
    mult, offset, _, _ = units[to]
    values, codes = normalize(texts, units, mult, offset, mode, False, to, rounding="exact", reasons=True, **extra)
    return list(memoryview(values)), list(memoryview(codes))


def test_a_raw_dictionary_is_exact_in_its_floats_values() -> None:
    units = {"m": (1.0, 0.0, None, None), "cm": (0.01, 0.0, None, None), "degF": (5 / 9, -32.0, None, None),
             "ft": (0.3048, 0.0, None, None), "nil": (0.0, 0.0, None, None)}
    texts = ["1.1 m", "50 cm", "98.6 degF", "5 ft", "-0 cm", "3 nil", "-3 nil"]
    got, _ = raw_call(texts, units, "cm")
    for text, value in zip(texts, got, strict=True):
        number, key = text.split()
        mult, offset, _, _ = units[key]
        f = Fraction(mult) / Fraction(0.01)
        exact = Fraction(Decimal(number)) * f + Fraction(offset) * f
        assert bits(value) == bits(nearest(exact, number.startswith("-") and offset == 0)), text


RAW_TABLES = {
    # Masses to the gram, into the kilogram (a target factor of 1000).
    "mass": ({"mg": (0.001, 0.0, None, None), "g": (1.0, 0.0, None, None), "kg": (1000.0, 0.0, None, None),
              "lb": (453.59237, 0.0, None, None), "oz": (28.349523125, 0.0, None, None)}, "kg"),
    # Temperatures to the kelvin with float offsets, into °C.
    "temperature": ({"K": (1.0, 0.0, None, None), "C": (1.0, 273.15, None, None), "F": (5 / 9, 459.67, None, None),
                     "u": (1e-6, -0.5, None, None)}, "C"),
}


@pytest.mark.parametrize("name", sorted(RAW_TABLES))
def test_raw_float_tables_against_the_fraction_reference(name: str) -> None:
    units, to = RAW_TABLES[name]
    t_mult, t_offset = Fraction(units[to][0]), Fraction(units[to][1])
    rng = random.Random(name)
    texts, expected = [], []
    for key, (mult, offset, _, _) in units.items():
        f = Fraction(mult) / t_mult
        c = Fraction(offset) * f - t_offset
        for number in number_texts(rng, f, c):
            texts.append(f"{number} {key}")
            expected.append(nearest(Fraction(Decimal(number)) * f + c, number.startswith("-") and c == 0))
    got, codes = raw_call(texts, units, to)
    assert set(codes) == {0}
    assert [(t, g) for t, g, e in zip(texts, got, expected, strict=True) if bits(g) != bits(e)] == []


def test_a_clamped_value_is_its_bound_converted_exactly() -> None:
    units = {"m": (1.0, 0.0, None, None), "in": (0.0254, 0.0, 0.0, 63.0)}
    got, codes = raw_call(["64 in", "63 in", "-1 in"], units, "m", mode=2,
                          exact_units={"in": (127, 5000, 0, 1)})
    assert got == [1.6002, 1.6002, 0.0]
    assert codes == [7, 0, 7]


def test_steps_is_the_default_and_keeps_the_formula() -> None:
    units = {"m": (1.0, 0.0, None, None), "in": (0.0254, 0.0, None, None)}
    values, _ = normalize(["63 in"], units, 1.0, 0.0, 1, False, "m")
    assert list(memoryview(values)) == [(63 + 0.0) * 0.0254]
    values, _ = normalize(["63 in"], units, 1.0, 0.0, 1, False, "m", rounding="steps")
    assert list(memoryview(values)) == [(63 + 0.0) * 0.0254]


def test_non_finite_floats_take_the_formula() -> None:
    units = {"m": (1.0, 0.0, None, None), "x": (math.inf, 0.0, None, None), "y": (math.nan, 0.0, None, None)}
    got, _ = raw_call(["1 x", "-1 x", "0 x", "2 y", "inf m", "-inf m"], units, "m")
    assert [str(v) for v in got] == ["inf", "-inf", "nan", "nan", "inf", "-inf"]


@pytest.mark.parametrize(
    ("exact_units", "error", "match"),
    [
        ([], TypeError, "exact_units"),
        ({"zz": (1, 1, 0, 1)}, ValueError, r"exact_units\['zz'\]: not a key of unit_map"),
        ({"in": (1, 1, 0)}, TypeError, "tuple of four ints"),
        ({"in": (1.0, 1, 0, 1)}, TypeError, "tuple of four ints"),
        ({"in": (True, 1, 0, 1)}, TypeError, "tuple of four ints"),
        ({"in": (1, 0, 0, 1)}, ValueError, "denominator is zero"),
        ({"in": (2**5000, 1, 0, 1)}, ValueError, "4096 bits"),
    ],
)
def test_bad_exact_units_are_refused(exact_units: object, error: type[Exception], match: str) -> None:
    units = {"m": (1.0, 0.0, None, None), "in": (0.0254, 0.0, None, None)}
    with pytest.raises(error, match=match):
        normalize(["1 in"], units, 1.0, 0.0, 1, False, "m", rounding="exact", exact_units=exact_units)


def test_bad_rounding_is_refused() -> None:
    with pytest.raises(ValueError, match="rounding must be 'exact' or 'steps'"):
        normalize(["1 m"], {"m": (1.0, 0.0, None, None)}, 1.0, 0.0, 1, False, "m", rounding="nearest")


def exact_call(texts: list[str], factor: Fraction, offset: Fraction) -> list[float]:
    """`texts` in a unit "u" whose exact factor and offset towards "t" are given."""
    units = {"t": (1.0, 0.0, None, None), "u": (float(factor), 0.0, None, None)}
    exact = {"u": (factor.numerator, factor.denominator, offset.numerator, offset.denominator)}
    values, _ = normalize(texts, units, 1.0, 0.0, 1, False, "t", rounding="exact", exact_units=exact, reasons=True)
    return list(memoryview(values))


def expected_of(texts: list[str], factor: Fraction, offset: Fraction) -> list[float]:
    return [nearest(Fraction(Decimal(t.split()[0])) * factor + offset, t.startswith("-") and offset == 0)
            for t in texts]


# A factor (1 + j 2^-52) 10^k makes m / 10^k land on m (1 + j 2^-52): for odd m
# and j, exactly halfway between two floats. Nudged by 2^-120 either way, the
# value lies just off the midpoint, far below any float pair's own error.
TIE_FACTORS = [(j, nudge) for j in (1, 3, 2**20 + 1) for nudge in (0, 1, -1)]


@pytest.mark.parametrize(("j", "nudge"), TIE_FACTORS)
@pytest.mark.parametrize("offset", [Fraction(0), Fraction(-1), Fraction(1, 2**60)])
def test_short_numerals_at_and_beside_midpoints(j: int, nudge: int, offset: Fraction) -> None:
    # Every count of decimals a plain token can have (0 to 7), both signs, and
    # a mantissa past what the per-unit table takes (16 digits).
    for k in range(8):
        factor = (1 + Fraction(j, 2**52) + Fraction(nudge, 2**120)) * 10**k
        mantissas = [3, 5, 7, 12345, 9999999, 1234567890123457]
        texts = []
        for m in mantissas:
            digits = str(m).rjust(k + 1, "0")
            number = digits[:len(digits) - k] + ("." + digits[len(digits) - k:] if k else "")
            texts += [f"{number} u", f"-{number} u"]
        got = exact_call(texts, factor, offset)
        want = expected_of(texts, factor, offset)
        assert [(t, g) for t, g, e in zip(texts, got, want, strict=True) if bits(g) != bits(e)] == [], k


def long_numeral_near(value: Fraction, digits: int, side: int) -> str:
    """A numeral of `digits` significant digits within one unit of its last
    place of `value`: above it (side 1) or below it (side -1)."""
    exponent = math.floor(math.log10(value)) - digits + 1
    scaled = value / Fraction(10) ** exponent
    n = math.floor(scaled) + 1 if side > 0 else math.ceil(scaled) - 1
    return f"{n}e{exponent}"


@pytest.mark.parametrize("digits", [20, 21, 25, 40, 120])
@pytest.mark.parametrize("side", [-1, 1])
def test_long_numerals_beside_a_midpoint_and_away_from_one(digits: int, side: int) -> None:
    # A long numeral is first bracketed by its leading digits: those within
    # 10^-19 of a midpoint must still come out on their own side of it, and
    # the others are settled by the bracket alone.
    rng = random.Random(digits * side)
    factor, offset = Fraction(45359237, 100000000), Fraction(0)
    texts = []
    for _ in range(20):
        m = rng.randrange(2**52, 2**53)
        midpoint = Fraction(2 * m + 1, 2) * Fraction(2) ** rng.randrange(-60, 60)
        texts.append(long_numeral_near(midpoint / factor, digits, side) + " u")
        texts.append(f"{rng.randrange(10 ** (digits - 1), 10**digits)}e{rng.randrange(-40, 40)} u")
    texts += ["-" + t for t in texts]
    got = exact_call(texts, factor, offset)
    want = expected_of(texts, factor, offset)
    assert [(t, g) for t, g, e in zip(texts, got, want, strict=True) if bits(g) != bits(e)] == []


def numerals_near(value: Fraction, digits: int) -> list[str]:
    """The numerals of `digits` significant digits just below and just above
    `value` (> 0, of any size a float's logarithm could not take)."""
    exponent = len(str(value.numerator)) - len(str(value.denominator)) - digits
    scaled = value / Fraction(10) ** exponent  # about 10^digits
    return [f"{n}e{exponent}" for n in (math.ceil(scaled) - 1, math.floor(scaled) + 1)]


# Results near both ends of the float range: the largest float, the
# midpoint above it (where rounding overflows), the smallest normal, the
# midpoint below it, the largest subnormal, and midpoints between two
# floats at binary exponents 1000 and -1000.
FAR_RESULTS = [Fraction(2) ** 1024 - Fraction(2) ** 971, Fraction(2) ** 1024 - Fraction(2) ** 970,
               Fraction(2) ** -1022, Fraction(2) ** -1022 - Fraction(2) ** -1075, Fraction(2) ** -1022 - Fraction(2) ** -1074,
               Fraction(2 * (2**52 + 12345) + 1, 2) * Fraction(2) ** (1000 - 52),
               Fraction(2 * (2**52 + 54321) + 1, 2) * Fraction(2) ** (-1000 - 52)]


@pytest.mark.parametrize("factor", [Fraction(1, 1000), Fraction(45359237, 10**11), Fraction(-3, 7) * Fraction(10) ** -200,
                                    Fraction(10) ** 250 / 3, 5 * Fraction(2) ** -700],
                         ids=["milli", "pound", "tiny", "huge", "dyadic"])
def test_exponents_past_the_quick_range_near_the_ends_of_the_float_range(factor: Fraction) -> None:
    # Texts whose exponents lie past +-280 (where the quick route scales the
    # power of ten by a power of two) and whose results lie at the ends of
    # the float range, as 17 and 19 digit readings and as long numerals,
    # beside overflow, the smallest normal and subnormal results; and
    # exponents past any float, which overflow or vanish.
    texts = []
    for result in FAR_RESULTS:
        for digits in (17, 19, 25, 40):
            texts += [t + " u" for t in numerals_near(result / abs(factor), digits)]
    texts += ["1e700 u", "-1e700 u", "7e-700 u", "-7e-700 u", "123456789e-650 u", "9e620 u"]
    texts += ["-" + t for t in texts if not t.startswith("-")]
    for offset in (Fraction(0), Fraction(1, 3)):
        got = exact_call(texts, factor, offset)
        want = expected_of(texts, factor, offset)
        assert [(t, g) for t, g, e in zip(texts, got, want, strict=True) if bits(g) != bits(e)] == [], offset


# Plain tokens in a unit with an offset: D f + c is taken as (x + g) f 10^-k
# with g = c 10^k / f split into a part on a coarse grid and a rest.

def both_routes(texts: list[str], units: dict[str, tuple[Fraction, Fraction]]) -> tuple[list[float], list[float]]:
    """`texts` through the list route and the column route, each unit key's
    exact factor and offset towards "t" given."""
    floats = {key: (float(f), 0.0, None, None) for key, (f, _) in units.items()}
    floats["t"] = (1.0, 0.0, None, None)
    exact = {key: (f.numerator, f.denominator, c.numerator, c.denominator) for key, (f, c) in units.items()}
    out = []
    for column in (texts, pa.array(texts, pa.string())):
        values, _ = normalize(column, floats, 1.0, 0.0, 1, False, "t", rounding="exact", exact_units=exact,
                              reasons=True)
        out.append(list(memoryview(values)))
    return out[0], out[1]


def assert_nearest(texts: list[str], units: dict[str, tuple[Fraction, Fraction]]) -> None:
    listed, columned = both_routes(texts, units)
    want = []
    for text in texts:
        number, key = text.split()
        f, c = units[key]
        want.append(nearest(Fraction(Decimal(number)) * f + c, number.startswith("-") and c == 0))
    assert [(t, g) for t, g, e in zip(texts, listed, want, strict=True) if bits(g) != bits(e)] == []
    assert [bits(x) for x in columned] == [bits(x) for x in listed]


def plain_number(m: int, k: int, negative: bool) -> str:
    digits = str(m).rjust(k + 1, "0")
    return ("-" if negative else "") + digits[:len(digits) - k] + ("." + digits[len(digits) - k:] if k else "")


@pytest.mark.parametrize("factor", [Fraction(1), Fraction(5, 9), Fraction(-5, 9), Fraction(45359237, 10**8),
                                    Fraction(1, 3 * 10**5), Fraction(10) ** 9 / 7],
                         ids=["one", "fahrenheit", "negative", "pound", "small", "large"])
def test_plain_tokens_with_an_offset_at_and_beside_midpoints(factor: Fraction) -> None:
    # Each text gets a unit of its own whose offset puts D f + c on a
    # midpoint between two floats, or 2^-120 (relative) beside one: every
    # count of decimals, both signs, mantissas up to eight digits, results
    # near zero and far from it, so the offset's rest is not on the grid.
    rng = random.Random(str(factor))
    units, texts = {}, []
    for k in range(8):
        for m in (1, 7, 12345, 99999999, rng.randrange(10**7, 10**8)):
            for negative in (False, True):
                d = Fraction(m, 10**k) * (-1 if negative else 1)
                for scale in (Fraction(1, 3), Fraction(10**6, 7), Fraction(-25, 11 * 10**4)):
                    v = float(d * factor * scale) or 1.0
                    ulp = Fraction(math.ulp(v))
                    for nudge in (0, 1, -1):
                        mid = Fraction(v) + ulp / 2
                        target = mid + nudge * abs(mid) * Fraction(1, 2**120)
                        key = f"u{len(units)}"
                        units[key] = (factor, target - d * factor)
                        texts.append(f"{plain_number(m, k, negative)} {key}")
    assert_nearest(texts, units)


def test_plain_tokens_with_an_offset_that_cancels() -> None:
    # Results of exactly zero are +0 (an exact sum), whatever the signs;
    # results beside zero keep all their digits.
    units = {"k": (Fraction(1), Fraction(-27315, 100)), "f": (Fraction(5, 9), Fraction(-160, 9)),
             "n": (Fraction(-5, 9), Fraction(160, 9)), "m": (Fraction(1), Fraction(27315, 100)),
             "near": (Fraction(1), Fraction(-27315, 100) + Fraction(1, 2**70)),
             "below": (Fraction(5, 9), Fraction(-160, 9) - Fraction(1, 3 * 2**80))}
    texts = ["273.15 k", "273.1500 k", "32 f", "32.0000000 f", "32 n", "-273.15 m", "273.15 near", "-273.15 near",
             "32 below", "32.00001 below", "31.99999 f"]
    listed, _ = both_routes(texts, units)
    assert [bits(x) for x in listed[:6]] == [bits(0.0)] * 6
    assert_nearest(texts, units)


@pytest.mark.parametrize("offset", [Fraction(2**52) - Fraction(1, 2), Fraction(2**51) + Fraction(1, 3), -Fraction(2**52),
                                    Fraction(2**60) + Fraction(1, 7), Fraction(10**20, 3), Fraction(1, 2**110),
                                    Fraction(1, 2**99), Fraction(-1, 3 * 2**40)],
                         ids=["2^52", "2^51", "-2^52", "2^60", "1e20/3", "2^-110", "2^-99", "third"])
def test_plain_tokens_with_large_and_tiny_offsets(offset: Fraction) -> None:
    # Offsets at the ends of the grid that keeps x + g exact, past it (those
    # go on to the other routes), and with rests too small for the rows.
    units = {"u": (Fraction(1), offset), "v": (Fraction(5, 9), offset), "w": (Fraction(1, 10**7), offset)}
    texts = [f"{plain_number(m, k, negative)} {key}" for key in units for k in range(8)
             for m in (1, 3, 99999999, 2**26 + 1) for negative in (False, True)]
    assert_nearest(texts, units)
