"""The slow reader: the rows the column module could not read, read again in Python, exactly.

Only the rows that the column module left unreadable, or read with a unit it
does not know (which is how "5 ft 3 in" first looks), come here, each distinct
text once; compound and fractional quantities, typed shapes, qualified
quantities and texts of `na_values` are read with `fractions.Fraction` and
rounded once. Items that are numbers (an int or float in a list or an object
column) are read here too, as bare numbers (`SlowReader.numbers`).
"""

from __future__ import annotations

import bisect
import math
import re
import sys
from collections.abc import Buffer, Callable, Iterable, Sequence
from dataclasses import dataclass, field
from fractions import Fraction
from numbers import Integral
from typing import Any, NamedTuple, TypeAlias, cast

from kestrel.errors import Kind, TagFields
from kestrel.exact_units import ExactUnit, ExactUnits, display_number, divide, round_exact
from kestrel.numerals import (
    NOT_TAG_START, VULGAR, WHITE_SPACE, WS, BrokenRule, fraction_pattern, number_pattern, quantity_value, trim,
)
from kestrel.options import TextOptions
from kestrel.qualified import QualifiedQuantities
from kestrel.reasons import Reason, first_raising
from kestrel.shapes import TypedShapes

UNREADABLE, UNKNOWN_UNIT = int(Reason.UNREADABLE), int(Reason.UNKNOWN_UNIT)
_CONVERTED, _NULL, _MISSING_UNIT, _BELOW_MIN, _ABOVE_MAX, _CLAMPED = (
    int(r) for r in (Reason.CONVERTED, Reason.NULL, Reason.MISSING_UNIT, Reason.BELOW_MIN, Reason.ABOVE_MAX, Reason.CLAMPED))
NOT_TEXT = int(Reason.NOT_TEXT)


def _one_of(codes: Iterable[int]) -> re.Pattern[bytes]:
    """A pattern of one byte that is one of the reason codes `codes`."""
    return re.compile(b"[" + re.escape(bytes(sorted(codes))) + b"]")


_SLOW_CODES = _one_of((UNREADABLE, UNKNOWN_UNIT))
# The rows read again when a column may hold numbers: the module gives an int or a float a null
# code, and any other number (numpy's ints) or pandas' missing markers NOT_TEXT.
_NUMBER_CODES = _one_of((int(Reason.NULL), UNREADABLE, UNKNOWN_UNIT, NOT_TEXT))


class Read(NamedTuple):
    """One item as the slow path read it: a reason code, the value, and what a failure tag needs."""

    code: int
    value: float
    unit: str | None = None  # UNIT_ERROR: the key
    written: float | None = None  # AXIOM_MIN / AXIOM_MAX: the value in its unit
    bound: float | None = None
    #: A typed shape rewritten into a text the column module reads as written ("5 oz." -> "5 oz").
    rewritten: str | None = None
    #: Beyond a bound (BELOW_MIN, ABOVE_MAX, CLAMPED): the bound crossed and the value without it, both in
    #: the target unit, as clamping and an unbounded conversion give them.
    crossed: float | None = None
    unbounded: float | None = None
    #: The side of the bound crossed (BELOW_MIN or ABOVE_MAX), for a clamped item too.
    side: int = 0



@dataclass
class Patterns:
    quantity: re.Pattern[str]  # one quantity at a position
    single: re.Pattern[str]  # a whole text: sign, fraction, optional tag
    tag_end: re.Pattern[str]  # where a compound part's tag stops


def _patterns(options: TextOptions) -> Patterns:
    number = number_pattern(options.decimal, options.thousands, "n")
    quantity = f"(?:{fraction_pattern('f')}|{number})" if options.fractions else number
    single = rf"(?P<sign>[+-]?){fraction_pattern('f')}(?:{WS}*(?P<tag>.+))?"
    # A part starts with a digit, a vulgar fraction or the decimal mark; a
    # sign there too, so that "5 ft -3 in" is seen as a compound (and refused).
    start = rf"[+-]?(?:[0-9]|{VULGAR}|{re.escape(options.decimal)}[0-9])"
    return Patterns(
        re.compile(quantity, re.DOTALL),
        re.compile(single, re.DOTALL),
        # Parts are joined by white space, ", " or " and " ("5 feet and 8 inches", "2 h, 30 min").
        re.compile(rf"(?:{WS}*,{WS}+|{WS}+and{WS}+|{WS}+)(?={start})"),
    )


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
    patterns: Patterns = field(init=False)
    # Each unit's exact factor / target factor, computed once (the unit kept alive beside its id).
    _ratios: dict[int, tuple[ExactUnit, Fraction]] = field(init=False, default_factory=dict)
    _shapes: TypedShapes | None = field(init=False, default=None)
    _qualified: QualifiedQuantities | None = field(init=False, default=None)
    _na_reads: bool | None = field(init=False, default=None)
    #: The marks' (first, second) units: first's factor / second's, once their sum is known to add up.
    _ratio_of: dict[tuple[str, str], Fraction] = field(init=False, default_factory=dict)

    def __post_init__(self) -> None:
        self.patterns = _patterns(self.options)
        if self.options.shapes:
            self._shapes = TypedShapes(self.options, self.units.units, self._same_unit)
        if self.options.qualified:
            self._qualified = QualifiedQuantities(self.options)

    def _same_unit(self, word: str, key: str) -> bool:
        """Whether `word` ("FT") reads as the call's unit `key` ("ft"): the same exact factor and offset."""
        u, v = self.units.unit(word), self.units.units.get(key)
        return u is not None and v is not None and u.factor is not None and (u.factor, u.offset) == (v.factor, v.offset)

    # -- one text -------------------------------------------------------

    def read(self, text: str) -> Read | None:
        """The slow reading of one text; None when none of the options reads it.

        A text of `na_values` is null. A typed shape is rewritten first; its
        new text is read as a compound or fraction when those are on, and is
        otherwise returned as `Read.rewritten` (code UNREADABLE), for the
        column module to read as written.
        """
        t = trim(text)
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
                parts = self.compound_parts(t)
                if parts is not None:
                    return self._compound(parts)
            if self.options.fractions:
                found = self._fraction(t)
                if found is not None:
                    return found
        except BrokenRule:
            return Read(UNREADABLE, math.nan)
        return None if shape is None else Read(UNREADABLE, math.nan, rewritten=t)

    def compound_parts(self, t: str) -> list[tuple[Fraction, str]] | None:
        """The (value, tag) parts of a text of two or more, or None when it has fewer."""
        p = self.patterns
        parts: list[tuple[Fraction, str]] = []
        signed = t[:1] in ("+", "-")
        pos = 1 if signed else 0
        while pos < len(t):
            m = p.quantity.match(t, pos)
            value = None if m is None else quantity_value(m)
            if m is None or value is None:
                return None if len(parts) < 1 else self._broken(parts)
            pos = m.end()
            while pos < len(t) and t[pos] in WHITE_SPACE:
                pos += 1
            stop = p.tag_end.search(t, pos)
            end = len(t) if stop is None else stop.start()
            tag = t[pos:end]
            if not tag or NOT_TAG_START.match(tag):
                return None if len(parts) < 1 else self._broken(parts)
            parts.append((value, tag))
            pos = end if stop is None else stop.end()
        if len(parts) < 2:
            return None
        if signed:  # "-5 ft 3 in": -5 ft + 3 in, or -(5 ft 3 in)? Never guessed.
            raise BrokenRule
        return parts

    def _parts(self, parts: tuple[tuple[Fraction, str | None], ...]) -> Read:
        """One marked quantity ("6'", "69\"") or a sum of two ("5'7\""), exactly."""
        (value, tag), *rest = parts
        if tag is None and self.require_unit:
            return Read(_MISSING_UNIT, math.nan)
        key = self.fallback if tag is None else tag
        u = self.units.unit(key)
        if u is None:
            if rest:
                raise BrokenRule
            return Read(UNKNOWN_UNIT, math.nan, unit=key)
        if rest:
            # value + second / (first's factor / second's): the sum in the first unit, in one step, on
            # integers (Fraction's steps cost more than the arithmetic itself).
            [(second, second_key)] = rest
            pair = (key, second_key or "")
            ratio = self._ratio_of.get(pair)
            if ratio is None:
                v = self.units.unit(pair[1])
                if v is None or u.factor is None or v.factor is None or u.offset != 0 or v.offset != 0 \
                        or not v.factor < u.factor:
                    raise BrokenRule  # the marks' units do not add up
                ratio = self._ratio_of[pair] = u.factor / v.factor
            a_n, a_d, b_n, b_d = value.numerator, value.denominator, second.numerator, second.denominator
            return self._finish(a_n * b_d * ratio.numerator + b_n * a_d * ratio.denominator,
                                a_d * b_d * ratio.numerator, u)
        return self._finish(value.numerator, value.denominator, u)

    @staticmethod
    def _broken(parts: list[tuple[Fraction, str]]) -> list[tuple[Fraction, str]]:
        # One or more whole parts, then something that is no part ("5 ft 3"):
        # unreadable, not a text of another shape.
        raise BrokenRule

    def _compound(self, parts: list[tuple[Fraction, str]]) -> Read:
        units = self.units
        num, den = 0, 1  # the sum in the dimension's base unit, as integers (Fraction steps cost more)
        factors: list[Fraction] = []
        for value, tag in parts:
            u = units.unit(tag)
            # Unknown (or of another dimension), without an exact form, or on an offset scale.
            if u is None or u.factor is None or u.offset != 0:
                raise BrokenRule
            if factors and not u.factor < factors[-1]:  # ascending or repeated
                raise BrokenRule
            factors.append(u.factor)
            d = value.denominator * u.factor.denominator
            num, den = num * d + value.numerator * u.factor.numerator * den, den * d
        if units.target_factor is None or units.target_offset is None:
            raise BrokenRule
        first = units.units[parts[0][1]]  # read by `unit` above
        # Bounds see the sum in the first unit: num / den / factor.
        return self._finish(num * factors[0].denominator, den * factors[0].numerator, first)

    def _fraction(self, t: str) -> Read | None:
        m = self.patterns.single.fullmatch(t)
        if m is None:
            return None
        value = quantity_value(m)
        assert value is not None
        if m["sign"] == "-":
            value = -value
        tag = m["tag"]
        if tag is not None and NOT_TAG_START.match(tag):
            raise BrokenRule
        if tag is None and self.require_unit:
            return Read(_MISSING_UNIT, math.nan)
        key = self.fallback if tag is None else tag
        u = self.units.unit(key)
        if u is None:
            return Read(UNKNOWN_UNIT, math.nan, unit=key)
        return self._finish(value.numerator, value.denominator, u)

    def _finish(self, num: int, den: int, u: ExactUnit) -> Read:
        """Bounds, then the exact conversion rounded once, for the value num / den (den > 0) written in u.

        Kept on integers: Fraction's steps cost more than the arithmetic itself.
        """
        units = self.units
        if u.factor is None or u.offset is None or units.target_factor is None or units.target_offset is None:
            return self._finish_float(divide(num, den), *u.entry)  # a raw entry with no exact form
        low, high = u.min, u.max
        crossed = None
        if low is not None and num * low.denominator < low.numerator * den:
            crossed, code = low, _BELOW_MIN
        elif high is not None and num * high.denominator > high.numerator * den:
            crossed, code = high, _ABOVE_MAX
        if crossed is None:
            return Read(_CONVERTED, self._target(num, den, u))
        bound = self._target(crossed.numerator, crossed.denominator, u)
        unbounded = self._target(num, den, u)
        if self.mode != 2:
            return Read(code, math.nan, written=divide(num, den), bound=round_exact(crossed), crossed=bound,
                        unbounded=unbounded, side=code)
        return Read(_CLAMPED, bound, crossed=bound, unbounded=unbounded, side=code)

    def _target(self, num: int, den: int, u: ExactUnit) -> float:
        """num / den written in u, in the target unit: ((v + offset) * factor / target_factor - target_offset),
        then one correctly rounded division (int / int)."""
        units = self.units
        assert u.factor is not None and u.offset is not None and units.target_factor is not None
        assert units.target_offset is not None
        ratio = self._ratios.get(id(u))
        if ratio is None:
            ratio = self._ratios[id(u)] = (u, u.factor / units.target_factor)
        r, o, t = ratio[1], u.offset, units.target_offset
        a_n = num * o.denominator + o.numerator * den
        b_n, b_d = a_n * r.numerator, den * o.denominator * r.denominator
        return divide(b_n * t.denominator - t.numerator * b_d, b_d * t.denominator)

    def _finish_float(self, v: float, mult: float, offset: float, low: float, high: float) -> Read:
        """The plain path's own float steps, for units without an exact form."""
        if not (v < low or v > high):
            return Read(_CONVERTED, self._target_float(v, mult, offset))
        below = v < low
        crossed = low if below else high
        bound, unbounded = self._target_float(crossed, mult, offset), self._target_float(v, mult, offset)
        side = _BELOW_MIN if below else _ABOVE_MAX
        if self.mode != 2:
            return Read(side, math.nan, written=v, bound=crossed, crossed=bound, unbounded=unbounded, side=side)
        return Read(_CLAMPED, bound, crossed=bound, unbounded=unbounded, side=side)

    def _target_float(self, v: float, mult: float, offset: float) -> float:
        r = (v + offset) * mult
        if self.units.target_mult != 1.0:
            r /= self.units.target_mult
        if self.units.target_offset_float != 0.0 or math.copysign(1.0, self.units.target_offset_float) < 0:
            r -= self.units.target_offset_float
        return math.nan if math.isnan(r) else r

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
            _write(values, codes, rows, index, [null if isinstance(t, str) and trim(t) in na else None
                                                for t in distinct])

    def read_item(self, item: object) -> Read | None:
        """An item that is not a str: an int or float is a bare number, read exactly in the fallback unit
        (NaN and None stay null, as do pandas' missing markers); None for any other item."""
        if self.numbers and (item is None or is_missing(item)):  # None: the group of a column's missing items
            return Read(_NULL, math.nan)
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
#: missing, clamped, a bound such as "-5 kg or more" from "−5 kg or more").
_KEPT_BY_REWRITE = frozenset((_CONVERTED, _MISSING_UNIT, _BELOW_MIN, _ABOVE_MAX, _CLAMPED, int(Reason.BOUND_TEXT)))
INVALID_TEXT = int(Reason.INVALID_TEXT)
_ALL_READ_CODES = _one_of(r for r in Reason if r not in (Reason.NULL, Reason.INVALID_TEXT))  # rows with a text
_EVERY_CODE = _one_of(r for r in Reason if r != Reason.INVALID_TEXT)  # and the null ones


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
            found |= (c == _NULL) | (c == NOT_TEXT)
        return np.flatnonzero(found)  # type: ignore[no-any-return]
    pattern = (_EVERY_CODE if every and nulls else _NUMBER_CODES if nulls else
               _ALL_READ_CODES if every else _SLOW_CODES)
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

    def read_rows(self, length: int) -> Buffer:
        """One byte per row of a column of `length` rows: 1 for each row this reading changed, else 0."""
        np = sys.modules.get("numpy")
        if np is not None:
            mask = np.zeros(length, dtype=np.uint8)
            if len(self.rows):
                read = np.array([r is not None for r in self.reads], dtype=bool)[np.asarray(self.index, dtype=np.intp)]
                mask[np.asarray(self.rows, dtype=np.intp)[read]] = 1
            return mask  # type: ignore[no-any-return]
        marks = bytearray(length)
        for row, at in zip(self.rows, self.index):
            if self.reads[at] is not None:
                marks[row] = 1
        return marks

    def findings(self) -> SlowFindings:
        """What this reading found of the rows it changed, grouped as the column module's findings are:
        the unknown tags as {tag: [rows, first row]}, the bounds crossed as {(side, bound): [rows, first
        row, most extreme value]}, and the rows of rewritten texts beyond a bound, which the column module
        read (their bound is found there)."""
        tags: dict[str, list[int]] = {}
        bounds: dict[tuple[int, float], list[Any]] = {}
        rewritten: list[int] = []
        for at, (count, first) in self._groups().items():
            r = self.reads[at]
            assert r is not None
            if r.code == UNKNOWN_UNIT and r.unit is not None:
                entry = tags.setdefault(r.unit, [0, first])
                entry[0] += count
                entry[1] = min(entry[1], first)
            elif r.code in (_BELOW_MIN, _ABOVE_MAX, _CLAMPED):
                if r.crossed is None or r.unbounded is None:
                    rewritten.append(at)
                    continue
                found = bounds.get((r.side, r.crossed))
                if found is None:
                    bounds[(r.side, r.crossed)] = [count, first, r.unbounded]
                else:
                    found[0] += count
                    found[1] = min(found[1], first)
                    found[2] = more_extreme(r.side, r.unbounded, found[2])
        beyond = set(rewritten)
        rows = [int(row) for row, at in zip(self.rows, self.index) if at in beyond] if beyond else []
        return SlowFindings(tags, bounds, rows)

    def _groups(self) -> dict[int, tuple[int, int]]:
        """{group: (rows, first row)} of the groups that were read (their read is not None)."""
        if not len(self.rows):
            return {}
        np = sys.modules.get("numpy")
        if np is not None:
            index = np.asarray(self.index, dtype=np.intp)
            found, first, counts = np.unique(index, return_index=True, return_counts=True)
            rows = np.asarray(self.rows)
            return {g: (c, int(rows[f])) for g, f, c in zip(found.tolist(), first.tolist(), counts.tolist())
                    if self.reads[g] is not None}
        groups: dict[int, list[int]] = {}
        for row, at in zip(self.rows, self.index):
            if self.reads[at] is not None:
                groups.setdefault(at, [0, int(row)])[0] += 1
        return {g: (c, f) for g, (c, f) in groups.items()}


class SlowFindings(NamedTuple):
    """The slow reader's findings on its rows (`RowReads.findings`)."""

    tags: dict[str, list[int]]
    bounds: dict[tuple[int, float], list[Any]]
    #: Rows of texts rewritten for the column module and beyond a bound (sorted).
    rewritten_rows: list[int]


def more_extreme(side: int, x: float, e: float) -> float:
    """The lower (BELOW_MIN) or higher (ABOVE_MAX) of two values; NaN when either is, as the column module's
    findings give."""
    if x != x or e != e:
        return math.nan
    return min(x, e) if side == _BELOW_MIN else max(x, e)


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


def slow_failure(index: int, r: Read) -> TagFields:
    """The fields of a row the slow path failed, its tag in the column module's form."""
    match r.code:
        case Reason.UNREADABLE:
            return TagFields("PARSE_ERROR", index)
        case Reason.MISSING_UNIT:
            return TagFields("MISSING_UNIT_TAG", index)
        case Reason.UNKNOWN_UNIT:
            return TagFields("UNIT_ERROR", index, unit=r.unit)
        case _:
            assert r.written is not None and r.bound is not None
            kind: Kind = "AXIOM_MIN" if r.code == _BELOW_MIN else "AXIOM_MAX"
            return TagFields(kind, index, value=r.written, bound=r.bound,
                             tag=f"{kind}|{index}|{display_number(r.written)}|{display_number(r.bound)}")


def is_number(item: object) -> bool:
    """Whether an item is one that `kestrel.normalize` reads as a bare number: an int or a float (not a bool)."""
    return isinstance(item, (Integral, float)) and not isinstance(item, bool)


def is_missing(item: object) -> bool:
    """Whether an item that is neither a str nor a number is a missing marker (pandas' NA and NaT): null."""
    kind = type(item)
    return kind.__name__ in ("NAType", "NaTType") and kind.__module__.startswith("pandas.")


def any_number(items: Iterable[object]) -> bool:
    """Whether some item is one that only the slow reader reads: a number, or a missing marker."""
    return any(not isinstance(x, str) and (is_number(x) or is_missing(x)) for x in items)
