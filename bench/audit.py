"""Cost of `kestrel.audit` against `kestrel.normalize` on the same column.

Both run on the same pyarrow string column (W1: clean mass tokens; W5: 20%
bad items of every kind), with the column module's default threads and with
one thread, in interleaved rounds (round r runs the two in an order rotated
by r, the collector off during a call). Figures are best of the rounds; the
ratio audit / normalize is the one to read (target: at most 1.2).

    .venv/bin/python bench/audit.py [--quick] [--rows N] [--rounds K]

Writes results/audit.txt and results/audit.json (audit-quick.* with --quick).
"""

from __future__ import annotations

import argparse
import gc
import json
import sys
import time
from collections.abc import Callable
from pathlib import Path

import pyarrow as pa

sys.path.insert(0, str(Path(__file__).resolve().parent))
import workloads  # noqa: E402

import kestrel  # noqa: E402

TARGET = 1.2


def best(calls: dict[str, Callable[[], object]], rounds: int) -> dict[str, list[float]]:
    samples: dict[str, list[float]] = {name: [] for name in calls}
    names = list(calls)
    for r in range(rounds):
        for name in names[r % len(names):] + names[: r % len(names)]:
            gc.disable()
            start = time.perf_counter()
            result = calls[name]()
            elapsed = time.perf_counter() - start
            gc.enable()
            del result
            samples[name].append(elapsed)
    return samples


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="200,000 rows, 5 rounds")
    parser.add_argument("--rows", type=int)
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "results")
    args = parser.parse_args()
    rows = args.rows or (200_000 if args.quick else 1_000_000)
    rounds = args.rounds or (5 if args.quick else 11)

    lines = [f"audit vs normalize: {rows:,} rows of a pyarrow string column, best of {rounds} rounds", ""]
    lines.append(f"{'workload':<10} {'threads':>7} {'normalize ms':>13} {'audit ms':>9} {'ratio':>6}  target <= {TARGET}")
    figures = []
    for workload in (workloads.w1(rows), workloads.w5(rows, 1)):
        column = pa.array(workload.strings, pa.string())
        units = workload.unit_map
        for threads in (None, 1):
            calls: dict[str, Callable[[], object]] = {
                "normalize": lambda: kestrel.normalize(column, "kg", units=units, errors="nan", threads=threads),
                "audit": lambda: kestrel.audit(column, "kg", units=units, errors="nan", threads=threads),
            }
            samples = best(calls, rounds)
            n, a = min(samples["normalize"]), min(samples["audit"])
            ratio = a / n
            shown = "all" if threads is None else str(threads)
            verdict = "PASS" if ratio <= TARGET else "MISS"
            lines.append(f"{workload.name:<10} {shown:>7} {n * 1e3:>13.1f} {a * 1e3:>9.1f} {ratio:>6.2f}  {verdict}")
            figures.append({"workload": workload.name, "threads": shown, "rows": rows, "ratio": ratio,
                            "samples": samples})
    text = "\n".join(lines) + "\n"
    print(text, end="")
    args.out.mkdir(parents=True, exist_ok=True)
    stem = "audit-quick" if args.quick else "audit"
    (args.out / f"{stem}.txt").write_text(text)
    (args.out / f"{stem}.json").write_text(json.dumps(figures, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
