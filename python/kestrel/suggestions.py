"""Suggestions for the audit: which reading option would make a set of unreadable texts read, and
at what cost in texts that read now (`suggest_options`).
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from fractions import Fraction

from kestrel.exact_units import ExactUnits
from kestrel.numerals import NOT_TAG_START, BrokenRule, quantity_value, trim
from kestrel.options import PLAIN, TextOptionArguments, TextOptions
from kestrel.reasons import Reason
from kestrel.shapes import TypedShapes
from kestrel.slow_reader import UNKNOWN_UNIT, UNREADABLE, SlowReader
from kestrel.units import UnitTable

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
        self._shapes: TypedShapes | None = None

    def _adds_up(self, parts: list[tuple[Fraction, str]]) -> bool:
        found = [self._units.get(tag) for _, tag in parts]
        if any(u is None or u.offset != 0 for u in found):
            return False
        dimensions = {u.dimension for u in found if u is not None}
        factors = [u.factor for u in found if u is not None]
        return len(dimensions) == 1 and all(a > b for a, b in zip(factors, factors[1:]))

    def shape(self, text: str) -> bool | None:
        t = trim(text)
        r = self._reader
        if r.options.shapes:
            if self._shapes is None:
                self._shapes = TypedShapes(r.options, self._units)
            try:
                return self._shapes.shape(t) is not None or None
            except BrokenRule:
                return False
        try:
            parts = r.compound_parts(t) if r.options.compound else None
            if parts is not None:
                return self._adds_up(parts)
            if r.options.fractions and r.patterns.single.fullmatch(t) is not None:
                m = r.patterns.single.fullmatch(t)
                assert m is not None
                quantity_value(m)
                tag = m["tag"]
                return tag is None or not NOT_TAG_START.match(tag)
        except BrokenRule:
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

