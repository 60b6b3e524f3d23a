"""`kestrel.polars.normalize`: a polars expression that converts a column of texts.

    >>> import polars as pl, kestrel.polars
    >>> (pl.scan_parquet("measurements/*.parquet")
    ...    .with_columns(kestrel.polars.normalize("weight", "kg", errors="nan").alias("weight_kg"))
    ...    .collect(engine="streaming"))

The expression runs `kestrel.normalize` on each batch of the column polars
hands it (the whole column in an eager or lazy frame, a batch at a time in the
streaming engine); the conversion is item by item, so the batches can be cut
anywhere. The result is Float64: NaN for a failed or null item, or a null
with missing="null". Under errors="raise" a bad item stops the query with
polars' error, whose message is that of the `NormalizeError`; its item
number then counts within the batch polars had, which in the streaming
engine is not the whole column.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from kestrel.catalogue import CATALOGUE
from kestrel.columns import Missing, normalize as normalize_column
from kestrel.core import Policy, RawUnits, prepare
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
) -> pl.Expr:
    """An expression converting `expr` (an expression, or a column name) into the unit `to`.

    The options are those of `kestrel.normalize`, checked here, when the
    expression is built. The expression keeps the name of `expr`.
    """
    import polars as pl

    arguments, _ = prepare(to, units, errors, default_unit)
    if missing not in ("nan", "null"):
        raise ValueError(f"missing must be 'nan' or 'null', not {missing!r}")
    unit_map = dict(arguments.unit_map)
    column = pl.col(expr) if isinstance(expr, str) else expr

    def convert(texts: pl.Series) -> pl.Series:
        return normalize_column(texts, to, units=unit_map, errors=errors, require_unit=require_unit,
                                default_unit=default_unit, missing=missing, threads=threads)

    return column.map_batches(convert, return_dtype=pl.Float64, is_elementwise=True)
