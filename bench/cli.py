"""The streaming command line end to end, against the command line it replaced.

Generates a CSV file of N rows (default 10,000,000) with an id, three
measurement columns (weight, length, temperature: glued and spaced tags,
several units each, 1% bad items) and a note, then times:

  new   one run of `kestrel IN -c weight:kg -c length:m -c temperature:degC -e nan -o OUT.csv`
        (and the same to OUT.parquet), each in a child process, with its peak RSS;
        the same on the first 1,000,000 rows, for the memory comparison
  old   the command line before the streaming one (python/kestrel/cli.py as of
        commit OLD_CLI, run from git against today's package), on the first
        1,000,000 rows: it converts one column per run, so three runs in a chain

and reports rows per second of each and the ratios (targets: new at least 20x
the old rows/s, and a 10M-row peak RSS within 2x of the 1M-row one).

    .venv/bin/python bench/cli.py [--rows N] [--old-rows N] [--keep DIR]

Writes results/cli.txt and results/cli.json. It takes a few minutes and a
few GB of disk in a temporary directory; `make bench-cli` runs it.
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
#: The last commit with the csv-module command line.
OLD_CLI = "2c2274f"
COLUMNS = ["weight:kg", "length:m", "temperature:degC"]

UNITS = {
    "weight": ["kg", " kg", "g", " lb", "lb", " oz", " t"],
    "length": ["m", " m", " cm", "mm", " ft", " in", " km"],
    "temperature": [" °C", "°C", " degF", "F", " K", " C", " °F"],
}


def generate(path: Path, rows: int, seed: int = 1) -> None:
    """Write the CSV file, a million rows at a time."""
    rng = np.random.default_rng(seed)
    options = pv.WriteOptions(include_header=True, quoting_style="none")
    with pv.CSVWriter(path, pa.schema([(n, pa.string()) for n in ["id", *UNITS, "note"]]), write_options=options) as w:
        for start in range(0, rows, 1_000_000):
            n = min(1_000_000, rows - start)
            columns = [pc.cast(pa.array(np.arange(start, start + n)), pa.string())]
            for name, units in UNITS.items():
                numbers = pc.cast(pa.array(np.round(rng.random(n) * 1000, 2)), pa.string())
                tags = pa.array(units).take(pa.array(rng.integers(0, len(units), n)))
                texts = pc.binary_join_element_wise(numbers, tags, "")
                bad = pa.array(rng.random(n) < 0.01)
                texts = pc.if_else(bad, pc.binary_join_element_wise(numbers, " stone", ""), texts)
                columns.append(texts)
            columns.append(pa.array(np.full(n, "ok")))
            w.write_table(pa.table(columns, names=["id", *UNITS, "note"]))


def child(argv: list[str], env: dict[str, str] | None = None) -> tuple[float, int]:
    """Seconds and peak RSS (bytes) of one child process."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, env=env, cwd=ROOT)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    if status != 0:
        raise SystemExit(f"{argv[:4]}... failed with status {status}")
    return elapsed, usage.ru_maxrss * 1024


def head(source: Path, target: Path, rows: int) -> None:
    with source.open("rb") as f, target.open("wb") as out:
        for i, line in enumerate(f):
            if i > rows:
                break
            out.write(line)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--old-rows", type=int, default=1_000_000)
    parser.add_argument("--keep", type=Path, help="keep the generated files in this directory")
    parser.add_argument("--out", type=Path, default=ROOT / "bench" / "results")
    args = parser.parse_args()
    kestrel = [sys.executable, "-m", "kestrel"]
    columns = [a for c in COLUMNS for a in ("-c", c)]
    with tempfile.TemporaryDirectory(dir=args.keep) as scratch:
        work = args.keep or Path(scratch)
        big, small = work / "big.csv", work / "small.csv"
        print(f"generating {args.rows:,} rows ...", flush=True)
        generate(big, args.rows)
        head(big, small, 1_000_000)
        old_input = work / "old-input.csv"
        head(big, old_input, args.old_rows)
        figures: dict[str, object] = {"rows": args.rows, "bytes": big.stat().st_size, "old_rows": args.old_rows}

        runs = {}
        for name, source, target in [("new csv", big, "out.csv"), ("new parquet", big, "out.parquet"),
                                     ("new csv 1M", small, "small-out.csv")]:
            seconds, rss = child([*kestrel, str(source), *columns, "-e", "nan", "-o", str(work / target),
                                  "--progress", "never"])
            rows = args.rows if source == big else 1_000_000
            runs[name] = {"seconds": seconds, "rss": rss, "rows_per_s": rows / seconds}
            print(f"{name:<12} {seconds:8.2f} s {rows / seconds:12,.0f} rows/s  peak RSS {rss / 2**20:7.1f} MiB", flush=True)

        old = work / "old_cli.py"
        old.write_text(subprocess.run(["git", "show", f"{OLD_CLI}:python/kestrel/cli.py"], cwd=ROOT,
                                      capture_output=True, text=True, check=True).stdout)
        env = {**os.environ, "PYTHONPATH": str(work)}
        seconds, previous = 0.0, old_input
        for i, spec in enumerate(COLUMNS):
            column, unit = spec.split(":")
            target = work / f"old-{i}.csv"
            took, _ = child([sys.executable, "-c", "import sys, old_cli; sys.exit(old_cli.main(sys.argv[1:]))",
                             str(previous), "-c", column, "-t", unit, "-e", "nan", "-o", str(target),
                             "--progress", "never"], env)
            seconds += took
            previous = target
        runs["old csv"] = {"seconds": seconds, "rows_per_s": args.old_rows / seconds}
        print(f"{'old csv':<12} {seconds:8.2f} s {args.old_rows / seconds:12,.0f} rows/s (three runs)", flush=True)

    speedup = runs["new csv"]["rows_per_s"] / runs["old csv"]["rows_per_s"]
    memory = runs["new csv"]["rss"] / runs["new csv 1M"]["rss"]
    figures["runs"] = runs
    figures["speedup"], figures["rss_ratio"] = speedup, memory
    lines = [
        f"kestrel command line: {args.rows:,} rows x 3 measurement columns ({figures['bytes'] / 2**20:,.0f} MiB of CSV)",
        "",
        f"{'run':<12} {'seconds':>8} {'rows/s':>12} {'peak RSS MiB':>13}",
        *(f"{name:<12} {r['seconds']:>8.2f} {r['rows_per_s']:>12,.0f} "
          + (f"{r['rss'] / 2**20:>13.1f}" if "rss" in r else f"{'-':>13}") for name, r in runs.items()),
        "",
        f"rows/s, new CSV over old: {speedup:.1f}x  (target >= 20x) {'PASS' if speedup >= 20 else 'MISS'}",
        f"peak RSS, {args.rows:,} rows over 1,000,000: {memory:.2f}x  (target <= 2x) {'PASS' if memory <= 2 else 'MISS'}",
    ]
    text = "\n".join(lines) + "\n"
    print(text, end="")
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "cli.txt").write_text(text)
    (args.out / "cli.json").write_text(json.dumps(figures, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
