"""`audit`: what `normalize` makes of a column, summed up in one report.

    >>> report = kestrel.audit(["12 kg", "3 sacks", "n/a", "-2 kg", ""], "kg", units=mass)
    >>> print(report)          # a table; report.to_dict() for JSON, HTML in a notebook

The column module converts the whole column once and returns one reason code
per row (see `Reason`). The codes are counted, and only the rows that failed
are looked at again: the texts of a few of each kind as examples; the
unknown-unit rows, whose units the module itself names and counts (see
`Tally._add_units`); and the rows beyond a bound, converted again without
bounds and with clamping, which gives the value each had and the bound it
crossed, both in the target unit and exactly as `normalize` computes them.
The rows read without a unit (bare numbers) and the decades of the values
come from the same pass (the findings' `bare`). From a sample of the unreadable texts, `kestrel.suggestions.suggest_options` tells
which reading options would help. `Tally` does the same batch by batch, for
the command line.
"""

from __future__ import annotations

import math
import re
from collections.abc import Buffer, Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Literal, TypeAlias, Unpack

from kestrel import _deps, adapters, tag_pass
from kestrel.call import Call
from kestrel.catalogue import CATALOGUE
from kestrel.core import MODES, Policy, RawUnits, prepare
from kestrel.routes import columns_module, null_rows_hold_numbers
from kestrel.reasons import FINDING_GROUPS, FINDING_ROWS, Reason
from kestrel.options import PLAIN, TextOptionArguments, TextOptions
from kestrel.slow_reader import groups_of
from kestrel.suggestions import Suggestion, suggest_options
from kestrel.tags import reader
from kestrel.units import CoreArguments, UnitTable

#: How each reason is named in the report (and, with "_" for " ", in `to_dict`).
NAMES: dict[Reason, str] = {r: r.name.lower().replace("_", " ") for r in Reason}

#: How many texts of unreadable (or unknown-unit) items, and of converted ones, the suggestions look at.
SAMPLE = 64

#: Row positions: a list, or a numpy array of them when numpy is installed.
Positions: TypeAlias = Sequence[int]

#: The reasons a report gives examples of.
FAILURES = tuple(r for r in Reason if r not in (Reason.CONVERTED, Reason.NULL))
_BEYOND = (Reason.BELOW_MIN, Reason.ABOVE_MAX, Reason.CLAMPED)

@dataclass(frozen=True)
class Example:
    """One item of the input: its 0-based position and its text."""

    position: int
    text: object


@dataclass(frozen=True)
class UnknownUnit:
    """A unit tag that is not in the table: how many items carry it, and the first one."""

    unit: str
    count: int
    first: int


@dataclass(frozen=True)
class Bound:
    """The items beyond one bound, in the target unit.

    `extreme` is the smallest value seen below a min, or the largest above a
    max, as it converts without the bound.
    """

    side: Literal["min", "max"]
    bound: float
    count: int
    first: int
    extreme: float


@dataclass(frozen=True)
class BareNumbers:
    """The items that converted without a unit: how many, their range in the target unit, and how many
    lie a decade or more below or above most of the values written with a unit (another unit's scale,
    such as heights in feet among centimetres)."""

    count: int
    smallest: float
    largest: float
    #: The decade (power of ten) that most values written with a unit lie in; None when there are none.
    usual_decade: int | None = None
    below: int = 0
    above: int = 0

    def __str__(self) -> str:
        text = f"{self.count:,} items without a unit, read from {_show(self.smallest)} to {_show(self.largest)}"
        if self.usual_decade is not None and (self.below or self.above):
            low, high = 10.0**self.usual_decade, 10.0 ** (self.usual_decade + 1)
            text += (f"; most values with a unit lie from {_show(low)} to {_show(high)}, and {self.below:,} bare numbers "
                     f"lie a decade or more below that, {self.above:,} above: another unit's scale?")
        return text


@dataclass(frozen=True)
class Report:
    """What `normalize` made of a column: counts per reason, unknown units, bounds, examples."""

    to: str
    errors: Policy
    items: int
    counts: Mapping[Reason, int]
    unknown_units: tuple[UnknownUnit, ...]
    #: How many different unknown unit tags there were (`unknown_units` holds the most frequent).
    unknown_unit_tags: int
    #: Unknown-unit items whose tag was not named (past `Tally.rounds` different tags in one batch).
    unknown_units_unnamed: int
    #: The smallest and largest value seen, in the target unit, before any bound; None when no item had one.
    smallest: float | None
    largest: float | None
    bounds: tuple[Bound, ...]
    examples: Mapping[Reason, tuple[Example, ...]]
    #: Reading options that would make some of the unreadable items read (`kestrel.suggestions.suggest_options`).
    suggestions: tuple[Suggestion, ...] = ()
    #: The items read as bare numbers (no unit, in the default unit), and what their scale suggests.
    bare: BareNumbers | None = None

    @property
    def failed(self) -> int:
        """Items that were neither converted nor null (clamped ones included)."""
        return sum(self.counts[r] for r in FAILURES)

    def to_dict(self) -> dict[str, Any]:
        """The report as plain JSON data; infinite values are written "inf" and "-inf"."""
        return {
            "to": self.to,
            "errors": self.errors,
            "items": self.items,
            "reasons": {_key(r): self.counts[r] for r in Reason},
            "unknown_units": [{"unit": u.unit, "count": u.count, "first": u.first} for u in self.unknown_units],
            "unknown_unit_tags": self.unknown_unit_tags,
            "unknown_units_unnamed": self.unknown_units_unnamed,
            "values": {"smallest": _json_number(self.smallest), "largest": _json_number(self.largest)},
            "bounds": [
                {"side": b.side, "bound": _json_number(b.bound), "count": b.count, "first": b.first,
                 "extreme": _json_number(b.extreme)}
                for b in self.bounds
            ],
            "examples": {
                _key(r): [{"position": e.position, "text": _json_text(e.text)} for e in examples]
                for r, examples in self.examples.items() if examples
            },
            "suggestions": [
                {"options": dict(x.options), "recovered": x.recovered, "of": x.total, "lost": x.lost}
                for x in self.suggestions
            ],
            "bare_numbers": None if self.bare is None else {
                "count": self.bare.count, "smallest": _json_number(self.bare.smallest),
                "largest": _json_number(self.bare.largest), "usual_decade": self.bare.usual_decade,
                "below": self.bare.below, "above": self.bare.above,
            },
        }

    def _sections(self) -> list[tuple[str, list[str], list[list[str]]]]:
        """The report as (title, header, rows) tables, shared by the text and HTML forms."""
        total = self.items or 1
        sections = [(
            f"{self.items:,} items into {self.to} (errors={self.errors!r})",
            ["reason", "items", "share"],
            [[NAMES[r], f"{self.counts[r]:,}", f"{self.counts[r] / total:.1%}"]
             for r in Reason if self.counts[r] or r in (Reason.CONVERTED, Reason.NULL)],
        )]
        if self.unknown_units:
            more = self.unknown_unit_tags - len(self.unknown_units)
            title = "unknown units" + (f" (the {len(self.unknown_units)} most frequent of {self.unknown_unit_tags})" if more else "")
            if self.unknown_units_unnamed:
                title += f"; {self.unknown_units_unnamed:,} items with yet other units"
            sections.append((title, ["unit", "items", "first at"],
                             [[repr(u.unit), f"{u.count:,}", str(u.first)] for u in self.unknown_units]))
        if self.smallest is not None or self.bounds:
            rows = [["smallest seen", "", _show(self.smallest), ""], ["largest seen", "", _show(self.largest), ""]]
            rows += [[f"{'below' if b.side == 'min' else 'above'} {b.side} {_show(b.bound)}", f"{b.count:,}",
                      _show(b.extreme), str(b.first)] for b in self.bounds]
            sections.append((f"values in {self.to}", ["", "items", "value", "first at"], rows))
        if self.bare is not None:
            b = self.bare
            title = f"items without a unit, read in {self.to}"
            if b.usual_decade is not None and (b.below or b.above):
                title += (f" (most values with a unit lie from {_show(10.0**b.usual_decade)} to "
                          f"{_show(10.0 ** (b.usual_decade + 1))}: those a decade or more off may be in another unit)")
            sections.append((title, ["items", "smallest", "largest", "a decade or more below", "above"],
                             [[f"{b.count:,}", _show(b.smallest), _show(b.largest), f"{b.below:,}", f"{b.above:,}"]]))
        rows = [[NAMES[r], str(e.position), _quote(e.text)] for r, examples in self.examples.items() for e in examples]
        if rows:
            sections.append(("examples", ["reason", "at", "text"], rows))
        if self.suggestions:
            sections.append(("reading options that would help (of a sample of the failed items)",
                             ["options", "would read", "of", "would lose"],
                             [[x.call, str(x.recovered), str(x.total), str(x.lost)] for x in self.suggestions]))
        return sections

    def __str__(self) -> str:
        lines: list[str] = []
        for title, header, rows in self._sections():
            widths = [max(len(c) for c in column) for column in zip(header, *rows)]
            lines.append(title)
            for row in [header, *rows]:
                cells = [c.rjust(w) if _numeric(c) else c.ljust(w) for c, w in zip(row, widths)]
                lines.append(("  " + "  ".join(cells)).rstrip())
            lines.append("")
        return "\n".join(lines[:-1])

    def _repr_html_(self) -> str:
        import html  # only notebooks ask for it: not imported with kestrel

        parts = ['<div class="kestrel-report">']
        for title, header, rows in self._sections():
            parts.append(f"<table><caption>{html.escape(title)}</caption>")
            parts.append("<tr>" + "".join(f"<th>{html.escape(h)}</th>" for h in header) + "</tr>")
            for row in rows:
                parts.append("<tr>" + "".join(f"<td>{html.escape(c)}</td>" for c in row) + "</tr>")
            parts.append("</table>")
        parts.append("</div>")
        return "\n".join(parts)


def _numeric(cell: str) -> bool:
    try:
        float(cell.replace(",", "").rstrip("%"))
    except ValueError:
        return cell == "-"
    return True


def _key(reason: Reason) -> str:
    return NAMES[reason].replace(" ", "_")


def _json_number(x: float | None) -> float | str | None:
    if x is None or math.isfinite(x):
        return x
    return repr(x)


def _json_text(text: object) -> object:
    if text is None or isinstance(text, (str, int, float, bool)):
        return text
    return repr(text)


def _show(x: float | None) -> str:
    if x is None:
        return "-"
    return str(int(x)) if x.is_integer() and abs(x) < 1e16 else repr(x)


def _quote(text: object) -> str:
    from kestrel.errors import quote

    return quote(text)


@dataclass
class _BoundTally:
    count: int
    first: int
    extreme: float


@dataclass
class _UnitTally:
    count: int
    first: int


@dataclass
class Tally:
    """The report of one column, added up batch by batch (`add` each batch's codes, then `report`).

    `arguments`, `fallback` and the options are those the batches were converted
    with; `mode` is the column module's error mode that was used (1 or 2).
    """

    to: str
    errors: Policy
    arguments: CoreArguments
    fallback: str
    require_unit: bool = False
    mode: int = 1
    #: The reading options of the conversion, and the units it used (for the slow reader and the suggestions).
    reading: TextOptions = PLAIN
    units: UnitTable | RawUnits | None = None
    top: int = 10
    examples: int = 3
    #: At most this many different unknown units are named per batch; rows with others are only counted.
    rounds: int = 64
    #: The column module's threads for the second looks at failed rows (None: all).
    threads: int | None = None
    #: Whether the items may be numbers (a list, an object column), read as bare numbers.
    numbers: bool = False
    _items: int = 0
    _counts: list[int] = field(default_factory=lambda: [0] * len(Reason))
    _examples: dict[Reason, list[Example]] = field(default_factory=lambda: {r: [] for r in FAILURES})
    _units: dict[str, _UnitTally] = field(default_factory=dict)
    _unnamed: int = 0
    _bounds: dict[tuple[Literal["min", "max"], float], _BoundTally] = field(default_factory=dict)
    _smallest: float = math.inf
    _largest: float = -math.inf
    _seen: bool = False
    _unread: list[object] = field(default_factory=list)
    _read: list[object] = field(default_factory=list)
    #: Values by decade (floor of log10 of the magnitude): of bare numbers, and of values with a unit.
    _bare_decades: dict[int, int] = field(default_factory=dict)
    _unit_decades: dict[int, int] = field(default_factory=dict)
    _bare: list[float] = field(default_factory=lambda: [0, math.inf, -math.inf])  # count, smallest, largest

    def add(
        self, column: object, values: Buffer, codes: Buffer, summary: Summary | None = None,
        findings: Findings | None = None,
    ) -> None:
        """Add one batch: the column as the module read it, the module's values and codes, and its
        summary of them and findings on the failed rows (`Call.run_summarised`). Without them the
        module makes them from the values and codes, reading the failed rows as the tally's unit map
        does (for a batch converted without the slow reader)."""
        if isinstance(self.units, UnitTable):
            # The tags the tag pass read for this target (kestrel.tags keeps them), so that the rows
            # looked at again here (bounds, bare numbers) read as they did in the pass.
            read = reader(self.units, self.to).readable
            if any(tag not in self.arguments.unit_map for tag in read):
                self.arguments = self.arguments._replace(unit_map={**read, **self.arguments.unit_map})
        if summary is None or findings is None:
            summary, findings = columns_module().normalize(
                column, dict(self.arguments.unit_map), self.arguments.target_mult, self.arguments.target_offset,
                self.mode, self.require_unit, self.fallback, threads=self.threads,
                converted=(values, codes, None), **self.reading.module_arguments(),
                **self._rounding_arguments(),
            )
        self._add_bare(findings[5])
        self._add_found(column, codes, summary, findings)

    def _add_bare(self, bare: Bare) -> None:
        """Adds the module's count of the converted rows read without a unit, their range, and the
        decades of both kinds of values (the findings' `bare`)."""
        rows, low, high, bare_decades, unit_decades = bare
        for found, decades in ((bare_decades, self._bare_decades), (unit_decades, self._unit_decades)):
            for d, n in found:
                decades[d] = decades.get(d, 0) + n
        if rows:
            self._bare[0] += rows
            self._bare[1] = min(self._bare[1], low)
            self._bare[2] = max(self._bare[2], high)

    def _bare_numbers(self) -> BareNumbers | None:
        count, low, high = self._bare
        if not count:
            return None
        if not self._unit_decades:
            return BareNumbers(int(count), low, high)
        usual = max(self._unit_decades.items(), key=lambda kv: (kv[1], -kv[0]))[0]
        below = sum(n for d, n in self._bare_decades.items() if d < usual)
        above = sum(n for d, n in self._bare_decades.items() if d > usual)
        return BareNumbers(int(count), low, high, usual, below, above)

    def add_column(self, column: object) -> None:
        """Convert one batch as the tally's options say (the column as the module reads it) and add it."""
        call = Call(self.units if self.units is not None else self.arguments.unit_map, self.to,
                    self.arguments.unit_map, self.arguments.target_mult, self.arguments.target_offset, self.mode,
                    self.require_unit, self.fallback, self.reading, numbers=self.numbers)
        plain = call._replace(numbers=False)
        item_at = lambda i: _take(column, [i])[0]  # noqa: E731
        groups_at = lambda rows: groups_of(_take(column, rows))  # noqa: E731
        data, codes, summary, findings = (plain if call.numbers and not plain.slow else call).run_summarised(
            column, threads=self.threads, item_at=item_at, groups_at=groups_at)
        if call.numbers and not plain.slow:
            if null_rows_hold_numbers(codes, column):  # read by the slow reader, as normalize does
                data, codes, summary, findings = call.run_summarised(column, threads=self.threads, item_at=item_at,
                                                                     groups_at=groups_at)
            else:
                call = plain
        # kestrel.tag_pass: unknown tags that the table's units read ("Gg", "kg/m³") are read as normalize reads them.
        extended = tag_pass.with_read_tags(self.units, self.to, self.arguments, summary, findings)
        if extended is not None:
            self.arguments, refused = extended
            call = call._replace(unit_map=self.arguments.unit_map, refused=refused)
            data, codes, summary, findings = call.run_summarised(column, threads=self.threads, item_at=item_at,
                                                                 groups_at=groups_at)
        elif tag_pass.tags_unnamed(self.units, summary, findings):
            # More tags than the findings name: the tag pass's own route, and the findings of what it gave.
            data, codes, summary, findings = call.run_found(column, threads=self.threads, item_at=item_at,
                                                            groups_at=groups_at)
        self.add(column, data, codes, summary, findings)

    def merge(self, other: Tally) -> None:
        """Add the report of `other`, a tally of the rows that come after these (another partition)."""
        start = self._items
        self._items += other._items
        for r, c in enumerate(other._counts):
            self._counts[r] += c
        for r, found in other._examples.items():
            mine = self._examples[r]
            mine += [Example(start + e.position, e.text) for e in found[: self.examples - len(mine)]]
        for key, unit in other._units.items():
            self._note_unit(key, unit.count, start + unit.first)
        self._unnamed += other._unnamed
        for (side, bound), b in other._bounds.items():
            code = Reason.BELOW_MIN if side == "min" else Reason.ABOVE_MAX
            self._note_bound(code, bound, b.count, start + b.first, b.extreme)
        if other._seen:
            self._note_range(other._smallest, other._largest)
        self._unread += other._unread[: SAMPLE - len(self._unread)]
        self._read += other._read[: SAMPLE - len(self._read)]
        for own, more in ((self._bare_decades, other._bare_decades), (self._unit_decades, other._unit_decades)):
            for d, n in more.items():
                own[d] = own.get(d, 0) + n
        if other._bare[0]:
            self._bare = [self._bare[0] + other._bare[0], min(self._bare[1], other._bare[1]),
                          max(self._bare[2], other._bare[2])]

    def _add_found(self, column: object, codes: Buffer, summary: Summary, findings: Findings) -> None:
        # The report of a batch from what the module gathered: the first rows of each reason, the
        # unknown tags in the order met, and the bounds crossed.
        start = self._items
        counts, low, high = summary
        first, tags, bounds = findings[:3]
        self._note_counts(counts, low, high)
        if any(counts[Reason.UNREADABLE:]):
            if self.examples <= FINDING_ROWS:
                self._add_examples(column, start, lambda r: first[r])
            else:  # more examples than the findings hold: the rows from the codes
                self._add_examples(column, start, lambda r: _rows_of(codes, r, self.examples))
            if counts[Reason.UNKNOWN_UNIT]:
                named = tags[: min(self.rounds, FINDING_GROUPS)]
                for key, count, row in named:
                    self._note_unit(key, count, start + row)
                self._unnamed += counts[Reason.UNKNOWN_UNIT] - sum(count for _, count, _ in named)
            unread = sorted(first[Reason.UNREADABLE] + first[Reason.UNKNOWN_UNIT])
            self._add_sample(column, unread, lambda most: list(first[Reason.CONVERTED][:most]))
            for code, bound, count, row, extreme in bounds:
                self._note_bound(code, bound, count, start + row, extreme)
        self._items += sum(counts)

    def _note_counts(self, counts: Sequence[int], low: float, high: float) -> None:
        for r, c in enumerate(counts):
            self._counts[r] += c
        self._note_range(low, high)

    def _add_examples(self, column: object, start: int, rows_of: Callable[[int], Positions]) -> None:
        """Examples of each failure from its first rows in a batch, as many as are still wanted."""
        wanted = [(r, int(p)) for r in FAILURES for p in rows_of(r)[: self.examples - len(self._examples[r])]]
        for (r, p), text in zip(wanted, _take(column, [p for _, p in wanted])):
            self._examples[r].append(Example(start + p, text))

    def _add_sample(self, column: object, unread: Positions,
                    converted: Callable[[int], list[int]]) -> None:
        """The texts that the suggestions try: unread rows, and (the first `most`) converted ones."""
        if len(unread) and len(self._unread) < SAMPLE:
            self._unread += _take(column, [int(p) for p in unread[: SAMPLE - len(self._unread)]])
            if len(self._read) < SAMPLE:
                self._read += _take(column, converted(SAMPLE - len(self._read)))

    def _note_unit(self, key: str, count: int, first: int) -> None:
        entry = self._units.get(key)
        if entry is None:
            self._units[key] = _UnitTally(count, first)
        else:
            entry.count += count

    def _note_bound(self, code: int, bound: float, count: int, first: int, extreme: float) -> None:
        side: Literal["min", "max"] = "min" if code == Reason.BELOW_MIN else "max"
        self._note_range(extreme, extreme)
        entry = self._bounds.get((side, bound))
        if entry is None:
            self._bounds[(side, bound)] = _BoundTally(count, first, extreme)
        else:
            entry.count += count
            entry.extreme = min(entry.extreme, extreme) if side == "min" else max(entry.extreme, extreme)

    def _note_range(self, low: float, high: float) -> None:
        if low <= high:
            self._smallest = min(self._smallest, low)
            self._largest = max(self._largest, high)
            self._seen = True

    def _rounding_arguments(self) -> dict[str, object]:
        """The column module's rounding keywords over the tally's unit map, as `normalize` converts: a
        table's exact factors for its keys, and for the tags the tag pass read."""
        if not isinstance(self.units, UnitTable):
            return {"rounding": "exact"}
        exact = self.units.exact_arguments(self.to)
        tags = reader(self.units, self.to)
        return {"rounding": "exact", "exact_units": {k: exact[k] if k in exact else tags.exact(k)
                                                     for k in self.arguments.unit_map
                                                     if k in exact or k in tags.readable}}

    def report(self) -> Report:
        """The report of every batch added so far."""
        ranked = sorted(self._units.items(), key=lambda kv: (-kv[1].count, kv[1].first))[: self.top]
        unknown = [UnknownUnit(unit, entry.count, entry.first) for unit, entry in ranked]
        bounds = sorted(
            (Bound(side, bound, e.count, e.first, e.extreme) for (side, bound), e in self._bounds.items()),
            key=lambda b: (b.side != "min", b.bound),
        )
        return Report(
            to=self.to,
            errors=self.errors,
            items=self._items,
            counts={r: self._counts[r] for r in Reason},
            unknown_units=tuple(unknown),
            unknown_unit_tags=len(self._units),
            unknown_units_unnamed=self._unnamed,
            smallest=self._smallest if self._seen else None,
            largest=self._largest if self._seen else None,
            bounds=tuple(bounds),
            examples={r: tuple(self._examples[r]) for r in FAILURES},
            suggestions=tuple(self._suggestions()),
            bare=self._bare_numbers(),
        )

    def _suggestions(self) -> list[Suggestion]:
        if not self._unread:
            return []
        units = self.units if isinstance(self.units, UnitTable) else None
        found = suggest_options(self._unread, self._read, units=units)
        # An option the call already has is no suggestion ("fractions=True" on a run with it); nor one
        # that loses as many texts as it reads, nor one that reads texts which fit another reading.
        given = self.reading
        found = [x for x in found if any(getattr(given, k) != v for k, v in x.options.items())
                 and x.recovered > x.lost and not _fits_another_reading(x, self._unread)]
        return found[: self.top]


#: A bare number with a comma ("5,3"): a decimal comma, or a pair such as feet and inches (5 ft 3 in).
_BARE_COMMA = re.compile(r"[+-]?[0-9]{1,3},[0-9]{1,2}")


def _fits_another_reading(suggestion: Suggestion, texts: Sequence[object]) -> bool:
    """Whether a decimal-comma suggestion rests on bare numbers such as "5,3", which fit another
    reading as well: only a text with a unit ("12,5 kg") shows that its comma is a decimal mark."""
    if suggestion.options.get("decimal") != ",":
        return False
    return any(isinstance(t, str) and _BARE_COMMA.fullmatch(t.strip()) is not None for t in texts)


def _floats(buffer: Buffer) -> memoryview[float]:
    """A float64 buffer as a flat memoryview."""
    view = memoryview(buffer)
    return view if view.format == "d" and view.ndim == 1 else view.cast("B").cast("d")  # type: ignore[return-value]


def _bytes(buffer: Buffer) -> memoryview[int]:
    """A uint8 buffer as a flat memoryview."""
    view = memoryview(buffer)
    return view if view.format == "B" and view.ndim == 1 else view.cast("B")


def _numpy() -> Any:
    return _deps.optional("numpy")


#: What the column module sums up of a batch when asked (``summary=True``):
#: the rows of each reason code, and the smallest and largest value that is
#: not NaN, with -0 below +0 ((inf, -inf) when there is none).
Summary: TypeAlias = tuple[tuple[int, ...], float, float]

#: The converted rows read without a unit tag (bare numbers): how many, their smallest and largest
#: value, and the decades (floor of log10 of the magnitude, exact) of the converted values as
#: (decade, rows), of the bare rows and of the rows with a unit.
Bare: TypeAlias = tuple[int, float, float, tuple[tuple[int, int], ...], tuple[tuple[int, int], ...]]

#: What the column module finds out about the failed rows of a batch when
#: asked (``findings=True``): the first rows of each reason code (at most
#: FINDING_ROWS), the first FINDING_GROUPS unknown unit tags in the order met
#: as (tag, rows, first row), every bound crossed as (side code, bound, rows,
#: first row, most extreme value), the unknown-unit rows of the tags not
#: named, whether the tag pass keeps to the tags of the first rows, and the
#: bare numbers (`Bare`).
Findings: TypeAlias = tuple[
    tuple[tuple[int, ...], ...],
    tuple[tuple[str, int, int], ...],
    tuple[tuple[int, float, int, int, float], ...],
    int,
    bool,
    Bare,
]


def _rows_of(codes: Buffer, code: int, most: int) -> Positions:
    """The first `most` rows whose code is `code`."""
    np = _numpy()
    if np is None:
        raw = _bytes(codes).tobytes()
        found: list[int] = []
        at = raw.find(code)
        while at >= 0 and len(found) < most:
            found.append(at)
            at = raw.find(code, at + 1)
        return found
    return np.flatnonzero(np.frombuffer(codes, dtype=np.uint8) == code)[:most]  # type: ignore[no-any-return]


def _subset(column: object, positions: Positions) -> object:
    """The rows at `positions` of a column as the module reads it, in a form it reads too."""
    if isinstance(column, list):
        return [column[p] for p in positions]
    pa = adapters.loaded("pyarrow")
    if pa is not None and (hasattr(column, "__arrow_c_stream__") or hasattr(column, "__arrow_c_array__")):
        if not isinstance(column, (pa.Array, pa.ChunkedArray)):
            column = pa.chunked_array(column) if hasattr(column, "__arrow_c_stream__") else pa.array(column)
        try:
            return column.take(pa.array(positions, pa.int64()))
        except pa.ArrowNotImplementedError:  # no take for some layouts (string_view): row by row
            return pa.chunked_array([column[p : p + 1] for p in positions], column.type)
    np = adapters.loaded("numpy")
    if np is not None and isinstance(column, np.ndarray):
        return column[np.asarray(positions, dtype=np.intp)]
    getter: Any = column
    return [getter[p] for p in positions]


def _take(column: object, positions: Positions) -> list[object]:
    """The items at `positions` of a column as the module reads it (list, numpy, Arrow)."""
    if not len(positions):
        return []
    rows: Any = _subset(column, positions)
    if isinstance(rows, list):
        return rows
    pa = adapters.loaded("pyarrow")
    if pa is not None and isinstance(rows, (pa.Array, pa.ChunkedArray)):
        try:
            return list(rows.to_pylist())
        except (UnicodeDecodeError, pa.ArrowException):
            return [_arrow_item(pa, rows, i) for i in range(len(rows))]
    return list(rows.tolist())


def _arrow_item(pa: Any, taken: Any, i: int) -> object:
    """One Arrow item as text, or as its bytes when they are not UTF-8."""
    item = taken[i : i + 1]
    try:
        return item.to_pylist()[0]
    except (UnicodeDecodeError, pa.ArrowException):
        pass
    if isinstance(item, pa.ChunkedArray):
        item = item.combine_chunks()
    if pa.types.is_dictionary(item.type):
        item = item.dictionary.take(item.indices)
    binary = {"string": pa.binary(), "large_string": pa.large_binary(), "string_view": pa.binary_view()}
    target = binary.get(str(item.type))
    return item.view(target).to_pylist()[0] if target is not None else None


def audit(
    values: object,
    to: str,
    *,
    units: UnitTable | RawUnits = CATALOGUE,
    errors: Policy = "raise",
    require_unit: bool = False,
    default_unit: str | None = None,
    threads: int | None = None,
    top: int = 10,
    examples: int = 3,
    **texts: Unpack[TextOptionArguments],
) -> Report:
    """What `normalize(values, to, …)` makes of each item, summed up in a `Report`.

    Takes the same values and options as `normalize` (the reading options
    `decimal`, `thousands`, `compound` and `fractions` too), and never raises
    for a bad item: under errors="raise" the report counts what would have
    stopped the conversion. `top` unknown unit tags and `examples` texts of
    each kind of failure are kept.
    """
    if isinstance(values, (str, bytes)):
        raise TypeError("values must be an iterable of texts, not a single text")
    reading = TextOptions.of(texts)
    arguments, fallback = prepare(to, units, errors, default_unit)
    adapter = adapters.adapter_for(values)
    column: object
    if adapter is None:
        column = values if isinstance(values, list) else list(_iterable(values))
    else:
        column = adapter.column()
    mode = MODES["clamp"] if errors == "clamp" else MODES["nan"]
    # Numbers in a list or an object column are bare numbers, as normalize reads them.
    numbers = adapter is None or adapters.holds_objects(column)
    tally = Tally(to, errors, arguments, fallback, bool(require_unit), mode=mode, reading=reading, units=units,
                  top=top, examples=examples, threads=threads, numbers=numbers)
    tally.add_column(column)
    return tally.report()


def _iterable(values: object) -> Iterable[object]:
    if not isinstance(values, Iterable):
        raise TypeError(f"values must be an iterable of texts or a column, not {type(values).__name__}")
    return values
