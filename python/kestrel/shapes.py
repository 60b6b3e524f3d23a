"""The shapes of typed data (`shapes=True`): dash minus signs, a trailing dot, "27-km", "℮", and
foot and inch marks ("5'7\"", "6'", "69\"", "5 ft 7"), rewritten into plain texts or exact parts;
with `marks="time"` the same marks are minutes and seconds of a time target ("3'30\"").
"""

from __future__ import annotations

import functools
import math
import re
from collections.abc import Callable, Iterable
from fractions import Fraction
from typing import TYPE_CHECKING, NamedTuple

from kestrel.numerals import WS, BrokenRule, decimal_value, number_pattern, trim

if TYPE_CHECKING:
    from kestrel.exact_units import ExactUnits
    from kestrel.options import TextOptions

#: Dashes read as a leading minus sign: minus sign, figure dash, en dash,
#: hyphen, non-breaking hyphen, small and fullwidth hyphen-minus.
MINUS_SIGNS = "\u2212\u2012\u2013\u2010\u2011\ufe63\uff0d"
#: The marks of the first unit of a pair (feet, arcminutes): apostrophe, prime, right single quote.
PRIME_MARKS = "'\u2032\u2019"
#: The marks of the second unit (inches, arcseconds): quote, double prime, right double quote, two primes.
DOUBLE_PRIME_MARKS = ('"', "\u2033", "\u201d", "''", "\u2032\u2032", "\u2019\u2019")
#: The unit pairs the marks stand for: the first pair whose two keys the call's table holds. Time
#: (5'30" as minutes and seconds) is not among them: there the marks are refused unless
#: `marks="time"` asks for `TIME_MARK_UNITS`.
MARK_UNITS: tuple[tuple[str, str], ...] = (("ft", "in"), ("arcmin", "arcsec"))
TIME_MARK_UNITS: tuple[str, str] = ("min", "s")
#: The second part of a sum is below one of the first: inches below 12, seconds below 60.
_SECOND_BELOW: dict[str, int] = {"ft": 12, "arcmin": 60, "min": 60}
#: The feet and inches written as words around a bare number of inches ("5 ft 7").
_FEET_WORDS, _INCH_WORDS = ("ft", "feet", "foot"), ("in", "inch", "inches")
#: The estimated sign of prepackages (EU Directive 76/211/EEC): says nothing of the quantity.
ESTIMATED_SIGN = "\u212e"


class Shape(NamedTuple):
    """A typed text as kestrel reads it: a text that reads as written, or a sum of two marked parts."""

    text: str | None = None
    #: One or two (value, unit key) parts, read exactly; a key of None is a bare number.
    parts: tuple[tuple[Fraction, str | None], ...] | None = None


class TypedShapes:
    """Rewrites the shapes of typed data into texts the plain rules read, or into a sum of two parts.

    Each step changes only what no plain text holds: a dash minus sign becomes
    "-", a trailing "℮" and an abbreviation's trailing dot are dropped, "27-km"
    becomes "27 km", and foot and inch marks ("5'7\"", "6'", "69\"", "5 ft 7")
    become the units of `MARK_UNITS` the table holds.

    The foot and inch words are matched in any case ("5 FT 7", "5 Ft 7 In");
    one written otherwise than the table's own lower-case spelling is read
    only when `same_unit(word, key)` says the table reads it as that unit
    (kestrel.tags: a case-folded spelling that exactly one unit of the
    target's dimension has). Without `same_unit`, only the table's spelling.
    """

    def __init__(self, options: TextOptions, keys: Iterable[str],
                 same_unit: Callable[[str, str], bool] | None = None) -> None:
        have = set(keys)
        pairs = MARK_UNITS + ((TIME_MARK_UNITS,) if options.marks == "time" else ())
        self.pair = next((pair for pair in pairs if pair[0] in have and pair[1] in have), None)
        # With "'" as the group mark, "5'7" is a mistyped group as likely as feet and inches: not read.
        if options.thousands == "'":
            self.pair = None
        self.same_unit = same_unit
        self.seconds, self.marks, self.plain_marks, self.hyphen = mark_patterns(
            options.decimal, options.thousands, self.pair)
        self.decimal = options.decimal

    def shape(self, t: str) -> Shape | None:
        """The shape of the trimmed text `t`, or None when it has none of them."""
        if self.plain_marks is not None:
            found = self._plain_marks(t)
            if found is not None:
                return found
        written = t
        if len(t) > 1 and t[0] in MINUS_SIGNS:
            t = "-" + t[1:]
        if t.endswith(ESTIMATED_SIGN):
            t = trim(t[:-1])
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

    def _plain_marks(self, t: str) -> Shape | None:
        """The shape of whole-number marks ("5'7\"", "5' 7", "6'", "69\""), or None for any other text."""
        assert self.plain_marks is not None and self.pair is not None
        m = self.plain_marks.fullmatch(t)
        if m is None:
            return None
        first, second = self.pair
        a = Fraction(int(m["a"]))
        if m["second"] is not None:
            return Shape(parts=((a, second),))
        if m["b"] is None:
            return Shape(parts=((a, first),))
        b = Fraction(int(m["b"]))
        if not b < _SECOND_BELOW[first]:
            raise BrokenRule
        return Shape(parts=((a, first), (b, second)))

    def claims(self, tag: str) -> bool:
        """Whether an unknown tag after a number is the marks' to read: a foot word, then the inches
        ("ft2" of "5ft2", "FT 7 IN"), which the tag pass would otherwise read as a power or leave unread.

        Only a sum of two parts is claimed: a foot word alone ("5 FT") is the tag pass's, with its bits.
        """
        if self.pair != ("ft", "in") or not tag[:1].isalpha():
            return False
        m = self.marks.fullmatch("1" + tag)
        return m is not None and bool(m["b"]) and has_digits(m, "b") and self._spelled(m)

    def _spelled(self, m: re.Match[str]) -> bool:
        """Whether the foot and inch words of a match name the table's foot and inch (the case rule)."""
        if self.pair != ("ft", "in"):  # only the foot and inch have words
            return True
        for group, key in (("foot", "ft"), ("inch", "in")):
            word = m[group]
            if word is not None and word not in _FEET_WORDS + _INCH_WORDS:
                if self.same_unit is None or not self.same_unit(word, key):
                    return False
        return True

    def _marks(self, t: str) -> Shape | None:
        assert self.pair is not None
        first, second = self.pair
        m = self.seconds.fullmatch(t)
        if m is not None:
            return _single(m, "b", second) if has_digits(m, "b") else None
        m = self.marks.fullmatch(t)
        if m is None or not has_digits(m, "a") or not self._spelled(m):
            return None
        if not m["b"]:  # the number pattern matches an empty text too
            return _single(m, "a", first)
        if not has_digits(m, "b"):
            return None
        a, b = numeral_value(m, "a"), numeral_value(m, "b")
        # Two parts: a whole first part, a second below one of the first ("5'13\"" is no height),
        # no sign (-5'7" is -5 ft + 7 in or -(5 ft 7 in): never guessed).
        if m["sign"] or m["a_frac"] is not None or m["a_exp"] is not None or m["b_exp"] is not None:
            raise BrokenRule
        if not b < _SECOND_BELOW[first]:
            raise BrokenRule
        return Shape(parts=((a, first), (b, second)))


class MarkPatterns(NamedTuple):
    """The compiled patterns of `TypedShapes` for one set of number marks and one unit pair."""

    seconds: re.Pattern[str]
    marks: re.Pattern[str]
    #: The commonest marks, whole numbers with at most a plain space ("5'7\"", "6'", "69\""), read
    #: without the general patterns; any other text goes the general way, to the same reading.
    plain_marks: re.Pattern[str] | None
    hyphen: re.Pattern[str]


@functools.cache
def mark_patterns(decimal: str, thousands: str | None, pair: tuple[str, str] | None) -> MarkPatterns:
    """The patterns for the marks `decimal` and `thousands` and the unit pair the marks stand for, built
    once per process for each (a call under shapes=True makes a `TypedShapes` of its own)."""
    def number(name: str) -> str:
        return number_pattern(decimal, thousands, name)

    double = "|".join(re.escape(m) for m in DOUBLE_PRIME_MARKS)
    prime = "[" + re.escape(PRIME_MARKS) + "]"
    first, second = prime, f"(?:{double})"
    if pair == ("ft", "in"):
        first = f"(?:{prime}|(?P<foot>(?i:{'|'.join(_FEET_WORDS)}))(?=[0-9{WS[1:-1]}]|$))"
        second = f"(?:{double}|(?P<inch>(?i:{'|'.join(_INCH_WORDS)})))"
    plain_marks = None
    if pair is not None and thousands is None:
        plain_marks = re.compile(
            rf"(?P<a>[0-9]+) ?(?:(?P<second>{double})|{prime}(?: ?(?P<b>[0-9]+) ?(?:{double})?)?)")
    return MarkPatterns(
        re.compile(rf"(?P<sign>[+-]?)(?P<b>{number('b')}){WS}*(?:{double})", re.DOTALL),
        re.compile(
            rf"(?P<sign>[+-]?)(?P<a>{number('a')}){WS}*{first}"
            rf"(?:{WS}*(?=[0-9]|{re.escape(decimal)}[0-9])(?P<b>{number('b')}){WS}*{second}?)?",
            re.DOTALL,
        ),
        plain_marks,
        re.compile(r"(?P<n>[+-]?[0-9][0-9.,]*(?:[eE][+-]?[0-9]+)?)-(?P<tag>[^\W\d_]+)"),
    )


def has_digits(m: re.Match[str], name: str) -> bool:
    return any(c.isdigit() for c in (m[f"{name}_int"] or "") + (m[f"{name}_frac"] or ""))


def _single(m: re.Match[str], name: str, unit: str) -> Shape:
    """One marked quantity, read exactly; "-0'" as "-0 ft", so that it keeps its sign as the plain text does."""
    value = numeral_value(m, name)
    if m["sign"] == "-":
        return Shape(text=f"-0 {unit}") if value == 0 else Shape(parts=((-value, unit),))
    return Shape(parts=((value, unit),))


def numeral_value(m: re.Match[str], name: str) -> Fraction:
    integer = m[f"{name}_int"] or ""
    if not integer.isdigit():
        integer = re.sub("[^0-9]", "", integer)  # group marks
    return decimal_value(integer, m[f"{name}_frac"] or "", m[f"{name}_exp"])



def module_marks(options: TextOptions, units: ExactUnits | None) -> tuple[str, str, int, int, bool] | None:
    """The column module's `unit_marks` for a call: its mark pair, for the module to read the commonest
    marks itself ("5'7\"", "6'", "69\"", "5 ft 7") exactly as `TypedShapes` reads them; None when it
    may not.

    `units` holds the exact units of the pair's keys (kestrel.exact_units, over the call's unit map),
    or None when the call's rounding is not "exact". The module reads a sum in the second unit and
    compares it with that unit's bounds, and settles only values strictly within them, as floats; so
    the pair is handed over only when the two units add up as `SlowReader` adds them (no offsets, an
    integer ratio), their bounds are the same quantities (the first's times the ratio) and each float
    bound is its exact one. Any text the module does not take comes here as before. Off under the
    options that read a text before its shape (`na_values`, the qualified quantities) and under
    number marks other than the plain ones.
    """
    if (units is None or not options.shapes or options.decimal != "." or options.thousands is not None
            or options.na_values is not None or options.qualified):
        return None
    pairs = MARK_UNITS + ((TIME_MARK_UNITS,) if options.marks == "time" else ())
    pair = next((pair for pair in pairs if pair[0] in units.units and pair[1] in units.units), None)
    if pair is None or units.target_factor is None or units.target_offset is None:
        return None
    u, v = units.units[pair[0]], units.units[pair[1]]
    if u.factor is None or v.factor is None or u.offset != 0 or v.offset != 0 or not v.factor < u.factor:
        return None
    ratio = u.factor / v.factor
    if ratio.denominator != 1 or not 2 <= ratio <= 3600:
        return None
    for first, second, first_float, second_float in ((u.min, v.min, u.entry[2], v.entry[2]),
                                                      (u.max, v.max, u.entry[3], v.entry[3])):
        if first is None or second is None:
            if first is not second or math.isfinite(first_float) or math.isfinite(second_float):
                return None
        elif (first * ratio != second or not math.isfinite(first_float) or not math.isfinite(second_float)
              or Fraction(first_float) != first or Fraction(second_float) != second):
            return None
    return pair[0], pair[1], int(ratio), _SECOND_BELOW[pair[0]], pair == ("ft", "in")
