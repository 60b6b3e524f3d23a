"""The routes the column benchmark times: the column module, kestrel.normalize
on each kind of column, the list routes of the issue's table, and the native
anchors (DuckDB, polars, pandas) on the same column.

Each `make_*` returns a zero-argument callable bound to its input, so the
timing loop calls every route the same way and times only the call. All of
them read W1-like texts: a number, an optional space and a lower-case unit
of workloads.MASS_UNITS, to kilograms.
"""

from __future__ import annotations

import functools
import math
import operator
import os
from typing import Any, Callable

import numpy as np

from workloads import MASS_UNITS, Workload

Call = Callable[[], Any]

# The simplest pattern that reads every W1 text: digits and points, an
# optional space, lower-case letters. It is deliberately loose (it accepts
# "1.2.3kg"), so that the anchors pay for no careful grammar.
W1_PATTERN = r"^([0-9.]+) ?([a-z]+)$"


def cpu_count() -> int:
    """The CPUs this process may run on (os.process_cpu_count() where the
    interpreter has it)."""
    counter = getattr(os, "process_cpu_count", None)
    count = counter() if counter is not None else None
    return count or len(os.sched_getaffinity(0)) or 1


def load_columns() -> tuple[Any | None, str]:
    """The column module, or None and the reason."""
    try:
        import _kestrel_columns as mod  # type: ignore[import-not-found]
        return mod, mod.__file__ or "?"
    except ImportError as exc:
        return None, f"cannot import _kestrel_columns: {exc}"


class StandIn:
    """A slow stand-in with the column module's signature (Python list in
    between), used only to try the benchmark out while the module is absent
    (`--stand-in`); its figures mean nothing."""

    __file__ = "stand-in (bench/column_routes.py)"

    def normalize(self, column: Any, unit_map: Any, target_mult: float, target_offset: float,
                  mode: int, require_tag: bool, fallback: str, *, threads: int | None = None,
                  reasons: bool = False, decimal: str = ".",
                  thousands: str | None = None) -> tuple[Any, None]:
        import _kestrel_core  # type: ignore[import-not-found]

        items = _to_list(column)
        values = _kestrel_core.fast_fused_normalize(items, unit_map, target_mult, target_offset,
                                                    mode, require_tag, fallback)
        return np.asarray(values, dtype=np.float64), None


def _to_list(column: Any) -> list[Any]:
    if isinstance(column, list):
        return column
    if isinstance(column, np.ndarray):
        return column.tolist()
    if hasattr(column, "to_pylist"):
        return column.to_pylist()
    if hasattr(column, "to_list"):
        return column.to_list()
    return list(column)


def values_of(result: Any) -> np.ndarray:
    """The float64 values of a column-module result, without a copy."""
    return np.frombuffer(result[0], dtype=np.float64)


# ---------------------------------------------------------------- kestrel

def make_list(core: Any, wl: Workload) -> Call:
    """The list path: _kestrel_core.fast_fused_normalize on the Python list."""
    fn, args = core.fast_fused_normalize, wl.args()
    return lambda: fn(*args)


def make_column(cols: Any, wl: Workload, column: Any, threads: int | None) -> Call:
    """The column module on `column` (the workload's texts in some layout)."""
    fn = cols.normalize
    rest = wl.args()[1:]
    return lambda: fn(column, *rest, threads=threads)


def kestrel_keywords(wl: Workload) -> dict[str, Any]:
    """kestrel.normalize's arguments for W1's call: same table, target kg,
    mode 1 ("nan"), fallback "g"."""
    assert wl.unit_map is MASS_UNITS and wl.target_mult == MASS_UNITS["kg"][0]
    return {"units": wl.unit_map, "errors": "nan", "default_unit": wl.fallback}


def normalize_returns_columns() -> bool:
    """Whether kestrel.normalize already hands back the kind it is given."""
    import kestrel
    import pyarrow as pa

    try:
        got = kestrel.normalize(pa.array(["1 kg"]), "kg", units=MASS_UNITS, errors="nan")
    except TypeError:
        return False
    return isinstance(got, (pa.Array, pa.ChunkedArray))


def make_kestrel_polars(cols: Any, wl: Workload, series: Any, native: bool) -> Call:
    """polars Series -> polars Series, default threads."""
    import polars as pl

    if native:
        import kestrel
        kw = kestrel_keywords(wl)
        return lambda: kestrel.normalize(series, "kg", **kw)
    fn, rest = cols.normalize, wl.args()[1:]
    return lambda: pl.Series(series.name, values_of(fn(series, *rest)), dtype=pl.Float64)


def make_kestrel_pandas(cols: Any, wl: Workload, series: Any, native: bool) -> Call:
    """pandas Series -> pandas Series (same index and name), default threads."""
    import pandas as pd

    if native:
        import kestrel
        kw = kestrel_keywords(wl)
        return lambda: kestrel.normalize(series, "kg", **kw)
    fn, rest = cols.normalize, wl.args()[1:]
    return lambda: pd.Series(values_of(fn(series.array, *rest)), index=series.index,
                             name=series.name, copy=False)


def make_kestrel_arrow(cols: Any, wl: Workload, array: Any, native: bool) -> Call:
    """pyarrow Array -> pyarrow float64 Array, default threads."""
    import pyarrow as pa

    if native:
        import kestrel
        kw = kestrel_keywords(wl)
        return lambda: kestrel.normalize(array, "kg", **kw)
    fn, rest = cols.normalize, wl.args()[1:]
    return lambda: pa.array(values_of(fn(array, *rest)), type=pa.float64())


def make_polars_to_list(wl: Workload, series: Any) -> Call:
    """polars Series -> to_list() -> kestrel.normalize -> pl.Series."""
    import kestrel
    import polars as pl

    kw = kestrel_keywords(wl)
    return lambda: pl.Series(series.name, kestrel.normalize(series.to_list(), "kg", **kw),
                             dtype=pl.Float64)


def make_pandas_tolist(wl: Workload, series: Any) -> Call:
    """pandas Series -> tolist() -> kestrel.normalize -> pd.Series."""
    import kestrel
    import pandas as pd

    kw = kestrel_keywords(wl)
    return lambda: pd.Series(kestrel.normalize(series.tolist(), "kg", **kw),
                             index=series.index, name=series.name, dtype="float64")


def make_normalize_list(wl: Workload) -> Call:
    """kestrel.normalize on a Python list already in hand."""
    import kestrel

    kw, strings = kestrel_keywords(wl), wl.strings
    return lambda: kestrel.normalize(strings, "kg", **kw)


# ---------------------------------------------------------------- anchors

def make_arrow_cast(array: Any) -> Call:
    """pyarrow.compute.cast of a string column of bare numbers to float64."""
    import pyarrow as pa
    import pyarrow.compute as pc

    return lambda: pc.cast(array, pa.float64())


def _factor_cases(column: str) -> str:
    """SQL CASE giving each unit's factor to the gram."""
    arms = " ".join(f"WHEN '{key}' THEN {spec[0]!r}" for key, spec in MASS_UNITS.items())
    return f"CASE {column} {arms} END"


def _bound_cases(value: str, unit: str) -> str:
    """SQL condition that is true when a value breaks its unit's bound."""
    parts = []
    for key, (_, _, lo, hi) in MASS_UNITS.items():
        if lo is not None:
            parts.append(f"({unit} = '{key}' AND {value} < {lo!r})")
        if hi is not None:
            parts.append(f"({unit} = '{key}' AND {value} > {hi!r})")
    return " OR ".join(parts) or "FALSE"


def duckdb_query(table: str = "texts", column: str = "s") -> str:
    """regexp_extract (both groups in one pass, as a struct) + TRY_CAST +
    CASE factors and bounds, to kilograms. One extract per group took about
    10% longer here."""
    target = repr(MASS_UNITS["kg"][0])
    return (
        f"SELECT CASE WHEN {_bound_cases('v', 'u')} THEN NULL "
        f"ELSE (v * {_factor_cases('u')}) / {target} END AS kg "
        f"FROM (SELECT TRY_CAST(g.v AS DOUBLE) AS v, g.u AS u "
        f"FROM (SELECT regexp_extract({column}, '{W1_PATTERN}', ['v', 'u']) AS g FROM {table}))"
    )


def make_duckdb(array: Any, threads: int) -> Call:
    """DuckDB SQL over the Arrow column (zero-copy scan), result as an Arrow
    column; `threads` worker threads."""
    import duckdb
    import pyarrow as pa

    con = duckdb.connect()
    con.execute(f"SET threads = {int(threads)}")
    query = duckdb_query()

    def run() -> Any:
        con.register("texts", pa.table({"s": array}))
        try:
            return con.sql(query).to_arrow_table().column(0)
        finally:
            con.unregister("texts")
    return run


def _factors() -> dict[str, float]:
    return {key: spec[0] for key, spec in MASS_UNITS.items()}


def make_polars(series: Any) -> Call:
    """polars str.extract_groups (one regex pass for both groups) + cast +
    replace_strict factors, and the two bounds; its own thread pool. (Two
    str.extract calls, one per group, took four times as long here.)"""
    import polars as pl

    factors = _factors()
    target = MASS_UNITS["kg"][0]

    def run() -> Any:
        groups = series.str.extract_groups(W1_PATTERN)
        v = groups.struct.field("1").cast(pl.Float64, strict=False)
        u = groups.struct.field("2")
        bad = _polars_bad(pl, v, u).fill_null(False)
        kg = v * u.replace_strict(factors, default=None, return_dtype=pl.Float64) / target
        return kg.set(bad, None).rename(series.name)
    return run


def _polars_bad(pl: Any, v: Any, u: Any) -> Any:
    """Rows whose value breaks its unit's bound (a Boolean Series)."""
    conditions = []
    for key, (_, _, lo, hi) in MASS_UNITS.items():
        if lo is not None:
            conditions.append((u == key) & (v < lo))
        if hi is not None:
            conditions.append((u == key) & (v > hi))
    return functools.reduce(operator.or_, conditions)


def make_pandas(series: Any) -> Call:
    """pandas str.extract + to_numeric + factors and bounds by map."""
    import pandas as pd

    factors = _factors()
    lows = {k: (math.nan if spec[2] is None else spec[2]) for k, spec in MASS_UNITS.items()}
    highs = {k: (math.nan if spec[3] is None else spec[3]) for k, spec in MASS_UNITS.items()}
    target = MASS_UNITS["kg"][0]

    def run() -> Any:
        parts = series.str.extract(W1_PATTERN)
        v = pd.to_numeric(parts[0], errors="coerce")
        unit = parts[1]
        bad = (v < unit.map(lows)) | (v > unit.map(highs))
        out = (v * unit.map(factors)) / target
        return out.mask(bad).rename(series.name)
    return run


def as_float_array(result: Any) -> np.ndarray:
    """Any route's result as a float64 numpy array, nulls as NaN (for the
    cross-check, outside the timed region)."""
    import pyarrow as pa

    if isinstance(result, tuple):
        return values_of(result)
    if isinstance(result, list):
        return np.asarray(result, dtype=np.float64)
    if isinstance(result, np.ndarray):
        return result.astype(np.float64, copy=False)
    if isinstance(result, (pa.Array, pa.ChunkedArray)):
        return np.asarray(result.to_numpy(zero_copy_only=False), dtype=np.float64)
    if hasattr(result, "to_numpy"):  # pandas or polars Series
        try:
            return np.asarray(result.to_numpy(), dtype=np.float64)
        except TypeError:
            return np.asarray(result.to_numpy(na_value=math.nan), dtype=np.float64)
    return np.asarray(result, dtype=np.float64)
