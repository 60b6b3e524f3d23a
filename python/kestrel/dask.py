"""`kestrel.dask.normalize`: a dask Series of texts to a float64 dask Series, partition by partition.

    >>> import dask.dataframe as dd, kestrel.dask
    >>> frame = dd.read_parquet("measurements/")
    >>> frame["weight_kg"] = kestrel.dask.normalize(frame["weight"], "kg", errors="nan")

It is `Series.map_partitions` with `kestrel.normalize` on each pandas
partition. Each task carries the units of the target's dimension only (a
unit table, exact, or a raw dictionary as given). Inside a task the
column module uses `threads` threads, 1 by default: Dask already runs one task
per worker thread, so more would put several threads on each core. Give
`threads=k` to a cluster that runs one task per worker process.

A bad item under errors="raise" stops the computation with a
`PartitionNormalizeError`, a `NormalizeError` that also names the partition;
its `index` is the row within the partition and `label` the row's index label.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Unpack

from kestrel.catalogue import CATALOGUE
from kestrel.normalize import Missing, normalize as normalize_column
from kestrel.core import Policy, RawUnits, Rounding, check_rounding, prepare
from kestrel.errors import NormalizeError
from kestrel.options import TextOptionArguments, TextOptions
from kestrel.units import CoreEntry, UnitTable

if TYPE_CHECKING:
    import dask.dataframe as dd
    import pandas as pd


class PartitionNormalizeError(NormalizeError):
    """A `NormalizeError` in partition `partition` of a dask Series; `index` counts rows within it."""

    def __init__(self, tag: str, text: object = None, label: object = None, partition: int = 0) -> None:
        super().__init__(tag, text, label)
        self.partition = partition
        self.args = (f"partition {partition}, {self.args[0]}",)

    def __reduce__(self) -> tuple[type[PartitionNormalizeError], tuple[str, object, object, int]]:  # type: ignore[override]
        return (type(self), (self.tag, self.text, self.label, self.partition))


def _partition(
    part: pd.Series[Any],
    to: str,
    unit_map: UnitTable | dict[str, CoreEntry],
    errors: Policy,
    require_unit: bool,
    default_unit: str | None,
    missing: Missing,
    threads: int | None,
    rounding: Rounding,
    texts: TextOptionArguments,
    partition_info: dict[str, Any] | None = None,
) -> pd.Series[Any]:
    """One partition, converted; a bad item raises naming its partition."""
    try:
        result: pd.Series[Any] = normalize_column(
            part, to, units=unit_map, errors=errors, require_unit=require_unit,
            default_unit=default_unit, missing=missing, threads=threads, rounding=rounding, **texts,
        )
    except NormalizeError as error:
        number = partition_info["number"] if partition_info else -1
        raise PartitionNormalizeError(error.tag, error.text, error.label, number) from None
    return result


def _narrowed(units: UnitTable, to: str) -> UnitTable:
    """The units a task needs: the whole table (checked to read `to` here, before anything runs).

    Not only `to`'s dimension: a row's tag or the target itself may be made of units of other
    dimensions ("in/s", "mm/s"), read in each task as kestrel.normalize reads them. A table
    pickles as its units alone, so its caches do not travel with it.
    """
    units.unit(to)
    return units


def normalize(
    series: dd.Series,
    to: str,
    *,
    units: UnitTable | RawUnits = CATALOGUE,
    errors: Policy = "raise",
    require_unit: bool = False,
    default_unit: str | None = None,
    missing: Missing = "nan",
    threads: int | None = 1,
    rounding: Rounding = "exact",
    **texts: Unpack[TextOptionArguments],
) -> dd.Series:
    """Convert each text of a dask Series into the unit `to`; the options are those of `kestrel.normalize`.

    The result is a lazy float64 Series with the same partitions, index and
    name ("Float64", nullable, with missing="null"). Options are checked here,
    before anything runs.
    """
    import pandas as pd

    TextOptions.of(texts)  # refuses bad marks here, before anything runs
    check_rounding(rounding)
    arguments, _ = prepare(to, units, errors, default_unit)
    if missing not in ("nan", "null"):
        raise ValueError(f"missing must be 'nan' or 'null', not {missing!r}")
    unit_map = _narrowed(units, to) if isinstance(units, UnitTable) else dict(arguments.unit_map)
    meta = pd.Series([], dtype="Float64" if missing == "null" else "float64", name=series.name)
    result: dd.Series = series.map_partitions(  # type: ignore[no-untyped-call]
        _partition, to, unit_map, errors, require_unit, default_unit, missing, threads, rounding, dict(texts),
        meta=meta,
    )
    return result
