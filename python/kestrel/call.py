"""`Call`: what one `kestrel.normalize` call under the reading options hands the column module,
and the slow reader after it; `normalize_list`, a list read that way.
"""

from __future__ import annotations

from array import array
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, NamedTuple, cast

from kestrel._engine import columns as _columns
from kestrel.exact_units import exact_units
from kestrel.options import TextOptions
from kestrel.errors import NormalizeError, TagFields, failure_fields, failure_of
from kestrel.reasons import FINDING_GROUPS, Reason
from kestrel.shapes import MARK_UNITS, TIME_MARK_UNITS, module_marks
from kestrel.slow_reader import (
    Groups, SlowFindings, SlowReader, first_failure, groups_of, more_extreme, slow_failure,
)
from kestrel.units import CoreArguments, CoreEntry, UnitTable

if TYPE_CHECKING:
    from kestrel.tag_pass import TagPass

def _module() -> Any:
    return _columns


class Call(NamedTuple):
    """What one `kestrel.normalize` call hands the column module, and its options.

    With a `UnitTable`, the tags its unit map lacks ("KGS", "Mm", "kg/m³") are
    read by the tag pass (kestrel.tag_pass) on every route: the column module's
    pass, the slow reader's units and the rewritten texts it hands back.
    """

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
    #: The column module's refused tags: {tag: reason code} (kestrel.tag_pass, a unit of another dimension).
    refused: Mapping[str, int] | None = None

    def module_arguments(self) -> dict[str, object]:
        """The column module's keywords for the reading options: the number marks, and under shapes=True
        the foot and inch marks it reads itself (kestrel.shapes.module_marks), when it may."""
        arguments: dict[str, object] = self.options.module_arguments()
        if self.options.shapes and self.rounding == "exact":
            pair = [key for pair in (*MARK_UNITS, TIME_MARK_UNITS) for key in pair if key in self.unit_map]
            exact = exact_units(self.units, self.to, {key: self.unit_map[key] for key in pair}, self.target_mult,
                                self.target_offset)
            marks = module_marks(self.options, exact)
            if marks is not None:
                arguments["unit_marks"] = marks
        return arguments

    def rounding_arguments(self) -> dict[str, object]:
        """The column module's rounding keywords for this call (kestrel.core.rounding_arguments)."""
        from kestrel.core import rounding_arguments

        return rounding_arguments(self.units, self.to, self.rounding)

    @property
    def slow(self) -> bool:
        """Whether the slow reader looks at the rows the column module could not read."""
        return self.options.slow or self.numbers

    def tag_pass(self, threads: int | None = None) -> TagPass | None:
        """The tag pass of a call with a table; None for a raw dictionary, which has no reader of tags."""
        if not isinstance(self.units, UnitTable):
            return None
        from kestrel.tag_pass import TagPass

        claims = None
        if self.options.shapes:  # a foot word and inches ("5ft2", "5 FT 7") are the marks' to read, not tags
            from kestrel.shapes import TypedShapes

            shapes = TypedShapes(self.options, self.unit_map, same_unit(self.units, self.to))
            claims = shapes.claims if shapes.pair == ("ft", "in") else None
        return TagPass(self.units, self.to, CoreArguments(self.unit_map, self.target_mult, self.target_offset),
                       self.mode, self.require_unit, self.fallback, threads, rounding=self.rounding,
                       marks=self.module_arguments(), claimed=claims, name_first=True)

    def reader(self) -> SlowReader:
        exact = exact_units(self.units, self.to, self.unit_map, self.target_mult, self.target_offset)
        return SlowReader(self.options, exact, self.mode, self.require_unit, self.fallback, self.numbers)

    def run(self, column: object, *, threads: int | None = None, reasons: bool = False,
            item_at: Callable[[int], object] | None = None) -> tuple[Any, Any]:
        """The column module on `column`: (values, codes). With the slow path or a table, codes always and
        no raising (`finish` finds the row to raise for); `item_at` fetches a row the tag pass reads again
        when the column is neither a list, numpy, pyarrow nor polars."""
        values, codes, _, _ = self._run(column, threads, reasons, item_at, False)
        return values, codes

    def run_unread(self, column: object, *, threads: int | None = None, reasons: bool = False,
                   item_at: Callable[[int], object] | None = None) -> tuple[Any, Any, int | None]:
        """`run`, and how many rows it left unreadable or of an unknown unit when the tag pass says
        (kestrel.tag_pass.TagPass.unread; else None), for `finish`."""
        values, codes, _, tags = self._run(column, threads, reasons, item_at, False)
        return values, codes, None if tags is None else tags.unread

    def _run(self, column: object, threads: int | None, reasons: bool, item_at: Callable[[int], object] | None,
             untagged: bool) -> tuple[Any, Any, Any, TagPass | None]:
        """`run`, with the module's untagged bytes of its pass over the whole column when `untagged` (one
        per row: read as a number without a unit; else None), and the tag pass that ran (or None)."""
        tags = self.tag_pass(threads)
        if tags is not None:
            from kestrel.tag_pass import take_rows

            getter: Any = column
            values, codes = tags.run(column, take_rows(column, item_at if item_at is not None else getter.__getitem__),
                                     untagged=untagged)
            return values, codes, tags.untagged, tags
        slow = self.slow
        result = _module().normalize(
            column, self.unit_map, self.target_mult, self.target_offset,
            1 if slow and self.mode == 0 else self.mode, self.require_unit, self.fallback,
            threads=threads, reasons=reasons or slow, refused=self.refused, untagged=untagged,
            **self.module_arguments(), **self.rounding_arguments(),
        )
        return result[0], result[1], result[2] if untagged else None, None

    def run_summarised(
        self, column: object, *, threads: int | None = None, item_at: Callable[[int], object] | None = None,
        groups_at: Callable[[Sequence[int]], Groups] | None = None,
    ) -> tuple[Any, Any, Any, Any]:
        """`run` with codes, and `finish` after it, for a call in mode 1 or 2: (values, codes, the module's
        summary of them, its findings on the failed rows). Without the slow path the findings come from
        the module's own pass; the unknown tags they name are not read here: a caller that sums up the
        rows (kestrel.tally) extends the unit map with them (tag_pass.with_read_tags) and calls again, so
        that what it counts and what it converts agree. With the slow path on, `run_found`."""
        if self.slow:
            return self.run_found(column, threads=threads, item_at=item_at, groups_at=groups_at)
        return _module().normalize(  # type: ignore[no-any-return]
            column, self.unit_map, self.target_mult, self.target_offset, self.mode, self.require_unit,
            self.fallback, threads=threads, findings=True, refused=self.refused, **self.module_arguments(),
            **self._rounding_for(self.unit_map),
        )

    def run_found(
        self, column: object, *, threads: int | None = None, item_at: Callable[[int], object] | None = None,
        groups_at: Callable[[Sequence[int]], Groups] | None = None,
    ) -> tuple[Any, Any, Any, Any]:
        """`run` and `finish` as `normalize` converts (the tag pass, the slow reader), for a call in mode 1
        or 2, and the summary and findings of what they gave, in the module's structure: the module's on
        the rows it read, each looked at once, and the slow reader's own on the rows it changed."""
        assert self.mode != 0, "findings are for a call in mode 1 or 2"
        getter: Any = column
        # The untagged bytes of the first pass tell the bare rows, so that none is read again for them.
        values, codes, untagged, tags = self._run(column, threads, True, item_at, True)
        unit_map = {**self.unit_map, **tags.read} if tags is not None and tags.read else self.unit_map
        if not self.slow:
            return (values, codes, *self._found(column, threads, unit_map, values, codes, None, untagged))
        value_view, code_view = cast("memoryview[float]", memoryview(values)), memoryview(codes)
        at: Callable[[int], object] = item_at if item_at is not None else getter.__getitem__
        fetch = groups_at if groups_at is not None else (lambda rows: groups_of([at(i) for i in rows]))
        reads = self.reader().reread(value_view, code_view, fetch, self.read_plain)
        slow = reads.findings()
        # The module counts the rows of the slow reader's first tags wherever they are: when it meets more
        # tags than it names, such a tag's rows may be among those it does not name, and the merged count
        # is only exact with them. Past the first FINDING_GROUPS of them by first row, none can be named.
        firsts = sorted(slow.tags, key=lambda tag: slow.tags[tag][1])[:FINDING_GROUPS]
        summary, findings, counted = self._found(column, threads, unit_map, values, codes,
                                                 reads.read_rows(len(code_view)), untagged, firsts)
        beyond = None
        if slow.rewritten_rows:
            # Texts rewritten for the module (typed shapes) and beyond a bound: their bounds as the module
            # finds them in the values and codes it gave those texts, looked at once.
            rows = slow.rewritten_rows
            texts = [reads.get(row).rewritten for row in rows]  # type: ignore[union-attr]
            v = array("d", [value_view[row] for row in rows])
            c = bytes(code_view[row] for row in rows)
            beyond = self._found(texts, threads, unit_map, v, c, None)[1][2]
            beyond = tuple((side, bound, n, rows[first], extreme) for side, bound, n, first, extreme in beyond)
        return values, codes, summary, merge_findings(summary, findings, slow, beyond, counted)

    def _found(self, column: object, threads: int | None, unit_map: dict[str, CoreEntry], values: Any, codes: Any,
               leave_out: Any, untagged: Any = None, counted: list[str] | None = None) -> Any:
        """The module's summary and findings of values and codes it made of `column` over `unit_map`
        (`untagged`: the bytes of the conversion that tell its bare rows; None reads them again), and with
        `counted` the rows of those tags (`_kestrel_columns.normalize`'s counted=)."""
        return _module().normalize(
            column, unit_map, self.target_mult, self.target_offset, self.mode, self.require_unit, self.fallback,
            threads=threads, converted=(values, codes, leave_out, untagged), counted=counted,
            **self.module_arguments(), **self._rounding_for(unit_map),
        )

    def _rounding_for(self, unit_map: dict[str, CoreEntry]) -> dict[str, object]:
        """The rounding keywords for `unit_map`, with the exact entries of the tags read into it (which
        the table does not list)."""
        arguments = self.rounding_arguments()
        exact = arguments.get("exact_units")
        if not isinstance(exact, dict) or all(key in exact for key in unit_map):
            return arguments
        from kestrel.tags import reader

        tags = reader(self.units, self.to)  # type: ignore[arg-type]  # exact_units come from a table
        return {**arguments, "exact_units": {key: exact[key] if key in exact else tags.exact(key) for key in unit_map}}

    def row_failure(self, text: object, index: int) -> TagFields:
        """The failure of a row the column module failed, read again on its own, as row `index` (with its
        tag read by the table's reader when the unit map lacks it, so that a bound of such a unit is named,
        and a tag of another dimension under its own reason)."""
        unit_map = self.unit_map
        for _ in range(2):
            try:
                _module().normalize(
                    [text], unit_map, self.target_mult, self.target_offset, 0, self.require_unit, self.fallback,
                    refused=self.refused, **self.module_arguments(), **self._rounding_for(unit_map),
                )
            except ValueError as error:
                fields = failure_fields(error)
                if fields is None:
                    raise
                fields = fields.at(index)
                tags = self.tag_pass()
                unit = fields.unit
                if fields.kind != "UNIT_ERROR" or unit is None or tags is None or unit in unit_map:
                    return fields
                if not tags.readable(unit):
                    return fields.because(Reason.WRONG_DIMENSION) if unit in tags.wrong else fields
                unit_map = {**unit_map, unit: tags.read[unit]}
                continue
            break
        raise AssertionError(f"row {index} failed and then converted")  # pragma: no cover

    def why(self, fields: TagFields) -> str | None:
        """The reason in words for a failure, when the table's reader says more than the fields (a wrong
        dimension, the nearest spellings of an unknown unit); None otherwise."""
        tags = self.tag_pass()
        return None if fields.unit is None or tags is None else tags.why(fields.unit)

    def finish(
        self, values: Any, codes: Any, item_at: Callable[[int], object],
        groups_at: Callable[[Sequence[int]], Groups] | None = None, unread: int | None = None,
    ) -> TagFields | None:
        """The slow path over a result of `run`; the first failing row under errors="raise".

        `groups_at`, when given, fetches the distinct items of many rows at once (see `SlowReader.reread`).
        `unread`, when given, is how many rows `run` left unreadable or of an unknown unit: with none,
        and neither numbers nor `na_values` to look for, the slow reader has no row to read.
        """
        tagged = isinstance(self.units, UnitTable)  # `run` did not raise: the first failure is found here
        if not self.slow and not (tagged and self.mode == 0):
            return None
        value_view, code_view = cast("memoryview[float]", memoryview(values)), memoryview(codes)
        fetch = groups_at if groups_at is not None else (lambda rows: groups_of([item_at(i) for i in rows]))
        settled = unread == 0 and not self.numbers and self.options.na_values is None
        slow = self.reader().reread(value_view, code_view, fetch, self.read_plain) if self.slow and not settled \
            else None
        if self.mode != 0:
            return None
        row = first_failure(code_view)
        if row is None:
            return None
        r = None if slow is None else slow.get(row)
        if r is None:
            return self.row_failure(item_at(row), row)
        return self.row_failure(r.rewritten, row) if r.rewritten is not None else slow_failure(row, r)

    def read_plain(self, texts: list[str]) -> tuple[Any, Any]:
        """Texts read by the column module as written, with codes, in this call's mode (1 for "raise")."""
        tags = self.tag_pass()
        if tags is not None:
            return tags.run(texts, lambda rows: [texts[int(i)] for i in rows])
        return _module().normalize(  # type: ignore[no-any-return]
            texts, self.unit_map, self.target_mult, self.target_offset, 1 if self.mode == 0 else self.mode,
            self.require_unit, self.fallback, reasons=True, **self.module_arguments(),
            **self.rounding_arguments(),
        )


def same_unit(units: UnitTable, to: str) -> Callable[[str, str], bool]:
    """Whether a word ("FT") reads, by the table's reader for `to`, as the table's unit of a key ("ft")."""
    from kestrel.tags import reader

    tags = reader(units, to)

    def same(word: str, key: str) -> bool:
        if isinstance(tags.entry(word), str):
            return False
        u, v = tags.read(word), units.unit(key)
        return (u.factor, u.offset) == (v.factor, v.offset)

    return same


def merge_findings(summary: Any, found: Any, slow: SlowFindings, beyond: Any, counted: Any = ()) -> Any:
    """The module's findings on the rows it read, with the slow reader's on its own (and `beyond`, the
    module's bounds of the texts the slow reader rewrote), in the module's structure: the first
    FINDING_GROUPS tags by first row, every bound. `counted` holds the module's rows of the slow reader's
    first tags that it did not name."""
    first, tags, bounds, _, crowded, bare = found
    named = {tag: [count, row] for tag, count, row in tags}
    for tag, count, row in counted:
        named.setdefault(tag, [count, row])
    for tag, (count, row) in slow.tags.items():
        entry = named.setdefault(tag, [0, row])
        entry[0] += count
        entry[1] = min(entry[1], row)
    merged_tags = sorted(((t, c, r) for t, (c, r) in named.items()), key=lambda t: t[2])[:FINDING_GROUPS]
    grouped = {(side, bound): [count, row, extreme] for side, bound, count, row, extreme in bounds}
    more = [((side, bound), (count, row, extreme)) for (side, bound), (count, row, extreme) in slow.bounds.items()]
    more += [((side, bound), (count, row, extreme)) for side, bound, count, row, extreme in beyond or ()]
    for key, (count, row, extreme) in more:
        group = grouped.get(key)
        if group is None:
            grouped[key] = [count, row, extreme]
        else:
            group[0] += count
            group[1] = min(group[1], row)
            group[2] = more_extreme(key[0], extreme, group[2])
    merged_bounds = sorted(((s, b, c, r, e) for (s, b), (c, r, e) in grouped.items()), key=lambda b: b[3])
    unnamed = summary[0][Reason.UNKNOWN_UNIT] - sum(c for _, c, _ in merged_tags)
    return first, tuple(merged_tags), tuple(merged_bounds), unnamed, crowded, bare


def normalize_list(items: list[object], call: Call) -> list[float]:
    """A list under options: through the column module, then the slow path; a list of floats."""
    try:
        values, codes = call.run(items, item_at=items.__getitem__)
    except ValueError as error:
        fields = failure_of(error)
        if fields is None:
            raise
        raise NormalizeError(fields, _item(items, fields.index), None, call.why(fields)) from None
    failure = call.finish(values, codes, items.__getitem__, lambda rows: groups_of([items[int(i)] for i in rows]))
    if failure is not None:
        raise NormalizeError(failure, _item(items, failure.index), None, call.why(failure))
    return cast("list[float]", memoryview(values).tolist())


def _item(items: list[object], index: int) -> object:
    return items[index] if index < len(items) else None
