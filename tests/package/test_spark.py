"""`kestrel.spark` on a real local Spark session: Parquet and CSV sources of several partitions.

Spark hands each task its partition in record batches of BATCH rows, so
every partition here spans several batches: a row's position within its
partition has to be counted across them.
"""

from __future__ import annotations

import math
import os
import shutil
import struct
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq
import pytest

pytest.importorskip("pyspark")

import kestrel  # noqa: E402
import kestrel.spark  # noqa: E402
from kestrel import CATALOGUE  # noqa: E402

#: One worker runs every test here: the Spark session (a JVM) is started once.
pytestmark = pytest.mark.xdist_group("spark")

MASS = CATALOGUE.dimension("mass").bounded(0, 1000, unit="kg")
TEXTS = ["12.5 kg", "3 lb", "", None, "750g", "-2 kg", "2 t", "n/a", "12 oz", "1e3 g", "7 sacks", "0.5 t",
         "1 1/2 lb", "none", "4,5 kg", "12", "1.5e400 kg"]
GOOD = ["12.5 kg", "3 lb", None, "750g", "2 t", "12 oz", "1e3 g", "0.5 t", "", "none", "40"]
#: Rows per file (the last file is the smallest, so that Spark places it in its last partition).
ROWS = (300, 300, 300, 200)
BATCH = 64


@pytest.fixture(scope="session")
def spark() -> Iterator[Any]:
    if shutil.which("java") is None and "JAVA_HOME" not in os.environ:
        pytest.skip("no Java runtime (tools/setup.sh installs openjdk-17-jre-headless)")
    from pyspark.sql import SparkSession

    # The Python workers must run this interpreter, with this kestrel installed.
    saved = {k: os.environ.get(k) for k in ("PYSPARK_PYTHON", "PYSPARK_DRIVER_PYTHON")}
    os.environ["PYSPARK_PYTHON"] = os.environ["PYSPARK_DRIVER_PYTHON"] = sys.executable
    session = (SparkSession.builder.master("local[2]").appName("kestrel-tests")
               .config("spark.ui.enabled", "false")
               .config("spark.sql.shuffle.partitions", "4")
               .config("spark.sql.execution.arrow.maxRecordsPerBatch", str(BATCH))
               .getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    try:
        yield session
    finally:
        session.stop()
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def _table(texts_of: Any) -> list[pa.Table]:
    tables, start = [], 0
    for file, rows in enumerate(ROWS):
        texts = [texts_of(file, i) for i in range(rows)]
        tables.append(pa.table({"id": pa.array(range(start, start + rows), pa.int64()), "weight": texts,
                                "height": [f"{i % 7} ft" if i % 5 else None for i in range(rows)]}))
        start += rows
    return tables


def _write(root: Path, kind: str, tables: list[pa.Table]) -> str:
    root.mkdir()
    for file, table in enumerate(tables):
        if kind == "parquet":
            pq.write_table(table, root / f"part-{file}.parquet")
        else:
            pacsv.write_csv(table, root / f"part-{file}.csv")
    return str(root)


def _read(spark: Any, kind: str, path: str) -> Any:
    if kind == "parquet":
        return spark.read.parquet(path)
    return spark.read.csv(path, header=True, schema="id long, weight string, height string")


@pytest.fixture(scope="module", params=["parquet", "csv"])
def mixed(request: pytest.FixtureRequest, spark: Any, tmp_path_factory: pytest.TempPathFactory) -> Any:
    """A DataFrame of every kind of text, in several partitions."""
    tables = _table(lambda file, i: TEXTS[(file * 7 + i) % len(TEXTS)])
    frame = _read(spark, request.param, _write(tmp_path_factory.mktemp("mixed") / "d", request.param, tables))
    assert frame.rdd.getNumPartitions() >= 2
    return frame


def _bits(x: float | None) -> int | None:
    return None if x is None else struct.unpack("<q", struct.pack("<d", x))[0]


def _expected(texts: list[str | None], to: str, **options: Any) -> list[int | None]:
    """What `kestrel.normalize` makes of the texts, a Spark null staying null."""
    values = kestrel.normalize(pa.array(texts, pa.string()), to, **options).to_pylist()
    return [None if t is None else _bits(v) for t, v in zip(texts, values)]


@pytest.mark.parametrize(
    "options",
    [{"errors": "nan"}, {"errors": "clamp", "units": MASS}, {"errors": "nan", "units": MASS, "default_unit": "g"},
     {"errors": "nan", "fractions": True}, {"errors": "nan", "decimal": ","}, {"errors": "nan", "missing": "null"},
     {"errors": "clamp", "units": MASS, "missing": "null"}, {"errors": "nan", "na_values": ("n/a", "7 sacks")},
     {"errors": "nan", "rounding": "steps"}],
    ids=["nan", "clamp", "default-unit", "fractions", "decimal-comma", "missing-null", "clamp-missing-null",
         "na-values", "rounding-steps"],
)
def test_results_are_the_bits_of_kestrel_normalize(mixed: Any, options: dict[str, Any]) -> None:
    rows = kestrel.spark.normalize(mixed, {"weight": "kg"}, **options).orderBy("id").collect()
    texts = [r["weight"] for r in rows]
    assert [_bits(r["weight_kg"]) for r in rows] == _expected(texts, "kg", **options)
    assert any(r["weight_kg"] is None for r in rows) and any(isinstance(r["weight_kg"], float) for r in rows)


def test_several_columns_per_column_arguments_and_replace(mixed: Any) -> None:
    columns: dict[str, Any] = {"weight": {"to": "g", "errors": "nan", "units": MASS}, "height": "m"}
    out = kestrel.spark.normalize(mixed, columns, errors="raise", replace=True)
    assert [(f.name, f.dataType.simpleString()) for f in out.schema.fields] == [
        ("id", "bigint"), ("weight", "double"), ("height", "double")]
    rows = out.orderBy("id").collect()
    source = mixed.orderBy("id").collect()
    assert [r["id"] for r in rows] == [r["id"] for r in source]
    assert [_bits(r["weight"]) for r in rows] == _expected([r["weight"] for r in source], "g", errors="nan",
                                                           units=MASS)
    assert [_bits(r["height"]) for r in rows] == _expected([r["height"] for r in source], "m")

    added = kestrel.spark.normalize(mixed, {"height": "cm"}, suffix="_in_{to}")
    assert added.columns == ["id", "weight", "height", "height_in_cm"]


@pytest.fixture(scope="module")
def late_bad(spark: Any, tmp_path_factory: pytest.TempPathFactory) -> tuple[Any, int]:
    """Good texts everywhere but one row, far into the last file; returns the frame and that row's id."""
    bad_file, bad_row = len(ROWS) - 1, 3 * BATCH + 7
    tables = _table(lambda file, i: "7 sacks" if (file, i) == (bad_file, bad_row) else GOOD[(file + i) % len(GOOD)])
    frame = _read(spark, "parquet", _write(tmp_path_factory.mktemp("late") / "d", "parquet", tables))
    return frame, sum(ROWS[:bad_file]) + bad_row


def _where(frame: Any, row_id: int) -> tuple[int, int]:
    """Where Spark put a row: its partition, and (from the id Spark gives it) its position within it."""
    from pyspark.sql import functions as F

    where = frame.select("id", F.spark_partition_id().alias("p"), F.monotonically_increasing_id().alias("m"))
    row = where.filter(F.col("id") == row_id).collect()[0]
    return row["p"], row["m"] - (row["p"] << 33)


def test_a_bad_row_in_a_late_partition_fails_the_job_naming_where_it_is(late_bad: tuple[Any, int]) -> None:
    from pyspark.errors import PythonException

    frame, bad_id = late_bad
    partition, position = _where(frame, bad_id)
    assert partition > 0 and position > BATCH

    with pytest.raises(PythonException) as caught:
        kestrel.spark.normalize(frame, {"height": "m", "weight": "kg"}).collect()
    message = str(caught.value)
    assert (f"kestrel.spark.SparkNormalizeError: column 'weight', partition {partition}, "
            f"item {position} (\"7 sacks\"): unknown unit 'sacks'") in message



@pytest.mark.parametrize("options", [{"errors": "nan"}, {"errors": "clamp"}, {"errors": "nan", "missing": "null"}],
                         ids=["nan", "clamp", "missing-null"])
def test_other_modes_convert_the_frame_with_the_bad_row(late_bad: tuple[Any, int], options: dict[str, Any]) -> None:

    frame, bad_id = late_bad
    rows = kestrel.spark.normalize(frame, {"weight": "kg"}, **options).orderBy("id").collect()
    assert len(rows) == sum(ROWS)
    bad = rows[bad_id]["weight_kg"]
    assert bad is None if "missing" in options else math.isnan(bad)
    assert [_bits(r["weight_kg"]) for r in rows] == _expected([r["weight"] for r in rows], "kg", **options)


def test_sql_function(spark: Any, mixed: Any) -> None:
    kestrel.spark.register(spark, errors="nan", units=MASS)
    mixed.createOrReplaceTempView("measurements")
    rows = spark.sql("SELECT id, weight, normalize_unit(weight, 'kg') AS kg FROM measurements ORDER BY id").collect()
    texts = [r["weight"] for r in rows]
    assert [_bits(r["kg"]) for r in rows] == _expected(texts, "kg", errors="nan", units=MASS)

    # A target that differs from row to row, and a null target.
    targets = ["kg", "g", None, "g"]
    sql = ("SELECT weight, normalize_unit(weight, CASE id % 4 WHEN 0 THEN 'kg' WHEN 1 THEN 'g' WHEN 3 THEN 'g' END)"
           " AS v, id % 4 AS k FROM measurements ORDER BY id")
    varied = spark.sql(sql).collect()
    for k, to in enumerate(targets):
        mine = [r for r in varied if r["k"] == k]
        if to is None:
            assert all(r["v"] is None for r in mine)
        else:
            assert [_bits(r["v"]) for r in mine] == _expected([r["weight"] for r in mine], to, errors="nan",
                                                              units=MASS)


def test_sql_function_raises_with_the_position_in_the_partition(spark: Any, late_bad: tuple[Any, int]) -> None:
    from pyspark.errors import PythonException

    frame, bad_id = late_bad
    partition, position = _where(frame, bad_id)
    kestrel.spark.register(spark, "to_kg_strictly")
    frame.createOrReplaceTempView("late")
    with pytest.raises(PythonException) as caught:
        spark.sql("SELECT to_kg_strictly(weight, 'kg') FROM late").collect()
    assert (f"SparkNormalizeError: partition {partition}, item {position} (\"7 sacks\"): unknown unit 'sacks'"
            in str(caught.value))


@pytest.mark.parametrize("options", [{"errors": "nan"}, {"errors": "clamp", "units": MASS}],
                         ids=["nan", "clamp-bounded"])
def test_audit_merges_the_partitions_into_the_report_of_the_whole_column(mixed: Any, options: dict[str, Any]) -> None:
    report = kestrel.spark.audit(mixed, "weight", "kg", **options)
    texts = [r["weight"] for r in mixed.select("weight").collect()]  # the partitions' order
    whole = kestrel.audit(pa.array(texts, pa.string()), "kg", **options).to_dict()
    spread = report.to_dict()
    # The suggestions come from a sample of the failed and converted texts, taken batch by batch.
    assert spread.pop("suggestions") and whole.pop("suggestions")
    assert spread == whole
    assert report.items == sum(ROWS)


@pytest.mark.parametrize(
    ("columns", "options", "error", "match"),
    [({"mass": "kg"}, {}, ValueError, "no column 'mass'"),
     ({"id": "kg"}, {}, TypeError, "column 'id' holds bigint, not text"),
     ({"weight": "kg"}, {"suffix": ""}, ValueError, "'weight' is already there"),
     ({"weight": "kg"}, {"errors": "ignore"}, ValueError, "errors must be"),
     ({"weight": "sacks"}, {}, ValueError, "sacks"),
     ({"weight": "kg"}, {"default_unit": "m"}, ValueError, "does not measure the same thing"),
     ({"weight": {"to": "kg", "erors": "nan"}}, {}, TypeError, "unknown arguments erors"),
     ({"weight": {"errors": "nan"}}, {}, TypeError, "give its target unit"),
     ({"weight": "kg"}, {"decimal": ";"}, ValueError, "decimal must be"),
     ({"weight": "kg"}, {"missing": "none"}, ValueError, "missing must be"),
     ({"weight": "kg"}, {"threads": 0}, ValueError, "threads must be"),
     ({"weight": "kg"}, {"rounding": "nearest"}, ValueError, "rounding must be"),
     ({}, {}, ValueError, "at least one column")],
)
def test_refusals_before_anything_runs(mixed: Any, columns: dict[str, Any], options: dict[str, Any],
                                       error: type[Exception], match: str) -> None:
    with pytest.raises(error, match=match):
        kestrel.spark.normalize(mixed, columns, **options)


def test_columns_of_the_same_name_are_refused(mixed: Any) -> None:
    twice = mixed.select("id", "weight", mixed["height"].alias("weight"))
    with pytest.raises(ValueError, match="several columns named 'weight'"):
        kestrel.spark.normalize(twice, {"id": "kg"})


def test_error_of_a_partition_pickles_and_reads() -> None:
    import pickle

    error = kestrel.spark.SparkNormalizeError("UNIT_ERROR|130|st|one", "7 st|one", "weight", 3)
    again = pickle.loads(pickle.dumps(error))
    assert str(again) == str(error) == "column 'weight', partition 3, item 130 (\"7 st|one\"): unknown unit 'st|one'"
    assert (again.index, again.unit, again.column, again.partition) == (130, "st|one", "weight", 3)


@pytest.mark.parametrize(
    ("tag", "by", "shifted"),
    [("PARSE_ERROR|4", 60, "PARSE_ERROR|64"), ("UNIT_ERROR|0|a|b", 7, "UNIT_ERROR|7|a|b"),
     ("AXIOM_MAX|2|1500|1000", 128, "AXIOM_MAX|130|1500|1000"), ("MISSING_UNIT_TAG|9", 0, "MISSING_UNIT_TAG|9")],
)
def test_a_batch_tag_counted_from_the_batch_start(tag: str, by: int, shifted: str) -> None:
    from kestrel.errors import shifted_tag

    assert shifted_tag(tag, by) == shifted
