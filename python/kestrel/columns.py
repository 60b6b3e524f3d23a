"""`normalize` for every kind of column: the result is of the kind it was given.

A list (and any plain iterable) goes through `_kestrel_core` as it always has.
A column goes through the compiled column module `_kestrel_columns`, which
reads the texts in place, works without the interpreter lock and on several
threads, and writes one float64 buffer; here that buffer is wrapped, without a
copy, into the kind of object the caller passed:

    numpy array            -> float64 numpy array
    pyarrow Array          -> float64 pyarrow Array
    pyarrow ChunkedArray   -> float64 ChunkedArray with the same chunk lengths
    pandas Series          -> float64 Series with the same index and name
    polars Series          -> Float64 Series with the same name
    other Arrow exporters  -> float64 numpy array
    (anything with __arrow_c_stream__ or __arrow_c_array__)

numpy, pyarrow, pandas and polars are optional: none is imported to find out
what `values` is (a kind is only recognised when its library is already
loaded, which it must be for such an object to exist).
"""

from __future__ import annotations

import importlib
import math
import sys
from collections.abc import Iterable, Sequence
from types import ModuleType
from typing import TYPE_CHECKING, Any, Literal, Protocol, TypeAlias, Unpack, overload

from kestrel import _deps, _engine, core
from kestrel.catalogue import CATALOGUE
from kestrel.core import MODES, Policy, RawUnits, Rounding, check_rounding, rounding_arguments
from kestrel.errors import NormalizeError, parse_tag
from kestrel.reasons import Reason
from kestrel.texts import PLAIN, Call, Groups, TextOptionArguments, TextOptions, any_number, groups_of, normalize_list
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

    The reading options (kestrel.texts; README "Decimal commas, digit groups,
    compound and fractional quantities", docs/texts.md): `decimal` "." or ",",
    `thousands` None or a group mark, `compound` and `fractions`; `shapes`
    (foot and inch marks, "oz.", "−5", "27-km", "℮"); `na_values` (texts that
    mean missing: null rows); `ranges`, `uncertainty`, `approximate` and
    `packs` (qualified quantities). With any of them set, a list goes through
    the column module as well; the defaults change nothing. An int or float
    item of a list or an object column is a bare number.
    """
    options = TextOptions.of(texts) if texts else PLAIN  # kestrel.texts: refuses bad marks with ValueError
    if missing not in ("nan", "null"):
        raise ValueError(f"missing must be 'nan' or 'null', not {missing!r}")
    if threads is not None and (isinstance(threads, bool) or not isinstance(threads, int) or threads < 1):
        raise ValueError(f"threads must be a positive int or None, not {threads!r}")
    check_rounding(rounding)
    face = _face(values)
    if face is None:
        if missing == "null":
            raise ValueError(_NO_NULLS.format(kind="a list"))
        if not options.plain or rounding == "exact":  # a list through the column module's list route
            if isinstance(values, (str, bytes)):
                raise TypeError("values must be an iterable of texts, not a single text")
            arguments, fallback = core.prepare(to, units, errors, default_unit)
            items = values if isinstance(values, list) else list(values)  # type: ignore[call-overload]
            if options.plain and isinstance(units, UnitTable):  # kestrel.tag_pass reads the tags the table lacks
                passed = _tag_pass(units, to, arguments, errors, require_unit, fallback, None, None, items, items,
                                   rounding)
                if passed is not None:
                    return memoryview(passed[0]).tolist()
            return normalize_list(items, _call(units, to, arguments, fallback, errors, require_unit, options, rounding,
                                               True))
        return _core_list(values, to, units, errors, require_unit, default_unit)
    if missing == "null" and face in ("numpy", "arrow"):
        raise ValueError(_NO_NULLS.format(kind="a numpy array"))
    arguments, fallback = core.prepare(to, units, errors, default_unit)
    column = _column_of(face, values)
    columns = _columns_module()
    if validate:
        columns.validate(column)
    numbers = _holds_objects(column)
    if options.plain and isinstance(units, UnitTable):
        passed = _tag_pass(units, to, arguments, errors, require_unit, fallback, threads, face, values, column,
                           rounding, numbers)
        if passed is not None:
            return _wrap(face, values, passed[0], passed[1] if missing == "null" else None)
    if not options.plain or numbers:  # kestrel.texts: a column read under options, or one that may hold numbers
        call = _call(units, to, arguments, fallback, errors, require_unit, options, rounding, numbers)
        try:
            data, codes = call.run(column, threads=threads, reasons=missing == "null")
            tag = call.finish(data, codes, lambda i: _item_at(face, values, i), lambda rows: _groups_at(face, values, rows))
            if tag is not None:
                raise ValueError(tag)
        except ValueError as error:
            bad = _bad_item(str(error), face, values)
            if bad is None:
                raise
            raise bad from None
        return _wrap(face, values, data, codes if missing == "null" else None)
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
        bad = _bad_item(str(error), face, values)
        if bad is None:
            raise
        raise bad from None
    return _wrap(face, values, data, codes if missing == "null" else None)


def _tag_pass(
    table: UnitTable, to: str, arguments: Any, errors: Policy, require_unit: bool, fallback: str,
    threads: int | None, face: Face | None, values: Any, column: object, rounding: str, numbers: bool = True,
) -> tuple[Any, Any] | None:
    """A column (or a list, `face` None) converted with a table, through the tag pass (kestrel.tag_pass).

    None when `numbers` (a list or an object column) and a null row holds a number: such a
    call is read by the slow reader instead, which reads numbers (kestrel.texts)."""
    from kestrel.tag_pass import TagPass, take_rows

    tag_pass = TagPass(table, to, arguments, MODES[errors], bool(require_unit), fallback, threads, rounding=rounding)
    item_at = values.__getitem__ if face is None else (lambda i: _item_at(face, values, i))
    data, codes = tag_pass.run(column, take_rows(column, item_at))
    if numbers and _null_rows_hold_numbers(codes, values if face is None else column):
        return None
    if errors == "raise":
        label_at = (lambda i: values.index[i : i + 1].tolist()[0]) if face == "pandas" else (lambda _: None)
        bad = tag_pass.first_failure(codes, item_at, label_at)
        if bad is not None:
            raise bad
    return data, codes


def _call(
    units: UnitTable | RawUnits, to: str, arguments: Any, fallback: str, errors: Policy, require_unit: bool,
    options: TextOptions, rounding: Rounding, numbers: bool = False,
) -> Call:
    """The column module's arguments with the reading options (kestrel.texts) and the rounding."""
    return Call(units, to, arguments.unit_map, arguments.target_mult, arguments.target_offset, MODES[errors],
                bool(require_unit), fallback, options, rounding, numbers)


def _null_rows_hold_numbers(codes: Any, items: Any) -> bool:
    """Whether a row the module read as null is an int or float item (the module reads only texts);
    `items` is the list, or the numpy object array handed to the module."""
    np = _loaded("numpy")
    null = int(Reason.NULL)
    if np is not None:
        rows = np.flatnonzero(np.frombuffer(codes, dtype=np.uint8) == null)
        if isinstance(items, np.ndarray):
            return any_number(items[rows])
        return any_number(items[i] for i in rows.tolist())
    return any_number(items[i] for i, c in enumerate(bytes(codes)) if c == null)


def _holds_objects(column: object) -> bool:
    """Whether a column handed to the module may hold items that are not texts (a numpy object array)."""
    np = _loaded("numpy")
    return np is not None and isinstance(column, np.ndarray) and column.dtype == object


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

Face: TypeAlias = Literal["numpy", "pyarrow", "pyarrow-chunked", "pandas", "polars", "arrow"]


def _loaded(name: str) -> ModuleType | None:
    """The library `name` if this process has imported it, without importing it."""
    return sys.modules.get(name)


def _face(values: object) -> Face | None:
    """Which kind of column `values` is, or None for a list or another plain iterable."""
    if isinstance(values, list):
        return None
    pd = _loaded("pandas")
    if pd is not None and isinstance(values, pd.Series):
        return "pandas"
    pl = _loaded("polars")
    if pl is not None and isinstance(values, pl.Series):
        return "polars"
    pa = _loaded("pyarrow")
    if pa is not None:
        if isinstance(values, pa.ChunkedArray):
            return "pyarrow-chunked"
        if isinstance(values, pa.Array):
            return "pyarrow"
    np = _loaded("numpy")
    if np is not None and isinstance(values, np.ndarray):
        return "numpy"
    if hasattr(values, "__arrow_c_stream__") or hasattr(values, "__arrow_c_array__"):
        return "arrow"
    return None


def _columns_module() -> Any:
    # Typed as Any here because its own stub describes the raw call; this
    # module checks what it passes.
    return _engine.columns


def _needs(name: str, why: str) -> ModuleType:
    return _deps.require(name, why, "columns")


def _column_of(face: Face, values: Any) -> object:
    """What the column module reads for `values`: the object itself, or its texts for pandas."""
    if face != "pandas":
        return values
    pd = sys.modules["pandas"]
    dtype = values.dtype
    if isinstance(dtype, pd.ArrowDtype) or (isinstance(dtype, pd.StringDtype) and dtype.storage == "pyarrow"):
        # The Series' own Arrow data, chunks and all, handed over without a copy.
        return values.array.__arrow_array__()
    # object dtype, Python-backed strings and anything else: its numpy array
    # (no copy for object dtype); the column module refuses what holds no texts.
    return values.to_numpy()


def _wrap(face: Face, values: Any, data: object, codes: object | None) -> object:
    """The float64 results in the kind of `values`; `codes` given when failed and null rows become nulls."""
    if face in ("pyarrow", "pyarrow-chunked"):
        pa = sys.modules["pyarrow"]
        full = _arrow_floats(pa, data, codes, len(values))
        if face == "pyarrow":
            return full
        chunks, start = [], 0
        for chunk in values.chunks:
            chunks.append(full.slice(start, len(chunk)))
            start += len(chunk)
        return pa.chunked_array(chunks, type=pa.float64())
    np = _needs("numpy", f"a {face} result" if face != "arrow" else "the result of an Arrow column")
    floats = np.frombuffer(data, dtype=np.float64)
    if face in ("numpy", "arrow"):
        return floats
    valued = None
    if codes is not None:
        # Two comparisons: several times faster than np.isin on a column of codes.
        reasons = np.frombuffer(codes, dtype=np.uint8)
        valued = (reasons == Reason.CONVERTED) | (reasons == Reason.CLAMPED)
    if face == "pandas":
        pd = sys.modules["pandas"]
        if valued is None:
            return pd.Series(floats, index=values.index, name=values.name, copy=False)
        return pd.Series(pd.arrays.FloatingArray(floats, ~valued), index=values.index, name=values.name, copy=False)
    pl = sys.modules["polars"]
    if valued is None:
        return pl.Series(values.name, floats, dtype=pl.Float64)
    return pl.Series(values.name, np.ma.masked_array(floats, mask=~valued), dtype=pl.Float64)


def _arrow_floats(pa: ModuleType, data: object, codes: object | None, n: int) -> Any:
    """One float64 pyarrow Array over the result buffer; rows without a number null when `codes` is given."""
    validity = None
    if codes is not None:
        import pyarrow.compute as pc

        code_array = pa.Array.from_buffers(pa.uint8(), n, [None, pa.py_buffer(codes)])
        valued = pc.or_(*(pc.equal(code_array, pa.scalar(int(code), pa.uint8()))
                          for code in (Reason.CONVERTED, Reason.CLAMPED)))
        if valued.false_count:
            validity = valued.buffers()[1] if valued.offset == 0 else pa.concat_arrays([valued]).buffers()[1]
    return pa.Array.from_buffers(pa.float64(), n, [validity, pa.py_buffer(data)])


def _bad_item(message: str, face: Face, values: Any) -> NormalizeError | None:
    """The NormalizeError for a failure tag of the column module; None for any other message."""
    try:
        index = parse_tag(message).index
    except ValueError:
        return None
    label = None
    if face == "pandas":
        label = values.index[index : index + 1].tolist()[0]  # a Python value, not a numpy scalar
    return NormalizeError(message, _item_at(face, values, index), label)


def _item_at(face: Face, values: Any, index: int) -> object:
    """Row `index` of a column as a Python object (a str, or None for a null)."""
    if face == "pandas":
        return values.iloc[index]
    if face in ("pyarrow", "pyarrow-chunked"):
        return values[index].as_py()
    if face == "polars":
        return values[index]
    if face == "numpy":
        return values[index : index + 1].tolist()[0]
    return _exported_item(values, index)


def _groups_at(face: Face, values: Any, rows: Sequence[int]) -> Groups:
    """The distinct items of several rows and each row's position among them (for the slow reader):
    one gather and one dictionary encoding in Arrow, instead of a call per row."""
    try:
        if face in ("pyarrow", "pyarrow-chunked"):
            encoded = values.take(rows).dictionary_encode()
            if face == "pyarrow-chunked":
                encoded = encoded.unify_dictionaries().combine_chunks()
            return encoded.dictionary.to_pylist(), encoded.indices.fill_null(-1).to_numpy()
        if face == "pandas":
            return _object_groups(values.to_numpy()[rows]) if values.dtype == object else \
                groups_of(values.iloc[list(rows)].tolist())
        if face == "polars":
            return groups_of(values.gather(list(rows)).to_list())
        if face == "numpy":
            return _object_groups(values[rows]) if values.dtype == object else groups_of(values[rows].tolist())
    except Exception:  # text that is not UTF-8 and the like: row by row, as _item_at reads each
        pass
    return groups_of([_item_at(face, values, int(i)) for i in rows])


def _object_groups(items: Any) -> Groups:
    """`groups_of` for a numpy object array, with its None and NaN items (the nulls of a pandas object
    column, often many) put in one group by pandas in one pass when it is loaded."""
    pd = _loaded("pandas")
    if pd is None:
        return groups_of(items.tolist())
    np = sys.modules["numpy"]
    missing = pd.isna(items)
    if not missing.any():
        return groups_of(items.tolist())
    rest = np.flatnonzero(~missing)
    distinct, sub = groups_of(items[rest].tolist())
    index = np.full(len(items), len(distinct), dtype=np.intp)
    index[rest] = sub
    return [*distinct, None], index


def _exported_item(values: Any, index: int) -> object:
    """Item `index` of an object that only exports Arrow data; None when pyarrow cannot read it."""
    try:
        pa = importlib.import_module("pyarrow")
        column = pa.chunked_array(values) if hasattr(values, "__arrow_c_stream__") else pa.array(values)
        return column[index].as_py()
    except Exception:  # only for the message: the failure itself is already known
        return None
