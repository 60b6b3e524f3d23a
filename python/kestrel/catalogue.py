"""The built-in unit catalogue: every everyday dimension, its units and their spellings.

Every factor is an exact definition, written as a decimal literal or a product
of other definitions (1 in = 0.0254 m, 1 lb = 0.45359237 kg, 1 US gal = 231 in³),
with the standard that defines it in a comment. Each dimension is named
(kestrel.dimensions gives its vector over the base quantities); its base unit
is the coherent SI unit (kg, m, m², m³, s, Pa, J, W, Hz, N, ...), except °C for
temperature, the plain fraction (1 = 100 %) for ratios and the byte for data.
Units that SI prefixes apply to (mg, GHz, kΩ) are listed with their common
prefixed forms here; kestrel.tags reads the other prefixes, powers and
compound tags (km/h, N·m) from these definitions.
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
SPEED, ACCELERATION, PRESSURE, ENERGY, TORQUE = "speed", "acceleration", "pressure", "energy", "torque"
POWER, FREQUENCY, FORCE, DENSITY = "power", "frequency", "force", "density"
AMOUNT_CONCENTRATION, VOLUMETRIC_FLOW, MASS_FLOW = "amount concentration", "volumetric flow", "mass flow"
ANGLE, CURRENT, VOLTAGE, RESISTANCE, CHARGE = "angle", "current", "voltage", "resistance", "charge"
DATA_RATE, AMOUNT, COUNT, LUMINOUS_INTENSITY = "data rate", "amount", "count", "luminous intensity"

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
STANDARD_GRAVITY = Fraction("9.80665")  # m/s², 3rd CGPM (1901); SI Brochure
POUND_FORCE = POUND * STANDARD_GRAVITY  # N, NIST SP 811 B.8
KILOGRAM_FORCE = STANDARD_GRAVITY  # N, NIST SP 811 B.8
ATMOSPHERE = Fraction(101_325)  # Pa, 10th CGPM (1954); NIST SP 811 B.8
MERCURY_DENSITY = Fraction("13595.1")  # kg/m³, conventional mercury, NIST SP 811 B.8 (mmHg, inHg)
WATER_DENSITY = Fraction(1000)  # kg/m³, conventional water, NIST SP 811 B.8 (mmH2O, inH2O)
HOUR = Fraction(3600)  # s, SI Brochure Table 8
DAY = Fraction(86_400)  # s, SI Brochure Table 8
JULIAN_YEAR = Fraction("365.25") * DAY  # s, ISO 80000-3 (the annum, a = 365.25 d)
THERMOCHEMICAL_CALORIE = Fraction("4.184")  # J, NIST SP 811 B.8 (cal_th)
IT_CALORIE = Fraction("4.1868")  # J, NIST SP 811 B.8 (cal_IT)
IT_BTU = Fraction("1055.05585262")  # J, NIST SP 811 B.8 (Btu_IT)
ELECTRONVOLT = Fraction("1.602176634e-19")  # J, SI Brochure Table 8 (exact since 2019)
ASTRONOMICAL_UNIT = Fraction(149_597_870_700)  # m, SI Brochure Table 8
US_FLUID_OUNCE = US_GALLON / 128  # m³, NIST Handbook 44 Appendix C
IMPERIAL_FLUID_OUNCE = IMPERIAL_GALLON / 160  # m³, NIST Handbook 44 Appendix C
#: π to 60 significant digits. π is not a ratio of integers: the radian and
#: the degree are related only through it, so a conversion between radians and
#: degrees (or turns) is rounded from this value; within each family it cancels.
PI = Fraction("3.14159265358979323846264338327950288419716939937510582097494")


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
        # NIST Handbook 44 Appendix C: short ton 2000 lb, long ton 2240 lb, grain 1/7000 lb;
        # the metric carat 200 mg. "ton" alone is the short ton (see `choose`).
        u("ton", 2000 * POUND, "tons", *_words("short ton")),
        u("long ton", 2240 * POUND, *_words("long ton", "imperial ton")),
        u("grain", POUND / 7000, "grains"),
        u("carat", Fraction(1, 5000), "carats"),
        # The stone is 14 lb (NIST Handbook 44 Appendix C, notes on British units; UK Weights
        # and Measures Act 1985, Schedule 1), with the international pound.
        u("st", 14 * POUND, "stone", "stones"),
        # NIST Handbook 44 Appendix C, troy units: 1 troy ounce = 480 grains, 1 pennyweight = 24 grains.
        u("ozt", 480 * POUND / 7000, "oz t", "troy oz", *_words("troy ounce")),
        u("dwt", 24 * POUND / 7000, *_words("pennyweight")),
        # NIST SP 811 B.8: the slug is 1 lbf·s²/ft.
        u("slug", POUND_FORCE / FOOT, "slugs"),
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
        u("dm", Fraction(1, 10), *_words("decimetre", "decimeter")),
        u("pm", Fraction(1, 10**12), *_words("picometre", "picometer")),
        u("Å", Fraction(1, 10**10), *_words("angstrom", "ångström")),  # NIST SP 811 B.8
        u("mil", INCH / 1000, "mils", "thou"),  # NIST SP 811 B.8
        u("fathom", 6 * FOOT, "fathoms"),  # NIST Handbook 44 Appendix C
        # NIST Handbook 44 Appendix C: 1 furlong = 10 chains = 660 ft = 1/8 mile. The Handbook
        # gives it in survey feet (1200/3937 m), which the United States retired at the end of
        # 2022 (Federal Register 85 FR 62698): here it is 660 international feet, 201.168 m.
        u("fur", 660 * FOOT, *_words("furlong")),
        u("chain", 66 * FOOT, "chains"),  # Gunter's chain, 66 ft (same note)
        u("rod", 33 * FOOT / 2, "rods"),  # 16.5 ft (same note)
        # The light-year: the distance light travels in a Julian year (IAU; ISO 80000-3 annum),
        # with c = 299 792 458 m/s exactly (SI Brochure).
        u("ly", 299_792_458 * JULIAN_YEAR, *_words("light year", "light-year", "lightyear")),
        u("au", ASTRONOMICAL_UNIT, "AU", *_words("astronomical unit")),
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
        u("dL", LITRE / 10, "dl", *_words("decilitre", "deciliter")),
        u("hL", LITRE * 100, "hl", *_words("hectolitre", "hectoliter")),
        u("µL", LITRE / 10**6, "μL", "uL", "µl", "μl", "ul", *_words("microlitre", "microliter")),
        # NIST Handbook 44 Appendix C: cup 8 fl oz, tablespoon 1/2 fl oz, teaspoon 1/6 fl oz,
        # petroleum barrel 42 gal; the imperial pint, quart and fluid ounce.
        u("cup", 8 * US_FLUID_OUNCE, "cups"),
        u("tbsp", US_FLUID_OUNCE / 2, "Tbsp", "tbs", "tbsps", *_words("tablespoon")),
        u("tsp", US_FLUID_OUNCE / 6, "tsps", *_words("teaspoon")),
        u("bbl", 42 * US_GALLON, *_words("barrel")),
        u("imp pt", IMPERIAL_GALLON / 8, *_words("imperial pint")),
        u("imp qt", IMPERIAL_GALLON / 4, *_words("imperial quart")),
        u("imp fl oz", IMPERIAL_FLUID_OUNCE, *_words("imperial fluid ounce")),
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
        u("fortnight", 14 * DAY, "fortnights"),
        # ISO 80000-3: the year (annum) is 365.25 d; a month is a twelfth of it.
        u("yr", JULIAN_YEAR, "yrs", "y", *_words("year")),
        u("mo", JULIAN_YEAR / 12, "mos", *_words("month")),
        u("decade", 10 * JULIAN_YEAR, "decades"),
        u("century", 100 * JULIAN_YEAR, "centuries"),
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
        u("°C", 1, "℃", "C", *_degrees("C", "celsius"), "centigrade", "degrees centigrade", min=ABSOLUTE_ZERO_C),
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
        u("bp", Fraction(1, 10**4), "bip", "bips", *_words("basis point")),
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


def _speed() -> list[Unit]:
    u = partial(_unit, SPEED)
    return [
        u("m/s", 1, "m/sec", "mps", *_words("metre per second", "meter per second"), "metres per second",
          "meters per second"),
        u("km/h", Fraction(1000, HOUR), "kph", "kmh", "km/hr", "kmph", "kmh-1", "km/h.",
          "kilometres per hour", "kilometers per hour", "kilometre per hour", "kilometer per hour"),
        u("mph", MILE / HOUR, "mi/h", "MPH", "miles per hour", "mile per hour"),
        u("ft/s", FOOT, "fps", "ft/sec", "feet per second", "foot per second"),
        # NIST SP 811 B.8: 1 knot = 1 nautical mile per hour = 1852/3600 m/s.
        u("kn", Fraction(1852, HOUR), "kt", "kts", "knot", "knots"),
    ]


def _acceleration() -> list[Unit]:
    u = partial(_unit, ACCELERATION)
    return [
        u("m/s²", 1, "m/s^2", "m/s2", "m·s⁻²", "m s^-2", "m/sec²", "m/sec^2", "m/sec2",
          "metres per second squared", "meters per second squared"),
        u("ft/s²", FOOT, "ft/s^2", "ft/s2", "feet per second squared"),
        u("g₀", STANDARD_GRAVITY, "g0", "gₙ", "gn", "standard gravity"),
    ]


def _pressure() -> list[Unit]:
    u = partial(_unit, PRESSURE)
    return [
        u("Pa", 1, *_words("pascal")),
        u("hPa", 100, *_words("hectopascal")),
        u("kPa", 1000, *_words("kilopascal")),
        u("MPa", 10**6, *_words("megapascal")),
        u("GPa", 10**9, *_words("gigapascal")),
        u("bar", 10**5, "bars"),  # SI Brochure Table 8
        u("mbar", 100, "mb", "millibar", "millibars"),
        u("atm", ATMOSPHERE, *_words("atmosphere")),
        u("Torr", Fraction(ATMOSPHERE, 760), "torr"),  # NIST SP 811 B.8: 1 Torr = 101325/760 Pa
        # NIST SP 811 B.8: the conventional mercury and water columns.
        u("mmHg", MERCURY_DENSITY * STANDARD_GRAVITY / 1000, "mm Hg", "millimetres of mercury",
          "millimeters of mercury"),
        u("inHg", MERCURY_DENSITY * STANDARD_GRAVITY * INCH, "in Hg", "inches of mercury"),
        u("cmH2O", WATER_DENSITY * STANDARD_GRAVITY / 100, "cm H2O", "cmH₂O"),
        u("mmH2O", WATER_DENSITY * STANDARD_GRAVITY / 1000, "mm H2O", "mmH₂O"),
        u("inH2O", WATER_DENSITY * STANDARD_GRAVITY * INCH, "in H2O", "inH₂O"),
        # 1 psi = 0.45359237 kg × 9.80665 m/s² ÷ (0.0254 m)² (NIST SP 811 B.8).
        u("psi", POUND_FORCE / INCH**2, "PSI", "psia", "lbf/in²", "lbf/in2", "lb/in²", "lb/in2",
          "pounds per square inch"),
        u("ksi", 1000 * POUND_FORCE / INCH**2, "KSI"),
    ]


def _energy() -> list[Unit]:
    u = partial(_unit, ENERGY)
    return [
        u("J", 1, *_words("joule")),
        u("kJ", 1000, *_words("kilojoule")),
        u("MJ", 10**6, *_words("megajoule")),
        u("GJ", 10**9, *_words("gigajoule")),
        u("mJ", Fraction(1, 1000), *_words("millijoule")),
        u("Wh", HOUR, "watt hour", "watt hours", "watt-hour", "watt-hours", "W·h", "W h"),
        u("kWh", 1000 * HOUR, "kW·h", "kW h", "kW-h", "kwh", "KWH", "kilowatt hour", "kilowatt hours",
          "kilowatt-hour", "kilowatt-hours"),
        u("MWh", 10**6 * HOUR, "megawatt hour", "megawatt hours"),
        u("GWh", 10**9 * HOUR, "gigawatt hour", "gigawatt hours"),
        # The calorie is the thermochemical one (4.184 J, NIST SP 811 B.8); "Cal" and
        # "kcal" are 1000 of them, as food labels write. `choose(calorie="IT")` picks cal_IT.
        u("cal", THERMOCHEMICAL_CALORIE, *_words("calorie")),
        u("kcal", 1000 * THERMOCHEMICAL_CALORIE, "Cal", "Cals", "kcals", *_words("kilocalorie", "Calorie")),
        u("BTU", IT_BTU, "Btu", "btu", "BTUs", "Btus", *_words("British thermal unit")),
        u("eV", ELECTRONVOLT, *_words("electronvolt", "electron volt")),
        u("erg", Fraction(1, 10**7), "ergs"),  # NIST SP 811 B.8
        u("ft·lbf", FOOT * POUND_FORCE, "ft-lbf", "ft lbf", "ft·lb", "ft-lb", "ft-lbs", "ft lb", "ft lbs",
          "foot-pound", "foot-pounds", "foot pound", "foot pounds"),
    ]


def _torque() -> list[Unit]:
    # The same vector as energy (M L² T⁻²): each converts into the other's units.
    u = partial(_unit, TORQUE)
    return [
        u("N·m", 1, "N m", "Nm", "N*m", "N-m", "N.m", "newton metre", "newton metres", "newton meter",
          "newton meters", "newton-metre", "newton-metres", "newton-meter", "newton-meters"),
        u("kN·m", 1000, "kN m", "kNm", "kN*m", "kN-m"),
        u("lbf·ft", POUND_FORCE * FOOT, "lbf-ft", "lbf ft", "lb-ft", "lb ft", "lb·ft", "lbs-ft",
          "pound-foot", "pound-feet", "pound feet"),
        u("lbf·in", POUND_FORCE * INCH, "lbf-in", "lbf in", "lb-in", "lb in", "in-lb", "in-lbs", "in·lbf",
          "pound-inch", "pound-inches"),
        u("kgf·m", KILOGRAM_FORCE, "kgf-m", "kgf m"),
    ]


def _power() -> list[Unit]:
    u = partial(_unit, POWER)
    return [
        u("W", 1, *_words("watt")),
        u("kW", 1000, "kw", "KW", *_words("kilowatt")),
        u("MW", 10**6, *_words("megawatt")),
        u("GW", 10**9, *_words("gigawatt")),
        u("mW", Fraction(1, 1000), *_words("milliwatt")),
        # NIST SP 811 B.8: the mechanical horsepower is 550 ft·lbf/s, the metric one 75 kgf·m/s.
        u("hp", 550 * FOOT * POUND_FORCE, "HP", "bhp", *_words("horsepower")),
        u("PS", 75 * KILOGRAM_FORCE, "metric horsepower", "CV", "cv"),
        u("BTU/h", IT_BTU / HOUR, "Btu/h", "BTU/hr", "Btu/hr", "BTUh"),
    ]


def _frequency() -> list[Unit]:
    u = partial(_unit, FREQUENCY)
    return [
        u("Hz", 1, "hz", "hertz", "cps", "cycles per second"),
        u("kHz", 1000, "khz", "KHz", "kilohertz"),
        u("MHz", 10**6, "Mhz", "MHZ", "megahertz"),
        u("GHz", 10**9, "Ghz", "GHZ", "gigahertz"),
        u("THz", 10**12, "terahertz"),
        # NIST SP 811 B.8: revolutions per minute as a rotational frequency, 1 r/min = 1/60 s⁻¹.
        u("rpm", Fraction(1, 60), "RPM", "r/min", "rev/min", "revolutions per minute"),
        u("rps", 1, "r/s", "rev/s", "revolutions per second"),
        u("/s", 1, "per second", "per sec"),
        u("/min", Fraction(1, 60), "per minute", "per min"),
        u("/h", 1 / HOUR, "per hour", "per hr"),
    ]


def _force() -> list[Unit]:
    u = partial(_unit, FORCE)
    return [
        u("N", 1, *_words("newton")),
        u("kN", 1000, *_words("kilonewton")),
        u("MN", 10**6, *_words("meganewton")),
        u("mN", Fraction(1, 1000), *_words("millinewton")),
        u("lbf", POUND_FORCE, "lbsf", *_words("pound-force", "pound force"), "pounds-force", "pounds force"),
        u("ozf", POUND_FORCE / 16, *_words("ounce-force")),
        u("kgf", KILOGRAM_FORCE, "kp", *_words("kilogram-force", "kilogram force", "kilopond")),
        u("dyn", Fraction(1, 10**5), *_words("dyne")),  # NIST SP 811 B.8
    ]


def _density() -> list[Unit]:
    u = partial(_unit, DENSITY)
    return [
        u("kg/m³", 1, "kg/m3", "kg/m^3", "kg·m⁻³", "g/L", "g/l", "kg/cu m"),
        u("g/cm³", 1000, "g/cm3", "g/cm^3", "g/cc", "g/mL", "g/ml", "kg/L", "kg/l"),
        u("mg/L", Fraction(1, 1000), "mg/l", "g/m³", "g/m3"),
        u("mg/dL", Fraction(1, 100), "mg/dl"),
        u("µg/m³", Fraction(1, 10**9), "μg/m³", "ug/m3", "µg/m3", "μg/m3", "mcg/m3"),
        u("mg/m³", Fraction(1, 10**6), "mg/m3"),
        u("µg/L", Fraction(1, 10**6), "μg/L", "ug/L", "ug/l", "µg/l"),
        u("ng/mL", Fraction(1, 10**6), "ng/ml"),
        u("lb/ft³", POUND / FOOT**3, "lb/ft3", "lb/cu ft", "pcf"),
    ]


def _amount_concentration() -> list[Unit]:
    u = partial(_unit, AMOUNT_CONCENTRATION)
    return [
        u("mol/m³", 1, "mol/m3"),
        u("mol/L", 1000, "mol/l"),
        u("mmol/L", 1, "mmol/l", "mM"),
        u("µmol/L", Fraction(1, 1000), "μmol/L", "umol/L", "µmol/l", "umol/l", "µM", "μM", "uM"),
        u("nmol/L", Fraction(1, 10**6), "nmol/l", "nM"),
    ]


def _volumetric_flow() -> list[Unit]:
    u = partial(_unit, VOLUMETRIC_FLOW)
    return [
        u("m³/s", 1, "m3/s", "m^3/s"),
        u("m³/h", Fraction(1, HOUR), "m3/h", "m^3/h", "m3/hr", "m³/hr"),
        u("L/s", LITRE, "l/s", "lps"),
        u("L/min", LITRE / 60, "l/min", "lpm", "LPM"),
        u("L/h", LITRE / HOUR, "l/h", "lph", "L/hr", "l/hr"),
        u("mL/min", LITRE / 60_000, "ml/min"),
        u("mL/h", LITRE / (1000 * HOUR), "ml/h", "ml/hr", "mL/hr"),
        u("cfm", FOOT**3 / 60, "CFM", "ft³/min", "ft3/min", "cu ft/min"),
        u("gpm", US_GALLON / 60, "GPM", "gal/min"),
        u("gph", US_GALLON / HOUR, "GPH", "gal/h", "gal/hr"),
    ]


def _mass_flow() -> list[Unit]:
    u = partial(_unit, MASS_FLOW)
    return [
        u("kg/s", 1),
        u("kg/h", Fraction(1, HOUR), "kg/hr"),
        u("kg/min", Fraction(1, 60)),
        u("g/s", Fraction(1, 1000)),
        u("g/min", Fraction(1, 60_000)),
        u("g/h", Fraction(1, 1000 * HOUR), "g/hr"),
        u("t/h", Fraction(1000, HOUR), "t/hr", "tph"),
        u("lb/h", POUND / HOUR, "lb/hr", "lbs/h", "lbs/hr", "pph"),
        u("lb/s", POUND, "lbs/s"),
    ]


def _angle() -> list[Unit]:
    # SI Brochure Table 8: 1° = π/180 rad, 1′ = 1°/60, 1″ = 1′/60; the gon is a
    # 400th and the turn a whole of 2π rad (ISO 80000-3).
    u = partial(_unit, ANGLE)
    degree = PI / 180
    return [
        u("rad", 1, *_words("radian")),
        u("mrad", Fraction(1, 1000), *_words("milliradian")),
        u("°", degree, "deg", "degs", *_words("degree"), "arc degree", "arc degrees"),
        u("arcmin", degree / 60, "arcmins", *_words("arcminute", "minute of arc")),
        u("arcsec", degree / 3600, "arcsecs", *_words("arcsecond", "second of arc")),
        u("gon", PI / 200, "gons", "grad", "grads", *_words("gradian")),
        u("turn", 2 * PI, "turns", "rev", "revs", *_words("revolution")),
    ]


def _electric() -> list[Unit]:
    current, voltage = partial(_unit, CURRENT), partial(_unit, VOLTAGE)
    resistance, charge = partial(_unit, RESISTANCE), partial(_unit, CHARGE)
    return [
        current("A", 1, "amp", "amps", *_words("ampere")),
        current("mA", Fraction(1, 1000), *_words("milliamp", "milliampere")),
        current("µA", Fraction(1, 10**6), "μA", "uA", *_words("microamp", "microampere")),
        current("kA", 1000, *_words("kiloamp", "kiloampere")),
        voltage("V", 1, "VDC", "VAC", "Vdc", "Vac", *_words("volt")),
        voltage("mV", Fraction(1, 1000), *_words("millivolt")),
        voltage("µV", Fraction(1, 10**6), "μV", "uV", *_words("microvolt")),
        voltage("kV", 1000, *_words("kilovolt")),
        resistance("Ω", 1, "Ω", "ohm", "ohms"),  # U+03A9 and the ohm sign U+2126
        resistance("kΩ", 1000, "kΩ", "kohm", "kohms", "kiloohm", "kiloohms", "kilohm", "kilohms"),
        resistance("MΩ", 10**6, "MΩ", "Mohm", "Mohms", "megohm", "megohms", "megaohm", "megaohms"),
        resistance("mΩ", Fraction(1, 1000), "mΩ", "mohm", "milliohm", "milliohms"),
        charge("coulomb", 1, "coulombs"),
        charge("Ah", HOUR, "A·h", "A h", "amp hour", "amp hours", "amp-hour", "amp-hours", *_words("ampere hour")),
        charge("mAh", HOUR / 1000, "mA·h", "mA h", "milliamp hour", "milliamp hours", "milliamp-hours"),
    ]


def _data_rate() -> list[Unit]:
    u = partial(_unit, DATA_RATE)
    units = [
        u("bit/s", Fraction(1, 8), "bps", "b/s", "bits/s", "bits per second"),
        u("B/s", 1, "bytes/s", "bytes per second"),
    ]
    for power, (prefix, word) in enumerate([("k", "kilo"), ("M", "mega"), ("G", "giga"), ("T", "tera")], start=1):
        upper = prefix.upper()
        bits = [f"{prefix}bps", f"{prefix}b/s", f"{prefix}bits/s", f"{word}bits per second"]
        if upper != prefix:
            bits += [f"{upper}bps", f"{upper}bit/s"]
        units.append(u(f"{prefix}bit/s", Fraction(1000**power, 8), *bits))
        units.append(u(f"{prefix}B/s", 1000**power, *((f"{upper}B/s", f"{upper}Bps") if upper != prefix else
                                                      (f"{prefix}Bps",)), f"{word}bytes per second"))
        units.append(u(f"{upper}iB/s", 1024**power))
    return units


def _amount() -> list[Unit]:
    u = partial(_unit, AMOUNT)
    return [
        u("mol", 1, "mols", *_words("mole")),
        u("mmol", Fraction(1, 1000), "mmols", *_words("millimole")),
        u("µmol", Fraction(1, 10**6), "μmol", "umol", *_words("micromole")),
        u("nmol", Fraction(1, 10**9), *_words("nanomole")),
        u("kmol", 1000, *_words("kilomole")),
    ]


def _count() -> list[Unit]:
    u = partial(_unit, COUNT)
    return [
        u("pcs", 1, "pc", "pcs.", "pce", "piece", "pieces", "ea", "each", "items", "item"),
        u("pair", 2, "pairs", "pr"),
        u("dozen", 12, "dozens", "doz", "dz"),
        u("gross", 144),
    ]


def _luminous_intensity() -> list[Unit]:
    return [_unit(LUMINOUS_INTENSITY, "cd", 1, *_words("candela"))]


#: Every dimension's units, in the order the catalogue lists them.
ALL_UNITS: tuple[Unit, ...] = tuple(
    _mass() + _length() + _area() + _volume() + _time() + _temperature() + _ratio() + _data_size()
    + _speed() + _acceleration() + _pressure() + _energy() + _torque() + _power() + _frequency()
    + _force() + _density() + _amount_concentration() + _volumetric_flow() + _mass_flow() + _angle()
    + _electric() + _data_rate() + _amount() + _count() + _luminous_intensity()
)

CATALOGUE = UnitTable(ALL_UNITS)
"""Every built-in unit under all its spellings; `CATALOGUE.dimension("mass")` narrows it."""


# Names with more than one meaning: the catalogue reads each by a documented default
# (docs/units.md, "Names with more than one meaning"), and `choose` gives the other readings.
_IMPERIAL_VOLUMES = [
    ("gal", IMPERIAL_GALLON, ("gals", "gallon", "gallons")),
    ("qt", IMPERIAL_GALLON / 4, ("qts", "quart", "quarts")),
    ("pt", IMPERIAL_GALLON / 8, ("pts", "pint", "pints")),
    ("fl oz", IMPERIAL_FLUID_OUNCE, ("floz", "fl. oz.", "fluid ounce", "fluid ounces")),
    ("cup", IMPERIAL_GALLON / 16, ("cups",)),  # the imperial half-pint (NIST Handbook 44 Appendix C)
]
_TONS = {"short": 2000 * POUND, "long": 2240 * POUND, "metric": Fraction(1000)}
_CALORIES = {"thermochemical": THERMOCHEMICAL_CALORIE, "international": IT_CALORIE}


def choose(
    table: UnitTable | None = None,
    *,
    volume: str = "us",
    ton: str = "short",
    kilobyte: str = "decimal",
    calorie: str = "thermochemical",
) -> UnitTable:
    """The catalogue (or `table`) with the other reading of names that have more than one meaning.

    `volume="imperial"`: gal, qt, pt, fl oz and cup are the imperial measures (US by default;
    "US gal" and "imp gal" keep their own meaning either way). `ton="long"` or `"metric"`: "ton"
    and "tons" are 2240 lb or 1000 kg (2000 lb by default). `kilobyte="binary"`: KB, MB, GB, TB
    and PB are powers of 1024 (kB, kilobyte and the IEC KiB... are unchanged). `calorie=
    "international"`: cal, Cal and kcal are the International Table calorie (4.1868 J).
    """
    base = CATALOGUE if table is None else table
    _check("volume", volume, ("us", "imperial"))
    _check("ton", ton, tuple(_TONS))
    _check("kilobyte", kilobyte, ("decimal", "binary"))
    _check("calorie", calorie, tuple(_CALORIES))
    changed: list[Unit] = []
    if volume == "imperial":
        changed += [_unit(VOLUME, symbol, factor, *spellings) for symbol, factor, spellings in _IMPERIAL_VOLUMES]
    if ton != "short":
        changed.append(_unit(MASS, "ton", _TONS[ton], "tons"))
    if kilobyte == "binary":
        for power, prefix in enumerate("KMGTP", start=1):
            changed.append(_unit(DATA_SIZE, f"{prefix}B", 1024**power))
    if calorie != "thermochemical":
        size = _CALORIES[calorie]
        changed.append(_unit(ENERGY, "cal", size, *_words("calorie")))
        changed.append(_unit(ENERGY, "kcal", 1000 * size, "Cal", "Cals", "kcals", *_words("kilocalorie", "Calorie")))
    return base | UnitTable(changed) if changed else base


def _check(name: str, value: str, choices: tuple[str, ...]) -> None:
    if value not in choices:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, choices))}, not {value!r}")
