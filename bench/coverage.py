"""Spelling coverage: what share of the everyday spellings of each dimension the catalogue reads.

    .venv/bin/python bench/coverage.py [--missing]

For each dimension, `SPELLINGS` lists the spellings people write after a
number (symbols, names, plurals, abbreviations, the case variants of typed
data), drawn up from style guides and everyday text, not from the catalogue:
it holds spellings the catalogue does not read as well. Each is weighted by
how often English text uses it (wordfreq's `word_frequency`, case-folded;
a spelling it does not know gets the floor weight 1e-8). A spelling counts as
read when ``kestrel.normalize(["1 " + spelling], target)`` converts, through
the table or the tag pass. Printed: per dimension, the weighted share, the
plain share (each spelling counted once), the weighted share of the spellings
that name one unit only (`AMBIGUOUS` lists those refused on purpose), and
with --missing the spellings not read.
The weights are those of the word, not of its use as a unit: "stone" and
"pound" weigh in with their other meanings, so the weighted figures are a
rough guide; the plain share is given beside them.
"""

from __future__ import annotations

import argparse
import math

import kestrel

#: dimension -> (target unit, spellings people write)
SPELLINGS: dict[str, tuple[str, list[str]]] = {
    "mass": ("kg", "kg kgs kilogram kilograms kilo kilos g gram grams gm gms mg milligram milligrams µg mcg ug "
                   "t tonne tonnes ton tons lb lbs pound pounds oz ounce ounces st stone stones KG Kg Kgs KGS "
                   "Kilograms LB LBS Lbs Lb Grams G grains carat carats cwt hundredweight slug slugs ozt "
                   "dwt".split() + ["troy ounce", "troy ounces"]),
    "length": ("m", "m metre metres meter meters km kms kilometre kilometres kilometer kilometers cm centimetre "
                    "centimetres centimeter centimeters mm millimetre millimetres millimeter millimeters µm um "
                    "micron microns nm in inch inches ft foot feet yd yard yards mi mile miles nmi CM MM KM Km "
                    "Cm M Ft FT IN Inches Feet Miles dm furlong furlongs Å angstrom au chain chains rod rods ly "
                    "parsec parsecs".split() + ["light year", "light years", "light-years"]),
    "area": ("m²", ["m²", "m2", "sq m", "sq. m", "square metres", "square meters", "km²", "km2", "sq km",
                    "square kilometres", "km squared", "cm²", "cm2", "ft²", "sq ft", "sqft", "square feet",
                    "sq. ft.", "in²", "sq in", "square inches", "ha", "hectare", "hectares", "acre", "acres",
                    "ac", "sq mi", "square miles", "mm²", "mm2", "yd²", "sq yd", "square yards", "Sq Ft", "SQFT"]),
    "volume": ("L", "L l litre litres liter liters mL ml millilitre millilitres milliliter milliliters cL cl dL "
                    "dl m³ m3 cc cm³ cm3 gal gallon gallons qt quart quarts pt pint pints cup cups tbsp "
                    "tablespoon tablespoons tsp teaspoon teaspoons floz barrel barrels bbl ML ML. LTR ltr Ltr "
                    "Liters Litres".split() + ["fl oz", "fluid ounce", "fluid ounces", "cubic feet", "cu ft",
                                               "cubic meters", "cubic metres", "km³"]),
    "time": ("s", "s sec secs second seconds ms millisecond milliseconds µs us microsecond microseconds ns "
                  "nanosecond nanoseconds min mins minute minutes h hr hrs hour hours d day days wk week weeks "
                  "yr yrs year years month months mo decade decades century centuries fortnight Hours Minutes "
                  "Seconds Days Years HR HRS MIN SEC".split()),
    "temperature": ("°C", ["°C", "C", "℃", "degC", "deg C", "degrees C", "celsius", "Celsius", "degrees Celsius",
                           "°F", "F", "℉", "degF", "deg F", "degrees F", "fahrenheit", "Fahrenheit",
                           "degrees Fahrenheit", "K", "kelvin", "Kelvin", "°c", "°f", "ºC", "ºF", "degrees",
                           "centigrade"]),
    "ratio": ("%", ["%", "percent", "per cent", "pct", "‰", "permille", "ppm", "ppb", "bp", "basis points",
                    "bps", "Percent", "PCT", "percentage points", "pp"]),
    "data size": ("B", "B byte bytes kB KB kilobyte kilobytes MB megabyte megabytes GB gigabyte gigabytes TB "
                       "terabyte terabytes PB KiB MiB GiB TiB bit bits kbit Mbit Gbit kb Mb Gb Kb mb gb tb Gigs "
                       "gigs gig".split()),
    "speed": ("km/h", ["km/h", "kph", "kmh", "km/hr", "kmph", "mph", "MPH", "m/s", "knots", "knot", "kn", "kt",
                       "kts", "ft/s", "fps", "miles per hour", "kilometers per hour", "kilometres per hour",
                       "meters per second", "km per hour", "mi/h", "Km/h", "KPH", "KMH", "mach"]),
    "acceleration": ("m/s²", ["m/s²", "m/s^2", "m/s2", "g", "G", "g0", "gn", "ft/s²", "ft/s2",
                              "meters per second squared", "Gal", "m·s⁻²"]),
    "pressure": ("Pa", ["Pa", "kPa", "MPa", "hPa", "GPa", "bar", "bars", "mbar", "mb", "atm", "psi", "PSI", "psig",
                        "psia", "ksi", "mmHg", "mm Hg", "inHg", "torr", "Torr", "pascal", "pascals", "kilopascals",
                        "atmospheres", "millibars", "Bar", "KPA", "kpa", "MPA", "cmH2O", "inH2O", "N/m²", "N/mm²"]),
    "energy": ("J", ["J", "kJ", "MJ", "GJ", "joule", "joules", "kWh", "kwh", "KWH", "Wh", "MWh", "GWh", "TWh",
                     "kcal", "Cal", "cal", "calorie", "calories", "Calories", "kilocalories", "BTU", "Btu", "btu",
                     "BTUs", "eV", "keV", "MeV", "erg", "therm", "therms", "ft-lb", "ft·lbf", "kW·h", "kW h",
                     "kilowatt hours", "kilowatt-hours", "KCAL", "Kcal", "kJ/mol"]),
    "torque": ("N·m", ["N·m", "N m", "Nm", "N-m", "N*m", "kN·m", "lb-ft", "lbf·ft", "ft-lbs", "lb ft", "in-lb",
                       "in-lbs", "newton metres", "newton meters", "NM", "Nm.", "kgf·m"]),
    "power": ("W", ["W", "kW", "MW", "GW", "mW", "watt", "watts", "kilowatt", "kilowatts", "megawatts", "hp", "HP",
                    "bhp", "horsepower", "PS", "BTU/h", "kw", "KW", "Watts", "TW", "kVA", "VA"]),
    "frequency": ("Hz", ["Hz", "kHz", "MHz", "GHz", "THz", "hertz", "rpm", "RPM", "r/min", "rev/min", "hz", "Mhz",
                         "Ghz", "KHz", "MHZ", "GHZ", "bpm", "per second", "1/s", "cps"]),
    "force": ("N", ["N", "kN", "MN", "mN", "newton", "newtons", "kilonewtons", "lbf", "kgf", "kp", "dyn", "dyne",
                    "pound-force", "pounds-force", "ozf", "tonf", "KN", "kn"]),
    "density": ("kg/m³", ["kg/m³", "kg/m3", "g/cm³", "g/cm3", "g/cc", "g/mL", "g/ml", "kg/L", "g/L", "g/l", "mg/L",
                          "mg/l", "mg/dL", "mg/dl", "µg/m³", "ug/m3", "µg/L", "ng/mL", "lb/ft³", "lb/ft3", "ppm",
                          "kg/l", "mg/m³", "mg/m3", "g/m³", "lb/gal", "oz/in³"]),
    "amount concentration": ("mol/L", ["mol/L", "mol/l", "mmol/L", "mmol/l", "µmol/L", "umol/L", "nmol/L", "M",
                                       "mM", "µM", "uM", "nM", "mol/m³", "mol/dm³", "mEq/L", "molar"]),
    "volumetric flow": ("L/min", ["L/min", "l/min", "lpm", "LPM", "L/s", "l/s", "L/h", "m³/h", "m3/h", "m³/s",
                                  "m3/s", "cfm", "CFM", "gpm", "GPM", "gph", "mL/min", "ml/min", "mL/h", "ml/hr",
                                  "cc/min", "gal/min", "ft³/min", "cumecs", "MGD"]),
    "mass flow": ("kg/h", ["kg/h", "kg/hr", "kg/s", "kg/min", "g/s", "g/min", "g/h", "t/h", "tph", "lb/h", "lb/hr",
                           "lbs/hr", "lb/s", "pph", "t/day", "tpd"]),
    "angle": ("°", ["°", "deg", "degree", "degrees", "rad", "radian", "radians", "mrad", "arcmin", "arcsec",
                    "arcminutes", "arcseconds", "grad", "gon", "turn", "turns", "rev", "revolutions", "Deg",
                    "DEG", "mil", "µrad"]),
    "current": ("A", ["A", "mA", "µA", "uA", "kA", "amp", "amps", "ampere", "amperes", "milliamps", "Amps", "AMP",
                      "ma", "nA"]),
    "voltage": ("V", ["V", "mV", "kV", "µV", "uV", "volt", "volts", "millivolts", "kilovolts", "Volts", "VAC",
                      "VDC", "v", "kv", "KV", "MV"]),
    "resistance": ("Ω", ["Ω", "Ω", "ohm", "ohms", "kΩ", "kohm", "kohms", "MΩ", "Mohm", "megohm", "mΩ",
                         "milliohm", "K", "k", "Ohms", "OHM", "kiloohms", "R"]),
    "charge": ("mAh", ["mAh", "Ah", "mA·h", "amp hours", "amp-hours", "coulomb", "coulombs", "C", "µC", "nC",
                       "mah", "MAH", "Wh", "kAh"]),
    "data rate": ("bit/s", ["bit/s", "bps", "kbps", "Kbps", "Mbps", "Gbps", "Tbps", "kb/s", "Mb/s", "Gb/s",
                            "MB/s", "KB/s", "kB/s", "GB/s", "MBps", "mbps", "gbps", "Mbit/s", "Gbit/s",
                            "bits per second", "megabits per second", "MiB/s", "baud"]),
    "amount": ("mol", ["mol", "mole", "moles", "mmol", "millimoles", "µmol", "umol", "micromoles", "nmol",
                       "kmol", "mols", "Mol"]),
    "count": ("pcs", ["pcs", "pc", "piece", "pieces", "ea", "each", "pair", "pairs", "dozen", "doz", "gross",
                      "units", "unit", "items", "count", "ct", "pk", "pack", "PCS", "Pcs", "x"]),
}

_FLOOR = 1e-8

#: Spellings refused on purpose, because they name more than one unit (docs/units.md): counted as
#: not read in the first two figures, and left out of the third.
AMBIGUOUS = {
    "mass": {"G", "cwt", "hundredweight"}, "length": {"MM"}, "temperature": {"degrees"}, "ratio": {"bps", "pp"},
    "data size": {"Kb", "mb", "gb", "tb"}, "acceleration": {"g", "G", "Gal"}, "pressure": {"MPA", "psig"},
    "energy": {"therm", "therms"}, "force": {"kn"}, "frequency": {"bpm"},
    "amount concentration": {"M", "molar"}, "angle": {"mil"}, "current": {"ma"}, "resistance": {"R", "k", "K"},
    "charge": {"C", "mah", "MAH"}, "data rate": {"mbps", "gbps"}, "count": {"x", "unit", "units", "count", "ct"},
    "mass flow": {"tpd"}, "power": {"VA", "kVA"},
}


def _reads(spelling: str, target: str) -> bool:
    try:
        [value] = kestrel.normalize([f"1 {spelling}"], target, errors="nan")
    except ValueError:
        return False
    return not math.isnan(value)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--missing", action="store_true", help="list the spellings not read")
    args = parser.parse_args()
    from wordfreq import word_frequency

    print(f"{'dimension':22} {'weighted':>8} {'plain':>7} {'unambiguous':>11} {'spellings':>9}")
    for dimension, (target, spellings) in SPELLINGS.items():
        weights = {s: max(word_frequency(s, "en"), _FLOOR) for s in dict.fromkeys(spellings)}
        read = {s for s in weights if _reads(s, target)}
        weighted = sum(weights[s] for s in read) / sum(weights.values())
        plain = len(read) / len(weights)
        clear = {s: w for s, w in weights.items() if s not in AMBIGUOUS.get(dimension, set())}
        unambiguous = sum(clear[s] for s in read if s in clear) / sum(clear.values())
        print(f"{dimension:22} {weighted:8.1%} {plain:7.1%} {unambiguous:11.1%} {len(weights):9}")
        if args.missing:
            missing = sorted(set(weights) - read, key=lambda s: -weights[s])
            print("    not read:", ", ".join(missing))


if __name__ == "__main__":
    main()
