"""`kestrel.dask`: a real LocalCluster with worker processes over a Parquet dataset of several files."""

from __future__ import annotations

import pickle
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import kestrel  # noqa: E402
import kestrel.dask  # noqa: E402
from kestrel import CATALOGUE  # noqa: E402
from kestrel.dask import PartitionNormalizeError  # noqa: E402

#: One worker runs every test here: the cluster (worker processes) is started once.
pytestmark = pytest.mark.xdist_group("dask")

MASS = CATALOGUE.dimension("mass").bounded(0, 1000, unit="kg")
GOOD = ["12.5 kg", "3 lb", "", None, "750g", "-2 kg", "2 t", "n/a", "12 oz", "1e3 g", "7 sacks", "0.5 t", "1 1/2 lb"]
FILES, ROWS = 4, 300


def _texts(file: int) -> list[str | None]:
    return [GOOD[(file * 7 + i) % len(GOOD)] for i in range(ROWS)]


@pytest.fixture(scope="module")
def dataset(tmp_path_factory: pytest.TempPathFactory) -> Path:
    root = tmp_path_factory.mktemp("measurements")
    for file in range(FILES):
        table = pa.table({"id": np.arange(file * ROWS, (file + 1) * ROWS), "weight": _texts(file)})
        pq.write_table(table, root / f"part-{file}.parquet")
    return root


@pytest.fixture(scope="module")
def client() -> Iterator[Any]:
    # Port 0: the cluster's HTTP server takes a free port, never one another run holds.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=":0",
                                  silence_logs=40) as cluster, distributed.Client(cluster, timeout="60s") as c:
        yield c


def _bits(values: Any) -> list[int]:
    return np.asarray(values, dtype=np.float64).view(np.int64).tolist()


@pytest.mark.parametrize(
    "options",
    [{"errors": "nan"}, {"errors": "clamp", "units": MASS}, {"errors": "nan", "units": MASS, "default_unit": "g"},
     {"errors": "nan", "fractions": True}],
    ids=["nan-catalogue", "clamp-bounded-table", "default-unit", "fractions"],
)
def test_results_equal_the_in_process_ones(client: Any, dataset: Path, options: dict[str, Any]) -> None:
    frame = dd.read_parquet(str(dataset))
    assert frame.npartitions == FILES
    result = kestrel.dask.normalize(frame["weight"], "kg", **options).compute(timeout=120)
    whole = pd.concat([pd.read_parquet(dataset / f"part-{f}.parquet") for f in range(FILES)])
    expected = kestrel.normalize(whole["weight"].tolist(), "kg", **options)
    assert result.name == "weight" and result.dtype == np.float64
    assert _bits(result) == _bits(expected)
    assert result.index.tolist() == whole.index.tolist()


def test_missing_null_gives_a_nullable_series(client: Any, dataset: Path) -> None:
    frame = dd.read_parquet(str(dataset))
    result = kestrel.dask.normalize(frame["weight"], "g", errors="nan", missing="null").compute(timeout=120)
    assert str(result.dtype) == "Float64"
    texts = pd.concat([pd.read_parquet(dataset / f"part-{f}.parquet") for f in range(FILES)])["weight"]
    failed = np.isnan(kestrel.normalize(texts.tolist(), "g", errors="nan"))
    assert result.isna().tolist() == failed.tolist()


def test_a_bad_item_names_its_partition_and_row(client: Any, dataset: Path) -> None:
    frame = dd.read_parquet(str(dataset))
    with pytest.raises(kestrel.NormalizeError) as caught:
        kestrel.dask.normalize(frame["weight"], "kg", units=MASS).compute(timeout=120)
    error = caught.value
    assert isinstance(error, PartitionNormalizeError)
    texts = _texts(error.partition)
    first_bad = next(i for i, t in enumerate(texts) if t in ("-2 kg", "2 t", "n/a", "7 sacks"))
    assert (error.index, error.text) == (first_bad, texts[first_bad])
    assert str(error).startswith(f"partition {error.partition}, item {first_bad} ")


def test_options_are_checked_before_anything_runs(dataset: Path) -> None:
    frame = dd.read_parquet(str(dataset))
    with pytest.raises(ValueError, match="unknown unit 'parsec'"):
        kestrel.dask.normalize(frame["weight"], "parsec")
    with pytest.raises(ValueError, match="errors must be"):
        kestrel.dask.normalize(frame["weight"], "kg", errors="ignore")  # type: ignore[arg-type]


@pytest.mark.parametrize(
    "thing",
    [CATALOGUE, MASS, kestrel.NormalizeError("UNIT_ERROR|3|sacks", "12 sacks", "row-3"),
     PartitionNormalizeError("AXIOM_MIN|7|-2|0", "-2 kg", 7, 3)],
    ids=["catalogue", "bounded-table", "error", "partition-error"],
)
def test_what_a_task_carries_pickles(thing: object) -> None:
    back = pickle.loads(pickle.dumps(thing))
    if isinstance(thing, Exception):
        assert (type(back), str(back), back.args) == (type(thing), str(thing), thing.args)
        assert vars(back) == vars(thing)
    else:
        assert isinstance(back, kestrel.UnitTable)
        assert back.core_arguments("kg") == thing.core_arguments("kg")  # type: ignore[attr-defined]
        assert list(back) == list(thing)  # type: ignore[call-overload]


def test_threads_inside_the_workers_follow_the_setting(client: Any, dataset: Path) -> None:
    import _kestrel_columns

    # Everything above ran with the default of one thread per task: no pool thread was started.
    assert set(client.run(_kestrel_columns.live_workers).values()) == {0}
    # Partitions large enough for the module to split them (it works in tasks of 16,384 rows).
    big = dd.from_pandas(pd.Series(["1 kg", "2 lb"] * 40_000, name="weight"), npartitions=2)
    kestrel.dask.normalize(big, "kg", errors="nan").compute(timeout=120)
    assert set(client.run(_kestrel_columns.live_workers).values()) == {0}
    kestrel.dask.normalize(big, "kg", errors="nan", threads=2).compute(timeout=120)
    assert max(client.run(_kestrel_columns.live_workers).values()) == 1
