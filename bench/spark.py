"""kestrel.spark beside Spark's own route, end to end from Parquet, on a local[N] session.

    .venv/bin/python bench/spark.py [--rows 10000000] [--rounds 3] [--cores N] [--data DIR]

Writes (once, then reuses) a Parquet dataset of `rows` measurement texts
("12.5 kg", "3lb", "750 g", "n/a", nulls), starts `local[N]` with N the
cores this process may run on, and times each route reading the dataset and
writing the converted frame to Spark's "noop" sink (the whole plan runs,
nothing is kept). The routes, interleaved round by round, best of `rounds`:

  read        the Parquet scan alone (the floor of every route)
  arrow-pass  mapInArrow handing each batch back with a constant column:
              what moving the Arrow batches to Python and back costs
  kestrel     kestrel.spark.normalize(frame, {"weight": "kg"}, errors="nan")
  kestrel-repl  the same with replace=True: the texts do not travel back
  kestrel-sql SELECT normalize_unit(weight, 'kg'), the SQL function
  spark-case  regexp_extract of the number and the unit, a CASE of factors
  spark-join  regexp_extract, and a broadcast join to a table of factors

Spark's routes read only the shapes the regular expression knows and
multiply by a rounded factor (kestrel rounds once, exactly); they are the
hand-written route a team would use, not an equal reading.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path
from typing import Any, Callable

#: Factors to kg (NIST SP 811: the pound is 0.45359237 kg, the ounce 1/16 of it; SI for the rest).
FACTORS = {"kg": 1.0, "g": 1e-3, "mg": 1e-6, "t": 1e3, "lb": 0.45359237, "oz": 0.45359237 / 16}
NUMBER = r"^\s*([-+]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?)\s*([A-Za-z]*)\s*$"


def make_data(path: Path, rows: int, files: int = 32) -> None:
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.parquet as pq

    path.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(7)
    units = pa.array(list(FACTORS) + ["kg"])
    per = rows // files
    for file in range(files):
        n = per if file < files - 1 else rows - per * (files - 1)
        numbers = pc.cast(pa.array(rng.integers(0, 500_000, n) / 10.0 ** rng.integers(0, 4, n)), pa.string())
        spaces = pa.array(np.array(["", " "])[rng.integers(0, 2, n)])
        texts = pc.binary_join_element_wise(numbers, spaces, units.take(pa.array(rng.integers(0, len(units), n))), "")
        odd = rng.random(n)
        texts = pc.if_else(pa.array(odd < 0.01), pa.scalar("n/a"), texts)
        texts = pc.if_else(pa.array(odd > 0.99), pa.scalar(None, pa.string()), texts)
        ids = pa.array(np.arange(file * per, file * per + n))
        pq.write_table(pa.table({"id": ids, "weight": texts}), path / f"part-{file:03}.parquet")
    (path / "_rows").write_text(str(rows))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cores", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--data", type=Path, default=Path("build/bench-spark"))
    args = parser.parse_args()

    data = args.data / f"rows-{args.rows}"
    if not (data / "_rows").exists():
        print(f"writing {args.rows:,} rows to {data}", flush=True)
        make_data(data, args.rows)

    os.environ["PYSPARK_PYTHON"] = os.environ["PYSPARK_DRIVER_PYTHON"] = sys.executable
    from pyspark.sql import SparkSession
    from pyspark.sql import functions as F

    import kestrel.spark

    spark = (SparkSession.builder.master(f"local[{args.cores}]").appName("kestrel-bench")
             .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
             .config("spark.driver.memory", "6g").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    kestrel.spark.register(spark, errors="nan")
    frame = spark.read.parquet(str(data))
    factors = spark.createDataFrame(list(FACTORS.items()), "unit string, factor double")

    def sink(df: Any) -> None:
        df.write.format("noop").mode("overwrite").save()

    def parsed(df: Any) -> Any:
        return (df.withColumn("n", F.regexp_extract("weight", NUMBER, 1))
                  .withColumn("u", F.lower(F.regexp_extract("weight", NUMBER, 2))))

    def case(df: Any) -> Any:
        factor = F.when(F.lit(False), None)
        for unit, value in FACTORS.items():
            factor = factor.when(F.col("u") == unit, F.lit(value))
        return (parsed(df).withColumn("weight_kg", F.when(F.col("n") != "", F.col("n").cast("double")) * factor)
                .drop("n", "u"))

    def join(df: Any) -> Any:
        joined = parsed(df).join(F.broadcast(factors), F.col("u") == F.col("unit"), "left")
        return (joined.withColumn("weight_kg", F.when(F.col("n") != "", F.col("n").cast("double")) * F.col("factor"))
                .drop("n", "u", "unit", "factor"))

    def passing(batches: Any) -> Any:
        import pyarrow as pa

        for batch in batches:
            yield batch.append_column("weight_kg", pa.nulls(batch.num_rows, pa.float64()))

    routes: dict[str, Callable[[], None]] = {
        "read": lambda: sink(frame),
        "arrow-pass": lambda: sink(frame.mapInArrow(passing, "id long, weight string, weight_kg double")),
        "kestrel": lambda: sink(kestrel.spark.normalize(frame, {"weight": "kg"}, errors="nan")),
        "kestrel-repl": lambda: sink(kestrel.spark.normalize(frame, {"weight": "kg"}, errors="nan", replace=True)),
        "kestrel-sql": lambda: sink(frame.selectExpr("id", "weight", "normalize_unit(weight, 'kg') AS weight_kg")),
        "spark-case": lambda: sink(case(frame)),
        "spark-join": lambda: sink(join(frame)),
    }
    check(spark, frame, case)
    sink(frame)  # warm the JVM and the file cache
    best = {name: float("inf") for name in routes}
    for r in range(args.rounds):
        names = list(routes)
        names = names[r % len(names):] + names[: r % len(names)]
        for name in names:
            start = time.perf_counter()
            routes[name]()
            best[name] = min(best[name], time.perf_counter() - start)
        print(f"round {r + 1}: " + ", ".join(f"{n} {best[n]:.2f}s" for n in routes), flush=True)

    rows = args.rows
    print(f"\n{rows:,} rows from Parquet, local[{args.cores}], best of {args.rounds}")
    print(f"{'route':12} {'seconds':>8} {'ns/row':>8} {'vs kestrel':>10}")
    for name, t in best.items():
        print(f"{name:12} {t:8.2f} {t / rows * 1e9:8.1f} {t / best['kestrel']:10.2f}")
    moving = best["arrow-pass"] - best["read"]
    print(f"\nmoving the batches to Python and back: {moving:.2f}s "
          f"({moving / max(best['kestrel'] - best['read'], 1e-9):.0%} of kestrel's time beyond the scan)")
    print(f"kestrel vs spark-case: {best['spark-case'] / best['kestrel']:.2f}x, "
          f"vs spark-join: {best['spark-join'] / best['kestrel']:.2f}x")
    spark.stop()


def check(spark: Any, frame: Any, case: Callable[[Any], Any]) -> None:
    """Both routes on a sample: how many rows each reads, and how many values differ."""
    import kestrel.spark
    from pyspark.sql import functions as F

    sample = frame.limit(200_000)
    mine = kestrel.spark.normalize(sample, {"weight": "kg"}, errors="nan").withColumnRenamed("weight_kg", "k")
    both = mine.join(case(sample).select("id", F.col("weight_kg").alias("s")), "id")
    counts = both.agg(
        F.count(F.when(F.col("k").isNotNull() & ~F.isnan("k"), 1)).alias("kestrel_read"),
        F.count(F.when(F.col("s").isNotNull() & ~F.isnan("s"), 1)).alias("spark_read"),
        F.count(F.when(~F.isnan("k") & (F.col("k") != F.col("s")), 1)).alias("differ"),
    ).collect()[0]
    print(f"sample of 200,000: kestrel reads {counts['kestrel_read']:,}, spark-case {counts['spark_read']:,}, "
          f"values that differ in the last bits {counts['differ']:,}", flush=True)


if __name__ == "__main__":
    main()
