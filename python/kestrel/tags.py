"""Unit tags a table does not list: prefixes, powers, compound tags and case, read exactly.

The table's own spellings are looked up by the engine. A tag it does not find
("Mm", "km²", "kg/m³", "N·m", "km per hour", "KGS") is read here once, in exact
arithmetic, into a `Unit` of the target's dimension, or refused with a reason:

* SI prefixes quecto..quetta on the units that take them (`PREFIXED`), by
  symbol ("GHz", "µmol") or name ("kilojoule"), case as written ("Mm" is a
  megametre, "mm" a millimetre); IEC binary prefixes (Ki..Yi) on bytes and bits;
* powers: m2, m^2, m², m**2, sq m, sq. m, square metre, m squared, and cubes;
* products and one quotient: N·m, N*m, N m, N-m, kW·h, m/s², m·s⁻², km per
  hour, J/(kg·K); a product after "/" must be in parentheses ("W/m·K" is
  refused as ambiguous), and so is a second "/" ("m/s/s");
* case: a tag still unread is compared case-folded with the spellings of the
  target's dimension (and their prefixed forms); it is read only when exactly
  one unit has that folded form ("KGS", "°c"), else refused ("MM": mm or Mm).

A temperature in a product (J/K, °C/min) is a difference, read by the size of
its degree. Fuel economy ("L/100 km", "mpg") is a reciprocal, not a factor:
it is refused.
"""

from __future__ import annotations

import difflib
import re
from collections.abc import Iterable
from dataclasses import dataclass
from fractions import Fraction

from kestrel.dimensions import BASES, NAMED, Vector, scaled, times, vector_of
from kestrel.errors import unknown_unit, wrong_dimension
from kestrel.units import CoreEntry, ExactEntry, Unit, UnitTable

#: SI prefixes (SI Brochure Table 7): symbol, name, power of ten.
SI_PREFIXES: tuple[tuple[str, str, int], ...] = (
    ("q", "quecto", -30), ("r", "ronto", -27), ("y", "yocto", -24), ("z", "zepto", -21),
    ("a", "atto", -18), ("f", "femto", -15), ("p", "pico", -12), ("n", "nano", -9),
    ("µ", "micro", -6), ("μ", "micro", -6), ("u", "micro", -6), ("m", "milli", -3),
    ("c", "centi", -2), ("d", "deci", -1), ("da", "deca", 1), ("da", "deka", 1), ("h", "hecto", 2),
    ("k", "kilo", 3), ("M", "mega", 6), ("G", "giga", 9), ("T", "tera", 12), ("P", "peta", 15),
    ("E", "exa", 18), ("Z", "zetta", 21), ("Y", "yotta", 24), ("R", "ronna", 27), ("Q", "quetta", 30),
)

#: IEC 80000-13 binary prefixes: symbol, name, power of 1024.
IEC_PREFIXES: tuple[tuple[str, str, int], ...] = (
    ("Ki", "kibi", 1), ("Mi", "mebi", 2), ("Gi", "gibi", 3), ("Ti", "tebi", 4), ("Pi", "pebi", 5),
    ("Ei", "exbi", 6), ("Zi", "zebi", 7), ("Yi", "yobi", 8),
)


@dataclass(frozen=True)
class Prefixed:
    """A unit that takes prefixes: the catalogue key it starts from, the symbols and names it takes them on."""

    key: str
    symbols: tuple[str, ...]
    names: tuple[str, ...] = ()
    least: int = -30  # the smallest power of ten it takes (bytes and tonnes take no submultiples)
    binary: bool = False  # whether it takes IEC binary prefixes too


def _names(*singulars: str) -> tuple[str, ...]:
    return tuple(w for s in singulars for w in (s, s + "s"))


#: The units that take SI prefixes, by the symbols and names they take them on.
PREFIXED: tuple[Prefixed, ...] = (
    Prefixed("m", ("m",), _names("metre", "meter")),
    Prefixed("g", ("g",), _names("gram", "gramme")),
    Prefixed("t", ("t",), _names("tonne"), least=3),
    Prefixed("s", ("s",), _names("second")),
    Prefixed("L", ("L", "l"), _names("litre", "liter")),
    Prefixed("Pa", ("Pa",), _names("pascal")),
    Prefixed("bar", ("bar",), ("bar", "bars")),
    Prefixed("J", ("J",), _names("joule")),
    Prefixed("Wh", ("Wh",), ()),
    Prefixed("eV", ("eV",), _names("electronvolt")),
    Prefixed("cal", ("cal",), (), least=3),
    Prefixed("W", ("W",), _names("watt")),
    Prefixed("Hz", ("Hz",), ("hertz",)),
    Prefixed("N", ("N",), _names("newton")),
    Prefixed("A", ("A",), _names("ampere", "amp")),
    Prefixed("V", ("V",), _names("volt")),
    Prefixed("Ω", ("Ω", "Ω"), _names("ohm")),
    Prefixed("coulomb", ("C",), _names("coulomb")),
    Prefixed("Ah", ("Ah",), ()),
    Prefixed("mol", ("mol",), _names("mole")),
    Prefixed("K", ("K",), _names("kelvin")),
    Prefixed("cd", ("cd",), _names("candela")),
    Prefixed("rad", ("rad",), _names("radian")),
    Prefixed("B", ("B",), _names("byte"), least=3, binary=True),
    Prefixed("bit", ("bit", "b"), _names("bit"), least=3, binary=True),
)

#: Fuel economy, a reciprocal (L/100 km) or a distance per volume (mpg), never a factor.
FUEL_ECONOMY = re.compile(
    r"(?i)^(mpg|mpge|mi/gal|miles per gallon|km/l|kmpl|kpl|l/100 ?km|litres? per 100 ?km|liters? per 100 ?km)$"
)

_SUPERSCRIPTS = str.maketrans("⁰¹²³⁴⁵⁶⁷⁸⁹⁻", "0123456789-")
_POWER_SUFFIX = re.compile(r"^(?P<atom>.+?)(?:\^|\*\*)?(?P<power>[⁻-]?[0-9⁰¹²³⁴⁵⁶⁷⁸⁹]+)$")
_WORD_POWERS = {"square": 2, "sq": 2, "sq.": 2, "cubic": 3, "cu": 3, "cu.": 3}
_TRAILING_POWERS = {"squared": 2, "cubed": 3}
_PRODUCT = re.compile(r"\s*[·⋅*×]\s*|\s+")
_MAX_POWER = 9
_MAX_TERMS = 8


class Refused(Exception):
    """A tag that cannot be read; the message says why, in words."""


class WrongDimension(Refused):
    """A tag that names a unit of another dimension than the target's."""


@dataclass(frozen=True)
class Reading:
    """The exact reading of a tag: its factor into the dimension's base, and its vector."""

    factor: Fraction
    vector: Vector


def _superscript_power(text: str) -> int:
    power = int(text.translate(_SUPERSCRIPTS))
    if not 1 <= abs(power) <= _MAX_POWER:
        raise Refused(f"the power {power} is out of range")
    return power


class TagReader:
    """Reads tags against one table, for conversion into one target; each tag is read once."""

    def __init__(self, table: UnitTable, to: str) -> None:
        self.table = table
        self.target = table.unit(to)
        self.target_vector = vector_of(self.target.dimension)
        self._setup()

    @classmethod
    def untargeted(cls, table: UnitTable) -> TagReader:
        """A reader of the table's tags for no target yet: `compound` only (reading a target itself)."""
        found = cls.__new__(cls)
        found.table = table
        found._setup()
        return found

    def _setup(self) -> None:
        self._prefixed = self._prefixed_units()
        self._cache: dict[str, Unit | Refused] = {}
        self._entries: dict[str, CoreEntry | str] = {}
        self._folded_index: dict[str, list[Unit]] | None = None
        #: The tags read so far that have an entry (the tag pass hands them to the engine at once).
        self.readable: dict[str, CoreEntry] = {}

    def _prefixed_units(self) -> dict[str, Unit]:
        """Every prefixed symbol and name of the table's units that take prefixes ("km", "kilometre")."""
        found: dict[str, Unit] = {}
        for entry in PREFIXED:
            base = self.table.get(entry.key)
            if base is None or base.offset != 0:
                continue
            for symbol, name, power in SI_PREFIXES:
                if power < entry.least:
                    continue
                scale = Fraction(10) ** power
                for key in entry.symbols:
                    found.setdefault(symbol + key, _scaled(base, scale, symbol + key))
                for key in entry.names:
                    found.setdefault(name + key, _scaled(base, scale, name + key))
            if entry.binary:
                for symbol, name, power in IEC_PREFIXES:
                    scale = Fraction(1024) ** power
                    for key in entry.symbols:
                        found.setdefault(symbol + key, _scaled(base, scale, symbol + key))
                    for key in entry.names:
                        found.setdefault(name + key, _scaled(base, scale, name + key))
        return found

    # The whole tag -------------------------------------------------------

    def entry(self, tag: str) -> CoreEntry | str:
        """The core's entry for `tag` in the target (rounded as the table rounds its own), or why it is refused.

        The reason is in words; `why` gives it as a message, with suggestions for an unknown unit.
        """
        found = self._entries.get(tag)
        if found is None:
            try:
                found = core_entry(self.read(tag), self.target)
            except Refused as refused:
                found = str(refused)
            if len(self._entries) < 4096:
                self._entries[tag] = found
                if not isinstance(found, str) and len(self.readable) < 256:
                    self.readable[tag] = found
        return found

    def read(self, tag: str) -> Unit:
        """The unit, in the target's dimension, that `tag` names; Refused says why not."""
        cached = self._cache.get(tag)
        if cached is None:
            try:
                cached = self._read(tag)
            except Refused as refused:
                cached = refused
            if len(self._cache) < 4096:
                self._cache[tag] = cached
        if isinstance(cached, Refused):
            raise cached
        return cached

    def _read(self, tag: str) -> Unit:
        text = " ".join(tag.split())
        if not text:
            raise Refused("the tag is empty")
        if FUEL_ECONOMY.match(text):
            raise Refused(_fuel_economy(tag))
        known = self.table.get(text) or self._prefixed.get(text)
        if known is not None:
            if not self._same_kind(known):
                raise WrongDimension(self.wrong_dimension(tag, known.dimension))
            return Unit(tag, self.target.dimension, known.factor, offset=known.offset, min=known.min, max=known.max)
        try:
            reading = self.compound(text)
        except Refused:
            folded = self._folded(text)
            if folded is None:
                other = self._folded_elsewhere(text)
                if other is not None:
                    raise WrongDimension(self.wrong_dimension(tag, other)) from None
                raise
            return folded
        if self.target_vector is None or reading.vector != self.target_vector:
            raise WrongDimension(self.wrong_dimension(tag, describe(reading.vector)))
        return Unit(tag, self.target.dimension, reading.factor)

    def wrong_dimension(self, tag: str, found: str) -> str:
        return wrong_dimension(tag, found, self.target.symbol, self.target.dimension)

    def is_wrong_dimension(self, tag: str) -> bool:
        """Whether `tag` is refused as a unit of another dimension than the target's."""
        try:
            self.read(tag)
        except WrongDimension:
            return True
        except Refused:
            return False
        return False

    # Products, quotients and powers ---------------------------------------

    def compound(self, text: str) -> Reading:
        """The exact reading of a tag made of known units; Refused when it is not one."""
        atom = self._atom(text)
        if atom is not None:
            return atom
        parts = re.split(r"\s*/\s*|\s+per\s+", text)
        if len(parts) > 2:
            raise Refused(f"{text!r} has more than one '/' or 'per', which is ambiguous")
        numerator = self._product(parts[0], allow_bare_product=True)
        if len(parts) == 1:
            return numerator
        denominator_text = parts[1]
        if denominator_text.startswith("(") and denominator_text.endswith(")"):
            denominator = self._product(denominator_text[1:-1], allow_bare_product=True)
        else:
            denominator = self._product(denominator_text, allow_bare_product=False)
        return Reading(numerator.factor / denominator.factor, times(numerator.vector, denominator.vector, -1))

    def _product(self, text: str, *, allow_bare_product: bool) -> Reading:
        if text in ("", "1"):
            return Reading(Fraction(1), NAMED["ratio"]) if text == "1" else _refuse_empty()
        whole = self._term(text)
        if whole is not None:
            return whole
        pieces = [p for p in _PRODUCT.split(text) if p]
        pieces = self._join_word_powers(pieces)
        if len(pieces) == 1 and "-" in text:
            pieces = text.split("-")  # N-m, lbf-ft: a hyphen between two units
        if len(pieces) < 2:
            raise Refused(f"{text!r} is not a known unit")
        if not allow_bare_product:
            raise Refused(f"{text!r} after '/' is ambiguous: write the product in parentheses")
        if len(pieces) > _MAX_TERMS:
            raise Refused(f"{text!r} has too many units")
        factor, vec = Fraction(1), NAMED["ratio"]
        for piece in pieces:
            term = self._term(piece)
            if term is None:
                raise Refused(f"{piece!r} is not a known unit")
            factor, vec = factor * term.factor, times(vec, term.vector)
        return Reading(factor, vec)

    @staticmethod
    def _join_word_powers(pieces: list[str]) -> list[str]:
        """["sq", "m"] -> ["sq m"]; ["m", "squared"] -> ["m squared"]: a power word stays with its unit."""
        joined: list[str] = []
        for piece in pieces:
            if joined and (joined[-1].lower() in _WORD_POWERS or piece.lower() in _TRAILING_POWERS):
                joined[-1] = f"{joined[-1]} {piece}"
            else:
                joined.append(piece)
        return joined

    def _term(self, text: str) -> Reading | None:
        """A unit with an optional power ("km", "s²", "m^-2", "sq ft", "metre squared"), or None."""
        atom = self._atom(text)
        if atom is not None:
            return atom
        words = text.split(" ", 1)
        if len(words) == 2 and words[0].lower() in _WORD_POWERS:
            inner = self._atom(words[1])
            return None if inner is None else _power(inner, _WORD_POWERS[words[0].lower()])
        words = text.rsplit(" ", 1)
        if len(words) == 2 and words[1].lower() in _TRAILING_POWERS:
            inner = self._atom(words[0])
            return None if inner is None else _power(inner, _TRAILING_POWERS[words[1].lower()])
        match = _POWER_SUFFIX.match(text)
        if match is None:
            return None
        inner = self._atom(match["atom"])
        if inner is None:
            return None
        if match["power"] == "1" and text[len(match["atom"])] not in "^*":
            # Nobody writes a first power; "ft1" in "5ft1" is 5 ft 1 in, so a glued 1 is not read.
            raise Refused(f"{text!r} may be a unit followed by a number; write {match['atom']!r} or {match['atom']}^1")
        return _power(inner, _superscript_power(match["power"]))

    def _atom(self, text: str) -> Reading | None:
        """A unit named by one key of the table or one prefixed form, or None."""
        unit = self.table.get(text) or self._prefixed.get(text)
        if unit is None:
            return None
        # A temperature in a product (J/K, W/(m·K), °C/min) is a difference of temperatures:
        # its offset has no meaning there, and the size of its degree is its factor.
        vec = vector_of(unit.dimension)
        if vec is None:
            raise Refused(f"{text!r} is of the dimension {unit.dimension!r}, which does not combine with others")
        return Reading(unit.factor, vec)

    # Case ------------------------------------------------------------------

    def _by_folded(self) -> dict[str, list[Unit]]:
        """Every spelling and prefixed form, case-folded, with the units that have it (made once)."""
        if self._folded_index is None:
            index: dict[str, list[Unit]] = {}
            for key, unit in (*self.table.items(), *self._prefixed.items()):
                index.setdefault(key.casefold(), []).append(unit)
            self._folded_index = index
        return self._folded_index

    def _folded(self, text: str) -> Unit | None:
        """The one unit of the target's dimension whose spelling is `text` case-folded, or None."""
        matches: dict[tuple[Fraction, Fraction], Unit] = {}
        for unit in self._by_folded().get(text.casefold(), ()):
            if self._same_kind(unit):
                matches.setdefault((unit.factor, unit.offset), unit)
        if not matches:
            return None
        if len(matches) > 1:
            names = ", ".join(repr(u.symbol) for u in matches.values())
            raise Refused(f"{text!r} differs only in case from several units ({names}), so it is ambiguous")
        [unit] = matches.values()
        return Unit(text, self.target.dimension, unit.factor, offset=unit.offset, min=unit.min, max=unit.max)

    def _folded_elsewhere(self, text: str) -> str | None:
        """The one dimension, other than the target's, with a spelling equal to `text` case-folded."""
        found = {u.dimension for u in self._by_folded().get(text.casefold(), ())}
        return found.pop() if len(found) == 1 else None

    def _same_kind(self, unit: Unit) -> bool:
        vec = vector_of(unit.dimension)
        return unit.dimension == self.target.dimension or (vec is not None and vec == self.target_vector)

    # Help --------------------------------------------------------------------

    def exact(self, tag: str) -> ExactEntry:
        """The column module's exact entry for a tag that `entry` reads (rounding="exact")."""
        unit = self.read(tag)
        ratio = unit.factor / self.target.factor
        offset = unit.offset * ratio - self.target.offset
        return (ratio.numerator, ratio.denominator, offset.numerator, offset.denominator)

    def why(self, tag: str) -> str:
        """Why `tag` is refused, as the message says it (an unknown unit names the nearest spellings)."""
        found = self.entry(tag)
        if not isinstance(found, str):
            raise ValueError(f"{tag!r} is read")
        if found.endswith("is not a known unit"):
            return unknown_unit(tag, None, self.suggestions(tag))
        return found

    def dimension_of(self, tag: str) -> str | None:
        """The dimension a tag names whatever the target (for messages): "mass" for "kg", else None."""
        try:
            reading = self.compound(" ".join(tag.split()))
        except Refused:
            return None
        return describe(reading.vector)

    def suggestions(self, tag: str, n: int = 3) -> list[str]:
        """Up to `n` spellings of the target's dimension nearest to `tag`."""
        return _nearest((k for k, u in self.table.items() if self._same_kind(u)), tag, n)


def core_entry(unit: Unit, target: Unit) -> CoreEntry:
    """The core's entry for a unit read from a tag, rounded as `UnitTable.core_arguments` rounds its own."""
    ratio = unit.factor / target.factor
    return (
        float(ratio),
        float(unit.offset - target.offset / ratio),
        None if unit.min is None else float(unit.min),
        None if unit.max is None else float(unit.max),
    )


def _refuse_empty() -> Reading:
    raise Refused("a unit is missing around '/'")


def _power(reading: Reading, power: int) -> Reading:
    return Reading(reading.factor**power, scaled(reading.vector, power))


def _scaled(base: Unit, scale: Fraction, key: str) -> Unit:
    return Unit(key, base.dimension, base.factor * scale)


def describe(found: Vector) -> str:
    """A vector in words: its dimension's name, or its exponents ("length·time⁻³")."""
    for name, vec in NAMED.items():
        if vec == found:
            return name
    parts = [base if e == 1 else f"{base}^{e}" for base, e in zip(BASES, found, strict=True) if e]
    return "·".join(parts) or "ratio"


def read_unit(table: UnitTable, key: str) -> Unit:
    """A unit the table does not list, read from its tag once ("mm/s", "kN·m", "g/cm3"), exactly.

    Its dimension is the one its vector names (the first such, as `describe` says); a tag that
    is not read, or whose vector no dimension has, is a ValueError saying why, and an unknown
    unit names up to three nearest spellings of the table. Fuel economy is refused with its
    own sentence. This is how a target the table lacks is read (`UnitTable.unit`).
    """
    text = " ".join(key.split())
    readers: dict[str, TagReader] = table.__dict__.setdefault("_tag_readers", {})
    untargeted = readers.get("")  # "" names no target (an empty target is never read)
    if untargeted is None:
        untargeted = readers[""] = TagReader.untargeted(table)
    try:
        if not text:
            raise Refused("the tag is empty")
        if FUEL_ECONOMY.match(text):
            raise ValueError(_fuel_economy(key))
        reading = untargeted.compound(text)
    except Refused as refused:
        why = str(refused)
        if why.endswith("is not a known unit"):
            raise ValueError(unknown_unit(key, None, _nearest(table.keys(), key))) from None
        raise ValueError(f"the unit {key!r} cannot be read: {why}") from None
    name = describe(reading.vector)
    if name not in NAMED:
        raise ValueError(f"the unit {key!r} is a {name}, which is no dimension of the catalogue")
    return Unit(key, name, reading.factor)


def _fuel_economy(tag: str) -> str:
    return (f"{tag!r} is fuel economy, a reciprocal of volume per distance and not a factor; "
            "convert it with its own formula")


def _nearest(spellings: Iterable[str], tag: str, n: int = 3) -> list[str]:
    """Up to `n` of `spellings` nearest to `tag`, case-folded: a slip of a letter or two."""
    by_folded: dict[str, list[str]] = {}
    for k in spellings:
        by_folded.setdefault(k.casefold(), []).append(k)
    near = difflib.get_close_matches(tag.casefold(), list(by_folded), n=n, cutoff=0.85)
    return [k for folded in near for k in by_folded[folded]][:n]


def reader(table: UnitTable, to: str) -> TagReader:
    """The table's reader for the target `to`, made once per table and target."""
    # Kept on the table (which is immutable), so a table and its readers go together.
    readers: dict[str, TagReader] = table.__dict__.setdefault("_tag_readers", {})
    found = readers.get(to)
    if found is None:
        found = readers[to] = TagReader(table, to)
    return found
