"""`kestrel.polars.normalize`: a polars expression that converts a column of texts.

    >>> import polars as pl, kestrel.polars
    >>> (pl.scan_parquet("measurements/*.parquet")
    ...    .with_columns(kestrel.polars.normalize("weight", "kg", errors="nan").alias("weight_kg"))
    ...    .collect(engine="streaming"))

The expression runs `kestrel.normalize` on each batch of the column polars
hands it (the whole column in an eager frame, a batch at a time in the
streaming engine, which a lazy query may also run on); the conversion is item by item, so the batches can be cut
anywhere. The result is Float64: NaN for a failed or null item, or a null
with missing="null". Under errors="raise" a bad item stops the query with a
ValueError whose message is that of the `NormalizeError` (polars adds where
in the query it happened); its item number counts within the batch polars
had, which outside an eager frame need not be the whole column, and batches
may run in parallel there, so the bad item named is one of the first, not always the
very first.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Unpack

from kestrel.catalogue import CATALOGUE
from kestrel.normalize import Missing, normalize as normalize_column
from kestrel.core import Policy, RawUnits, Rounding, check_rounding, prepare
from kestrel.options import TextOptionArguments, TextOptions
from kestrel.dask import _narrowed
from kestrel.errors import NormalizeError
from kestrel.units import UnitTable

if TYPE_CHECKING:
    import polars as pl


def normalize(
    expr: pl.Expr | str,
    to: str,
    *,
    units: UnitTable | RawUnits = CATALOGUE,
    errors: Policy = "raise",
    require_unit: bool = False,
    default_unit: str | None = None,
    missing: Missing = "nan",
    threads: int | None = None,
    rounding: Rounding = "exact",
    **texts: Unpack[TextOptionArguments],
) -> pl.Expr:
    """An expression converting `expr` (an expression, or a column name) into the unit `to`.

    The options are those of `kestrel.normalize`, checked here, when the
    expression is built. The expression keeps the name of `expr`.
    """
    import polars as pl

    TextOptions.of(texts)  # refuses bad marks here, when the expression is built
    check_rounding(rounding)
    arguments, _ = prepare(to, units, errors, default_unit)
    if missing not in ("nan", "null"):
        raise ValueError(f"missing must be 'nan' or 'null', not {missing!r}")
    unit_map = _narrowed(units, to) if isinstance(units, UnitTable) else dict(arguments.unit_map)
    column = pl.col(expr) if isinstance(expr, str) else expr

    def convert(batch: pl.Series) -> pl.Series:
        try:
            return normalize_column(batch, to, units=unit_map, errors=errors, require_unit=require_unit,
                                    default_unit=default_unit, missing=missing, threads=threads, rounding=rounding,
                                    **texts)
        except NormalizeError as error:
            # polars hands the error on by making a new one of the same type from its message,
            # which a NormalizeError (made from a tag) cannot be: a ValueError with the message can.
            raise ValueError(str(error)) from None

    return column.map_batches(convert, return_dtype=pl.Float64, is_elementwise=True)
