"""The functions the benchmark times: the module and its anchors.

Each `make_*` returns a zero-argument callable bound to one workload, so the
timing loop calls every contender the same way and times only the call.
Every contender starts from the workload's Python list and ends with a
Python list of floats, one per item.
"""

from __future__ import annotations

import math
import sys
from pathlib import Path
from typing import Any, Callable

import reference
from workloads import Workload

Call = Callable[[], list[float]]
FLOOR_DIR = Path(__file__).resolve().parent / "floor" / "build"


def load_kestrel() -> tuple[Any | None, str]:
    """The installed extension module, or None and the reason."""
    try:
        import _kestrel_core as mod  # type: ignore[import-not-found]
        return mod, mod.__file__ or "?"
    except ImportError as exc:
        return None, f"cannot import _kestrel_core: {exc}"


def load_floor() -> Any:
    """The benchmark-only floor extension built by bench/floor/build.sh."""
    sys.path.insert(0, str(FLOOR_DIR))
    try:
        import _bench_floor  # type: ignore[import-not-found]
    finally:
        sys.path.pop(0)
    return _bench_floor


def make_kestrel(mod: Any, wl: Workload) -> Call:
    fn, args = mod.fast_fused_normalize, wl.args()
    return lambda: fn(*args)


def make_floor(floor: Any, wl: Workload) -> Call:
    fn, strings = floor.floor, wl.strings
    return lambda: fn(strings)


def make_float_map(numbers: list[str]) -> Call:
    return lambda: list(map(float, numbers))


def make_pure_python(wl: Workload) -> Call:
    return lambda: reference.normalize(*wl.args())


# Anchored form of the token pattern for the data-frame libraries' extract.
_ANCHORED = r"(?s)\A" + reference.TOKEN_PATTERN + r"\z"


def _unit_columns(wl: Workload) -> dict[str, list[Any]]:
    """The unit table as columns key, mult, offset, lo, hi (NaN: no bound)."""
    keys = list(wl.unit_map)
    cols: dict[str, list[Any]] = {"key": keys}
    for j, name in enumerate(("mult", "offset", "lo", "hi")):
        values = (wl.unit_map[k][j] for k in keys)
        cols[name] = [math.nan if x is None else float(x) for x in values]
    return cols


def make_pandas(wl: Workload) -> Call:
    """Series.str.extract + to_numeric + factors mapped by unit key."""
    import pandas as pd

    cols = _unit_columns(wl)
    maps = {name: dict(zip(cols["key"], cols[name])) for name in ("mult", "offset", "lo", "hi")}
    pattern = _ANCHORED.replace(r"\z", r"\Z")  # Python's re spells the end anchor \Z

    def run() -> list[float]:
        s = pd.Series(wl.strings)
        parts = s.str.extract(pattern, expand=True)
        v = pd.to_numeric(parts[0], errors="coerce")
        key = parts[1].mask(parts[1] == "", wl.fallback)
        lo, hi = key.map(maps["lo"]), key.map(maps["hi"])
        below, above = v < lo, v > hi
        if wl.mode == 2:
            v = v.mask(below, lo)
            v = v.mask(v > hi, hi)
        else:
            v = v.mask(below | above)
        out = ((v + key.map(maps["offset"])) * key.map(maps["mult"])) / wl.target_mult
        return (out - wl.target_offset).tolist()
    return run


def make_polars(wl: Workload) -> Call:
    """str.extract + cast + factors by a left join on the unit key."""
    import polars as pl

    # Missing bounds are nulls: polars orders NaN above every number.
    cols = _unit_columns(wl)
    for name in ("lo", "hi"):
        cols[name] = [None if math.isnan(x) else x for x in cols[name]]
    # A column, not a literal: polars turns division by a literal into a
    # multiplication by its reciprocal, which rounds differently.
    cols["target_mult"] = [wl.target_mult] * len(cols["key"])
    units = pl.DataFrame(cols, schema_overrides={"lo": pl.Float64, "hi": pl.Float64})
    pattern = _ANCHORED
    mode2 = wl.mode == 2

    def run() -> list[float]:
        df = pl.DataFrame({"s": pl.Series("s", wl.strings, dtype=pl.String)})
        tag = pl.col("s").str.extract(pattern, 2)
        df = df.select(
            v=pl.col("s").str.extract(pattern, 1).cast(pl.Float64, strict=False),
            key=pl.when(tag == "").then(pl.lit(wl.fallback)).otherwise(tag),
        ).join(units, on="key", how="left", maintain_order="left")
        v = pl.col("v")
        if mode2:
            v = pl.when(v < pl.col("lo")).then(pl.col("lo")).otherwise(v)
            v = pl.when(v > pl.col("hi")).then(pl.col("hi")).otherwise(v)
        else:
            bad = (v < pl.col("lo")).fill_null(False) | (v > pl.col("hi")).fill_null(False)
            v = pl.when(bad).then(None).otherwise(v)
        out = df.select(((v + pl.col("offset")) * pl.col("mult")) / pl.col("target_mult")
                        - wl.target_offset)
        return out.to_series().fill_null(math.nan).to_list()
    return run


def make_pint(wl: Workload) -> Call:
    """pint: Quantity(text).to(target), bounds checked in the text's unit."""
    import pint

    ureg = pint.UnitRegistry()
    target = ureg.Unit("kg")
    table = wl.unit_map
    strings = wl.strings

    def run() -> list[float]:
        out: list[float] = []
        for text in strings:
            try:
                q = ureg.Quantity(text)
                spec = table.get(format(q.units, "~"))
                v = float(q.magnitude)
                if spec is None or (spec[2] is not None and v < spec[2]) \
                        or (spec[3] is not None and v > spec[3]):
                    out.append(math.nan)
                else:
                    out.append(float(q.to(target).magnitude))
            except Exception:  # pint raises many types for bad text
                out.append(math.nan)
        return out
    return run
