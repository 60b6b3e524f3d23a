"""Targets the table does not list ("mm/s", "kN·m", "µg/dL"), read once from their tag, exactly."""

from __future__ import annotations

import math
import struct
from fractions import Fraction as F

import pytest

import kestrel
from kestrel import CATALOGUE, Unit, UnitTable

INCH, POUND, G0, HOUR = F("0.0254"), F("0.45359237"), F("9.80665"), F(3600)

# (target, text, exact value of the text in the target), each written from the units' definitions.
CONVERSIONS = [
    ("mm/s", "5 km/h", 5 * F(10**6, 3600)),
    ("mm/s", "1 in/s", 1000 * INCH),
    ("mm/s", "2 mph", 2 * 1760 * 36 * INCH * 1000 / HOUR),
    ("mm/s", "7", F(7)),  # a bare number is read in the target
    ("ft/min", "1 m/s", 60 / (12 * INCH)),
    ("kN·m", "3 lbf·ft", 3 * POUND * G0 * 12 * INCH / 1000),
    ("kN·m", "2 kJ", F(2)),  # torque and energy share a vector
    ("µg/dL", "1 kg/L", F(10**8)),
    ("g/cm3", "1 lb/ft³", POUND / (12 * INCH) ** 3 / 1000),
    ("Mm", "3 km", F(3, 1000)),
    ("km³", "1 cubic mile", (1760 * 36 * INCH) ** 3 / 10**9),
    ("MWh", "0.1 GJ", F(10**8) / (10**6 * HOUR)),
    ("lbf/in²", "1 atm", 101325 * INCH**2 / (POUND * G0)),
    ("kg/(m·s²)", "1.5 kPa", F(1500)),
]


def _bits(x: float) -> bytes:
    return struct.pack("<d", x)


@pytest.mark.parametrize(("to", "text", "expected"), CONVERSIONS, ids=lambda x: str(x))
def test_exact_route_gives_the_correctly_rounded_value(to: str, text: str, expected: F) -> None:
    [value] = kestrel.normalize([text], to, rounding="exact")
    assert _bits(value) == _bits(float(expected))


@pytest.mark.parametrize(("to", "text", "expected"), CONVERSIONS, ids=lambda x: str(x))
def test_read_target_has_the_bits_of_a_table_that_lists_it(to: str, text: str, expected: F) -> None:
    # The same target, listed: every route gives the same bits whether the target was read or listed.
    unit = CATALOGUE.unit(to)
    listed = CATALOGUE | UnitTable([Unit(to, unit.dimension, unit.factor)])
    for rounding in ("steps", "exact"):
        read = kestrel.normalize([text, text], to, rounding=rounding)
        assert list(map(_bits, read)) == list(map(_bits, kestrel.normalize([text, text], to, units=listed,
                                                                             rounding=rounding)))
        assert math.isclose(read[0], float(expected), rel_tol=4 * 2.0**-52)


# (target, source, the same two as pint writes them)
PINT = [("mm/s", "km/h", "mm/s", "km/h"), ("ft/min", "m/s", "ft/min", "m/s"), ("kN·m", "lbf·ft", "kN*m", "lbf*ft"),
        ("µg/dL", "kg/L", "µg/dL", "kg/L"), ("g/cm3", "lb/ft³", "g/cm**3", "lb/ft**3"),
        ("lbf/in²", "Pa", "lbf/inch**2", "Pa"), ("km³", "mi³", "km**3", "mile**3"), ("MWh", "GJ", "MWh", "GJ")]


@pytest.mark.parametrize(("to", "source", "pint_to", "pint_source"), PINT)
def test_factors_agree_with_pint(to: str, source: str, pint_to: str, pint_source: str) -> None:
    pint = pytest.importorskip("pint")
    expected = pint.UnitRegistry().Quantity(1, pint_source).to(pint_to).magnitude
    [value] = kestrel.normalize([f"1 {source}"], to, errors="nan")
    assert value == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize(
    ("to", "message"),
    [
        ("km/L", "'km/L' is fuel economy, a reciprocal of volume per distance and not a factor"),
        ("L/100 km", "'L/100 km' is fuel economy"),
        ("mpg", "'mpg' is fuel economy"),
        ("W/m·K", "after '/' is ambiguous: write the product in parentheses"),
        ("m/s/s", "more than one '/'"),
        ("MM", r"unknown unit 'MM' \(did you mean 'mm', 'mM'\?\)"),
        ("kilogramms", r"unknown unit 'kilogramms' \(did you mean 'kilogrammes', 'kilograms', 'kilogramme'\?\)"),
        ("parsec", r"^unknown unit 'parsec'$"),
        ("m/s³", "'m/s³' is a length·time\\^-3, which is no dimension of the catalogue"),
        ("", "the tag is empty"),
    ],
)
def test_unreadable_targets_say_why(to: str, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        kestrel.normalize(["1 m/s"], to)
    with pytest.raises(ValueError, match=message):
        kestrel.audit(["1 m/s"], to)


def test_rows_of_another_dimension_are_refused_and_rows_read_by_the_tag_pass_convert() -> None:
    values = kestrel.normalize(["5 kg", "1 in/s", "3 furlongs/h", "x"], "mm/s", errors="nan")
    assert math.isnan(values[0]) and math.isnan(values[3])
    assert values[1:3] == [25.4, float(3 * 660 * 12 * INCH * 1000 / HOUR)]
    with pytest.raises(kestrel.NormalizeError, match="'kg' is a unit of mass, and the target 'mm/s' is a speed"):
        kestrel.normalize(["5 kg"], "mm/s")


def test_a_dimension_table_reads_only_targets_made_of_its_own_units() -> None:
    speed = CATALOGUE.dimension("speed")
    assert kestrel.normalize(["36 km/h"], "m/s", units=speed) == [10.0]
    with pytest.raises(ValueError, match="unknown unit 'mm/s'"):
        kestrel.normalize(["36 km/h"], "mm/s", units=speed)


def test_columns_audit_and_dask_read_the_same_target() -> None:
    np = pytest.importorskip("numpy")
    texts = ["5 km/h", "1 in/s", "2 mph", "7"]
    expected = kestrel.normalize(texts, "mm/s")
    assert kestrel.normalize(np.array(texts, dtype=object), "mm/s").tolist() == expected
    report = kestrel.audit(texts, "mm/s")
    assert report.largest == max(expected)
    dd = pytest.importorskip("dask.dataframe")
    pd = pytest.importorskip("pandas")
    from kestrel import dask as kestrel_dask

    series = dd.from_pandas(pd.Series(texts), npartitions=2)
    assert kestrel_dask.normalize(series, "mm/s").compute().tolist() == expected


def test_the_table_pickles_without_its_caches() -> None:
    import pickle

    kestrel.normalize(["1 in/s"], "mm/s")  # fills the caches of the catalogue
    back = pickle.loads(pickle.dumps(CATALOGUE))
    assert back == CATALOGUE and len(pickle.dumps(CATALOGUE)) < 100_000
    assert kestrel.normalize(["1 in/s"], "mm/s", units=back) == [25.4]
