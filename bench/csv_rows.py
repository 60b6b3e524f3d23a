"""The CSV sink's step of one batch: its rows as text and written to a file, two ways side by side.

    .venv/bin/python bench/csv_rows.py [--rows 228000] [--rounds 15] [--other DIR]

One batch of the shape bench/cli.py writes (an id and three measurement
texts handed over as their record batch, the three converted float64
columns beside them; 228,000 rows, about what an 8 MiB piece of that CSV
holds) is written, in one process, interleaved, best of --rounds:

  one buffer   csv_rows(...): the rows gathered into one fresh Buffer, os.write
  pieces       csv_rows(..., parts=True): each task's rows where its thread
               wrote them, in a kept block, os.writev of the pieces

each on one thread and on the pool, to a temporary file (truncated
between rounds), the last three batches' texts held meanwhile as the
writer's queue holds them. Prints ms per batch and the ratio pieces / one buffer.
`--other DIR` also times the module found in DIR (another build's
_kestrel_columns*.so, loaded under its own name) in one buffer mode: the
ratio of this build to that one on the same batch.
"""

from __future__ import annotations

import argparse
from collections import deque
import importlib.machinery
import importlib.util
import os
import tempfile
import time
from pathlib import Path
from typing import Any

import numpy as np
import pyarrow as pa

import _kestrel_columns
from kestrel.cli.sinks import row_pieces, write_all


#: Batches alive at once beside the one being written (the writer's queue and the write under way).
HELD = 3


def batch(rows: int) -> tuple[Any, list[Any]]:
    """The texts as the CSV reader gives them, and three float columns (17 digits, a few NaN)."""
    rng = np.random.default_rng(3)
    texts = {
        "id": pa.array(np.arange(rows)).cast(pa.string()),
        "weight": pa.array([f"{x:.2f}oz" for x in rng.random(rows) * 1000]),
        "temperature": pa.array([f"{x:.2f}degC" for x in rng.random(rows) * 50]),
        "humidity": pa.array([f"{x:.2f} pct" for x in rng.random(rows) * 500]),
    }
    values = []
    for scale in (0.028349523125, 1.0, 0.01):
        v = rng.random(rows) * 1000 * scale
        v[rng.random(rows) < 0.02] = np.nan
        values.append(v)
    return pa.record_batch(list(texts.values()), names=list(texts)), values


def load(folder: Path) -> Any:
    path = next(folder.glob("_kestrel_columns*.so"))
    # Loaded under a name of its own (the init function is found from the last name component).
    loader = importlib.machinery.ExtensionFileLoader("other._kestrel_columns", str(path))
    spec = importlib.util.spec_from_file_location("other._kestrel_columns", path, loader=loader)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=228_000)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--other", type=Path, help="a folder holding another build of _kestrel_columns")
    args = parser.parse_args()
    rows = args.rows
    records, values = batch(rows)
    columns = [records, *((v, "nan", False) for v in values)]
    other = load(args.other) if args.other else None

    # As in the command line's pipeline, the texts of the last HELD batches are still alive (in the
    # writer's queue) when the next is written: fresh Buffers do not come back as the same pages.
    held: dict[str, deque[Any]] = {}

    def one_buffer(module: Any, threads: int | None, fd: int, name: str) -> None:
        text = module.csv_rows(columns, rows, ",", threads=threads)
        write_all(fd, text)
        held.setdefault(name, deque(maxlen=HELD)).append(text)

    def pieces(module: Any, threads: int | None, fd: int, name: str) -> None:
        text = row_pieces(*module.csv_rows(columns, rows, ",", threads=threads, parts=True))
        write_all(fd, text)
        held.setdefault(name, deque(maxlen=HELD)).append(text)

    ways: dict[str, Any] = {}
    for threads in (1, None):
        label = "one thread" if threads == 1 else "pool"
        ways[f"one buffer, {label}"] = (one_buffer, _kestrel_columns, threads)
        ways[f"pieces, {label}"] = (pieces, _kestrel_columns, threads)
        if other is not None:
            ways[f"other build, one buffer, {label}"] = (one_buffer, other, threads)
    assert bytes(_kestrel_columns.csv_rows(columns, rows, ",")) == b"".join(
        row_pieces(*_kestrel_columns.csv_rows(columns, rows, ",", parts=True)))
    best = dict.fromkeys(ways, float("inf"))
    with tempfile.TemporaryFile() as out:
        fd = out.fileno()
        for r in range(args.rounds):
            names = list(ways)
            names = names[r % len(names):] + names[:r % len(names)]
            for name in names:
                step, module, threads = ways[name]
                os.ftruncate(fd, 0)
                os.lseek(fd, 0, os.SEEK_SET)
                start = time.perf_counter()
                step(module, threads, fd, name)
                best[name] = min(best[name], time.perf_counter() - start)
    print(f"{rows:,} rows a batch, best of {args.rounds}, interleaved; {os.cpu_count()} CPUs, "
          f"load average {os.getloadavg()[0]:.0f}")
    for name, seconds in best.items():
        print(f"  {name:<34} {seconds * 1e3:7.2f} ms")
    for label in ("one thread", "pool"):
        print(f"  pieces / one buffer, {label:<11} {best[f'pieces, {label}'] / best[f'one buffer, {label}']:7.3f}")
        if other is not None:
            print(f"  this / other build, {label:<12} "
                  f"{best[f'one buffer, {label}'] / best[f'other build, one buffer, {label}']:7.3f}")


if __name__ == "__main__":
    main()
