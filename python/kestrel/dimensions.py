"""Dimensions: exponents over base quantities, and the names people give them.

A dimension is a vector of integer exponents over `BASES` (length, mass,
time, ...). Angle, information and count are bases of their own, so a radian
is not a plain ratio, a byte is not a count and "6 pcs" is not "6 %". Every
catalogue unit belongs to a named dimension ("mass", "pressure", ...); two
names may share a vector (energy and torque, both M L² T⁻²), and a unit
converts into any unit of the same vector. `dimension_name` reads the names
people type ("Data", "data_size", "velocity") into the catalogue's own.
"""

from __future__ import annotations

from typing import TypeAlias

#: The base quantities, in the order of a vector's exponents.
BASES: tuple[str, ...] = (
    "length", "mass", "time", "temperature", "current", "amount", "luminous intensity",
    "information", "angle", "count",
)

Vector: TypeAlias = tuple[int, ...]


def vector(**exponents: int) -> Vector:
    """The vector with the given exponents, named by base (spaces as "_"): vector(length=1, time=-1)."""
    unknown = set(exponents) - {b.replace(" ", "_") for b in BASES}
    if unknown:
        raise ValueError(f"unknown base quantities: {', '.join(sorted(unknown))}")
    return tuple(exponents.get(b.replace(" ", "_"), 0) for b in BASES)


DIMENSIONLESS: Vector = vector()


def times(a: Vector, b: Vector, power: int = 1) -> Vector:
    """The vector of a product a · b^power."""
    return tuple(x + power * y for x, y in zip(a, b, strict=True))


def scaled(a: Vector, power: int) -> Vector:
    """The vector of a^power."""
    return tuple(power * x for x in a)


#: Every named dimension of the catalogue and its vector.
NAMED: dict[str, Vector] = {
    "mass": vector(mass=1),
    "length": vector(length=1),
    "area": vector(length=2),
    "volume": vector(length=3),
    "time": vector(time=1),
    "temperature": vector(temperature=1),
    "ratio": DIMENSIONLESS,
    "data size": vector(information=1),
    "speed": vector(length=1, time=-1),
    "acceleration": vector(length=1, time=-2),
    "pressure": vector(mass=1, length=-1, time=-2),
    "energy": vector(mass=1, length=2, time=-2),
    "torque": vector(mass=1, length=2, time=-2),
    "power": vector(mass=1, length=2, time=-3),
    "frequency": vector(time=-1),
    "force": vector(mass=1, length=1, time=-2),
    "density": vector(mass=1, length=-3),
    "amount concentration": vector(amount=1, length=-3),
    "volumetric flow": vector(length=3, time=-1),
    "mass flow": vector(mass=1, time=-1),
    "angle": vector(angle=1),
    "current": vector(current=1),
    "voltage": vector(mass=1, length=2, time=-3, current=-1),
    "resistance": vector(mass=1, length=2, time=-3, current=-2),
    "charge": vector(current=1, time=1),
    "data rate": vector(information=1, time=-1),
    "amount": vector(amount=1),
    "count": vector(count=1),
    "luminous intensity": vector(luminous_intensity=1),
}

#: Other names people type for a dimension (compared after `fold`).
ALIASES: dict[str, str] = {
    "data": "data size", "information": "data size", "storage": "data size", "file size": "data size",
    "size": "data size", "bytes": "data size",
    "distance": "length", "duration": "time", "temp": "temperature",
    "percentage": "ratio", "fraction": "ratio", "proportion": "ratio",
    "velocity": "speed", "work": "energy", "heat": "energy", "moment": "torque",
    "mass concentration": "density", "concentration": "density",
    "molar concentration": "amount concentration", "molarity": "amount concentration",
    "flow": "volumetric flow", "flow rate": "volumetric flow", "volume flow": "volumetric flow",
    "mass flow rate": "mass flow", "electric current": "current", "electric potential": "voltage",
    "potential difference": "voltage", "electrical resistance": "resistance", "electric charge": "charge",
    "bandwidth": "data rate", "bit rate": "data rate", "bitrate": "data rate", "throughput": "data rate",
    "amount of substance": "amount", "substance": "amount", "quantity": "count", "pieces": "count",
    "rotational speed": "frequency", "plane angle": "angle",
}


def fold(text: str) -> str:
    """A dimension name as compared: case-folded, "_" and "-" as spaces, runs of spaces as one."""
    return " ".join(text.casefold().replace("_", " ").replace("-", " ").split())


def dimension_name(text: str) -> str | None:
    """The catalogue's name for a dimension as people type it ("Data", "data_size"), or None."""
    folded = fold(text)
    if folded in NAMED:
        return folded
    return ALIASES.get(folded)


def vector_of(name: str) -> Vector | None:
    """The vector of a named dimension; None for a name of one's own ("money")."""
    return NAMED.get(name)


_VOWEL_SOUNDS = ("a", "e", "i", "o", "u")


def with_article(name: str) -> str:
    """The dimension as the end of a sentence names it: "a length", "an energy"."""
    return f"{'an' if name.startswith(_VOWEL_SOUNDS) else 'a'} {name}"


def same_kind(a: str, b: str) -> bool:
    """Whether units of the dimensions named a and b convert into each other (same vector, or same name)."""
    if a == b:
        return True
    va, vb = vector_of(a), vector_of(b)
    return va is not None and va == vb
