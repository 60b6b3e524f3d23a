"""`normalize` for lists and every kind of column: the result is of the kind it was given.

A list (and any plain iterable) goes through `_kestrel_core` as it always has.
A column goes through the compiled column module `_kestrel_columns`, which
reads the texts in place, works without the interpreter lock and on several
threads, and writes one float64 buffer; the column's adapter (kestrel.adapters)
says what the module reads and wraps that buffer, without a copy, into the kind
of object the caller passed.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, Any, Literal, Protocol, TypeAlias, Unpack, cast, overload

from kestrel import _engine, core
from kestrel.adapters import Adapter, adapter_for, holds_objects, loaded
from kestrel.call import Call, normalize_list
from kestrel.catalogue import CATALOGUE
from kestrel.core import MODES, Policy, RawUnits, Rounding, check_rounding, rounding_arguments
from kestrel.errors import NormalizeError, failure_of
from kestrel.options import PLAIN, TextOptionArguments, TextOptions
from kestrel.reasons import Reason
from kestrel.slow_reader import any_number
from kestrel.units import UnitTable

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt
    import pandas as pd
    import polars as pl
    import pyarrow as pa

#: What failed and null items become: NaN everywhere, or nulls in a result that holds them.
Missing: TypeAlias = Literal["nan", "null"]


class ArrowStreamExporter(Protocol):
    """An object that hands out its data as an Arrow C stream (a pyarrow ChunkedArray, a polars Series, ...)."""

    def __arrow_c_stream__(self, requested_schema: Any = None, /) -> object: ...


class ArrowArrayExporter(Protocol):
    """An object that hands out its data as one Arrow C array."""

    def __arrow_c_array__(self, requested_schema: Any = None, /) -> tuple[object, object]: ...


@overload
def normalize(
    values: list[Any], to: str, *, units: UnitTable | RawUnits = ..., errors: Policy = ...,
    require_unit: bool = ..., default_unit: str | None = ..., missing: Missing = ..., threads: int | None = ...,
    rounding: Rounding = ...,
    validate: bool = ..., **texts: Unpack[TextOptionArguments],
) -> list[float]: ...
@overload
def normalize(  # type: ignore[overload-overlap]  # an array is iterable too; this one is picked first
    values: npt.NDArray[Any], to: str, *, units: UnitTable | RawUnits = ..., errors: Policy = ...,
    require_unit: bool = ..., default_unit: str | None = ..., missing: Missing = ..., threads: int | None = ...,
    rounding: Rounding = ...,
    validate: bool = ..., **texts: Unpack[TextOptionArguments],
) -> npt.NDArray[np.float64]: ...
@overload
def normalize(
    values: pa.ChunkedArray[Any], to: str, *, units: UnitTable | RawUnits = ..., errors: Policy = ...,
    require_unit: bool = ..., default_unit: str | None = ..., missing: Missing = ..., threads: int | None = ...,
    rounding: Rounding = ...,
    validate: bool = ..., **texts: Unpack[TextOptionArguments],
) -> pa.ChunkedArray[pa.DoubleScalar]: ...
@overload
def normalize(
    values: pa.Array[Any], to: str, *, units: UnitTable | RawUnits = ..., errors: Policy = ...,
    require_unit: bool = ..., default_unit: str | None = ..., missing: Missing = ..., threads: int | None = ...,
    rounding: Rounding = ...,
    validate: bool = ..., **texts: Unpack[TextOptionArguments],
) -> pa.DoubleArray: ...
@overload
def normalize(
    values: pd.Series[Any], to: str, *, units: UnitTable | RawUnits = ..., errors: Policy = ...,
    require_unit: bool = ..., default_unit: str | None = ..., missing: Missing = ..., threads: int | None = ...,
    rounding: Rounding = ...,
    validate: bool = ..., **texts: Unpack[TextOptionArguments],
) -> pd.Series[float]: ...
@overload
def normalize(
    values: pl.Series, to: str, *, units: UnitTable | RawUnits = ..., errors: Policy = ...,
    require_unit: bool = ..., default_unit: str | None = ..., missing: Missing = ..., threads: int | None = ...,
    rounding: Rounding = ...,
    validate: bool = ..., **texts: Unpack[TextOptionArguments],
) -> pl.Series: ...
@overload
def normalize(
    values: ArrowStreamExporter | ArrowArrayExporter, to: str, *, units: UnitTable | RawUnits = ...,
    errors: Policy = ..., require_unit: bool = ..., default_unit: str | None = ..., missing: Missing = ...,
    threads: int | None = ..., rounding: Rounding = ...,
    validate: bool = ...,
    **texts: Unpack[TextOptionArguments],
) -> npt.NDArray[np.float64]: ...
@overload
def normalize(
    values: Iterable[object], to: str, *, units: UnitTable | RawUnits = ..., errors: Policy = ...,
    require_unit: bool = ..., default_unit: str | None = ..., missing: Missing = ..., threads: int | None = ...,
    rounding: Rounding = ...,
    validate: bool = ..., **texts: Unpack[TextOptionArguments],
) -> list[float]: ...


def normalize(
    values: object,
    to: str,
    *,
    units: UnitTable | RawUnits = CATALOGUE,
    errors: Policy = "raise",
    require_unit: bool = False,
    default_unit: str | None = None,
    missing: Missing = "nan",
    threads: int | None = None,
    rounding: Rounding = "exact",
    validate: bool = False,
    **texts: Unpack[TextOptionArguments],
) -> object:
    """Convert each text of `values` ("12.5 kg", "3e-2m", "40%") into the unit `to`.

    `values` is a list or other iterable of texts, or a column: a numpy array
    (StringDType, "U" or object), a pyarrow Array or ChunkedArray, a pandas or
    polars Series, or any object with the Arrow capsule interface. The result
    is of the same kind (see the module's doc); a plain iterable gives a list.

    Blank texts, "none", "nan", nulls and items that are neither str nor numbers are null
    items; text that is not valid Unicode is NaN in every policy. Other
    failures follow `errors`: "raise" raises NormalizeError for the first bad
    item in order (its `.index` counts over all chunks; for a pandas Series its
    `.label` is the row's index label), "nan" makes every bad item NaN, "clamp"
    brings a value outside its unit's bounds to the bound and makes the other
    bad items NaN.

    `missing="null"` makes failed and null items nulls instead of NaN; it needs
    a result that holds nulls: pyarrow and polars results get nulls, a pandas
    result becomes the nullable "Float64" dtype. A list or numpy result cannot
    hold them, so it is refused there with ValueError.

    `threads` is how many threads the column module may use (by default as many
    as the process may run on); a list or iterable is converted on the calling
    thread and ignores it.

    `validate=True` first runs pyarrow's full validation of a pyarrow Array or
    ChunkedArray (or of the pyarrow array behind a pandas Series), which sees
    what the Arrow interface cannot carry: buffer sizes, offsets past the data,
    invalid UTF-8. Its failure is the ValueError of a malformed column
    (docs/columns.md says what is checked without it).

    A bare number is read in `default_unit`, or in `to` when that is None; with
    `require_unit` a bare number is a failure instead. `units` is the catalogue
    by default, or a `UnitTable`, or a raw {key: (mult, offset, min, max)} dict.

    `rounding="exact"` (the default) gives each value as the float nearest to
    the exact quantity: the text's decimal times the unit's exact factor, plus
    its exact offset, rounded once. `rounding="steps"` rounds each step of
    ``((v + offset) * mult) / target_mult - target_offset`` instead, the
    formula of `_kestrel_core` (docs/exact.md).

    The reading options (kestrel.options; README "Decimal commas, digit groups,
    compound and fractional quantities", docs/texts.md): `decimal` "." or ",",
    `thousands` None or a group mark, `compound` and `fractions`; `shapes`
    (foot and inch marks, "oz.", "−5", "27-km", "℮") and `marks="time"` (the marks as
    minutes and seconds, "3'30\""); `na_values` (texts that
    mean missing: null rows); `ranges`, `uncertainty`, `approximate` and
    `packs` (qualified quantities). With any of them set, a list goes through
    the column module as well; the defaults change nothing. An int or float
    item of a list or an object column is a bare number.
    """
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
    arguments, fallback = core.prepare(to, units, errors, default_unit)
    column = adapter.column()
    columns = columns_module()
    if validate:
        columns.validate(column)
    numbers = holds_objects(column)
    if options.plain and isinstance(units, UnitTable):
        passed = _tag_pass(units, to, arguments, errors, require_unit, fallback, threads, column, adapter.item,
                           adapter.label, rounding, numbers)
        if passed is not None:
            return adapter.wrap(passed[0], passed[1] if missing == "null" else None)
    if not options.plain or numbers:  # kestrel.call: a column read under options, or one that may hold numbers
        call = _call(units, to, arguments, fallback, errors, require_unit, options, rounding, numbers)
        try:
            data, codes = call.run(column, threads=threads, reasons=missing == "null", item_at=adapter.item)
        except ValueError as error:
            bad = _bad_item(error, adapter, call)
            if bad is None:
                raise
            raise bad from None
        failure = call.finish(data, codes, adapter.item, adapter.groups)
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


def _tag_pass(
    table: UnitTable, to: str, arguments: Any, errors: Policy, require_unit: bool, fallback: str,
    threads: int | None, column: Any, item_at: Callable[[int], object], label_at: Callable[[int], object],
    rounding: str, numbers: bool = True,
) -> tuple[Any, Any] | None:
    """A column (or a list) converted with a table, through the tag pass (kestrel.tag_pass).

    None when `numbers` (a list or an object column) and a null row holds a number: such a
    call is read by the slow reader instead, which reads numbers (kestrel.slow_reader)."""
    from kestrel.tag_pass import TagPass, take_rows

    tag_pass = TagPass(table, to, arguments, MODES[errors], bool(require_unit), fallback, threads, rounding=rounding)
    data, codes = tag_pass.run(column, take_rows(column, item_at))
    if numbers and null_rows_hold_numbers(codes, column):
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


def columns_module() -> Any:
    # Typed as Any here because its own stub describes the raw call; this
    # module checks what it passes.
    return _engine.columns
