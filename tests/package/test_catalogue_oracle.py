"""The catalogue's definitions against pint, an independent registry of units (a test dependency only)."""

from __future__ import annotations

import pytest

from kestrel.catalogue import ALL_UNITS
from kestrel.units import Unit

pint = pytest.importorskip("pint")

#: Each dimension's base unit, as pint writes it.
BASES = {
    "mass": "kg", "length": "m", "area": "m**2", "volume": "m**3", "time": "s", "ratio": "dimensionless",
    "data size": "byte", "speed": "m/s", "acceleration": "m/s**2", "pressure": "Pa", "energy": "J",
    "torque": "N*m", "power": "W", "frequency": "Hz", "force": "N", "density": "kg/m**3",
    "amount concentration": "mol/m**3", "volumetric flow": "m**3/s", "mass flow": "kg/s", "angle": "rad",
    "current": "A", "voltage": "V", "resistance": "ohm", "charge": "C", "data rate": "byte/s",
    "amount": "mol", "luminous intensity": "cd",
}

#: Symbols that pint spells otherwise.
PINT_NAMES = {
    "long ton": "long_ton", "mil": "thou", "ac": "acre", "fl oz": "fluid_ounce", "imp gal": "imperial_gallon",
    "imp pt": "imperial_pint", "imp qt": "imperial_quart", "imp fl oz": "imperial_fluid_ounce", "wk": "week",
    "mo": "month", "decade": "10 * year", "fraction": "dimensionless", "ppb": "1e-9", "bp": "1e-4",
    "g₀": "standard_gravity", "Torr": "torr", "PS": "metric_horsepower", "cfm": "ft**3/min",
    "gpm": "gallon/minute", "gph": "gallon/hour", "bbl": "oil_barrel", "/s": "1/s", "/min": "1/minute",
    "/h": "1/hour", "st": "stone", "fur": "furlong", "ly": "light_year", "ozt": "troy_ounce", "dwt": "pennyweight",
}

#: Where the catalogue differs from pint on purpose, and the standard it follows.
DIFFERENT_ON_PURPOSE = {
    # pint's Btu is the ISO 31-4 rounding 1055.056 J; NIST SP 811 B.8 defines Btu_IT = 1055.05585262 J.
    "BTU": "Btu_it", "BTU/h": "Btu_it/hour",
    # pint counts a revolution as 2π rad; NIST SP 811 B.8 reads r/min as a rotational frequency of 1/60 s⁻¹.
    "rpm": "1/minute", "rps": "1/second",
}

#: Units pint does not define (counts have no base in pint).
NOT_IN_PINT = {"pcs", "pair", "dozen", "gross"}


def _checked() -> list[Unit]:
    return [u for u in ALL_UNITS if u.dimension != "temperature" and u.symbol not in NOT_IN_PINT]


@pytest.fixture(scope="module")
def registry():  # type: ignore[no-untyped-def]
    return pint.UnitRegistry()


@pytest.mark.parametrize("unit", _checked(), ids=lambda u: u.symbol)
def test_factor_agrees_with_pint(registry, unit: Unit) -> None:  # type: ignore[no-untyped-def]
    name = DIFFERENT_ON_PURPOSE.get(unit.symbol) or PINT_NAMES.get(unit.symbol, unit.symbol)
    expected = registry.Quantity(name).to(BASES[unit.dimension]).magnitude
    assert float(unit.factor) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize(("symbol", "pint_name"), [("°C", "degC"), ("°F", "degF"), ("K", "kelvin"), ("°R", "degR")])
@pytest.mark.parametrize("value", [-40, 0, 37, 451])
def test_temperatures_agree_with_pint(registry, symbol: str, pint_name: str, value: int) -> None:  # type: ignore[no-untyped-def]
    unit = next(u for u in ALL_UNITS if u.symbol == symbol)
    expected = registry.Quantity(value, pint_name).to("degC").magnitude
    assert float(unit.to_base(value)) == pytest.approx(expected, rel=1e-12, abs=1e-12)


def test_every_unit_is_checked_or_named_as_absent() -> None:
    # A new dimension needs a base here, so that its units meet the oracle.
    assert {u.dimension for u in _checked()} <= set(BASES) | {"count"}


@pytest.mark.parametrize("unit", ALL_UNITS, ids=lambda u: u.symbol)
def test_no_factor_was_written_as_a_binary_float(unit: Unit) -> None:
    # 3600 / 1000 in Python is the float 3.6, whose exact value has a denominator of 2**51;
    # a definition's denominator is made of 2s, 5s, 3s, 127 and the like, never of fifty 2s alone.
    for number in (unit.factor, unit.offset):
        d = number.denominator
        assert d < 2**30 or d & (d - 1) != 0, number
