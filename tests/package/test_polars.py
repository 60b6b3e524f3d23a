"""`kestrel.polars`: one expression in eager and lazy frames and in the streaming engine over scan_parquet."""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import polars as pl
import pytest

import kestrel
import kestrel.polars
from kestrel import CATALOGUE

MASS = CATALOGUE.dimension("mass").bounded(0, 1000, unit="kg")
TEXTS = ["12.5 kg", "3 lb", "", None, "750g", "-2 kg", "2 t", "n/a", "12 oz", "1e3 g", "7 sacks", "0.5 t"] * 50


@pytest.fixture
def files(tmp_path: Path) -> Path:
    for part in range(3):
        chunk = TEXTS[part * 200 : (part + 1) * 200]
        pl.DataFrame({"id": range(part * 200, part * 200 + len(chunk)), "weight": chunk}).write_parquet(
            tmp_path / f"part-{part}.parquet", row_group_size=64)
    return tmp_path


def _bits(values: Any) -> list[int]:
    return np.asarray(values, dtype=np.float64).view(np.int64).tolist()


def _eager(expr: pl.Expr, files: Path) -> pl.DataFrame:
    return pl.DataFrame({"weight": TEXTS}).with_columns(expr.alias("kg"))


def _lazy(expr: pl.Expr, files: Path) -> pl.DataFrame:
    return pl.DataFrame({"weight": TEXTS}).lazy().with_columns(expr.alias("kg")).filter(pl.lit(True)).collect()


def _streaming(expr: pl.Expr, files: Path) -> pl.DataFrame:
    frame = pl.scan_parquet(files / "*.parquet").with_columns(expr.alias("kg")).sort("id")
    return frame.collect(engine="streaming")


FRAMES: list[tuple[str, Callable[[pl.Expr, Path], pl.DataFrame]]] = [
    ("eager", _eager), ("lazy", _lazy), ("streaming", _streaming)]


@pytest.mark.parametrize("run", [f for _, f in FRAMES], ids=[n for n, _ in FRAMES])
@pytest.mark.parametrize(
    "options",
    [{"errors": "nan"}, {"errors": "clamp", "units": MASS}, {"errors": "nan", "units": MASS, "missing": "null"}],
    ids=["nan", "clamp", "null"],
)
def test_each_frame_gives_the_values_of_normalize(run: Callable[[pl.Expr, Path], pl.DataFrame], files: Path,
                                                  options: dict[str, Any]) -> None:
    result = run(kestrel.polars.normalize("weight", "kg", **options), files)
    assert result.schema["kg"] == pl.Float64
    plain = {k: v for k, v in options.items() if k != "missing"}
    expected = kestrel.normalize(TEXTS, "kg", **plain)
    got = result["kg"]
    if options.get("missing") == "null":
        assert got.is_null().to_list() == np.isnan(expected).tolist()
        got = got.fill_null(float("nan"))
    assert _bits(got.to_numpy()) == _bits(expected)


@pytest.mark.parametrize("run", [f for _, f in FRAMES], ids=[n for n, _ in FRAMES])
def test_a_bad_item_stops_the_query_with_its_reason(run: Callable[[pl.Expr, Path], pl.DataFrame], files: Path) -> None:
    # Only an eager frame hands over the whole column. A lazy query may run on polars' streaming
    # engine too, which converts batches in parallel: the item named is a bad one, not always the first.
    first = r"\(\"-2 kg\"\): -2 is below the lower bound 0" if run is _eager else r"\(\"(-2 kg|2 t|n/a|7 sacks)\"\)"
    with pytest.raises(ValueError, match=r"item \d+ " + first):
        run(kestrel.polars.normalize(pl.col("weight"), "kg", units=MASS), files)


def test_the_expression_keeps_its_name_and_options_are_checked_when_built() -> None:
    frame = pl.DataFrame({"w": ["1 kg", "2 lb"]}).select(kestrel.polars.normalize(pl.col("w"), "g", threads=1))
    assert frame.columns == ["w"] and frame["w"].to_list() == kestrel.normalize(["1 kg", "2 lb"], "g")
    with pytest.raises(ValueError, match="unknown unit 'parsec'"):
        kestrel.polars.normalize("w", "parsec")
    with pytest.raises(ValueError, match="missing must be"):
        kestrel.polars.normalize("w", "kg", missing="none")  # type: ignore[arg-type]


def test_reading_options_pass_through() -> None:
    texts = ["12,5 kg", "1.234,5 g", "x"]
    frame = pl.DataFrame({"w": texts}).lazy().select(
        kestrel.polars.normalize("w", "kg", errors="nan", decimal=",", thousands=".")).collect()
    assert _bits(frame["w"].to_numpy()) == _bits(kestrel.normalize(texts, "kg", errors="nan", decimal=",", thousands="."))
