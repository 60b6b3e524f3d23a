"""The tag pass: rows whose unit tag the engine did not know, converted again once their tags are read.

The engine converts every row whose tag is in the target's dictionary (the
table's own spellings). When a call leaves rows with an unknown tag, the column
module names those tags (its findings); each distinct tag is read once, in
exact arithmetic, by kestrel.tags ("Mm", "kg/m³", "N·m", "KGS"), and only the
rows with an unknown tag are converted again, with a dictionary of the tags
that could be read. Every other row keeps the first pass's value, bit for bit;
the rows read again go through the same engine, each exact factor rounded once.
A tag that cannot be read stays an unknown unit, with the reason why; one that
names a unit of another dimension is handed to the module as refused, and its
rows have the reason WRONG_DIMENSION.
"""

from __future__ import annotations

import math
import operator
import re
import sys
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from kestrel._engine import columns as _columns
from kestrel.errors import NormalizeError, failure_fields, parse_tag, unknown_unit
from kestrel.reasons import Reason
from kestrel.tags import TagReader, reader
from kestrel.units import CoreArguments, CoreEntry, UnitTable

UNKNOWN_UNIT, UNREADABLE = int(Reason.UNKNOWN_UNIT), int(Reason.UNREADABLE)
NULL = int(Reason.NULL)
NOT_TEXT = int(Reason.NOT_TEXT)
WRONG_DIMENSION = int(Reason.WRONG_DIMENSION)
_UNKNOWN = re.compile(re.escape(bytes([UNKNOWN_UNIT])))
_RAISING_CODES = bytes(sorted(int(r) for r in Reason if r.raises))  # the failures errors="raise" raises
_raising_counts = operator.itemgetter(*_RAISING_CODES)  # a summary's counts of those codes
_RAISING = re.compile(b"[" + b"".join(re.escape(bytes([c])) for c in _RAISING_CODES) + b"]")
#: Rows whose own tag is asked for when a column has more distinct unknown tags than the
#: module names: a column of garbage costs a bounded number of calls; the rows whose tag
#: is not among these stay unknown units.
_ROW_TAGS = 256


def _module() -> Any:
    return _columns


@dataclass(init=False)
class TagPass:
    """One call's conversion with the tag pass: its table, target and the arguments of the engine."""

    units: UnitTable
    to: str
    arguments: CoreArguments
    mode: int
    require_unit: bool
    fallback: str
    threads: int | None
    read: dict[str, CoreEntry]
    refused: dict[str, str]
    wrong: dict[str, int]  # refused tags of another dimension: the module's refused=
    failures: int  # rows that errors="raise" raises for, after `run`
    nulls: int  # rows read as null or as no text, after `run` (some may be numbers: kestrel.slow_reader)
    rounding: str  # kestrel.core.rounding_arguments
    #: The column module's keywords for the marks (kestrel.options: decimal=, thousands=).
    marks: dict[str, Any]
    #: Tags left unread, for the slow reader after the pass: under shapes=True a foot word and
    #: inches ("ft2" of "5ft2" is 5 ft 2 in there, not a square foot; kestrel.shapes).
    claimed: Callable[[str], bool] | None
    #: Whether the first run names the unknown tags itself (findings=True), so that a column whose
    #: unknown tags are all refused ("5'7\"" of marks read after the pass) is converted once. Set under
    #: the reading options; the plain route keeps its one counting run and reads its tags apart.
    name_first: bool
    #: The column module's untagged bytes of the first run (`run(..., untagged=True)`), else None.
    untagged: Any
    #: The rows left unreadable or of an unknown unit after `run`, when its first run says (it read
    #: every tag), else None: with none, the slow reader has no row to look at (kestrel.call).
    unread: int | None

    # Written out: made on every call with a table, and a generated one costs a one-item call
    # several times what this does.
    def __init__(self, units: UnitTable, to: str, arguments: CoreArguments, mode: int, require_unit: bool,
                 fallback: str, threads: int | None = None, read: dict[str, CoreEntry] | None = None,
                 refused: dict[str, str] | None = None, wrong: dict[str, int] | None = None, failures: int = 0,
                 nulls: int = 0, rounding: str = "steps", marks: dict[str, Any] | None = None,
                 claimed: Callable[[str], bool] | None = None, name_first: bool = False) -> None:
        self.units = units
        self.to = to
        self.arguments = arguments
        self.mode = mode
        self.require_unit = require_unit
        self.fallback = fallback
        self.threads = threads
        self.read = {} if read is None else read
        self.refused = {} if refused is None else refused
        self.wrong = {} if wrong is None else wrong
        self.failures = failures
        self.nulls = nulls
        self.rounding = rounding
        self.marks = {} if marks is None else marks
        self.claimed = claimed
        self.name_first = name_first
        self.untagged = None
        self.unread = None

    @property
    def reader(self) -> TagReader:
        return reader(self.units, self.to)

    def _tables(self, unit_map: dict[str, CoreEntry]) -> tuple[tuple[Any, float, float], dict[str, object]]:
        """The module's unit arguments and rounding keywords for a pass over `unit_map`: the table's
        prepared tables when it is the table's own dictionary for the target (made once per table,
        target and rounding), else the dictionary itself, which the module reads on every call."""
        if unit_map is self.arguments.unit_map and own_arguments(self.units, self.to, self.arguments):
            prepared = self.units.prepared(self.to, self.rounding)
            return (prepared, prepared.target_mult, prepared.target_offset), {}
        return (unit_map, self.arguments.target_mult, self.arguments.target_offset), self._rounding(unit_map)

    def _rounding(self, unit_map: dict[str, CoreEntry]) -> dict[str, object]:
        """The module's rounding keywords for a pass over `unit_map` (the table's keys or tags read)."""
        if self.rounding != "exact":
            return {"rounding": "steps"}
        table = self.units.exact_arguments(self.to)
        # The table's own keys (the same number of them); a map with tags read as well (the audit's,
        # "°c") gives those tags their exact entries too.
        if unit_map is self.arguments.unit_map and len(unit_map) == len(table):
            return {"rounding": "exact", "exact_units": table}
        exact = {key: table[key] if key in table else self.reader.exact(key) for key in unit_map}
        return {"rounding": "exact", "exact_units": exact}

    def why(self, tag: str) -> str:
        """The reason in words that `tag` is not read: a wrong dimension, or an unknown unit with suggestions."""
        self._read_tags([tag])
        if tag in self.refused:
            return self.reader.why(tag)
        return unknown_unit(tag, None, [])

    def _read_tags(self, tags: list[str]) -> None:
        for tag in tags:
            if tag in self.read or tag in self.refused or (self.claimed is not None and self.claimed(tag)):
                continue
            entry = self.reader.entry(tag)
            if isinstance(entry, str):
                self.refused[tag] = entry
                if self.reader.is_wrong_dimension(tag):
                    self.wrong[tag] = WRONG_DIMENSION
            else:
                self.read[tag] = entry

    def readable(self, tag: str) -> bool:
        self._read_tags([tag])
        return tag in self.read

    def run(self, column: object, take: Callable[[Any], object], untagged: bool = False,
            first: tuple[Any, Any, Any] | None = None) -> tuple[Any, Any]:
        """The values and codes of `column`: the engine's pass, then the rows with an unknown tag again.

        The pass counts its reasons as it goes (which costs it nothing measurable), so a column
        without an unknown tag is done in one pass. Under errors="raise" it runs as errors="nan";
        `first_failure` then finds what to raise. With `untagged`, the first pass's untagged bytes
        are kept in `self.untagged` (the rows run again have a tag, and are none of its bare rows).
        `first`, when given, is that pass already run without them (values, codes, summary), as the
        plain route runs it before it makes a tag pass at all (kestrel.routes.Plan).
        """
        assert first is None or not untagged, "a first pass given has no untagged bytes"
        mode = self.mode or 1
        module = _module()
        first_findings = None
        more: list[Any] = []
        if first is not None:
            values, codes, summary = first
        elif self.name_first:
            tables, rounding = self._tables(self.arguments.unit_map)
            # Only the tags are looked at: the findings' bare rows, which the loop would note row by
            # row, are not gathered (unless the untagged bytes are asked for, which note them anyway).
            values, codes, summary, first_findings, *more = module.normalize(
                column, *tables, mode, self.require_unit, self.fallback, threads=self.threads, findings=True,
                bare=False, untagged=untagged, **rounding, **self.marks,
            )
        else:
            tables, rounding = self._tables(self.arguments.unit_map)
            values, codes, summary, *more = module.normalize(
                column, *tables, mode, self.require_unit, self.fallback, threads=self.threads, summary=True,
                untagged=untagged, **rounding, **self.marks,
            )
        self.untagged = more[0] if more else None
        counts = summary[0]
        self.failures = sum(_raising_counts(counts))
        self.nulls = counts[NULL] + counts[NOT_TEXT]
        if counts[UNKNOWN_UNIT] == 0:
            self.unread = counts[UNREADABLE]
            return values, codes
        # The tags this target has read before go in at once; the findings name the others.
        self.read = dict(self.reader.readable)
        if self.claimed is not None:
            self.read = {tag: entry for tag, entry in self.read.items() if not self.claimed(tag)}
        if first_findings is not None and not first_findings[4]:
            self._again_once(values, codes, take, [tag for tag, _, _ in first_findings[1]])
            return values, codes
        rows = _unknown_rows(codes)
        some = take(rows)
        unit_map = {self.fallback: self.arguments.unit_map[self.fallback], **self.read}
        again, again_codes, again_summary, findings = module.normalize(
            some, unit_map, self.arguments.target_mult, self.arguments.target_offset, mode,
            self.require_unit, self.fallback, threads=self.threads, findings=True, **self._rounding(unit_map),
            **self.marks,
        )
        if again_summary[0][UNKNOWN_UNIT]:
            tags = findings[1]
            if findings[4]:  # crowded (see the column module's findings): the tags of the first rows
                names = list(dict.fromkeys(self._row_tag(take([row])) for row in _at(rows, range(_ROW_TAGS))))
            else:
                names = [tag for tag, _, _ in tags]
            before = len(self.read)
            self._read_tags(names)
            if len(self.read) > before or self.wrong:
                still = _unknown_rows(again_codes)
                unit_map = {self.fallback: self.arguments.unit_map[self.fallback], **self.read}
                third, third_codes = module.normalize(
                    take(_at(rows, still)), unit_map, self.arguments.target_mult, self.arguments.target_offset,
                    mode, self.require_unit, self.fallback, threads=self.threads, reasons=True,
                    refused=self.wrong, **self._rounding(unit_map), **self.marks,
                )
                _put(again, again_codes, still, third, third_codes)
        _put(values, codes, rows, again, again_codes)
        again_bytes = bytes(again_codes)
        self.failures -= len(rows) - sum(again_bytes.count(code) for code in _RAISING_CODES)
        return values, codes

    def _again_once(self, values: Any, codes: Any, take: Callable[[Any], object], names: list[str]) -> None:
        """The rows with an unknown tag, whose tags the first run named: converted again in one run when
        some tag is read or refused as of another dimension, else left as they are (their tags unread)."""
        self._read_tags(names)
        if not any(tag in self.read or tag in self.wrong for tag in names):
            return
        rows = _unknown_rows(codes)
        unit_map = {self.fallback: self.arguments.unit_map[self.fallback], **self.read}
        again, again_codes = _module().normalize(
            take(rows), unit_map, self.arguments.target_mult, self.arguments.target_offset, self.mode or 1,
            self.require_unit, self.fallback, threads=self.threads, reasons=True, refused=self.wrong,
            **self._rounding(unit_map), **self.marks,
        )
        _put(values, codes, rows, again, again_codes)
        again_bytes = bytes(again_codes)
        self.failures -= len(rows) - sum(again_bytes.count(code) for code in _RAISING_CODES)

    def _row_tag(self, one_row: object) -> str:
        """The unknown tag of one row, read by the engine itself with a dictionary of the fallback alone."""
        try:
            _module().normalize(one_row, {self.fallback: self.arguments.unit_map[self.fallback]},
                                self.arguments.target_mult, self.arguments.target_offset, 0, False, self.fallback,
                                **self.marks)
        except ValueError as error:
            fields = failure_fields(error)
            if fields is not None and fields.unit is not None:
                return fields.unit
        return ""

    def first_failure(self, codes: Any, item_at: Callable[[int], object], label_at: Callable[[int], object],
                      ) -> NormalizeError | None:
        """Under errors="raise", the error of the first failing row after the tag pass; None if none failed."""
        if self.failures == 0:
            return None
        row = _first_raising(codes)
        text = item_at(row)
        unit_map = {**self.arguments.unit_map, **self.read} if self.read else self.arguments.unit_map
        tables, rounding = self._tables(unit_map)
        try:
            _module().normalize([text], *tables, 0, self.require_unit, self.fallback, refused=self.wrong,
                                **rounding, **self.marks)
        except ValueError as error:
            fields = failure_fields(error)
            if fields is None:
                raise
            fields = fields.at(row)
            why = self.why(fields.unit) if fields.unit is not None else None
            return NormalizeError(fields, text, label_at(row), why)
        raise AssertionError(f"row {row} failed and then converted")  # pragma: no cover


def own_arguments(units: UnitTable, to: str, arguments: CoreArguments) -> bool:
    """Whether `arguments` are the table's own for `to` (`UnitTable.shared_core_arguments`), whose
    prepared tables (`UnitTable.prepared`) the module may take in their place."""
    own = units.shared_core_arguments(to)
    if arguments is own:  # as kestrel.core.resolve gives them
        return True
    return arguments.unit_map is own.unit_map and _same_float(arguments.target_mult, own.target_mult) and \
        _same_float(arguments.target_offset, own.target_offset)


def _same_float(a: float, b: float) -> bool:
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


def _unknown_rows(codes: Any) -> Any:
    """The rows whose code is "unknown unit": a numpy array of them, or a list without numpy."""
    np = sys.modules.get("numpy")
    if np is not None:
        return np.flatnonzero(np.frombuffer(codes, dtype=np.uint8) == UNKNOWN_UNIT)
    return [m.start() for m in _UNKNOWN.finditer(codes)]


def _at(rows: Any, picked: Any) -> Any:
    """rows[picked] for a numpy array or a list of rows (a range is cut to the rows there are)."""
    if isinstance(picked, range):
        return rows[: len(picked)]
    if isinstance(rows, list):
        return [rows[i] for i in picked]
    return rows[picked]


def _first_raising(codes: Any) -> int:
    """The first row with a code that errors="raise" raises for (there is one)."""
    np = sys.modules.get("numpy")
    if np is not None:
        c = np.frombuffer(codes, dtype=np.uint8)
        return int(np.argmax(np.isin(c, np.frombuffer(_RAISING_CODES, dtype=np.uint8))))
    found = _RAISING.search(codes)
    assert found is not None
    return found.start()


def _put(values: Any, codes: Any, rows: list[int], again: Any, again_codes: Any) -> None:
    """The values and codes of the rows read again, written in place into the pass's own buffers."""
    np = sys.modules.get("numpy")
    if np is not None:
        at = np.asarray(rows, dtype=np.intp)
        if not len(at):
            return
        np.frombuffer(values, dtype=np.float64)[at] = np.frombuffer(again, dtype=np.float64)
        np.frombuffer(codes, dtype=np.uint8)[at] = np.frombuffer(again_codes, dtype=np.uint8)
        return
    # The module's buffers are its own and writable ("d" and "B").
    value_view, code_view = memoryview(values), memoryview(codes)
    again_values, again_view = memoryview(again), memoryview(again_codes)
    for k, row in enumerate(rows):
        value_view[row] = again_values[k]
        code_view[row] = again_view[k]


def arrow_take(pa: Any, column: Any) -> Callable[[Any], object]:
    """The rows of a pyarrow column at some indices (numpy rows are not copied). pyarrow has no take
    for the view layouts (string_view, binary_view): their rows come from the column cast once, on
    the first call, to the large layout of the same texts, which the module reads alike."""
    plain: list[Any] = []

    def take(rows: Any) -> object:
        indices = pa.array(rows, pa.int64())
        if not plain:
            try:
                return column.take(indices)
            except pa.ArrowNotImplementedError:
                if pa.types.is_string_view(column.type):
                    plain.append(column.cast(pa.large_string()))
                elif pa.types.is_binary_view(column.type):
                    plain.append(column.cast(pa.large_binary()))
                else:
                    raise
        return plain[0].take(indices)

    return take


def take_rows(column: object, item_at: Callable[[int], object]) -> Callable[[Any], object]:
    """A function giving the rows of `column` at some indices, as a column of the same kind (or a list)."""
    if isinstance(column, list):
        return lambda rows: [column[int(i)] for i in rows]
    np = sys.modules.get("numpy")
    if np is not None and isinstance(column, np.ndarray):
        return lambda rows: column[np.asarray(rows, dtype=np.intp)]
    pa = sys.modules.get("pyarrow")
    if pa is not None and isinstance(column, (pa.Array, pa.ChunkedArray)):
        return arrow_take(pa, column)
    pl = sys.modules.get("polars")
    if pl is not None and isinstance(column, pl.Series):
        return lambda rows: column.gather(rows)
    return lambda rows: [item_at(int(i)) for i in rows]


def is_unit_error(message: str) -> str | None:
    """The unit tag of a core UNIT_ERROR message, or None for any other message."""
    try:
        fields = parse_tag(message)
    except ValueError:
        return None
    return fields.unit if fields.kind == "UNIT_ERROR" else None


def tags_unnamed(units: object, summary: Any, findings: Any) -> bool:
    """Whether a pass with a table has rows of an unknown unit whose tags `with_read_tags` does not read
    (the findings are crowded: the tag pass keeps to the tags of the first rows): its caller converts
    the column with the tag pass itself (`Call.run`) and sums up the codes, so that its counts are
    those of `normalize`."""
    return (isinstance(units, UnitTable) and summary is not None and findings is not None and bool(findings[4])
            and summary[0][UNKNOWN_UNIT] != 0)


def with_read_tags(units: object, to: str, arguments: CoreArguments, summary: Any, findings: Any,
                   ) -> tuple[CoreArguments, dict[str, int]] | None:
    """`arguments` with the entries of the unknown tags a pass found that the table's reader reads, and the
    module's refused tags (those of another dimension); None if there are neither.

    For a caller that sums up a pass (kestrel.audit): converted again with these, its rows read as
    `normalize` reads them. None as well for a raw dictionary, or when the findings do not name the tags.
    """
    if not isinstance(units, UnitTable) or summary is None or findings is None or findings[4]:
        return None
    if summary[0][UNKNOWN_UNIT] == 0:
        return None
    tag_reader = reader(units, to)
    read = {tag: entry for tag, _, _ in findings[1] if not isinstance(entry := tag_reader.entry(tag), str)}
    wrong = {tag: WRONG_DIMENSION for tag, _, _ in findings[1] if tag_reader.is_wrong_dimension(tag)}
    if not read and not wrong:
        return None
    return arguments._replace(unit_map={**arguments.unit_map, **read}), wrong
