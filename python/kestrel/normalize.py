"""`normalize` for lists and every kind of column: the result is of the kind it was given.

A list (and any plain iterable) goes through `_kestrel_core` as it always has.
A column goes through the compiled column module `_kestrel_columns`, which
reads the texts in place, works without the interpreter lock and on several
threads, and writes one float64 buffer; the column's adapter (kestrel.adapters)
says what the module reads and wraps that buffer, without a copy, into the kind
of object the caller passed.
"""

from __future__ import annotations

from collections.abc import Iterable
from types import ModuleType
from typing import TYPE_CHECKING, Any, Literal, Protocol, TypeAlias, Unpack, overload

if TYPE_CHECKING:
    from kestrel.core import Policy, RawUnits, Rounding
    from kestrel.options import TextOptionArguments
    from kestrel.units import UnitTable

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
    units: UnitTable | RawUnits | None = None,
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
    by default (None), or a `UnitTable`, or a raw {key: (mult, offset, min, max)} dict.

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
    if type(values) is list and units is None and not texts and threads is None and missing == "nan" and \
            rounding == "exact":
        # A list, the catalogue and no option: the catalogue's plan for these arguments (kestrel.routes.Plan,
        # made by the call that first used them) hands the module its prepared tables, and the module gives
        # the list of floats itself when every item converts.
        try:
            found = _catalogue_plans.get((to, errors, require_unit, default_unit, rounding))
        except TypeError:  # an unhashable argument: refused on the general route
            found = None
        if found is not None:
            first = _columns.normalize(values, found.prepared, found.target_mult, found.target_offset,
                                       found.mode or 1, found.require_unit, found.fallback, listed=True)
            if type(first) is list:
                return first
            return _routes.planned_list(values, _catalogue, to, errors, found, first)  # type: ignore[union-attr]
    routes = _routes if _routes is not None else _load_routes()
    return routes.run(values, to, units, errors, require_unit, default_unit, missing, threads, rounding, validate,
                      texts)


_routes: ModuleType | None = None
#: The catalogue and its plans (`UnitTable.plans`) once kestrel.routes is loaded; empty before.
_catalogue: Any = None
_catalogue_plans: dict[Any, Any] = {}
#: `_kestrel_columns`, loaded with kestrel.routes.
_columns: Any = None


def _load_routes() -> ModuleType:
    """kestrel.routes, imported at the first call: what a call needs is loaded when it is first needed."""
    global _routes, _catalogue, _catalogue_plans, _columns
    from kestrel import routes
    from kestrel.catalogue import CATALOGUE

    _columns, _catalogue, _routes = routes.columns_module(), CATALOGUE, routes
    _catalogue_plans = CATALOGUE.plans  # last: a plan found there finds the rest set
    return routes
