"""No wrong value: generated tags (prefixes × units × powers × quotients × spacing × case) against a Fraction reference.

The reference knows a few units from their definitions, the SI prefixes and
how the texts were put together; it gives the exact value, or "refused" where
a text could be read two ways (an upper-cased tag). kestrel must give a value
within one unit in the last place of an exact reading (the conversion rounds
twice today: the number and the factor), or NaN where the reference refuses.
"""

from __future__ import annotations

import math
import random
from fractions import Fraction as F

import pytest

import kestrel
from kestrel import CATALOGUE

# The reference's own units, from their definitions (SI Brochure; NIST SP 811).
UNITS = {
    "m": ("L", F(1)), "g": ("M", F(1, 1000)), "s": ("T", F(1)), "L": ("L3", F(1, 1000)), "Pa": ("P", F(1)),
    "J": ("E", F(1)), "W": ("W", F(1)), "N": ("F", F(1)), "Hz": ("f", F(1)), "mol": ("n", F(1)),
    "h": ("T", F(3600)), "min": ("T", F(60)), "ft": ("L", F("0.3048")), "lb": ("M", F("0.45359237")),
}
PREFIXES = {"": 0, "k": 3, "M": 6, "G": 9, "m": -3, "µ": -6, "n": -9, "c": -2, "d": -1, "h": 2, "T": 12,
            "p": -12, "da": 1}
#: Every SI prefix, for reading an upper-cased tag that names another unit ("PW" from "pW").
ALL_PREFIXES = {**PREFIXES, "P": 15, "E": 18, "Z": 21, "Y": 24, "f": -15, "a": -18, "u": -6}
PREFIXABLE = {"m", "g", "s", "L", "Pa", "J", "W", "N", "Hz", "mol"}
# What each generated shape means, as a dimension the reference names and a target of it.
TARGETS = {
    ("L", 1): "m", ("M", 1): "kg", ("T", 1): "s", ("L3", 1): "L", ("P", 1): "Pa", ("E", 1): "J", ("W", 1): "W",
    ("F", 1): "N", ("f", 1): "Hz", ("n", 1): "mol", ("L", 2): "m²", ("L", 3): "m³",
    ("L/T", 1): "m/s", ("M/L3", 1): "kg/m³", ("n/L3", 1): "mol/L", ("E", "·"): "J", ("L3/T", 1): "L/min",
    ("M/T", 1): "kg/s",
}
NUMBERS = ["1", "0.5", "2.75", "12", "3e2", "-4.125", "1000", "7.1e-3", "123456.789", "0.1"]


def _unit(rng: random.Random, allow_prefix: bool = True) -> tuple[str, str, F]:
    name = rng.choice(list(UNITS))
    dimension, factor = UNITS[name]
    prefix = rng.choice(list(PREFIXES)) if allow_prefix and name in PREFIXABLE else ""
    return prefix + name, dimension, factor * F(10) ** PREFIXES[prefix]


def _readings(upper: str) -> set[tuple[str, F]]:
    """Every unit the reference knows whose prefixed symbol, upper-cased, is `upper` ("MHZ": mHz and MHz)."""
    found = set()
    for name, (dimension, factor) in UNITS.items():
        for prefix, power in ALL_PREFIXES.items():
            if (prefix + name).upper() == upper and (not prefix or name in PREFIXABLE):
                found.add((dimension, factor * F(10) ** power))
    return found


def _case(tag: str, target: str, factor: F, rng: random.Random) -> tuple[str, set[F]]:
    """The tag, sometimes upper-cased, and the exact factors it may be read with (NaN is always allowed then)."""
    if rng.random() < 0.85:
        return tag, {factor}
    upper = tag.upper()
    readings = _readings(upper)
    if readings:  # a prefixed unit: it may be read as any unit of the target's kind it could be
        return upper, {v / CATALOGUE[target].factor for d, v in readings if TARGETS.get((d, 1)) == target}
    return upper, {factor}


def _generate(rng: random.Random) -> tuple[str, str, F | None] | None:
    """(tag, target, exact factor into the target), or None for a shape that has no target."""
    shape = rng.randrange(4)
    tag, dimension, factor = _unit(rng)
    if shape == 1 and dimension == "L":  # powers
        power = rng.choice([2, 3])
        form = rng.choice(["{u}{p}", "{u}^{p}", "{u}{s}", "sq {u}" if power == 2 else "cu {u}"])
        written = form.format(u=tag, p=power, s="²" if power == 2 else "³")
        return written, TARGETS["L", power], factor**power
    if shape == 2:  # quotients
        over, over_dimension, over_factor = _unit(rng, allow_prefix=False)
        key = {("L", "T"): "L/T", ("M", "L3"): "M/L3", ("n", "L3"): "n/L3", ("L3", "T"): "L3/T",
               ("M", "T"): "M/T"}.get((dimension, over_dimension))
        if key is None:
            return None
        separator = rng.choice(["/", " / ", " per "])
        target = TARGETS[key, 1]
        return f"{tag}{separator}{over}", target, factor / over_factor / CATALOGUE[target].factor
    if shape == 3 and dimension == "F":  # products: N·m is an energy
        separator = rng.choice(["·", "*", " ", "-"])
        return f"{tag}{separator}m", "J", factor
    target = TARGETS.get((dimension, 1))
    if target is None:
        return None
    return tag, target, factor / CATALOGUE[target].factor


@pytest.mark.parametrize("seed", range(4))
def test_generated_tags_give_the_exact_value_or_nan(seed: int) -> None:
    rng = random.Random(seed)
    cases = [c for c in (_generate(rng) for _ in range(600)) if c is not None]
    by_target: dict[str, list[tuple[str, F, bool]]] = {}
    for tag, target, factor in cases:
        written, factors = _case(tag, target, factor, rng)
        space = rng.choice(["", " ", "\u00a0"])
        text = f"{rng.choice(NUMBERS)}{space}{written}"
        number = F(text[: len(text) - len(written) - len(space)])
        # A glued tag holds no space (the token rule), so "5km per h" is refused.
        refusable = written != tag or (not space and " " in written)
        by_target.setdefault(target, []).append((text, {number * f for f in factors}, refusable))
    for target, rows in by_target.items():
        got = kestrel.normalize([text for text, _, _ in rows], target, errors="nan")
        for (text, exact, refusable), value in zip(rows, got, strict=True):
            if math.isnan(value):
                assert refusable, (text, target)
                continue
            assert any(abs(F(value) - e) <= abs(e) * F(2) ** -52 for e in exact), (text, target, value)
