"""The texts people actually write: decimal commas, digit groups, compound and fractional quantities,
the shapes of typed data, qualified quantities, texts that mean missing, and items that are numbers.

`TextOptions` holds the reading options of `kestrel.normalize`:

* ``decimal`` ("." or ","), ``thousands`` (None or one of ``THOUSANDS``):
  checked here, applied by the column module to every item (its number is
  rewritten into the plain form before it is read, so the bits are those of
  the plain text);
* ``compound`` ("5 ft 3 in", "2 h 5 min 30 s") and ``fractions`` ("1/2 lb",
  "1 1/2 lb", "½ lb", "1 ½ lb"): read here, in Python, as the slow path. Only
  the rows that the column module could not read (unreadable, or read with a
  unit it does not know, which is how "5 ft 3 in" first looks) come here;
  each is read exactly with `fractions.Fraction` and rounded once;
* ``shapes`` (foot and inch marks, "oz.", "−5", "27-km", "℮"), ``ranges``,
  ``uncertainty``, ``approximate`` and ``packs`` (qualified quantities): the
  same slow path; a text is rewritten into the plain text it stands for (read
  by the column module, with its bits) or into an exact value;
* ``na_values``: texts that are null rows.

Items that are numbers (an int or float in a list or an object column) are
read by the slow path too, as bare numbers (`Call.numbers`); docs/texts.md
gives every rule. `SlowReader` is that slow path, `suggest_options` tells which option would
recover a set of unreadable texts (for `kestrel.audit`).
"""

from __future__ import annotations

import bisect
import math
import re
import sys
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from decimal import Decimal
from fractions import Fraction
from numbers import Integral
from typing import Any, NamedTuple, TypeAlias, TypedDict, cast

from kestrel.reasons import Reason, first_raising
from kestrel.units import CoreEntry, UnitTable

#: The group marks `thousands` may be: comma, point, space, apostrophe,
#: underscore, no-break space and narrow no-break space.
THOUSANDS: tuple[str, ...] = (",", ".", " ", "'", "_", "\u00a0", "\u202f")

#: Names of the group marks for places where the mark itself is hard to type (the command line).
THOUSANDS_NAMES: dict[str, str] = {
    "comma": ",", "point": ".", "dot": ".", "space": " ", "apostrophe": "'", "underscore": "_",
    "nbsp": "\u00a0", "nnbsp": "\u202f",
}


def thousands_mark(text: str) -> str:
    """A group mark given by itself or by name ("space", "nbsp", "nnbsp", "comma", …)."""
    return THOUSANDS_NAMES.get(text.lower(), text)


#: The 25 Unicode White_Space characters, which the token rules trim and split at.
WHITE_SPACE = (
    "\t\n\x0b\x0c\r \x85\xa0\u1680"
    + "".join(chr(c) for c in range(0x2000, 0x200B))
    + "\u2028\u2029\u202f\u205f\u3000"
)

#: The Unicode vulgar fractions and their exact values.
VULGAR_FRACTIONS: dict[str, Fraction] = {
    "\u00bc": Fraction(1, 4), "\u00bd": Fraction(1, 2), "\u00be": Fraction(3, 4),
    "\u2150": Fraction(1, 7), "\u2151": Fraction(1, 9), "\u2152": Fraction(1, 10),
    "\u2153": Fraction(1, 3), "\u2154": Fraction(2, 3), "\u2155": Fraction(1, 5),
    "\u2156": Fraction(2, 5), "\u2157": Fraction(3, 5), "\u2158": Fraction(4, 5),
    "\u2159": Fraction(1, 6), "\u215a": Fraction(5, 6), "\u215b": Fraction(1, 8),
    "\u215c": Fraction(3, 8), "\u215d": Fraction(5, 8), "\u215e": Fraction(7, 8),
    "\u2189": Fraction(0, 3),
}

#: Reason codes of the column module that the slow path looks at again.
UNREADABLE, UNKNOWN_UNIT = int(Reason.UNREADABLE), int(Reason.UNKNOWN_UNIT)
_CONVERTED, _NULL, _MISSING_UNIT, _BELOW_MIN, _ABOVE_MAX, _CLAMPED = (
    int(r) for r in (Reason.CONVERTED, Reason.NULL, Reason.MISSING_UNIT, Reason.BELOW_MIN, Reason.ABOVE_MAX, Reason.CLAMPED))
_SLOW_CODES = re.compile(b"[%c%c]" % (UNREADABLE, UNKNOWN_UNIT))

# Exponents of slow-path numbers are held within this; any value past it is
# far outside binary64 whatever the unit, so the rounded result is the same.
_EXPONENT_LIMIT = 2000


class TextOptionArguments(TypedDict, total=False):
    """The reading options as keyword arguments of `kestrel.normalize`."""

    decimal: str
    thousands: str | None
    compound: bool
    fractions: bool
    shapes: bool
    na_values: Iterable[str] | None
    ranges: str | None
    uncertainty: str | None
    approximate: bool
    packs: str | None


@dataclass(frozen=True)
class TextOptions:
    """The reading options of one call; the defaults read plain texts only."""

    decimal: str = "."
    thousands: str | None = None
    compound: bool = False
    fractions: bool = False
    #: The shapes of typed data: foot and inch marks, a trailing dot, dash minus signs, "27-kilometer", "℮".
    shapes: bool = False
    #: Texts that mean missing (compared after trimming white space): null rows in every mode.
    na_values: frozenset[str] | None = None
    #: Qualified quantities: a range ("5-10 kg") read as its "low", "mid" or "high" end; an uncertainty
    #: ("5 ± 0.1 mm") as its "value"; an approximate marker ("~5 kg") dropped; a pack ("6 x 33 cl") as its
    #: "total" or "each". None (or False) leaves them refused.
    ranges: str | None = None
    uncertainty: str | None = None
    approximate: bool = False
    packs: str | None = None

    def __post_init__(self) -> None:
        if self.na_values is not None:
            object.__setattr__(self, "na_values", _na_values(self.na_values))  # a set given as any iterable
        if not isinstance(self.decimal, str) or self.decimal not in (".", ","):
            raise ValueError(f"decimal must be '.' or ',', not {self.decimal!r}")
        if self.thousands is not None:
            if not isinstance(self.thousands, str) or self.thousands not in THOUSANDS:
                marks = ", ".join(repr(m) for m in THOUSANDS)
                raise ValueError(f"thousands must be None or one of {marks}, not {self.thousands!r}")
            if self.thousands == self.decimal:
                raise ValueError(f"thousands and decimal cannot both be {self.decimal!r}")
        for name, allowed in QUALIFIED_CHOICES.items():
            if getattr(self, name) is not None and getattr(self, name) not in allowed:
                choices = " or ".join(repr(c) for c in allowed)
                raise ValueError(f"{name} must be None or {choices}, not {getattr(self, name)!r}")
        for name in ("compound", "fractions", "shapes", "approximate"):
            if not isinstance(getattr(self, name), bool):
                raise TypeError(f"{name} must be a bool, not {getattr(self, name)!r}")

    @classmethod
    def of(cls, arguments: TextOptionArguments) -> TextOptions:
        """The options given as keyword arguments (unknown names are refused by the caller's signature)."""
        given = dict(arguments)
        na = given.pop("na_values", None)
        return cls(**given, na_values=None if na is None else _na_values(na))  # type: ignore[arg-type]

    @property
    def plain(self) -> bool:
        """True for the defaults: the route and the results of plain texts."""
        return self == PLAIN

    @property
    def slow(self) -> bool:
        """Whether some rows may need the Python reader (compound, fractions, shapes or missing texts)."""
        return self.compound or self.fractions or self.shapes or self.na_values is not None or self.qualified

    @property
    def qualified(self) -> bool:
        """Whether some qualified quantity (range, uncertainty, approximate marker, pack) is read."""
        return self.approximate or any(getattr(self, name) is not None for name in QUALIFIED_CHOICES)

    def module_arguments(self) -> dict[str, Any]:
        """The keyword arguments of `_kestrel_columns.normalize` for the marks."""
        return {"decimal": self.decimal, "thousands": self.thousands}


#: The readings each qualified-quantity option may choose.
QUALIFIED_CHOICES: dict[str, tuple[str, ...]] = {
    "ranges": ("low", "mid", "high"),
    "uncertainty": ("value",),
    "packs": ("total", "each"),
}

PLAIN = TextOptions()


def _na_values(given: object) -> frozenset[str] | None:
    """`na_values` as a set of trimmed texts; None when empty. Refuses a single str and non-str items."""
    if isinstance(given, frozenset) and all(isinstance(x, str) for x in given):
        return given or None
    if isinstance(given, (str, bytes)) or not isinstance(given, Iterable):
        raise TypeError(f"na_values must be an iterable of str (a list, a set), not {given!r}")
    texts = list(given)
    for x in texts:
        if not isinstance(x, str):
            raise TypeError(f"na_values must hold only str, not {x!r}")
    return frozenset(_trim(x) for x in texts) or None


# ---------------------------------------------------------------------------
# Exact units


class ExactUnit(NamedTuple):
    """One unit as the slow path reads it: target = ((v + offset) * factor) / target_factor - target_offset.

    `factor` and `offset` are None for a raw entry that is not finite; such a
    unit is converted with the plain path's float steps on `entry`, the
    column module's (mult, offset, min, max) with absent bounds as infinities.
    """

    factor: Fraction | None
    offset: Fraction | None
    min: Fraction | None
    max: Fraction | None
    entry: tuple[float, float, float, float]


class ExactUnits(NamedTuple):
    """The units of one call with their exact factors, and the target's (None when not finite)."""

    units: dict[str, ExactUnit]
    target_factor: Fraction | None
    target_offset: Fraction | None
    target_mult: float
    target_offset_float: float


def _finite(x: object) -> Fraction | None:
    value = float(x)  # type: ignore[arg-type]  # the core's own entries: numbers
    return Fraction(value) if math.isfinite(value) else None


def _bound(x: object | None) -> Fraction | None:
    return None if x is None else _finite(x)


def _float_entry(entry: CoreEntry) -> tuple[float, float, float, float]:
    mult, offset, low, high = entry
    lo = -math.inf if low is None or math.isnan(float(low)) else float(low)
    hi = math.inf if high is None or math.isnan(float(high)) else float(high)
    return float(mult), float(offset), lo, hi


def exact_units(
    units: UnitTable | Mapping[str, CoreEntry],
    to: str,
    unit_map: Mapping[str, CoreEntry],
    target_mult: float,
    target_offset: float,
) -> ExactUnits:
    """The exact form of the call's units: a table's own definitions, or a raw dict's floats as they are.

    A `UnitTable` keeps its factors, offsets and bounds as exact fractions;
    `unit_map` (the column module's dictionary for `to`) says which of its
    keys take part. A raw {key: (mult, offset, min, max)} dictionary is taken
    at the exact values of its floats.
    """
    table: dict[str, ExactUnit] = {}
    if isinstance(units, UnitTable):
        target = units.unit(to)
        for key, entry in unit_map.items():
            u = units[key]
            table[key] = ExactUnit(u.factor, u.offset, u.min, u.max, _float_entry(entry))
        return ExactUnits(table, target.factor, target.offset, float(target_mult), float(target_offset))
    for key, entry in unit_map.items():
        mult, offset, low, high = entry
        table[key] = ExactUnit(_finite(mult), _finite(offset), _bound(low), _bound(high), _float_entry(entry))
    return ExactUnits(table, _finite(target_mult), _finite(target_offset), float(target_mult), float(target_offset))


def round_exact(x: Fraction) -> float:
    """The binary64 value nearest to x (ties to even), with infinities past the range."""
    try:
        return float(x)  # int / int: correctly rounded
    except OverflowError:
        return math.inf if x > 0 else -math.inf


def _divide(num: int, den: int) -> float:
    """num / den (den > 0) correctly rounded, with infinities past the range."""
    try:
        return num / den  # int / int: correctly rounded
    except OverflowError:
        return math.inf if num > 0 else -math.inf


def display_number(x: float) -> str:
    """A number as the error tags write it: positional shortest digits ("0.5", "-0", "inf", "NaN")."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    if x == 0:
        return "-0" if math.copysign(1.0, x) < 0 else "0"
    text = format(Decimal(repr(x)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


# ---------------------------------------------------------------------------
# The slow-path reader


class Read(NamedTuple):
    """One item as the slow path read it: a reason code, the value, and what a failure tag needs."""

    code: int
    value: float
    unit: str | None = None  # UNIT_ERROR: the key
    written: float | None = None  # AXIOM_MIN / AXIOM_MAX: the value in its unit
    bound: float | None = None
    #: A typed shape rewritten into a text the column module reads as written ("5 oz." -> "5 oz").
    rewritten: str | None = None


_WS = "[" + re.escape(WHITE_SPACE) + "]"
_VULGAR = "[" + "".join(VULGAR_FRACTIONS) + "]"
_SLASH = "[/\u2044]"
# Characters a tag may not start with: they would continue a number.
_NOT_TAG_START = re.compile(r"[0-9/\u2044+\-.,]|" + _VULGAR)


def _number_pattern(decimal: str, thousands: str | None, name: str) -> str:
    """An unsigned number under the marks: integer digits (grouped or not), fraction, exponent."""
    digits = "[0-9]*"
    if thousands is not None:
        digits = rf"(?:[0-9]{{1,3}}(?:{re.escape(thousands)}[0-9]{{3}}(?![0-9]))+|[0-9]*)"
    return (
        rf"(?P<{name}_int>{digits})(?:{re.escape(decimal)}(?P<{name}_frac>[0-9]*))?"
        rf"(?:[eE](?P<{name}_exp>[+-]?[0-9]+))?"
    )


def _fraction_pattern(name: str) -> str:
    """A whole number and a fraction, or a fraction alone: "1 1/2", "1½", "1 ½", "3/4", "¾"."""
    return (
        rf"(?:(?P<{name}_whole>[0-9]+)(?:{_WS}+(?P<{name}_num>[0-9]+){_SLASH}(?P<{name}_den>[0-9]+)"
        rf"|{_WS}*(?P<{name}_vul>{_VULGAR}))"
        rf"|(?P<{name}_num2>[0-9]+){_SLASH}(?P<{name}_den2>[0-9]+)|(?P<{name}_vul2>{_VULGAR}))"
    )


class _Bad(Exception):
    """The text has the shape of a compound or a fraction but breaks a rule: it is unreadable."""


@dataclass
class _Patterns:
    quantity: re.Pattern[str]  # one quantity at a position
    single: re.Pattern[str]  # a whole text: sign, fraction, optional tag
    tag_end: re.Pattern[str]  # where a compound part's tag stops


def _patterns(options: TextOptions) -> _Patterns:
    number = _number_pattern(options.decimal, options.thousands, "n")
    quantity = f"(?:{_fraction_pattern('f')}|{number})" if options.fractions else number
    single = rf"(?P<sign>[+-]?){_fraction_pattern('f')}(?:{_WS}*(?P<tag>.+))?"
    # A part starts with a digit, a vulgar fraction or the decimal mark; a
    # sign there too, so that "5 ft -3 in" is seen as a compound (and refused).
    start = rf"[+-]?(?:[0-9]|{_VULGAR}|{re.escape(options.decimal)}[0-9])"
    return _Patterns(
        re.compile(quantity, re.DOTALL),
        re.compile(single, re.DOTALL),
        # Parts are joined by white space, ", " or " and " ("5 feet and 8 inches", "2 h, 30 min").
        re.compile(rf"(?:{_WS}*,{_WS}+|{_WS}+and{_WS}+|{_WS}+)(?={start})"),
    )


def _decimal_value(integer: str, frac: str, exponent: str | None) -> Fraction:
    """The exact value of a decimal numeral's digits (group marks already dropped from `integer`)."""
    e = max(-_EXPONENT_LIMIT, min(_EXPONENT_LIMIT, int(exponent or 0))) - len(frac)
    digits = int(integer + frac or "0")
    return Fraction(digits * 10**e) if e >= 0 else Fraction(digits, 10**-e)


def _quantity(m: re.Match[str]) -> Fraction | None:
    """The exact value of a matched quantity; None when it holds no digit. Raises _Bad for a rule broken."""
    groups = m.groupdict()
    if groups.get("f_whole") is not None:
        whole = int(groups["f_whole"])
        if groups["f_vul"] is not None:
            return whole + VULGAR_FRACTIONS[groups["f_vul"]]
        num, den = int(groups["f_num"]), int(groups["f_den"])
        if den == 0 or num >= den:  # "1 1/0", and "1 3/2", which no one writes
            raise _Bad
        return whole + Fraction(num, den)
    if groups.get("f_num2") is not None:
        den = int(groups["f_den2"])
        if den == 0:
            raise _Bad
        return Fraction(int(groups["f_num2"]), den)
    if groups.get("f_vul2") is not None:
        return VULGAR_FRACTIONS[groups["f_vul2"]]
    integer = re.sub("[^0-9]", "", groups["n_int"] or "")
    frac = groups["n_frac"] or ""
    if not integer and not frac:
        return None
    return _decimal_value(integer, frac, groups["n_exp"])


def _trim(text: str) -> str:
    return text.strip(WHITE_SPACE)


# ---------------------------------------------------------------------------
# The shapes of typed data (shapes=True)

#: Dashes read as a leading minus sign: minus sign, figure dash, en dash,
#: hyphen, non-breaking hyphen, small and fullwidth hyphen-minus.
MINUS_SIGNS = "\u2212\u2012\u2013\u2010\u2011\ufe63\uff0d"
#: The marks of the first unit of a pair (feet, arcminutes): apostrophe, prime, right single quote.
PRIME_MARKS = "'\u2032\u2019"
#: The marks of the second unit (inches, arcseconds): quote, double prime, right double quote, two primes.
DOUBLE_PRIME_MARKS = ('"', "\u2033", "\u201d", "''", "\u2032\u2032", "\u2019\u2019")
#: The unit pairs the marks stand for: the first pair whose two keys the call's table holds. Time
#: (5'30" as minutes and seconds) is not among them: there the marks are refused.
MARK_UNITS: tuple[tuple[str, str], ...] = (("ft", "in"), ("arcmin", "arcsec"))
#: The feet and inches written as words around a bare number of inches ("5 ft 7").
_FEET_WORDS, _INCH_WORDS = ("ft", "feet", "foot"), ("in", "inch", "inches")
#: The estimated sign of prepackages (EU Directive 76/211/EEC): says nothing of the quantity.
ESTIMATED_SIGN = "\u212e"


class Shape(NamedTuple):
    """A typed text as kestrel reads it: a text that reads as written, or a sum of two marked parts."""

    text: str | None = None
    #: One or two (value, unit key) parts, read exactly; a key of None is a bare number.
    parts: tuple[tuple[Fraction, str | None], ...] | None = None


class _Shapes:
    """Rewrites the shapes of typed data into texts the plain rules read, or into a sum of two parts.

    Each step changes only what no plain text holds: a dash minus sign becomes
    "-", a trailing "℮" and an abbreviation's trailing dot are dropped, "27-km"
    becomes "27 km", and foot and inch marks ("5'7\"", "6'", "69\"", "5 ft 7")
    become the units of `MARK_UNITS` the table holds.
    """

    def __init__(self, options: TextOptions, keys: Iterable[str]) -> None:
        def number(name: str) -> str:
            return _number_pattern(options.decimal, options.thousands, name)

        have = set(keys)
        self.pair = next((pair for pair in MARK_UNITS if pair[0] in have and pair[1] in have), None)
        # With "'" as the group mark, "5'7" is a mistyped group as likely as feet and inches: not read.
        if options.thousands == "'":
            self.pair = None
        double = "|".join(re.escape(m) for m in DOUBLE_PRIME_MARKS)
        prime = "[" + re.escape(PRIME_MARKS) + "]"
        first, second = prime, f"(?:{double})"
        if self.pair == ("ft", "in"):
            first = f"(?:{prime}|(?:{'|'.join(_FEET_WORDS)})(?=[0-9{_WS[1:-1]}]|$))"
            second = f"(?:{double}|{'|'.join(_INCH_WORDS)})"
        self.seconds = re.compile(rf"(?P<sign>[+-]?)(?P<b>{number('b')}){_WS}*(?:{double})", re.DOTALL)
        self.marks = re.compile(
            rf"(?P<sign>[+-]?)(?P<a>{number('a')}){_WS}*{first}"
            rf"(?:{_WS}*(?=[0-9]|{re.escape(options.decimal)}[0-9])(?P<b>{number('b')}){_WS}*{second}?)?",
            re.DOTALL,
        )
        self.hyphen = re.compile(r"(?P<n>[+-]?[0-9][0-9.,]*(?:[eE][+-]?[0-9]+)?)-(?P<tag>[^\W\d_]+)")
        self.decimal = options.decimal

    def shape(self, t: str) -> Shape | None:
        """The shape of the trimmed text `t`, or None when it has none of them."""
        written = t
        if len(t) > 1 and t[0] in MINUS_SIGNS:
            t = "-" + t[1:]
        if t.endswith(ESTIMATED_SIGN):
            t = _trim(t[:-1])
        if len(t) > 2 and t[-1] == "." and t[-2].isalpha():
            t = t[:-1]
        m = self.hyphen.fullmatch(t)
        if m is not None:
            t = f"{m['n']} {m['tag']}"
        if self.pair is not None:
            marked = self._marks(t)
            if marked is not None:
                return marked
        return Shape(text=t) if t != written and t else None

    def _marks(self, t: str) -> Shape | None:
        assert self.pair is not None
        first, second = self.pair
        m = self.seconds.fullmatch(t)
        if m is not None:
            return _single(m, "b", second) if _digits(m, "b") else None
        m = self.marks.fullmatch(t)
        if m is None or not _digits(m, "a"):
            return None
        if not m["b"]:  # the number pattern matches an empty text too
            return _single(m, "a", first)
        if not _digits(m, "b"):
            return None
        a, b = _numeral(m, "a"), _numeral(m, "b")
        # Two parts: a whole first part, a second below one of the first ("5'13\"" is no height),
        # no sign (-5'7" is -5 ft + 7 in or -(5 ft 7 in): never guessed).
        if m["sign"] or m["a_frac"] is not None or m["a_exp"] is not None or m["b_exp"] is not None:
            raise _Bad
        if first == "ft" and not b < 12 or first == "arcmin" and not b < 60:
            raise _Bad
        return Shape(parts=((a, first), (b, second)))


def _digits(m: re.Match[str], name: str) -> bool:
    return any(c.isdigit() for c in (m[f"{name}_int"] or "") + (m[f"{name}_frac"] or ""))


def _single(m: re.Match[str], name: str, unit: str) -> Shape:
    """One marked quantity, read exactly; "-0'" as "-0 ft", so that it keeps its sign as the plain text does."""
    value = _numeral(m, name)
    if m["sign"] == "-":
        return Shape(text=f"-0 {unit}") if value == 0 else Shape(parts=((-value, unit),))
    return Shape(parts=((value, unit),))


def _numeral(m: re.Match[str], name: str) -> Fraction:
    integer = m[f"{name}_int"] or ""
    if not integer.isdigit():
        integer = re.sub("[^0-9]", "", integer)  # group marks
    return _decimal_value(integer, m[f"{name}_frac"] or "", m[f"{name}_exp"])


# ---------------------------------------------------------------------------
# Qualified quantities (ranges=, uncertainty=, approximate=, packs=)

#: What joins the two ends of a range: a hyphen or dash (no sign then), or the word "to".
RANGE_DASHES = "-\u2012\u2013\u2014\u2212"
#: Markers of an approximate quantity, before it.
APPROXIMATE_MARKERS = ("~", "\u2248", "approx.", "approx", "approximately", "ca.", "circa", "about", "around")
#: What stands between a count and a quantity in a pack: "6 x 33 cl", "2 × 500 g".
PACK_SIGNS = "xX\u00d7*"
#: Signs of a bound, which is not a quantity: "<5 kg", "≥ 10 m".
BOUND_SIGNS = ("<=", ">=", "<", ">", "\u2264", "\u2265", "\u2a7d", "\u2a7e")


class _Qualified:
    """Reads a qualified quantity as the option chooses: into a plain text, or an exact value and its tag."""

    def __init__(self, options: TextOptions) -> None:
        self.options = options
        n = _number_pattern(options.decimal, options.thousands, "a")
        m = _number_pattern(options.decimal, options.thousands, "b")
        tag = r"(?P<tag>[^\d\s].*?)"
        dash = "[" + re.escape(RANGE_DASHES) + "]"
        self.range = re.compile(
            rf"(?P<sa>[+-]?)(?P<a>{n})(?:{_WS}*(?P<tag1>[^\d\s{re.escape(RANGE_DASHES)}]\S*?))?"
            rf"(?:{_WS}*{dash}{_WS}*|{_WS}+to{_WS}+)(?P<sb>[+-]?)(?P<b>{m})(?:{_WS}*{tag})?", re.DOTALL)
        self.uncertainty = re.compile(
            rf"(?P<a>[+-]?{n}){_WS}*(?:\u00b1|\+/-|\+-){_WS}*(?P<b>{m})(?:{_WS}*{tag})?", re.DOTALL)
        self.pack = re.compile(
            rf"(?P<count>[0-9]+){_WS}*[{re.escape(PACK_SIGNS)}]{_WS}*(?P<b>{m})(?:{_WS}*{tag})?", re.DOTALL)

    def shape(self, t: str) -> Shape | None:
        o = self.options
        if o.approximate:
            for marker in APPROXIMATE_MARKERS:
                if t.startswith(marker) and len(t) > len(marker):
                    rest = t[len(marker):]
                    # A word marker stands apart from the number ("about5" is no marker).
                    if marker[-1].isalpha() and rest[0] not in WHITE_SPACE:
                        continue
                    rest = _trim(rest)
                    return self.shape(rest) or Shape(text=rest)  # "~5-10 kg": a range, approximately
        if o.uncertainty is not None:
            m = self.uncertainty.fullmatch(t)
            if m is not None and _digits(m, "a") and _digits(m, "b"):
                return Shape(text=m["a"] + (" " + m["tag"] if m["tag"] else ""))
        if o.ranges is not None:
            m = self.range.fullmatch(t)
            if m is not None and _digits(m, "a") and _digits(m, "b"):
                return self._range(m)
        if o.packs is not None:
            m = self.pack.fullmatch(t)
            if m is not None and _digits(m, "b"):
                count = int(m["count"])
                if count == 0:
                    raise _Bad
                tag = m["tag"]
                if o.packs == "each":
                    return Shape(text=m["b"] + (" " + tag if tag else ""))
                return Shape(parts=((count * _numeral(m, "b"), tag),))
        return None

    def _range(self, m: re.Match[str]) -> Shape:
        tag, first_tag = m["tag"], m["tag1"]
        if first_tag is not None and tag is not None and first_tag != tag:
            raise _Bad  # "5 kg - 10 lb": never converted apart
        tag = tag if tag is not None else first_tag
        # A sign before a dash-joined end is ambiguous ("5--3"); low must not be above high.
        dashed = "to" not in m.group(0)[m.end("a"):m.start("b")]
        if dashed and (m["sa"] or m["sb"]):
            raise _Bad
        low = -_numeral(m, "a") if m["sa"] == "-" else _numeral(m, "a")
        high = -_numeral(m, "b") if m["sb"] == "-" else _numeral(m, "b")
        if low > high:
            raise _Bad
        choice = self.options.ranges
        if choice == "mid":
            return Shape(parts=(((low + high) / 2, tag),))
        sign, number = (m["sa"], m["a"]) if choice == "low" else (m["sb"], m["b"])
        return Shape(text=sign + number + (" " + tag if tag else ""))


def bound_sign(t: str) -> bool:
    """Whether a trimmed text is a bound ("<5 kg", "≥ 10 m"): refused, never read as its number."""
    return t.startswith(BOUND_SIGNS) and any(c.isdigit() for c in t)


@dataclass
class SlowReader:
    """Reads compound and fractional quantities exactly, for the rows the column module could not read.

    The value of a text is ((v + offset) * factor) / target_factor - target_offset
    computed exactly, v being the exact sum or fraction, then rounded once.
    Bounds apply to v in its unit (for a compound, the sum in its first,
    largest unit) and are compared exactly.
    """

    options: TextOptions
    units: ExactUnits
    mode: int  # the column module's on_error_mode
    require_unit: bool
    fallback: str
    #: Items that are numbers (5, 2.5) are read as bare numbers: null rows are looked at too.
    numbers: bool = False
    _patterns: _Patterns = field(init=False)
    # Each unit's exact factor / target factor, computed once (the unit kept alive beside its id).
    _ratios: dict[int, tuple[ExactUnit, Fraction]] = field(init=False, default_factory=dict)
    _shapes: _Shapes | None = field(init=False, default=None)
    _qualified: _Qualified | None = field(init=False, default=None)
    _na_reads: bool | None = field(init=False, default=None)
    _ratio_of: dict[str, Fraction] = field(init=False, default_factory=dict)  # the marks' first / second units

    def __post_init__(self) -> None:
        self._patterns = _patterns(self.options)
        if self.options.shapes:
            self._shapes = _Shapes(self.options, self.units.units)
        if self.options.qualified:
            self._qualified = _Qualified(self.options)

    # -- one text -------------------------------------------------------

    def read(self, text: str) -> Read | None:
        """The slow reading of one text; None when none of the options reads it.

        A text of `na_values` is null. A typed shape is rewritten first; its
        new text is read as a compound or fraction when those are on, and is
        otherwise returned as `Read.rewritten` (code UNREADABLE), for the
        column module to read as written.
        """
        t = _trim(text)
        if self.options.na_values is not None and t in self.options.na_values:
            return Read(_NULL, math.nan)
        try:
            shape = None if self._qualified is None else self._qualified.shape(t)
            if shape is not None and shape.text is not None:
                t = shape.text
                shape = (self._shapes.shape(t) if self._shapes is not None else None) or shape
            elif shape is None and self._shapes is not None:
                shape = self._shapes.shape(t)
            if shape is not None:
                if shape.parts is not None:
                    return self._parts(shape.parts)
                assert shape.text is not None
                t = shape.text
            if self.options.compound:
                parts = self._compound_parts(t)
                if parts is not None:
                    return self._compound(parts)
            if self.options.fractions:
                found = self._fraction(t)
                if found is not None:
                    return found
        except _Bad:
            return Read(UNREADABLE, math.nan)
        return None if shape is None else Read(UNREADABLE, math.nan, rewritten=t)

    def _compound_parts(self, t: str) -> list[tuple[Fraction, str]] | None:
        """The (value, tag) parts of a text of two or more, or None when it has fewer."""
        p = self._patterns
        parts: list[tuple[Fraction, str]] = []
        signed = t[:1] in ("+", "-")
        pos = 1 if signed else 0
        while pos < len(t):
            m = p.quantity.match(t, pos)
            value = None if m is None else _quantity(m)
            if m is None or value is None:
                return None if len(parts) < 1 else self._broken(parts)
            pos = m.end()
            while pos < len(t) and t[pos] in WHITE_SPACE:
                pos += 1
            stop = p.tag_end.search(t, pos)
            end = len(t) if stop is None else stop.start()
            tag = t[pos:end]
            if not tag or _NOT_TAG_START.match(tag):
                return None if len(parts) < 1 else self._broken(parts)
            parts.append((value, tag))
            pos = end if stop is None else stop.end()
        if len(parts) < 2:
            return None
        if signed:  # "-5 ft 3 in": -5 ft + 3 in, or -(5 ft 3 in)? Never guessed.
            raise _Bad
        return parts

    def _parts(self, parts: tuple[tuple[Fraction, str | None], ...]) -> Read:
        """One marked quantity ("6'", "69\"") or a sum of two ("5'7\""), exactly."""
        (value, tag), *rest = parts
        if tag is None and self.require_unit:
            return Read(_MISSING_UNIT, math.nan)
        key = self.fallback if tag is None else tag
        u = self.units.units.get(key)
        if u is None:
            if rest:
                raise _Bad
            return Read(UNKNOWN_UNIT, math.nan, unit=key)
        if rest:
            # value + second / (first's factor / second's): the sum in the first unit, in one step.
            [(second, second_key)] = rest
            v = self.units.units.get(second_key or "")
            if v is None or u.factor is None or v.factor is None or u.offset != 0 or v.offset != 0 \
                    or not v.factor < u.factor:
                raise _Bad  # the marks' units do not add up
            ratio = self._ratio_of.get(key)
            if ratio is None:
                ratio = self._ratio_of[key] = u.factor / v.factor
            value = value + second / ratio
        return self._finish(value.numerator, value.denominator, u)

    @staticmethod
    def _broken(parts: list[tuple[Fraction, str]]) -> list[tuple[Fraction, str]]:
        # One or more whole parts, then something that is no part ("5 ft 3"):
        # unreadable, not a text of another shape.
        raise _Bad

    def _compound(self, parts: list[tuple[Fraction, str]]) -> Read:
        units = self.units
        num, den = 0, 1  # the sum in the dimension's base unit, as integers (Fraction steps cost more)
        factors: list[Fraction] = []
        for value, tag in parts:
            u = units.units.get(tag)
            # Unknown (or of another dimension), without an exact form, or on an offset scale.
            if u is None or u.factor is None or u.offset != 0:
                raise _Bad
            if factors and not u.factor < factors[-1]:  # ascending or repeated
                raise _Bad
            factors.append(u.factor)
            d = value.denominator * u.factor.denominator
            num, den = num * d + value.numerator * u.factor.numerator * den, den * d
        if units.target_factor is None or units.target_offset is None:
            raise _Bad
        first = units.units[parts[0][1]]
        # Bounds see the sum in the first unit: num / den / factor.
        return self._finish(num * factors[0].denominator, den * factors[0].numerator, first)

    def _fraction(self, t: str) -> Read | None:
        m = self._patterns.single.fullmatch(t)
        if m is None:
            return None
        value = _quantity(m)
        assert value is not None
        if m["sign"] == "-":
            value = -value
        tag = m["tag"]
        if tag is not None and _NOT_TAG_START.match(tag):
            raise _Bad
        if tag is None and self.require_unit:
            return Read(_MISSING_UNIT, math.nan)
        key = self.fallback if tag is None else tag
        if key not in self.units.units:
            return Read(UNKNOWN_UNIT, math.nan, unit=key)
        return self._finish(value.numerator, value.denominator, self.units.units[key])

    def _finish(self, num: int, den: int, u: ExactUnit) -> Read:
        """Bounds, then the exact conversion rounded once, for the value num / den (den > 0) written in u.

        Kept on integers: Fraction's steps cost more than the arithmetic itself.
        """
        units = self.units
        if u.factor is None or u.offset is None or units.target_factor is None or units.target_offset is None:
            return self._finish_float(_divide(num, den), *u.entry)  # a raw entry with no exact form
        code = _CONVERTED
        low, high = u.min, u.max
        if low is not None and num * low.denominator < low.numerator * den:
            if self.mode != 2:
                return Read(_BELOW_MIN, math.nan, written=_divide(num, den), bound=round_exact(low))
            num, den, code = low.numerator, low.denominator, _CLAMPED
        elif high is not None and num * high.denominator > high.numerator * den:
            if self.mode != 2:
                return Read(_ABOVE_MAX, math.nan, written=_divide(num, den), bound=round_exact(high))
            num, den, code = high.numerator, high.denominator, _CLAMPED
        # ((v + offset) * factor / target_factor - target_offset), then one
        # correctly rounded division (int / int).
        ratio = self._ratios.get(id(u))
        if ratio is None:
            ratio = self._ratios[id(u)] = (u, u.factor / units.target_factor)
        r, o, t = ratio[1], u.offset, units.target_offset
        a_n = num * o.denominator + o.numerator * den
        b_n, b_d = a_n * r.numerator, den * o.denominator * r.denominator
        return Read(code, _divide(b_n * t.denominator - t.numerator * b_d, b_d * t.denominator))

    def _finish_float(self, v: float, mult: float, offset: float, low: float, high: float) -> Read:
        """The plain path's own float steps, for units without an exact form."""
        code = _CONVERTED
        if v < low or v > high:
            if self.mode != 2:
                below = v < low
                return Read(_BELOW_MIN if below else _ABOVE_MAX, math.nan, written=v, bound=low if below else high)
            v, code = (low if v < low else high), _CLAMPED
        r = (v + offset) * mult
        if self.units.target_mult != 1.0:
            r /= self.units.target_mult
        if self.units.target_offset_float != 0.0 or math.copysign(1.0, self.units.target_offset_float) < 0:
            r -= self.units.target_offset_float
        return Read(code, math.nan if math.isnan(r) else r)

    # -- a column -------------------------------------------------------

    def reread(
        self, values: memoryview[float], codes: memoryview[int], groups_at: Callable[[Sequence[int]], Groups],
        plain: Callable[[list[str]], tuple[Any, Any]] | None = None,
    ) -> RowReads:
        """Reads again the rows the column module could not read; updates `values` and `codes` in place.

        `groups_at` gives, for a list of rows, their distinct items and each
        row's position among them, so that each distinct text is read once;
        `plain` reads texts as the column module does (values, codes), for the
        rewritten shapes. Returns the slow readings by row, for the failure
        tags of mode 0.
        """
        if self._reading_na_values():
            self._null_na_values(values, codes, groups_at)
        rows = _rows_to_read(codes, False, self.numbers)
        if not len(rows):
            return RowReads([], [], [])
        distinct, index = groups_at(rows)
        reads = [self.read(t) if isinstance(t, str) else self.read_item(t) for t in distinct]
        rewritten = sorted({r.rewritten for r in reads if r is not None and r.rewritten is not None})
        if rewritten and plain is not None:
            new_values, new_codes = plain(rewritten)
            # The rewritten text decides only when it reads, or fails on its value or for want of a
            # unit; a text that still does not read keeps the row's first reason.
            by_text = {t: Read(c, v, rewritten=t) for t, v, c in zip(rewritten, memoryview(new_values),
                                                                      memoryview(new_codes)) if c in _KEPT_BY_REWRITE}
            reads = [r if r is None or r.rewritten is None else by_text.get(r.rewritten) for r in reads]
        _write(values, codes, rows, index, reads)
        return RowReads(rows, index, reads)

    def _null_na_values(self, values: memoryview[float], codes: memoryview[int],
                        groups_at: Callable[[Sequence[int]], Groups]) -> None:
        """Rows whose text is in `na_values` made null, whatever they read as ("-999"): every row with
        a text is compared (each distinct text once)."""
        na = self.options.na_values
        assert na is not None
        rows = _rows_to_read(codes, True)
        if len(rows):
            distinct, index = groups_at(rows)
            null = Read(_NULL, math.nan)
            _write(values, codes, rows, index, [null if isinstance(t, str) and _trim(t) in na else None
                                                for t in distinct])

    def read_item(self, item: object) -> Read | None:
        """An item that is not a str: an int or float is a bare number, read exactly in the fallback unit
        (NaN and None stay null); None for any other item."""
        if not self.numbers or not is_number(item):
            return None
        if isinstance(item, float) and math.isnan(item):
            return None
        if self.require_unit:
            return Read(_MISSING_UNIT, math.nan)
        u = self.units.units.get(self.fallback)
        if u is None:
            return Read(UNKNOWN_UNIT, math.nan, unit=self.fallback)
        if isinstance(item, float) and math.isinf(item):
            return self._finish_float(item, *u.entry)
        exact = Fraction(int(item)) if isinstance(item, Integral) else Fraction(cast(float, item))  # exact binary value
        return self._finish(exact.numerator, exact.denominator, u)

    def _reading_na_values(self) -> bool:
        """Whether some text of `na_values` reads as a quantity (then every row is compared)."""
        na = self.options.na_values
        if na is None:
            return False
        if self._na_reads is None:
            from kestrel._engine import columns as _kestrel_columns

            texts = sorted(na)
            _, codes = _kestrel_columns.normalize(
                texts, {}, 1.0, 0.0, 1, False, "", reasons=True, **self.options.module_arguments()
            )
            self._na_reads = any(code not in (_NULL, UNREADABLE, INVALID_TEXT) for code in memoryview(codes))
        return self._na_reads


#: The codes of a rewritten text that replace the row's own (converted, failed on a bound or a unit
#: missing, clamped).
_KEPT_BY_REWRITE = frozenset((_CONVERTED, _MISSING_UNIT, _BELOW_MIN, _ABOVE_MAX, _CLAMPED))
INVALID_TEXT = int(Reason.INVALID_TEXT)
_ALL_READ_CODES = re.compile(  # every row but nulls and invalid text
    b"[" + re.escape(bytes(r for r in Reason if r not in (Reason.NULL, Reason.INVALID_TEXT))) + b"]")


def _rows_to_read(codes: memoryview, every: bool, nulls: bool = False) -> Sequence[int]:
    """The rows the slow path looks at: unreadable and unknown-unit ones (or all with text when `every`),
    and null ones when `nulls` (items that are numbers come out null from the column module).

    Found by numpy when it is loaded, else by a scan of the codes' bytes; never a Python loop over every row.
    """
    np = sys.modules.get("numpy")
    if np is not None:
        c = np.frombuffer(codes, dtype=np.uint8)
        found = (c != INVALID_TEXT) if every else ((c == UNREADABLE) | (c == UNKNOWN_UNIT))
        if every and not nulls:
            found &= c != _NULL
        elif nulls and not every:
            found |= c == _NULL
        return np.flatnonzero(found)  # type: ignore[no-any-return]
    pattern = re.compile(b"[\x00-\x07]" if every and nulls else b"[\x01\x02\x04]" if nulls else
                         _ALL_READ_CODES.pattern if every else _SLOW_CODES.pattern)
    return [found.start() for found in pattern.finditer(codes)]


#: The distinct items of some rows, and each row's position among them.
Groups: TypeAlias = tuple[Sequence[object], Sequence[int]]


def groups_of(items: Sequence[object]) -> Groups:
    """Distinct items (by equality, in order met) and each item's position among them."""
    found: dict[object, int] = {}
    index: list[int] = []
    distinct: list[object] = []
    for item in items:
        key: object = (type(item), item) if not isinstance(item, str) else item
        try:
            at = found.get(key)
        except TypeError:  # an item that cannot be hashed: its own group
            at = None
            key = None
        if at is None:
            at = len(distinct)
            distinct.append(item)
            if key is not None:
                found[key] = at
        index.append(at)
    return distinct, index


@dataclass(frozen=True)
class RowReads:
    """The slow readings of some rows: row -> Read, kept as (sorted rows, each row's group, each group's read)."""

    rows: Sequence[int]
    index: Sequence[int]
    reads: Sequence[Read | None]

    def get(self, row: int) -> Read | None:
        at = bisect.bisect_left(self.rows, row)  # rows: a list or a numpy array, sorted
        if at == len(self.rows) or self.rows[at] != row:
            return None
        return self.reads[int(self.index[at])]


def _write(values: memoryview[float], codes: memoryview[int], rows: Sequence[int], index: Sequence[int],
           reads: Sequence[Read | None]) -> None:
    """Each row's group's reading into `values` and `codes` (by numpy when loaded)."""
    if not any(r is not None for r in reads):
        return
    np = sys.modules.get("numpy")
    if np is None:
        for row, at in zip(rows, index):
            r = reads[at]
            if r is not None:
                values[row] = r.value
                codes[row] = r.code
        return
    idx = np.asarray(index, dtype=np.intp)
    keep = np.array([r is not None for r in reads], dtype=bool)[idx]
    group_values = np.array([math.nan if r is None else r.value for r in reads], dtype=np.float64)
    group_codes = np.array([0 if r is None else r.code for r in reads], dtype=np.uint8)
    target = np.asarray(rows, dtype=np.intp)[keep]
    np.frombuffer(values, dtype=np.float64)[target] = group_values[idx[keep]]
    np.frombuffer(codes, dtype=np.uint8)[target] = group_codes[idx[keep]]


def first_failure(codes: memoryview) -> int | None:
    """The first row whose code raises under errors="raise", or None."""
    return first_raising(codes)


def slow_tag(index: int, r: Read) -> str:
    """The error tag of a row the slow path failed, in the column module's form."""
    match r.code:
        case Reason.UNREADABLE:
            return f"PARSE_ERROR|{index}"
        case Reason.MISSING_UNIT:
            return f"MISSING_UNIT_TAG|{index}"
        case Reason.UNKNOWN_UNIT:
            return f"UNIT_ERROR|{index}|{r.unit}"
        case _:
            assert r.written is not None and r.bound is not None
            kind = "AXIOM_MIN" if r.code == _BELOW_MIN else "AXIOM_MAX"
            return f"{kind}|{index}|{display_number(r.written)}|{display_number(r.bound)}"


def reindex(tag: str, index: int) -> str:
    """A tag of row 0 (from a one-row call) as the tag of row `index`."""
    kind, _, rest = tag.partition("|")
    _, sep, fields = rest.partition("|")
    return f"{kind}|{index}{sep}{fields}"


# ---------------------------------------------------------------------------
# Suggestions for the audit


@dataclass(frozen=True)
class Suggestion:
    """An option that would make unreadable texts read: how many, of how many, and at what cost."""

    options: TextOptionArguments
    recovered: int  # unreadable texts that would read
    total: int  # unreadable texts looked at
    lost: int = 0  # readable texts that would no longer read

    @property
    def most(self) -> bool:
        """Whether the option recovers more than half of the unreadable texts."""
        return 2 * self.recovered > self.total

    @property
    def call(self) -> str:
        """The option as it is written in a call: "decimal=','"."""
        return ", ".join(f"{k}={v!r}" for k, v in self.options.items())

    def __str__(self) -> str:
        share = "most" if self.most else "some"
        text = f"{share} unreadable texts would read with {self.call}: it would recover {self.recovered} of {self.total}"
        if self.lost:
            text += f" (and {self.lost} texts that read now would not)"
        return text


#: The options (and combinations) that suggest_options tries, in order of preference.
CANDIDATES: tuple[TextOptionArguments, ...] = (
    {"decimal": ","},
    {"thousands": ","},
    {"decimal": ",", "thousands": "."},
    {"decimal": ",", "thousands": " "},
    {"decimal": ",", "thousands": "\u00a0"},
    {"decimal": ",", "thousands": "\u202f"},
    {"thousands": " "},
    {"thousands": "'"},
    {"thousands": "_"},
    {"fractions": True},
    {"compound": True},
    {"compound": True, "fractions": True},
    {"shapes": True},
)


_NO, _READS, _SLOW = 0, 1, 2


def _reads(texts: Sequence[str], options: TextOptions, units: UnitTable) -> list[int]:
    """How each text reads under `options`, whatever its unit: not at all, as a number, or by the slow path."""
    from kestrel._engine import columns as _kestrel_columns

    if not texts:
        return []
    _, codes = _kestrel_columns.normalize(
        list(texts), {}, 1.0, 0.0, 1, False, "", reasons=True, **options.module_arguments()
    )
    assert codes is not None
    view = memoryview(codes)
    result = [_NO if code in (UNREADABLE, Reason.INVALID_TEXT) else _READS for code in view]
    if options.slow:
        reader = _ShapeReader(options, units)
        for i, code in enumerate(view):
            if code in (UNREADABLE, UNKNOWN_UNIT):
                shape = reader.shape(texts[i])
                if shape is not None:
                    result[i] = _SLOW if shape else _NO
    return result


class _ShapeReader:
    """Tells a compound or fraction apart from other texts, whatever the target: a fraction by its
    shape, a compound by its shape and its units (of one dimension of `units`, descending)."""

    def __init__(self, options: TextOptions, units: UnitTable) -> None:
        self._reader = SlowReader(options, ExactUnits({}, Fraction(1), Fraction(0), 1.0, 0.0), 1, False, "")
        self._units = units
        self._shapes: _Shapes | None = None

    def _adds_up(self, parts: list[tuple[Fraction, str]]) -> bool:
        found = [self._units.get(tag) for _, tag in parts]
        if any(u is None or u.offset != 0 for u in found):
            return False
        dimensions = {u.dimension for u in found if u is not None}
        factors = [u.factor for u in found if u is not None]
        return len(dimensions) == 1 and all(a > b for a, b in zip(factors, factors[1:]))

    def shape(self, text: str) -> bool | None:
        t = _trim(text)
        r = self._reader
        if r.options.shapes:
            if self._shapes is None:
                self._shapes = _Shapes(r.options, self._units)
            try:
                return self._shapes.shape(t) is not None or None
            except _Bad:
                return False
        try:
            parts = r._compound_parts(t) if r.options.compound else None
            if parts is not None:
                return self._adds_up(parts)
            if r.options.fractions and r._patterns.single.fullmatch(t) is not None:
                m = r._patterns.single.fullmatch(t)
                assert m is not None
                _quantity(m)
                tag = m["tag"]
                return tag is None or not _NOT_TAG_START.match(tag)
        except _Bad:
            return False
        return None


def suggest_options(
    unreadable_texts: Iterable[object], readable_texts: Iterable[object] = (), *, units: UnitTable | None = None
) -> list[Suggestion]:
    """The reading options that would make some of `unreadable_texts` read, best first.

    Each `Suggestion` counts the texts it would recover, and, from
    `readable_texts` (texts that read now), those it would lose: decimal=","
    refuses "12.5 kg". Whether a text reads is judged without units (a text
    with an unknown unit reads), but a compound counts only when its units
    add up: all of one dimension of `units` (the catalogue by default), in
    descending order, without offsets. Pass the texts of rows that failed as
    unreadable or with an unknown unit ("5 ft 3 in" first reads as the unit
    "ft 3 in"). Only
    options that recover at least one text are listed, most recovered first,
    fewest lost next. Nothing is applied.
    """
    from kestrel.catalogue import CATALOGUE

    table = CATALOGUE if units is None else units
    unreadable = [t for t in unreadable_texts if isinstance(t, str)]
    readable = [t for t in readable_texts if isinstance(t, str)]
    if not unreadable:
        return []
    # A text with an unknown unit already reads as a number: only the slow
    # path, or a text that did not read at all, counts as recovered.
    before = _reads(unreadable, PLAIN, table)
    found: list[Suggestion] = []
    best: dict[str, int] = {}  # the most that each single option recovers
    for arguments in CANDIDATES:
        after = _reads(unreadable, TextOptions.of(arguments), table)
        recovered = sum(1 for b, a in zip(before, after) if a == _SLOW or (a == _READS and b == _NO))
        single = len(arguments) == 1
        if single:
            best[next(iter(arguments))] = recovered
        # A combination is worth listing only when it recovers more than each of its parts.
        if recovered == 0 or (not single and recovered <= max(best.get(k, 0) for k in arguments)):
            continue
        lost = sum(1 for r in _reads(readable, TextOptions.of(arguments), table) if r == _NO) if readable else 0
        found.append(Suggestion(arguments, recovered, len(unreadable), lost))
    order = {id(a): k for k, a in enumerate(CANDIDATES)}
    found.sort(key=lambda s: (-s.recovered, s.lost, order.get(id(s.options), 0)))
    return found


# ---------------------------------------------------------------------------
# The routes of kestrel.normalize under options


def _module() -> Any:
    from kestrel._engine import columns as _kestrel_columns

    return _kestrel_columns


class Call(NamedTuple):
    """What one `kestrel.normalize` call hands the column module, and its options."""

    units: UnitTable | Mapping[str, CoreEntry]
    to: str
    unit_map: dict[str, CoreEntry]
    target_mult: float
    target_offset: float
    mode: int
    require_unit: bool
    fallback: str
    options: TextOptions
    #: "exact" or "steps" (kestrel.core.Rounding): how the column module reaches the target.
    rounding: str = "exact"
    #: Whether items may be numbers (a list, an object column): then null rows are looked at again.
    numbers: bool = False

    def rounding_arguments(self) -> dict[str, object]:
        """The column module's rounding keywords for this call (kestrel.core.rounding_arguments)."""
        from kestrel.core import rounding_arguments

        return rounding_arguments(self.units, self.to, self.rounding)

    @property
    def slow(self) -> bool:
        """Whether the slow reader looks at the rows the column module could not read."""
        return self.options.slow or self.numbers

    def reader(self) -> SlowReader:
        exact = exact_units(self.units, self.to, self.unit_map, self.target_mult, self.target_offset)
        return SlowReader(self.options, exact, self.mode, self.require_unit, self.fallback, self.numbers)

    def run(self, column: object, *, threads: int | None = None, reasons: bool = False) -> tuple[Any, Any]:
        """The column module on `column`: (values, codes). With the slow path, codes always, and no raising."""
        slow = self.slow
        return _module().normalize(  # type: ignore[no-any-return]
            column, self.unit_map, self.target_mult, self.target_offset,
            1 if slow and self.mode == 0 else self.mode, self.require_unit, self.fallback,
            threads=threads, reasons=reasons or slow, **self.options.module_arguments(), **self.rounding_arguments(),
        )

    def run_summarised(self, column: object, *, threads: int | None = None) -> tuple[Any, Any, Any, Any]:
        """`run` with codes: (values, codes, the module's summary of them, its findings on the failed
        rows), with None for the summary and the findings when the slow path, which may change rows
        after the module, is on."""
        if self.slow:
            values, codes = self.run(column, threads=threads, reasons=True)
            return values, codes, None, None
        return _module().normalize(  # type: ignore[no-any-return]
            column, self.unit_map, self.target_mult, self.target_offset, self.mode, self.require_unit,
            self.fallback, threads=threads, findings=True, **self.options.module_arguments(), **self.rounding_arguments(),
        )

    def row_tag(self, text: object, index: int) -> str:
        """The failure tag of a row the column module failed, read again on its own."""
        try:
            _module().normalize(
                [text], self.unit_map, self.target_mult, self.target_offset, 0, self.require_unit, self.fallback,
                **self.options.module_arguments(), **self.rounding_arguments(),
            )
        except ValueError as error:
            return reindex(str(error), index)
        raise AssertionError(f"row {index} failed and then converted")  # pragma: no cover

    def finish(
        self, values: Any, codes: Any, item_at: Callable[[int], object],
        groups_at: Callable[[Sequence[int]], Groups] | None = None,
    ) -> str | None:
        """The slow path over a result of `run`; the tag of the first failing row under errors="raise".

        `groups_at`, when given, fetches the distinct items of many rows at once (see `SlowReader.reread`).
        """
        if not self.slow:
            return None
        value_view, code_view = cast("memoryview[float]", memoryview(values)), memoryview(codes)
        fetch = groups_at if groups_at is not None else (lambda rows: groups_of([item_at(i) for i in rows]))
        slow = self.reader().reread(value_view, code_view, fetch, self.read_plain)
        if self.mode != 0:
            return None
        row = first_failure(code_view)
        if row is None:
            return None
        r = slow.get(row)
        if r is None:
            return self.row_tag(item_at(row), row)
        return self.row_tag(r.rewritten, row) if r.rewritten is not None else slow_tag(row, r)

    def read_plain(self, texts: list[str]) -> tuple[Any, Any]:
        """Texts read by the column module as written, with codes, in this call's mode (1 for "raise")."""
        return _module().normalize(  # type: ignore[no-any-return]
            texts, self.unit_map, self.target_mult, self.target_offset, 1 if self.mode == 0 else self.mode,
            self.require_unit, self.fallback, reasons=True, **self.options.module_arguments(),
            **self.rounding_arguments(),
        )


def is_number(item: object) -> bool:
    """Whether an item is one that `kestrel.normalize` reads as a bare number: an int or a float (not a bool)."""
    return isinstance(item, (Integral, float)) and not isinstance(item, bool)


def any_number(items: Iterable[object]) -> bool:
    return any(not isinstance(x, str) and is_number(x) for x in items)


def normalize_list(items: list[object], call: Call) -> list[float]:
    """A list under options: through the column module, then the slow path; a list of floats."""
    from kestrel.errors import NormalizeError

    try:
        values, codes = call.run(items)
    except ValueError as error:
        if not _is_tag(str(error)):
            raise
        raise NormalizeError(str(error), _item(items, str(error))) from None
    tag = call.finish(values, codes, items.__getitem__, lambda rows: groups_of([items[int(i)] for i in rows]))
    if tag is not None:
        raise NormalizeError(tag, _item(items, tag))
    return cast("list[float]", memoryview(values).tolist())


def _is_tag(message: str) -> bool:
    from kestrel.errors import parse_tag

    try:
        parse_tag(message)
    except ValueError:
        return False
    return True


def _item(items: list[object], tag: str) -> object:
    from kestrel.errors import parse_tag

    index = parse_tag(tag).index
    return items[index] if index < len(items) else None
