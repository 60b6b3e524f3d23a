"""The built-in unit catalogue: mass, length, area, volume, time, temperature, ratio, data size.

Every factor is an exact definition, written as a decimal literal or a product
of other definitions (1 in = 0.0254 m, 1 lb = 0.45359237 kg, 1 US gal = 231 in³).
Base units: kg, m, m², m³, s, °C, the plain fraction (1 = 100 %) and the byte.
Temperatures carry offsets (base °C = (value + offset) × factor) and a lower
bound at absolute zero. Keys are compared exactly, so each unit lists the
spellings people write: symbols, names, plurals, ASCII stand-ins for ° and µ.
"""

from __future__ import annotations

from fractions import Fraction
from functools import partial

from kestrel.units import Exact, Unit, UnitTable

MASS, LENGTH, AREA, VOLUME, TIME = "mass", "length", "area", "volume", "time"
TEMPERATURE, RATIO, DATA_SIZE = "temperature", "ratio", "data size"

#: The exact definitions the catalogue is built from.
INCH = Fraction("0.0254")  # m, international inch (1959)
FOOT = 12 * INCH
YARD = 3 * FOOT
MILE = 1760 * YARD
POUND = Fraction("0.45359237")  # kg, international pound (1959)
OUNCE = POUND / 16
LITRE = Fraction(1, 1000)  # m³ (1964)
US_GALLON = 231 * INCH**3
IMPERIAL_GALLON = Fraction("4.54609") * LITRE
ABSOLUTE_ZERO_C = Fraction("-273.15")  # °C
ABSOLUTE_ZERO_F = Fraction("-459.67")  # °F
FAHRENHEIT_DEGREE = Fraction(5, 9)  # in °C


def _words(*singulars: str) -> tuple[str, ...]:
    """Each name and its plural in -s ("gram" -> "gram", "grams")."""
    return tuple(w for s in singulars for w in (s, s + "s"))


def _unit(
    dimension: str,
    symbol: str,
    factor: Exact,
    *spellings: str,
    offset: Exact = 0,
    min: Exact | None = None,
) -> Unit:
    return Unit(symbol, dimension, factor, offset=offset, spellings=spellings, min=min)


def _mass() -> list[Unit]:
    u = partial(_unit, MASS)
    return [
        u("kg", 1, "kgs", "KG", "Kg", "kilo", "kilos", *_words("kilogram", "kilogramme")),
        u("g", Fraction(1, 1000), "gm", "gms", *_words("gram", "gramme")),
        u("mg", Fraction(1, 10**6), *_words("milligram", "milligramme")),
        u("µg", Fraction(1, 10**9), "μg", "ug", "mcg", *_words("microgram", "microgramme")),
        u("t", 1000, *_words("tonne", "metric ton")),
        u("lb", POUND, "lbs", "LB", "LBS", *_words("pound")),
        u("oz", OUNCE, *_words("ounce")),
    ]


def _length() -> list[Unit]:
    u = partial(_unit, LENGTH)
    return [
        u("m", 1, *_words("metre", "meter")),
        u("km", 1000, "kms", *_words("kilometre", "kilometer")),
        u("cm", Fraction(1, 100), *_words("centimetre", "centimeter")),
        u("mm", Fraction(1, 1000), *_words("millimetre", "millimeter")),
        u("µm", Fraction(1, 10**6), "μm", "um", *_words("micrometre", "micrometer", "micron")),
        u("nm", Fraction(1, 10**9), *_words("nanometre", "nanometer")),
        u("in", INCH, "inch", "inches"),
        u("ft", FOOT, "foot", "feet"),
        u("yd", YARD, "yds", *_words("yard")),
        u("mi", MILE, *_words("mile")),
        u("nmi", 1852, *_words("nautical mile")),
    ]


def _squares(symbol: str, side: Fraction, names: tuple[str, ...], extra: tuple[str, ...] = ()) -> Unit:
    """The square of a length unit with its usual spellings (m², m2, m^2, sq m, square metre…)."""
    spellings = (f"{symbol}2", f"{symbol}^2", f"sq {symbol}", f"sq. {symbol}", *extra)
    return _unit(AREA, f"{symbol}²", side**2, *spellings, *(f"square {n}" for n in names))


def _area() -> list[Unit]:
    return [
        _squares("m", Fraction(1), _words("metre", "meter")),
        _squares("km", Fraction(1000), _words("kilometre", "kilometer")),
        _squares("cm", Fraction(1, 100), _words("centimetre", "centimeter")),
        _squares("mm", Fraction(1, 1000), _words("millimetre", "millimeter")),
        _squares("in", INCH, ("inch", "inches")),
        _squares("ft", FOOT, ("foot", "feet"), ("sqft",)),
        _squares("yd", YARD, _words("yard")),
        _squares("mi", MILE, _words("mile")),
        _unit(AREA, "ha", 10_000, *_words("hectare")),
        _unit(AREA, "ac", 4840 * YARD**2, *_words("acre")),
    ]


def _cubes(symbol: str, side: Fraction, names: tuple[str, ...], extra: tuple[str, ...] = ()) -> Unit:
    """The cube of a length unit with its usual spellings (m³, m3, m^3, cu m, cubic metre…)."""
    spellings = (f"{symbol}3", f"{symbol}^3", f"cu {symbol}", *extra)
    return _unit(VOLUME, f"{symbol}³", side**3, *spellings, *(f"cubic {n}" for n in names))


def _volume() -> list[Unit]:
    u = partial(_unit, VOLUME)
    return [
        _cubes("m", Fraction(1), _words("metre", "meter")),
        _cubes("cm", Fraction(1, 100), _words("centimetre", "centimeter"), ("cc",)),
        _cubes("mm", Fraction(1, 1000), _words("millimetre", "millimeter")),
        _cubes("in", INCH, ("inch", "inches")),
        _cubes("ft", FOOT, ("foot", "feet")),
        u("L", LITRE, "l", "ltr", "ltrs", *_words("litre", "liter")),
        u("mL", LITRE / 1000, "ml", *_words("millilitre", "milliliter")),
        u("cL", LITRE / 100, "cl", *_words("centilitre", "centiliter")),
        u("gal", US_GALLON, "gals", "US gal", *_words("gallon", "US gallon")),
        u("qt", US_GALLON / 4, "qts", *_words("quart")),
        u("pt", US_GALLON / 8, "pts", *_words("pint")),
        u("fl oz", US_GALLON / 128, "floz", "fl. oz.", *_words("fluid ounce")),
        u("imp gal", IMPERIAL_GALLON, *_words("imperial gallon")),
    ]


def _time() -> list[Unit]:
    u = partial(_unit, TIME)
    return [
        u("s", 1, "sec", "secs", *_words("second")),
        u("ms", Fraction(1, 1000), "msec", *_words("millisecond")),
        u("µs", Fraction(1, 10**6), "μs", "us", *_words("microsecond")),
        u("ns", Fraction(1, 10**9), *_words("nanosecond")),
        u("min", 60, "mins", *_words("minute")),
        u("h", 3600, "hr", "hrs", *_words("hour")),
        u("d", 86_400, *_words("day")),
        u("wk", 7 * 86_400, "wks", *_words("week")),
    ]


def _degrees(letter: str, name: str) -> tuple[str, ...]:
    """°C, ºC (ordinal sign typed for °), degC, deg C, degrees C, celsius, Celsius, …"""
    return (
        f"º{letter}", f"deg{letter}", f"deg {letter}", f"degrees {letter}",
        name, name.capitalize(), f"degrees {name}", f"degrees {name.capitalize()}",
    )


def _temperature() -> list[Unit]:
    u = partial(_unit, TEMPERATURE)
    return [
        u("°C", 1, "℃", "C", *_degrees("C", "celsius"), min=ABSOLUTE_ZERO_C),
        u("°F", FAHRENHEIT_DEGREE, "℉", "F", *_degrees("F", "fahrenheit"), offset=-32, min=ABSOLUTE_ZERO_F),
        u("K", 1, *_words("kelvin", "Kelvin"), offset=ABSOLUTE_ZERO_C, min=0),
        u("°R", FAHRENHEIT_DEGREE, "degR", "rankine", "Rankine", offset=ABSOLUTE_ZERO_F - 32, min=0),
    ]


def _ratio() -> list[Unit]:
    u = partial(_unit, RATIO)
    return [
        u("fraction", 1, "ratio"),
        u("%", Fraction(1, 100), "percent", "per cent", "pct"),
        u("‰", Fraction(1, 1000), "permille", "per mille", "per mil"),
        u("ppm", Fraction(1, 10**6)),
        u("ppb", Fraction(1, 10**9)),
    ]


def _data_size() -> list[Unit]:
    u = partial(_unit, DATA_SIZE)
    units = [u("B", 1, *_words("byte")), u("bit", Fraction(1, 8), "bits", "b")]
    for power, (prefix, word) in enumerate(
        [("k", "kilo"), ("M", "mega"), ("G", "giga"), ("T", "tera"), ("P", "peta")], start=1
    ):
        upper = prefix.upper()
        decimal_spellings = (f"{upper}B",) if upper != prefix else ()
        units.append(u(f"{prefix}B", 1000**power, *decimal_spellings, *_words(f"{word}byte")))
        units.append(u(f"{upper}iB", 1024**power, *_words(f"{word[:2]}bibyte")))
        units.append(u(f"{prefix}bit", Fraction(1000**power, 8), f"{prefix}b", *_words(f"{word}bit")))
    return units


CATALOGUE = UnitTable(
    _mass() + _length() + _area() + _volume() + _time() + _temperature() + _ratio() + _data_size()
)
"""Every built-in unit under all its spellings; `CATALOGUE.dimension("mass")` narrows it."""
