"""The column route with number marks against its plain speed.

    .venv/bin/python bench/marks.py [--n 1000000] [--rounds 9] [--threads 1] [--workloads M1 ...]

Each workload is a pair: plain texts read with the default marks, and the
same quantities written with a decimal comma or digit groups read with
decimal= / thousands=. Both go through `_kestrel_columns.normalize` as a
pyarrow string array and as a list, in interleaved rounds (the order turns
each round, the collector off); the best round of each gives ns per item and
the ratio marked / plain. Both must give the same bits. The figures go to
standard output and bench/results/marks.txt.

    M1  "12.5kg" / "12.5 kg" (W1's shapes)       against "12,5kg" / "12,5 kg", decimal=","
    M2  "1234.5 kg"                               against "1,234.5 kg", thousands=","
    M3  "1234567.25 kg"                           against "1 234 567,25 kg", decimal=",", thousands=" "
    M4  "12 kg" (no mark in the number)           the same texts under decimal=","
"""

from __future__ import annotations

import argparse
import gc
import random
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import _kestrel_columns

UNITS = {"kg": (1.0, 0.0, 0.0, None), "g": (0.001, 0.0, 0.0, None), "lb": (0.45359237, 0.0, None, None)}


def workloads(n: int, seed: int = 7) -> list[tuple[str, list[str], list[str], dict[str, Any]]]:
    rng = random.Random(seed)
    m1p, m1m, m2p, m2m, m3p, m3m, m4 = [], [], [], [], [], [], []
    for i in range(n):
        a, b = rng.randrange(1, 1000), rng.randrange(0, 100)
        unit = ("kg", "g", "lb")[i % 3]
        space = " " if i % 2 else ""
        m1p.append(f"{a}.{b}{space}{unit}")
        m1m.append(f"{a},{b}{space}{unit}")
        c = rng.randrange(1000, 1_000_000)
        m2p.append(f"{c}.{b} {unit}")
        m2m.append(f"{c:,}.{b} {unit}")
        d = rng.randrange(1_000_000, 1_000_000_000)
        m3p.append(f"{d}.{b} {unit}")
        m3m.append(f"{d:,}".replace(",", " ") + f",{b} {unit}")
        m4.append(f"{a}{space}{unit}")
    return [
        ("M1", m1p, m1m, {"decimal": ","}),
        ("M2", m2p, m2m, {"thousands": ","}),
        ("M3", m3p, m3m, {"decimal": ",", "thousands": " "}),
        ("M4", m4, m4, {"decimal": ","}),
    ]


def timed(fn: Callable[[], Any]) -> tuple[float, Any]:
    gc.disable()
    try:
        start = time.perf_counter_ns()
        result = fn()
        return time.perf_counter_ns() - start, result
    finally:
        gc.enable()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--workloads", nargs="*", default=["M1", "M2", "M3", "M4"])
    args = parser.parse_args()
    import pyarrow as pa

    lines = [f"marks against plain, {args.n} items, best of {args.rounds} rounds, threads={args.threads}",
             f"{'workload':<10}{'input':<8}{'plain ns':>10}{'marked ns':>11}{'ratio':>8}"]
    for name, plain, marked, marks in workloads(args.n):
        if name not in args.workloads:
            continue
        for kind, make in (("arrow", lambda xs: pa.array(xs, pa.string())), ("list", lambda xs: xs)):
            p_col, m_col = make(plain), make(marked)
            calls = {
                "plain": lambda: _kestrel_columns.normalize(p_col, UNITS, 1.0, 0.0, 1, False, "kg",
                                                            threads=args.threads),
                "marked": lambda: _kestrel_columns.normalize(m_col, UNITS, 1.0, 0.0, 1, False, "kg",
                                                             threads=args.threads, **marks),
            }
            best = {"plain": float("inf"), "marked": float("inf")}
            results: dict[str, bytes] = {}
            order = list(calls)
            for r in range(args.rounds):
                for key in order[r % 2:] + order[:r % 2]:
                    ns, (values, _) = timed(calls[key])
                    best[key] = min(best[key], ns / args.n)
                    results[key] = bytes(memoryview(values))
                    del values
            if results["plain"] != results["marked"]:
                raise SystemExit(f"{name} {kind}: marked and plain readings differ")
            lines.append(f"{name:<10}{kind:<8}{best['plain']:>10.1f}{best['marked']:>11.1f}"
                         f"{best['marked'] / best['plain']:>8.3f}")
            print(lines[-1], flush=True)
    out = Path(__file__).resolve().parent / "results" / "marks.txt"
    out.parent.mkdir(exist_ok=True)
    out.write_text("\n".join(lines) + "\n")
    print(lines[0])


if __name__ == "__main__":
    main()
