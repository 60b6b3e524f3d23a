"""Benchmark workloads: the token lists and unit tables of W1 to W6.

Every workload is a `Workload`: a Python list of distinct `str` objects built
before any timing, plus the call arguments that go with it. Generation is
seeded, so two runs (or a parent and a child process) build identical lists.
"""

from __future__ import annotations

import decimal
import math
import operator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Iterable, Sequence

import numpy as np

UnitSpec = tuple[float, float, float | None, float | None]
UnitMap = dict[str, UnitSpec]

# Mass units to the gram; the target is the kilogram. "kg" has a lower bound
# and "t" an upper bound, so every W1 item pays for one bound check.
MASS_UNITS: UnitMap = {
    "mg": (0.001, 0.0, None, None),
    "g": (1.0, 0.0, None, None),
    "kg": (1000.0, 0.0, 0.0, None),
    "t": (1_000_000.0, 0.0, None, 1000.0),
    "lb": (453.59237, 0.0, None, None),
    "oz": (28.349523125, 0.0, None, None),
}
MASS_TARGET_MULT = 1000.0

# Temperatures (base kelvin) and small lengths/times, tagged with non-ASCII
# text. Mixed dimensions in one table do not matter to the engine.
NON_ASCII_UNITS: UnitMap = {
    "\u00b0C": (1.0, 273.15, -273.15, None),
    "\u00b0F": (5.0 / 9.0, 459.67, None, None),
    "\u00b5m": (1e-6, 0.0, 0.0, None),
    "\u00b5s": (1e-6, 0.0, None, 1000.0),
}
# Separators between number and tag in W4: glued, no-break space, ideographic
# space, narrow no-break space.
NON_ASCII_SEPARATORS = ("", "\u00a0", "\u3000", "\u202f")

# Prefixes that cannot be mistaken for an exponent marker when glued.
_PREFIXES = ("", "y", "z", "a", "f", "p", "n", "u", "m", "c",
             "d", "da", "h", "k", "M", "G", "T", "P", "Z", "Y")
_BASES = ("g", "m", "s", "A", "K", "mol", "cd", "L", "Pa", "J")

VECTOR_DIR = Path(__file__).resolve().parent.parent / "tests" / "data" / "parse-number-fxx"


@dataclass
class Workload:
    """One token list and the arguments of the call that normalises it."""

    name: str
    title: str
    strings: list[Any]
    unit_map: UnitMap
    target_mult: float = 1.0
    target_offset: float = 0.0
    mode: int = 1
    require_tag: bool = False
    fallback: str = "g"
    notes: dict[str, Any] = field(default_factory=dict)

    def args(self) -> tuple[Any, ...]:
        """Positional arguments of fast_fused_normalize, list first."""
        return (self.strings, self.unit_map, self.target_mult, self.target_offset,
                self.mode, self.require_tag, self.fallback)

    def with_strings(self, strings: list[Any], name: str | None = None) -> "Workload":
        """The same call on another list (a subsample, or a fresh copy)."""
        return Workload(name or self.name, self.title, strings, self.unit_map,
                        self.target_mult, self.target_offset, self.mode,
                        self.require_tag, self.fallback, dict(self.notes))

    def utf8_bytes_per_item(self) -> float:
        """Mean UTF-8 length of the str items."""
        n = len(self.strings)
        return sum(len(s.encode("utf-8", "surrogatepass")) for s in self.strings) / n if n else 0.0


Rng = np.random.Generator

# Integer parts 0..999 and fraction suffixes: "" then ".d", ".dd", ".ddd",
# ".dddd"; _FRACTION_START[d] is where the suffixes with d decimals begin.
_INT_PARTS = [str(i) for i in range(1000)]
_FRACTIONS = [""] + [f".{j:0{d}d}" for d in range(1, 5) for j in range(10 ** d)]
_FRACTION_START = np.array([0, 1, 11, 111, 1111])


def _pick(rng: Rng, pool: Sequence[str], n: int) -> list[str]:
    """n items of pool drawn uniformly (shared objects, not yet fresh)."""
    return list(map(pool.__getitem__, rng.integers(0, len(pool), n).tolist()))


def _fresh(texts: Iterable[str]) -> list[str]:
    """Distinct str objects for the texts, as reading lines of a file gives
    (CPython shares only its one-character and empty strings)."""
    joined = "\n".join(texts)
    return joined.split("\n") if joined else []


def _numbers(rng: Rng, n: int) -> list[str]:
    """Decimal texts below 1000 with 0 to 4 decimals, each count equally
    likely, e.g. "12", "7.25", "0.0310"."""
    decimals = rng.integers(0, 5, n)
    frac_index = _FRACTION_START[decimals] + (rng.random(n) * 10.0 ** decimals).astype(np.int64)
    fracs = list(map(_FRACTIONS.__getitem__, frac_index.tolist()))
    return _fresh(map(operator.add, _pick(rng, _INT_PARTS, n), fracs))


def _tagged(rng: Rng, numbers: list[str], units: Sequence[str],
            seps: Sequence[str] = ("", " ")) -> list[str]:
    """Appends a random unit to each number, with a random separator."""
    n = len(numbers)
    spaced = map(operator.add, numbers, _pick(rng, seps, n))
    return _fresh(map(operator.add, spaced, _pick(rng, units, n)))


def mass_tokens(n: int, seed: int = 1) -> list[str]:
    """W1's token list alone (used by child processes and the profiler)."""
    rng = np.random.default_rng(seed)
    return _tagged(rng, _numbers(rng, n), tuple(MASS_UNITS))


def w1(n: int, seed: int = 1) -> Workload:
    """Realistic mass tokens, half glued ("12.5kg"), half spaced ("12.5 kg")."""
    return Workload("W1", "mass tokens, 6 units, mode 1", mass_tokens(n, seed),
                    MASS_UNITS, MASS_TARGET_MULT)


def w2(n: int, seed: int = 1) -> Workload:
    """The same numbers as W1, bare, resolved through the fallback key "g"."""
    rng = np.random.default_rng(seed)
    return Workload("W2", "bare numbers, fallback key", _numbers(rng, n),
                    MASS_UNITS, MASS_TARGET_MULT, fallback="g")


def bare_numbers(n: int, seed: int = 1) -> list[str]:
    """W2's list, for the list(map(float, ...)) anchor."""
    return _numbers(np.random.default_rng(seed), n)


def _mantissas17(rng: Rng, n: int) -> list[str]:
    """17-significant-digit decimals with the point anywhere, 30% with an
    exponent, e.g. "0.12345678901234567", "1234.5678901234567e-12"."""
    digits = list(map(str, rng.integers(10 ** 16, 10 ** 17, n).tolist()))
    points = rng.integers(0, 18, n).tolist()
    exps = [f"e{e}" if keep else "" for e, keep in
            zip(rng.integers(-30, 31, n).tolist(), (rng.random(n) < 0.3).tolist())]
    return [(d[:p] or "0") + "." + d[p:] + e if p < 17 else d + e
            for d, p, e in zip(digits, points, exps)]


def _exponents(rng: Rng, n: int) -> list[str]:
    """1 to 17 digit mantissas across the whole binary64 exponent range,
    e.g. "4.2e-300", "7E+22"."""
    sizes = rng.integers(1, 18, n)
    mants = (rng.random(n) * 10.0 ** sizes).astype(np.int64) + 1
    marks = _pick(rng, ("e", "E"), n)
    signs = _pick(rng, ("", "+", "-"), n)
    out = []
    for m, mark, sign, e in zip(map(str, mants.tolist()), marks, signs,
                                rng.integers(0, 309, n).tolist()):
        out.append(f"{m[0]}.{m[1:]}{mark}{sign}{e}" if len(m) > 1 else f"{m}{mark}{sign}{e}")
    return out


def _fallback_vectors(rng: Rng, count: int = 4000) -> list[str]:
    """Hard cases when no test vectors are on disk: shortest texts of random
    doubles, exact midpoints between neighbouring doubles cut to 17 to 60
    digits (the hardest inputs for a fast path), and the extremes."""
    out = ["2.2250738585072011e-308", "2.2250738585072014e-308", "4.9e-324",
           "2.4703282292062327e-324", "1.7976931348623157e308",
           "1.7976931348623158e308", "9007199254740993", "0.1", "0.3",
           "7.3177701707893310e+15", "3.0540e-1"]
    with decimal.localcontext() as ctx:
        ctx.prec = 800
        while len(out) < count:
            x = math.ldexp(float(rng.uniform(0.5, 1.0)), int(rng.integers(-1070, 1020)))
            if rng.random() < 0.5:
                out.append(repr(x))
                continue
            mid = (decimal.Decimal(x) + decimal.Decimal(math.nextafter(x, math.inf))) / 2
            out.append(f"{mid:.{int(rng.integers(17, 60))}e}")
    return out


def test_vectors(rng: Rng) -> tuple[list[str], str]:
    """Texts of the decimal test vectors (4th column of each line), or a
    generated stand-in when tests/data has none. Returns (texts, source)."""
    texts: list[str] = []
    for path in sorted(VECTOR_DIR.glob("*.txt")) if VECTOR_DIR.is_dir() else []:
        with path.open(encoding="utf-8", errors="replace") as fh:
            for line in fh:
                parts = line.split(None, 3)
                if len(parts) == 4:
                    texts.append(parts[3].strip())
    if texts:
        return texts, f"{VECTOR_DIR.name}/*.txt ({len(texts)} vectors)"
    return _fallback_vectors(rng), "generated near-halfway cases (no vector files found)"


def w3(n: int, seed: int = 3) -> Workload:
    """Hard numbers: one third 17-digit mantissas, one third exponents, one
    third decimal test vectors; each tagged like W1."""
    rng = np.random.default_rng(seed)
    vectors, source = test_vectors(rng)
    third = n // 3
    numbers = _mantissas17(rng, n - 2 * third) + _exponents(rng, third) + _pick(rng, vectors, third)
    numbers = [numbers[i] for i in rng.permutation(n).tolist()]
    wl = Workload("W3", "hard numbers (17 digits, exponents, vectors)",
                  _tagged(rng, numbers, tuple(MASS_UNITS)), MASS_UNITS, MASS_TARGET_MULT)
    wl.notes["vectors"] = source
    return wl


def w4(n: int, seed: int = 4) -> Workload:
    """Non-ASCII tags ("°C", "µm", ...) and no-break/ideographic separators;
    one number in ten negative."""
    rng = np.random.default_rng(seed)
    signs = _pick(rng, ("-",) + ("",) * 9, n)
    numbers = list(map(operator.add, signs, _numbers(rng, n)))
    strings = _tagged(rng, numbers, tuple(NON_ASCII_UNITS), NON_ASCII_SEPARATORS)
    return Workload("W4", "non-ASCII tags and separators", strings, NON_ASCII_UNITS)


# Bad items of W5, each a function of one good number text.
_TYPOS = (
    lambda x, u: f"l{x[1:] or '0'} {u}",   # letter l typed for the digit 1
    lambda x, u: f"{u} {x}",               # unit before the number
    lambda x, u: f"..{x} {u}",             # doubled point
    lambda x, u: f"x{x}{u}",               # stray letter in front
)
_UNKNOWN = (
    lambda x, u: f"{x} {u}s",              # plural
    lambda x, u: f"{x}{u.upper()}",        # wrong case
    lambda x, u: f"{x} sacks",             # unit not in the table
)
_OUT_OF_BOUNDS = (
    lambda x, u: f"-{x}1 kg",              # below the min of kg
    lambda x, u: f"1{x}0 t",               # above the max of t
)


def w5(n: int, mode: int, seed: int = 5) -> Workload:
    """W1-like tokens with 20% bad items: typos, unknown units, out of bounds
    (one third each)."""
    rng = np.random.default_rng(seed)
    units = tuple(MASS_UNITS)
    numbers = _numbers(rng, n)
    tokens = _tagged(rng, numbers, units)
    bad = np.flatnonzero(rng.random(n) < 0.2).tolist()
    kinds = rng.integers(0, 3, len(bad)).tolist()
    picks = rng.integers(0, 12, len(bad)).tolist()
    for i, kind, pick in zip(bad, kinds, picks):
        family = (_TYPOS, _UNKNOWN, _OUT_OF_BOUNDS)[kind]
        tokens[i] = family[pick % len(family)](numbers[i], units[pick % len(units)])
    return Workload(f"W5m{mode}", f"20% bad items, mode {mode}", tokens, MASS_UNITS,
                    MASS_TARGET_MULT, mode=mode)


def big_table() -> UnitMap:
    """200 unit keys: 20 prefixes times 10 base units, some with bounds."""
    table: UnitMap = {}
    for i, (p, b) in enumerate((p, b) for b in _BASES for p in _PREFIXES):
        lo = 0.0 if i % 6 == 2 else None
        hi = 1e6 if i % 6 == 3 else None
        table[p + b] = (10.0 ** (i % 7 - 3), 0.0, lo, hi)
    assert len(table) == 200
    return table


def w6(n: int, seed: int = 6) -> Workload:
    """Tokens spread uniformly over a 200-key unit table."""
    rng = np.random.default_rng(seed)
    table = big_table()
    return Workload("W6", "200-key unit table", _tagged(rng, _numbers(rng, n), tuple(table)),
                    table)


def all_workloads(n: int, layout: str = "compact") -> list[Workload]:
    """W1 to W6, with W5 in mode 1 and mode 2."""
    return [build(name, n, layout) for name in BUILDERS]


BUILDERS = {"W1": w1, "W2": w2, "W3": w3, "W4": w4,
            "W5m1": lambda n: w5(n, 1), "W5m2": lambda n: w5(n, 2), "W6": w6}

# How the texts' objects lie in memory. "compact": each text's object right
# after the last (in its allocator size class), as splitting one big text
# leaves them. "scattered": the same texts as a reader of delimited lines
# leaves them when it keeps each line and its other fields until the loop
# ends, so that those temporaries lie between the texts.
LAYOUTS = ("compact", "scattered")


def scattered(texts: Sequence[str]) -> list[str]:
    """Fresh copies of the texts, each split out of a line of three fields
    whose line and other fields stay alive until every text is made."""
    out: list[str] = []
    rows: list[tuple[str, str, str]] = []
    for i, text in enumerate(texts):
        line = f"{i}\x1f{text}\x1fitem {i}"
        first, middle, last = line.split("\x1f")
        out.append(middle)
        rows.append((first, last, line))
    del rows
    return out


def build(name: str, n: int, layout: str = "compact") -> Workload:
    """Workload `name` with its texts laid out as `layout` says."""
    wl = BUILDERS[name](n)
    if layout == "scattered":
        wl = wl.with_strings(scattered(wl.strings))
    elif layout != "compact":
        raise ValueError(f"unknown layout {layout!r}")
    return wl
