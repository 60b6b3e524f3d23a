"""The command line end to end, beside DuckDB and polars on the same file.

Generates a CSV file of N rows (default 10,000,000: an id and three
measurement columns, weight "272.11oz", temperature "33degC", humidity
"479 pct", 2% "n/a"), then times, each in a child process of its own,
interleaved, best of --repeat:

  kestrel csv      kestrel IN -c weight:kg -c temperature:°C -c humidity:% --errors nan -o OUT.csv
  kestrel parquet  the same with -o OUT.parquet
  duckdb copy csv      COPY (SELECT * FROM read_csv(IN, all_varchar=true)) TO OUT.csv
  duckdb copy parquet  the same TO OUT.parquet
  duckdb regex     the same job as kestrel's with a regex and a CASE per column, CSV to CSV
  polars script    read_csv, str.extract_groups, replace_strict, write_csv

with each child's peak RSS, and the ratios the targets are stated in
(kestrel csv / duckdb copy csv <= 1.5, kestrel parquet / duckdb copy
parquet <= 1.5, duckdb regex and polars script >= 3x kestrel csv). Then
kestrel's peak RSS on --flat-rows (default 40,000,000) rows, against N,
for both outputs. Every output file is removed before its job runs (a
file replaced in place costs its old blocks' release, whoever writes it),
and the machine's load average is noted before and after: the ratios,
taken side by side, are what to compare from one run to the next.

    .venv/bin/python bench/cli.py [--rows N] [--flat-rows N] [--repeat K] [--keep DIR]

Writes results/cli.txt and results/cli.json. `make bench-cli` runs it.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as pv

ROOT = Path(__file__).resolve().parent.parent
PY = sys.executable

COLUMNS = {"weight": ("oz", 1000.0), "temperature": ("degC", 50.0), "humidity": (" pct", 500.0)}


def generate(path: Path, rows: int, seed: int = 1) -> None:
    """Writes the CSV file, a million rows at a time."""
    rng = np.random.default_rng(seed)
    schema = pa.schema([(n, pa.string()) for n in ["id", *COLUMNS]])
    options = pv.WriteOptions(include_header=True, quoting_style="none")
    with pv.CSVWriter(path, schema, write_options=options) as writer:
        for start in range(0, rows, 1_000_000):
            n = min(1_000_000, rows - start)
            columns = [pc.cast(pa.array(np.arange(start, start + n)), pa.string())]
            for suffix, scale in COLUMNS.values():
                numbers = pc.cast(pa.array(np.round(rng.random(n) * scale, 2)), pa.string())
                texts = pc.binary_join_element_wise(numbers, pa.scalar(suffix), "")
                columns.append(pc.if_else(pa.array(rng.random(n) < 0.02), pa.scalar("n/a"), texts))
            writer.write_table(pa.table(columns, schema=schema))


DUCKDB_COPY = """
import duckdb, sys
duckdb.sql(f"COPY (SELECT * FROM read_csv('{sys.argv[1]}', all_varchar=true)) TO '{sys.argv[2]}'"
           + (" (FORMAT parquet)" if sys.argv[2].endswith(".parquet") else " (HEADER)"))
"""

DUCKDB_REGEX = r"""
import duckdb, sys
def number(c):
    return f"TRY_CAST(regexp_extract({c}, '^\s*([-+]?[0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)\s*([a-zA-Z°%]*)\s*$', 1) AS DOUBLE)"
def unit(c):
    return f"regexp_extract({c}, '^\s*([-+]?[0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)\s*([a-zA-Z°%]*)\s*$', 2)"
weight = f"CASE {unit('weight')} WHEN 'kg' THEN {number('weight')} WHEN 'g' THEN {number('weight')} / 1000 WHEN 'oz' THEN {number('weight')} * 0.028349523125 WHEN 'lb' THEN {number('weight')} * 0.45359237 END"
temperature = f"CASE {unit('temperature')} WHEN 'degC' THEN {number('temperature')} WHEN 'degF' THEN ({number('temperature')} - 32) * 5 / 9 WHEN 'K' THEN {number('temperature')} - 273.15 END"
humidity = f"CASE {unit('humidity')} WHEN 'pct' THEN {number('humidity')} WHEN '%' THEN {number('humidity')} END"
duckdb.sql(f"COPY (SELECT *, {weight} AS weight_kg, {temperature} AS temperature_degC, {humidity} AS humidity_pct "
           f"FROM read_csv('{sys.argv[1]}', all_varchar=true)) TO '{sys.argv[2]}' (HEADER)")
"""

POLARS_SCRIPT = r"""
import polars as pl, sys
pattern = r"^\s*([-+]?[0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)\s*([a-zA-Z°%]*)\s*$"
factors = {"weight": {"kg": 1.0, "g": 0.001, "oz": 0.028349523125, "lb": 0.45359237},
           "temperature": {"degC": 1.0}, "humidity": {"pct": 1.0, "%": 1.0}}
frame = pl.read_csv(sys.argv[1], infer_schema=False)
columns = []
for name, units in factors.items():
    parts = pl.col(name).str.extract_groups(pattern)
    value = parts.struct.field("1").cast(pl.Float64, strict=False)
    factor = parts.struct.field("2").replace_strict(units, default=None, return_dtype=pl.Float64)
    columns.append((value * factor).alias(f"{name}_converted"))
frame.with_columns(columns).write_csv(sys.argv[2])
"""


def jobs(source: Path, out: Path) -> dict[str, list[str]]:
    kestrel = [PY, "-m", "kestrel", str(source), "-c", "weight:kg", "-c", "temperature:°C", "-c", "humidity:%",
               "--errors", "nan", "-o"]
    return {
        "kestrel csv": [*kestrel, str(out / "kestrel.csv")],
        "kestrel parquet": [*kestrel, str(out / "kestrel.parquet")],
        "duckdb copy csv": [PY, "-c", DUCKDB_COPY, str(source), str(out / "copy.csv")],
        "duckdb copy parquet": [PY, "-c", DUCKDB_COPY, str(source), str(out / "copy.parquet")],
        "duckdb regex": [PY, "-c", DUCKDB_REGEX, str(source), str(out / "regex.csv")],
        "polars script": [PY, "-c", POLARS_SCRIPT, str(source), str(out / "polars.csv")],
    }


# Runs a job as the child of a small process of its own and prints the peak RSS (KiB) of the job and
# its children: a child forked from this process, which holds the generated data, would count this
# process's pages as its own until it runs the job.
PEAK = """
import os, resource, sys
code = os.waitstatus_to_exitcode(os.waitpid(os.spawnv(os.P_NOWAIT, sys.argv[1], sys.argv[1:]), 0)[1])
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, file=sys.stderr)
sys.exit(code)
"""


def timed(command: list[str]) -> tuple[float, float]:
    """(seconds, peak RSS in MB) of one job (the largest of it and its children)."""
    Path(command[-1]).unlink(missing_ok=True)
    start = time.perf_counter()
    child = subprocess.run([PY, "-S", "-c", PEAK, *command], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    error = child.stderr.decode()
    if child.returncode != 0:
        raise SystemExit(f"{command[:3]} failed ({child.returncode}): {error}")
    return seconds, int(error.split()[-1]) / 1024


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--flat-rows", type=int, default=40_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--keep", type=Path, help="generate the files here and keep them")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.keep) as scratch:
        folder = args.keep or Path(scratch)
        source = folder / f"in-{args.rows}.csv"
        if not source.exists():
            generate(source, args.rows)
        size_mb = source.stat().st_size / 1e6
        load_before = os.getloadavg()[0]
        best: dict[str, tuple[float, float]] = {}
        for _ in range(args.repeat):
            for name, command in jobs(source, folder).items():
                seconds, rss = timed(command)
                old = best.get(name)
                best[name] = (min(seconds, old[0]) if old else seconds, max(rss, old[1]) if old else rss)
        flat_source = folder / f"in-{args.flat_rows}.csv"
        if args.flat_rows and not flat_source.exists():
            generate(flat_source, args.flat_rows)
        flat = {name: timed(jobs(flat_source, folder)[name]) for name in ("kestrel csv", "kestrel parquet")} \
            if args.flat_rows else None
        load_after = os.getloadavg()[0]
    k_csv, k_parquet = best["kestrel csv"][0], best["kestrel parquet"][0]
    ratios = {
        "kestrel csv / duckdb copy csv (target <= 1.5)": k_csv / best["duckdb copy csv"][0],
        "kestrel parquet / duckdb copy parquet (target <= 1.5)": k_parquet / best["duckdb copy parquet"][0],
        "duckdb regex / kestrel csv (target >= 3)": best["duckdb regex"][0] / k_csv,
        "polars script / kestrel csv (target >= 3)": best["polars script"][0] / k_csv,
    }
    lines = [f"{args.rows:,} rows ({size_mb:.0f} MB of CSV), best of {args.repeat}, interleaved; "
             f"{os.cpu_count()} CPUs, load average {load_before:.0f} before, {load_after:.0f} after",
             "", f"{'job':<22} {'seconds':>8} {'peak MB':>8}"]
    longest = max(s for s, _ in best.values())
    lines += [f"{name:<22} {s:>8.2f} {rss:>8.0f}  {'#' * round(40 * s / longest)}" for name, (s, rss) in best.items()]
    lines += ["", *(f"{name:<55} {value:6.2f}" for name, value in ratios.items())]
    if flat is not None:
        lines += [""] + [f"{name} peak MB: {best[name][1]:.0f} at {args.rows:,} rows, {flat[name][1]:.0f} at "
                         f"{args.flat_rows:,} rows ({flat[name][0]:.1f} s): {flat[name][1] / best[name][1]:.2f}x"
                         for name in flat]
    text = "\n".join(lines) + "\n"
    print(text, end="")
    results = ROOT / "bench" / "results"
    results.mkdir(exist_ok=True)
    (results / "cli.txt").write_text(text, encoding="utf-8")
    document = {"rows": args.rows, "best": {k: {"seconds": s, "peak_mb": r} for k, (s, r) in best.items()},
                "ratios": ratios, "load": [load_before, load_after],
                "flat": {"rows": args.flat_rows, **{k: {"seconds": s, "peak_mb": r} for k, (s, r) in flat.items()}}
                if flat else None}
    (results / "cli.json").write_text(json.dumps(document, indent=1) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
