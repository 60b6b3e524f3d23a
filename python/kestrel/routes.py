"""The routes of `kestrel.normalize`: which path a call takes, and the errors it raises.

A list (and any plain iterable) goes through `_kestrel_core` as it always has,
or, with a table, through the tag pass (kestrel.tag_pass), or under the reading
options through the column module's list route (kestrel.call). A column goes
through the column module `_kestrel_columns`; its adapter (kestrel.adapters)
says what the module reads and wraps the result. Imported at the first call,
so that `import kestrel` stays light.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable
from typing import Any, NamedTuple, cast

from kestrel import _engine, core
from kestrel.adapters import Adapter, adapter_for, holds_objects, loaded
from kestrel.call import Call, normalize_list
from kestrel.catalogue import CATALOGUE
from kestrel.core import MODES, Policy, RawUnits, Rounding, check_rounding, rounding_arguments
from kestrel.errors import NormalizeError, failure_of
from kestrel.normalize import Missing
from kestrel.options import PLAIN, TextOptionArguments, TextOptions
from kestrel.reasons import Reason
from kestrel.slow_reader import any_number
from kestrel.tag_pass import TagPass, take_rows
from kestrel.units import CoreArguments, UnitTable


class Plan(NamedTuple):
    """A call with a table on the plain route, made once per table, target, policy, unit rule, default
    unit and rounding and kept by the table (`UnitTable.plan`): its checked arguments and the module's
    prepared tables, so that a call of a few items pays for the conversion and little else."""

    arguments: CoreArguments
    fallback: str
    mode: int  # MODES[errors]
    require_unit: bool
    rounding: str
    #: The module's unit arguments: the table's prepared tables (`UnitTable.prepared`).
    prepared: Any
    target_mult: float
    target_offset: float


def plan(
    units: object, to: str, errors: object, require_unit: object, default_unit: object, rounding: object,
) -> Plan | None:
    """The table's plan for these arguments, made at the first such call; None when `units` is not a
    `UnitTable` or the arguments are refused (the general route then raises, in its own order)."""
    if not isinstance(units, UnitTable):
        return None
    key = (to, errors, require_unit, default_unit, rounding)
    try:
        found: Plan | None = units.plans.get(key)
        if found is None:
            found = units.keep_plan(key, _make_plan(units, to, errors, require_unit, default_unit, rounding))
    except Exception:  # an unhashable or refused argument: the general route says why
        return None
    return found


def _make_plan(
    table: UnitTable, to: str, errors: Any, require_unit: object, default_unit: Any, rounding: Any,
) -> Plan:
    check_rounding(rounding)
    arguments, fallback = core.prepare(to, table, errors, default_unit)
    prepared = table.prepared(to, rounding)
    return Plan(arguments, fallback, MODES[errors], bool(require_unit), rounding, prepared, prepared.target_mult,
                prepared.target_offset)


_CONVERTED = int(Reason.CONVERTED)


def run(
    values: object, to: str, units: UnitTable | RawUnits | None, errors: Policy, require_unit: bool,
    default_unit: str | None, missing: Missing, threads: int | None, rounding: Rounding, validate: bool,
    texts: TextOptionArguments,
) -> object:
    """`kestrel.normalize` once its arguments are bound (see its doc)."""
    if units is None:
        units = CATALOGUE
    if type(values) is list and not texts and threads is None and missing == "nan" and isinstance(units, UnitTable):
        # A list with a table and the defaults: its arguments checked once (`Plan`), and the tag pass's
        # first pass alone when every item converts (`planned_list` otherwise, from that pass on).
        try:
            found = units.plans.get((to, errors, require_unit, default_unit, rounding))
        except TypeError:  # an unhashable argument, refused below
            found = None
        if found is None:
            found = plan(units, to, errors, require_unit, default_unit, rounding)
        if found is not None and found.rounding == "exact":
            first = _columns.normalize(values, found.prepared, found.target_mult, found.target_offset,
                                       found.mode or 1, found.require_unit, found.fallback, listed=True)
            if type(first) is list:  # every item converted
                return first
            return planned_list(values, units, to, errors, found, first)
    options = TextOptions.of(texts) if texts else PLAIN  # kestrel.options: refuses bad marks with ValueError
    if missing not in ("nan", "null"):
        raise ValueError(f"missing must be 'nan' or 'null', not {missing!r}")
    if threads is not None and (isinstance(threads, bool) or not isinstance(threads, int) or threads < 1):
        raise ValueError(f"threads must be a positive int or None, not {threads!r}")
    check_rounding(rounding)
    adapter = adapter_for(values)
    if adapter is None:
        return _list(values, to, units, errors, require_unit, default_unit, missing, rounding, options)
    if missing == "null" and not adapter.holds_nulls:
        raise ValueError(_NO_NULLS.format(kind="a numpy array"))
    found = plan(units, to, errors, require_unit, default_unit, rounding) if options.plain else None
    arguments, fallback = (found.arguments, found.fallback) if found is not None else \
        core.prepare(to, units, errors, default_unit)
    column = adapter.column()
    columns = columns_module()
    if validate:
        columns.validate(column)
    numbers = holds_objects(column)
    if options.plain and isinstance(units, UnitTable):
        # A table and no option: the tag pass, made only when its first pass (run here with the plan's
        # prepared tables) leaves rows unconverted.
        first = None
        if found is not None:
            first = columns.normalize(column, found.prepared, found.target_mult, found.target_offset,
                                      found.mode or 1, found.require_unit, found.fallback, threads=threads,
                                      summary=True)
            counts = first[2][0]
            if counts[_CONVERTED] == sum(counts):
                return adapter.wrap(first[0], first[1] if missing == "null" else None)
        passed = _tag_pass(units, to, arguments, errors, require_unit, fallback, threads, column, adapter.item,
                           adapter.label, rounding, numbers, first)
        if passed is not None:
            return adapter.wrap(passed[0], passed[1] if missing == "null" else None)
    if not options.plain or numbers:  # kestrel.call: a column read under options, or one that may hold numbers
        call = _call(units, to, arguments, fallback, errors, require_unit, options, rounding, numbers)
        try:
            data, codes, unread = call.run_unread(column, threads=threads, reasons=missing == "null",
                                                  item_at=adapter.item)
        except ValueError as error:
            bad = _bad_item(error, adapter, call)
            if bad is None:
                raise
            raise bad from None
        failure = call.finish(data, codes, adapter.item, adapter.groups, unread)
        if failure is not None:
            raise NormalizeError(failure, adapter.item(failure.index), adapter.label(failure.index), call.why(failure))
        return adapter.wrap(data, codes if missing == "null" else None)
    try:
        data, codes = columns.normalize(
            column,
            arguments.unit_map,
            arguments.target_mult,
            arguments.target_offset,
            MODES[errors],
            bool(require_unit),
            fallback,
            threads=threads,
            reasons=missing == "null",
            **rounding_arguments(units, to, rounding),
        )
    except ValueError as error:
        bad = _bad_item(error, adapter)
        if bad is None:
            raise
        raise bad from None
    return adapter.wrap(data, codes if missing == "null" else None)


def _list(
    values: object, to: str, units: UnitTable | RawUnits, errors: Policy, require_unit: bool,
    default_unit: str | None, missing: Missing, rounding: Rounding, options: TextOptions,
) -> list[float]:
    """A list or another plain iterable: through the tag pass, the column module's list route under
    options or exact rounding, or `_kestrel_core`."""
    if missing == "null":
        raise ValueError(_NO_NULLS.format(kind="a list"))
    if options.plain and rounding != "exact":
        return _core_list(values, to, units, errors, require_unit, default_unit)
    if isinstance(values, (str, bytes)):
        raise TypeError("values must be an iterable of texts, not a single text")
    arguments, fallback = core.prepare(to, units, errors, default_unit)
    items = values if isinstance(values, list) else list(values)  # type: ignore[call-overload]
    if options.plain and isinstance(units, UnitTable):  # kestrel.tag_pass reads the tags the table lacks
        passed = _tag_pass(units, to, arguments, errors, require_unit, fallback, None, items, items.__getitem__,
                           lambda _: None, rounding)
        if passed is not None:
            return cast("list[float]", memoryview(passed[0]).tolist())
    return normalize_list(items, _call(units, to, arguments, fallback, errors, require_unit, options, rounding, True))


def planned_list(items: list[object], table: UnitTable, to: str, errors: Policy, found: Plan,
                  first: tuple[Any, Any, Any]) -> list[float]:
    """The rest of `_list` for a list with a table and the defaults after the tag pass's first pass,
    `first`, has left some item unconverted."""
    passed = _tag_pass(table, to, found.arguments, errors, found.require_unit, found.fallback, None, items,
                       items.__getitem__, lambda _: None, found.rounding, first=first)
    if passed is not None:
        return cast("list[float]", memoryview(passed[0]).tolist())
    return normalize_list(items, _call(table, to, found.arguments, found.fallback, errors, found.require_unit,
                                       PLAIN, "exact", True))


def _tag_pass(
    table: UnitTable, to: str, arguments: Any, errors: Policy, require_unit: bool, fallback: str,
    threads: int | None, column: Any, item_at: Callable[[int], object], label_at: Callable[[int], object],
    rounding: str, numbers: bool = True, first: tuple[Any, Any, Any] | None = None,
) -> tuple[Any, Any] | None:
    """A column (or a list) converted with a table, through the tag pass (kestrel.tag_pass); `first`,
    the pass's first run when the caller has run it (`TagPass.run`).

    None when `numbers` (a list or an object column) and a null row holds a number: such a
    call is read by the slow reader instead, which reads numbers (kestrel.slow_reader)."""
    tag_pass = TagPass(table, to, arguments, MODES[errors], bool(require_unit), fallback, threads, rounding=rounding)
    data, codes = tag_pass.run(column, take_rows(column, item_at), first=first)
    if numbers and tag_pass.nulls and null_rows_hold_numbers(codes, column):
        return None
    if errors == "raise":
        bad = tag_pass.first_failure(codes, item_at, label_at)
        if bad is not None:
            raise bad
    return data, codes


def _bad_item(error: ValueError, adapter: Adapter, call: Call | None = None) -> NormalizeError | None:
    """The NormalizeError of a failing row that the column module raised; None for any other error."""
    fields = failure_of(error)
    if fields is None:
        return None
    why = None if call is None else call.why(fields)
    return NormalizeError(fields, adapter.item(fields.index), adapter.label(fields.index), why)


def _call(
    units: UnitTable | RawUnits, to: str, arguments: Any, fallback: str, errors: Policy, require_unit: bool,
    options: TextOptions, rounding: Rounding, numbers: bool = False,
) -> Call:
    """The column module's arguments with the reading options (kestrel.options) and the rounding."""
    return Call(units, to, arguments.unit_map, arguments.target_mult, arguments.target_offset, MODES[errors],
                bool(require_unit), fallback, options, rounding, numbers)


def null_rows_hold_numbers(codes: Any, items: Any) -> bool:
    """Whether a row the module read as null or as no text is an item that only the slow reader reads
    (a number, a missing marker: the module reads only texts); `items` is the list, or the numpy object
    array handed to the module."""
    np = loaded("numpy")
    looked_at = (int(Reason.NULL), int(Reason.NOT_TEXT))
    if np is not None:
        rows = np.flatnonzero(np.isin(np.frombuffer(codes, dtype=np.uint8), looked_at))
        if isinstance(items, np.ndarray):
            return any_number(items[rows])
        return any_number(items[i] for i in rows.tolist())
    return any_number(items[i] for i, c in enumerate(bytes(codes)) if c in looked_at)


def _core_list(
    values: object, to: str, units: UnitTable | RawUnits, errors: Policy, require_unit: bool,
    default_unit: str | None,
) -> list[float]:
    """A list or iterable through `_kestrel_core` as it always was; read again through the column module
    and the slow reader only when it holds numbers, which the core reads as nulls."""
    if isinstance(values, (str, bytes)) or not isinstance(values, Iterable):
        return core.normalize(values, to, units=units, errors=errors,  # type: ignore[arg-type]  # refused there
                              require_unit=require_unit, default_unit=default_unit)
    items = values if isinstance(values, list) else list(values)
    try:
        result = core.normalize(items, to, units=units, errors=errors, require_unit=require_unit,
                                default_unit=default_unit)
    except NormalizeError as error:
        if not any_number(items[: error.index]):
            raise
    else:
        # A NaN somewhere (one pass in C) is the only sign of a number read as a null.
        if not math.isnan(sum(result)) or not any_number(x for x, v in zip(items, result) if v != v):
            return result
    arguments, fallback = core.prepare(to, units, errors, default_unit)
    return normalize_list(items, _call(units, to, arguments, fallback, errors, require_unit, PLAIN, "steps", True))


_NO_NULLS = (
    "missing='null' needs a result that holds nulls (a pyarrow, polars or pandas column); "
    "{kind} gives a NaN for each failed or null item, so use missing='nan' there"
)


#: Typed as Any here because its own stub describes the raw call; this module checks what it passes.
_columns: Any = _engine.columns


def columns_module() -> Any:
    return _columns
