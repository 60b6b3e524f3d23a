"""The command line on a CSV of very many columns and few rows, with and without its wide-input paths.

    .venv/bin/python bench/cli_wide.py [--columns 200000] [--rows 3] [--rounds 3]

Writes a CSV of COLUMNS columns (a header and ROWS rows), then runs the
command line in this process on it, converting one column, in rounds that
alternate two ways of reading it: "per column" as the command line read such
files before (the reader finds a type for every field of the first record to
count them, and the CSV writer takes each input column on its own per batch)
and "whole" as it reads them now (the fields counted from the delimiters and
checked by the reader on two single columns, and each batch handed to the
writer as one record batch). Prints the best of the rounds of
each and their ratio; the output files are compared byte for byte.
"""

from __future__ import annotations

import argparse
import filecmp
import tempfile
import time
from pathlib import Path
from typing import Any

from kestrel.cli import main, sources


def write_input(path: Path, columns: int, rows: int) -> None:
    with path.open("w", encoding="utf-8") as f:
        f.write(",".join(f"c{i}" for i in range(columns)) + "\n")
        for r in range(rows):
            f.write(",".join(f"{(i + r) % 97} kg" if i % 2 == 0 else "x" for i in range(columns)) + "\n")


def run(path: Path, out: Path, whole: bool) -> float:
    estimated = sources.CsvSource._estimated_fields
    batches = sources.CsvSource.batches
    if not whole:
        def per_column(self: Any) -> Any:
            for batch in batches(self):
                batch.strings = None
                yield batch

        sources.CsvSource._estimated_fields = lambda self, block: None  # type: ignore[method-assign]
        sources.CsvSource.batches = per_column  # type: ignore[method-assign]
    try:
        t = time.perf_counter()
        assert main([str(path), "-c", "c0:g", "-o", str(out)]) == 0
        return time.perf_counter() - t
    finally:
        sources.CsvSource._estimated_fields = estimated  # type: ignore[method-assign]
        sources.CsvSource.batches = batches  # type: ignore[method-assign]


def bench() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--columns", type=int, default=200_000)
    parser.add_argument("--rows", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "wide.csv"
        write_input(path, args.columns, args.rows)
        best = {True: float("inf"), False: float("inf")}
        for k in range(args.rounds):
            for whole in ((True, False) if k % 2 else (False, True)):
                best[whole] = min(best[whole], run(path, Path(folder) / f"out-{whole}.csv", whole))
        assert filecmp.cmp(Path(folder) / "out-True.csv", Path(folder) / "out-False.csv", shallow=False)
    print(f"{args.columns} columns, {args.rows} rows, best of {args.rounds}: per column {best[False]:.2f} s, "
          f"whole {best[True]:.2f} s, ratio {best[True] / best[False]:.3f}")


if __name__ == "__main__":
    bench()
