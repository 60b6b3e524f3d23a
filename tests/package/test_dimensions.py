"""Dimensions: vectors over base quantities, the names people type, and which units convert into which."""

from __future__ import annotations

from fractions import Fraction as F

import pytest

import kestrel
from kestrel import CATALOGUE
from kestrel.dimensions import NAMED, dimension_name, vector, with_article


@pytest.mark.parametrize(
    ("typed", "name"),
    [("data", "data size"), ("Data Size", "data size"), ("data_size", "data size"), ("DATA-SIZE", "data size"),
     ("Pressure", "pressure"), ("  velocity ", "speed"), ("amount of substance", "amount"), ("parsecs", None)],
)
def test_dimension_names_people_type(typed: str, name: str | None) -> None:
    assert dimension_name(typed) == name
    if name is not None:
        assert CATALOGUE.dimension(typed).dimensions == (name,)


def test_unknown_dimension_lists_the_known_ones() -> None:
    with pytest.raises(ValueError, match=r"unknown dimension 'colour' \(known: mass, length"):
        CATALOGUE.dimension("colour")


def test_every_unit_has_a_named_dimension_with_a_vector() -> None:
    assert set(CATALOGUE.dimensions) == set(NAMED)


def test_vectors_of_derived_dimensions() -> None:
    assert NAMED["pressure"] == vector(mass=1, length=-1, time=-2)
    assert NAMED["energy"] == NAMED["torque"] != NAMED["power"]
    assert NAMED["angle"] != NAMED["ratio"] != NAMED["count"]
    with pytest.raises(ValueError, match="unknown base"):
        vector(colour=1)


@pytest.mark.parametrize(("name", "phrase"), [("length", "a length"), ("energy", "an energy"),
                                              ("amount", "an amount"), ("data size", "a data size")])
def test_article(name: str, phrase: str) -> None:
    assert with_article(name) == phrase


@pytest.mark.parametrize(
    ("text", "to", "expected"),
    [
        # Units of a dimension that shares its vector convert; the same factor either way.
        ("5 N·m", "J", F(5)), ("2 kWh", "ft·lbf", F(2 * 3_600_000) / (F("0.3048") * F("0.45359237") * F("9.80665"))),
        ("3 g/L", "kg/m³", F(3)), ("150 mg/dL", "mg/L", F(1500)),
    ],
)
def test_shared_vectors_convert(text: str, to: str, expected: F) -> None:
    assert kestrel.normalize([text], to) == [float(expected)]


def test_angle_is_not_a_ratio_and_count_is_not_a_ratio() -> None:
    with pytest.raises(kestrel.NormalizeError) as caught:
        kestrel.normalize(["5 rad"], "%")
    assert caught.value.kind == "DIMENSION_ERROR"
    assert kestrel.normalize(["5 pcs", "2 dozen"], "pcs") == [5.0, 24.0]
