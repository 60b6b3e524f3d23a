"""The built-in catalogue: factors against independent exact definitions, spellings, conversions."""

from __future__ import annotations

import math
from fractions import Fraction as F

import pytest

import kestrel
from kestrel import CATALOGUE

# (spelling, dimension, value of one unit in the dimension's base), each written
# from its own legal definition rather than derived from the catalogue's.
FACTORS = [
    ("kg", "mass", "1"), ("kilograms", "mass", "1"), ("kgs", "mass", "1"),
    ("g", "mass", "0.001"), ("grams", "mass", "0.001"), ("mg", "mass", "0.000001"),
    ("µg", "mass", "1e-9"), ("μg", "mass", "1e-9"), ("mcg", "mass", "1e-9"),
    ("t", "mass", "1000"), ("tonnes", "mass", "1000"),
    ("lb", "mass", "0.45359237"), ("lbs", "mass", "0.45359237"), ("pounds", "mass", "0.45359237"),
    ("oz", "mass", "0.028349523125"), ("ounces", "mass", "0.028349523125"),
    ("m", "length", "1"), ("meters", "length", "1"), ("metres", "length", "1"),
    ("km", "length", "1000"), ("cm", "length", "0.01"), ("mm", "length", "0.001"),
    ("µm", "length", "0.000001"), ("um", "length", "0.000001"), ("microns", "length", "0.000001"),
    ("nm", "length", "1e-9"),
    ("in", "length", "0.0254"), ("inches", "length", "0.0254"),
    ("ft", "length", "0.3048"), ("feet", "length", "0.3048"), ("foot", "length", "0.3048"),
    ("yd", "length", "0.9144"), ("mi", "length", "1609.344"), ("miles", "length", "1609.344"),
    ("nmi", "length", "1852"),
    ("m²", "area", "1"), ("m2", "area", "1"), ("sq m", "area", "1"), ("square metres", "area", "1"),
    ("km²", "area", "1000000"), ("cm2", "area", "0.0001"), ("ha", "area", "10000"),
    ("ft²", "area", "0.09290304"), ("sq ft", "area", "0.09290304"), ("sqft", "area", "0.09290304"),
    ("in²", "area", "0.00064516"), ("acres", "area", "4046.8564224"),
    ("sq mi", "area", "2589988.110336"),
    ("m³", "volume", "1"), ("m3", "volume", "1"), ("cubic meters", "volume", "1"),
    ("L", "volume", "0.001"), ("l", "volume", "0.001"), ("litres", "volume", "0.001"),
    ("liter", "volume", "0.001"), ("mL", "volume", "0.000001"), ("ml", "volume", "0.000001"),
    ("cc", "volume", "0.000001"), ("cm³", "volume", "0.000001"), ("cL", "volume", "0.00001"),
    ("gal", "volume", "0.003785411784"), ("gallons", "volume", "0.003785411784"),
    ("qt", "volume", "0.000946352946"), ("pt", "volume", "0.000473176473"),
    ("fl oz", "volume", "0.0000295735295625"), ("imp gal", "volume", "0.00454609"),
    ("ft³", "volume", "0.028316846592"), ("cu in", "volume", "0.000016387064"),
    ("s", "time", "1"), ("seconds", "time", "1"), ("ms", "time", "0.001"), ("µs", "time", "1e-6"),
    ("ns", "time", "1e-9"), ("min", "time", "60"), ("minutes", "time", "60"),
    ("h", "time", "3600"), ("hrs", "time", "3600"), ("days", "time", "86400"),
    ("wk", "time", "604800"),
    ("fraction", "ratio", "1"), ("%", "ratio", "0.01"), ("percent", "ratio", "0.01"),
    ("‰", "ratio", "0.001"), ("ppm", "ratio", "0.000001"), ("ppb", "ratio", "1e-9"),
    ("B", "data size", "1"), ("bytes", "data size", "1"), ("bit", "data size", "0.125"),
    ("kB", "data size", "1000"), ("KB", "data size", "1000"), ("MB", "data size", "1000000"),
    ("GB", "data size", "1000000000"), ("TB", "data size", "1000000000000"),
    ("KiB", "data size", "1024"), ("MiB", "data size", "1048576"),
    ("GiB", "data size", "1073741824"), ("kibibytes", "data size", "1024"),
    ("Mbit", "data size", "125000"), ("Mb", "data size", "125000"), ("kbit", "data size", "125"),
    ("short tons", "mass", "907.18474"), ("long ton", "mass", "1016.0469088"), ("grains", "mass", "0.00006479891"),
    ("carat", "mass", "0.0002"), ("Å", "length", "1e-10"), ("thou", "length", "0.0000254"),
    ("au", "length", "149597870700"), ("cups", "volume", "0.0002365882365"),
    ("tbsp", "volume", "0.00001478676478125"), ("tsp", "volume", "0.00000492892159375"),
    ("bbl", "volume", "0.158987294928"), ("dL", "volume", "0.0001"), ("imp pt", "volume", "0.00056826125"),
    ("years", "time", "31557600"), ("month", "time", "2629800"), ("decades", "time", "315576000"),
    ("basis points", "ratio", "0.0001"),
    ("km/h", "speed", "5/18"), ("mph", "speed", "0.44704"), ("knots", "speed", "1852/3600"),
    ("g0", "acceleration", "9.80665"),
    ("psi", "pressure", "4.4482216152605/0.00064516"), ("bar", "pressure", "100000"), ("atm", "pressure", "101325"),
    ("mmHg", "pressure", "133.322387415"), ("torr", "pressure", "101325/760"), ("mb", "pressure", "100"),
    ("kcal", "energy", "4184"), ("Cal", "energy", "4184"), ("cal", "energy", "4.184"), ("kWh", "energy", "3600000"),
    ("BTU", "energy", "1055.05585262"), ("eV", "energy", "1.602176634e-19"),
    ("ft-lb", "energy", "1.3558179483314004"), ("N·m", "torque", "1"), ("lb-ft", "torque", "1.3558179483314004"),
    ("hp", "power", "745.69987158227022"), ("PS", "power", "735.49875"), ("rpm", "frequency", "1/60"),
    ("GHz", "frequency", "1000000000"), ("lbf", "force", "4.4482216152605"), ("kgf", "force", "9.80665"),
    ("g/cm3", "density", "1000"), ("mg/dL", "density", "0.01"), ("mmol/L", "amount concentration", "1"),
    ("L/min", "volumetric flow", "1/60000"), ("cfm", "volumetric flow", "0.0004719474432"),
    ("kg/h", "mass flow", "1/3600"), ("mAh", "charge", "3.6"), ("Mbps", "data rate", "125000"),
    ("MB/s", "data rate", "1000000"), ("dozen", "count", "12"), ("µmol", "amount", "0.000001"),
    ("kΩ", "resistance", "1000"), ("mV", "voltage", "0.001"), ("mA", "current", "0.001"),
    ("arcmin", "angle", "3.14159265358979323846264338327950288419716939937510582097494/10800"),
    ("stone", "mass", "6.35029318"), ("st", "mass", "6.35029318"), ("troy ounces", "mass", "0.0311034768"),
    ("dwt", "mass", "0.00155517384"), ("slugs", "mass", "4.4482216152605/0.3048"),
    ("furlongs", "length", "201.168"), ("chain", "length", "20.1168"), ("rods", "length", "5.0292"),
    ("light-years", "length", "9460730472580800"),
]


@pytest.mark.parametrize(("key", "dimension", "factor"), FACTORS, ids=[f[0] for f in FACTORS])
def test_factor_is_the_exact_definition(key: str, dimension: str, factor: str) -> None:
    unit = CATALOGUE[key]
    assert unit.dimension == dimension
    numerator, _, denominator = factor.partition("/")
    assert unit.factor == F(numerator) / F(denominator or 1)
    assert unit.offset == 0


# Temperatures in °C from their own definitions: K = °C + 273.15, °F = °C × 9/5 + 32,
# °R = K × 9/5; each case is (spelling, value, the same temperature in °C).
TEMPERATURES = [
    ("°C", "37", "37"), ("degC", "-40", "-40"), ("C", "100", "100"), ("℃", "0", "0"),
    ("°F", "212", "100"), ("degF", "32", "0"), ("F", "-40", "-40"), ("fahrenheit", "98.6", "37"),
    ("K", "0", "-273.15"), ("kelvin", "273.15", "0"), ("K", "373.15", "100"),
    ("°R", "0", "-273.15"), ("°R", "491.67", "0"),
]


@pytest.mark.parametrize(("key", "value", "celsius"), TEMPERATURES)
def test_temperature_reaches_celsius_exactly(key: str, value: str, celsius: str) -> None:
    assert CATALOGUE[key].to_base(value) == F(celsius)


@pytest.mark.parametrize("key", ["°C", "°F", "K", "°R"])
def test_temperature_cannot_go_below_absolute_zero(key: str) -> None:
    unit = CATALOGUE[key]
    assert unit.min is not None
    assert unit.to_base(unit.min) == F("-273.15")
    with pytest.raises(kestrel.NormalizeError) as caught:
        kestrel.normalize([f"-1000 {key}"], "°C")
    assert caught.value.kind == "AXIOM_MIN"


TEMPERATURE_UNITS = ["°C", "°F", "K", "°R"]


def _in(target: str, value: F, source: str) -> F:
    """The exact value in `target` of `value` written in `source`."""
    return CATALOGUE[target].from_base(CATALOGUE[source].to_base(value))


def _texts_near(source: str, target: str) -> list[str]:
    """Texts in `source` near its own 0 and near the point that is 0 in `target`."""
    zero = _in(source, F(0), target)
    texts = ["0", "1e-300", "1e-10", "0.001", "-0.001", "0.5"]
    texts += [f"{float(zero + d):.17g}" for d in (F(0), F(1, 1000), F(-1, 1000), F(1, 10**9))]
    low = CATALOGUE[source].min
    assert low is not None
    return [t for t in dict.fromkeys(texts) if F(t) >= low]


@pytest.mark.parametrize("target", TEMPERATURE_UNITS)
@pytest.mark.parametrize("source", TEMPERATURE_UNITS)
def test_temperature_pairs_against_exact_arithmetic(source: str, target: str) -> None:
    # Each step (reading the text, the folded offset, the sum, the ratio, the product)
    # rounds once, so the error is a few half-ulps of the largest magnitude involved:
    # the result itself, or the shift between the two zeros. Units that share a zero
    # (K and °R, or a unit and itself) have no shift, so their error is relative to
    # the result even right next to that zero.
    shift = abs(_in(target, F(0), source))
    texts = _texts_near(source, target)
    got = kestrel.normalize([f"{t} {source}" for t in texts], target)
    for text, value in zip(texts, got):
        exact = _in(target, F(text), source)
        tolerance = 4 * F(2) ** -53 * (abs(exact) + shift)
        assert abs(F(value) - exact) <= tolerance, (text, value, float(exact))
        if source == target:
            assert value == float(F(text)), text


@pytest.mark.parametrize(
    ("text", "to", "expected"),
    [("0.001 °R", "K", 0.0005555555555555556), ("0.001 K", "°R", 0.0018),
     ("0.001 °F", "°F", 0.001), ("1e-10 K", "K", 1e-10)],
)
def test_shared_zero_has_no_offset_rounding(text: str, to: str, expected: float) -> None:
    assert kestrel.normalize([text], to) == [expected]


def _reference(value: str, source: str, target: str) -> float:
    """The correctly rounded conversion, computed with exact fractions."""
    base = CATALOGUE[source].to_base(value)
    return float(CATALOGUE[target].from_base(base))


CONVERSIONS = [
    ("12.5 kg", "g", 12500.0), ("1 lb", "kg", 0.45359237), ("1 lb", "g", 453.59237),
    ("16 oz", "lb", 1.0), ("1 in", "cm", 2.54), ("1 mi", "km", 1.609344), ("3 ft", "yd", 1.0),
    ("1 gal", "L", 3.785411784), ("1 ha", "m²", 10000.0), ("90 min", "h", 1.5),
    ("212 °F", "°C", 100.0), ("32F", "degC", 0.0), ("100 °C", "°F", 212.0), ("-40 °C", "°F", -40.0),
    ("0 °C", "K", 273.15), ("40%", "fraction", 0.4), ("2.5‰", "%", 0.25), ("1 MiB", "KiB", 1024.0),
    ("8 bits", "B", 1.0),
]


@pytest.mark.parametrize(("text", "to", "expected"), CONVERSIONS, ids=[f"{c[0]}->{c[1]}" for c in CONVERSIONS])
def test_conversion_through_the_core(text: str, to: str, expected: float) -> None:
    assert kestrel.normalize([text], to) == [expected]


@pytest.mark.parametrize(
    ("text", "source", "to"),
    [("98.6", "°F", "K"), ("451", "F", "°C"), ("300", "K", "°F"), ("12", "lb", "oz"),
     ("3.3", "ft²", "acre"), ("7", "fl oz", "mL"), ("1.5", "GiB", "MB"), ("2", "wk", "s")],
)
def test_conversion_is_within_a_few_ulp_of_exact(text: str, source: str, to: str) -> None:
    [got] = kestrel.normalize([f"{text} {source}"], to)
    expected = _reference(text, source, to)
    assert math.isclose(got, expected, rel_tol=4 * 2.0**-52), (got, expected)


def test_every_spelling_reaches_the_core_and_names_its_unit() -> None:
    # Each key, written after a number, must be read by the core as that key.
    for key, unit in CATALOGUE.items():
        [got] = kestrel.normalize([f"1 {key}"], unit.symbol)
        assert math.isclose(got, 1.0, rel_tol=1e-15), key


def test_dimensions_are_separate() -> None:
    assert set(CATALOGUE.dimensions) >= {
        "mass", "length", "area", "volume", "time", "temperature", "ratio", "data size"
    }
    with pytest.raises(kestrel.NormalizeError) as caught:
        kestrel.normalize(["1 kg", "3 m"], "g")
    assert (caught.value.kind, caught.value.index, caught.value.unit) == ("DIMENSION_ERROR", 1, "m")


def test_keys_are_case_sensitive_where_case_carries_meaning() -> None:
    assert CATALOGUE["MB"].factor == 10**6 and CATALOGUE["Mb"].factor == F(10**6, 8)
    assert "mB" not in CATALOGUE
    assert "°c" not in CATALOGUE


@pytest.mark.parametrize(
    ("options", "text", "to", "expected"),
    [
        ({}, "1 gal", "L", F("3.785411784")), ({"volume": "imperial"}, "1 gal", "L", F("4.54609")),
        ({"volume": "imperial"}, "2 pints", "L", F("1.1365225")), ({"volume": "imperial"}, "1 US gal", "L",
                                                                    F("3.785411784")),
        ({}, "1 cup", "mL", F("236.5882365")), ({"volume": "imperial"}, "1 cup", "mL", F("284.130625")),
        ({}, "1 ton", "kg", F("907.18474")), ({"ton": "long"}, "1 tons", "kg", F("1016.0469088")),
        ({"ton": "metric"}, "1 ton", "kg", F(1000)),
        ({}, "1 KB", "B", F(1000)), ({"kilobyte": "binary"}, "1 KB", "B", F(1024)),
        ({"kilobyte": "binary"}, "1 kB", "B", F(1000)), ({"kilobyte": "binary"}, "1 GB", "B", F(1024**3)),
        ({}, "1 Cal", "J", F(4184)), ({"calorie": "international"}, "1 kcal", "J", F("4186.8")),
        ({"calorie": "international"}, "1 cal", "J", F("4.1868")),
    ],
)
def test_names_with_more_than_one_meaning(options: dict[str, str], text: str, to: str, expected: F) -> None:
    assert kestrel.normalize([text], to, units=kestrel.choose(**options)) == [float(expected)]


def test_choose_refuses_an_unknown_reading() -> None:
    with pytest.raises(ValueError, match="volume must be one of 'us', 'imperial', not 'metric'"):
        kestrel.choose(volume="metric")
    assert kestrel.choose() is CATALOGUE


def test_spellings_list_each_unit_of_a_dimension() -> None:
    spellings = CATALOGUE.dimension("Pressure").spellings()
    assert spellings["psi"][:2] == ("PSI", "psia") and "kPa" in spellings
