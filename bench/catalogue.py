"""The cost of the catalogue and the tag pass, as ratios measured side by side in one process.

    .venv/bin/python bench/catalogue.py [--baseline main] [--n 1000000] [--rounds 9]

Two copies of the `kestrel` package run in one process: the installed one and
the Python files of `--baseline` (a git revision, read with `git archive`),
which share the compiled modules. Each round times every case once for each
copy, in an order rotated by the round; the best of the rounds is kept and
the ratio printed (> 1: this build is slower). Cases:

* one-item call: `kestrel.normalize(["5 kg"], "g")`, the list route;
* a column (pyarrow, N rows) of plain tags, one with 1% prefixed or compound
  tags the table does not list ("3 Gg", "2 kg/m³"... read by the tag pass),
  and one with 1% unreadable texts under errors="nan";
* the 1% column against the plain one in this build (the tag pass's own cost).
"""

from __future__ import annotations

import argparse
import gc
import importlib
import io
import subprocess
import sys
import tarfile
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent


def load_package(python_dir: Path | None) -> Any:
    """`kestrel` from `python_dir` (None: the installed one), imported apart from any other copy."""
    for name in [m for m in sys.modules if m == "kestrel" or m.startswith("kestrel.")]:
        del sys.modules[name]
    if python_dir is not None:
        sys.path.insert(0, str(python_dir))
    try:
        return importlib.import_module("kestrel")
    finally:
        if python_dir is not None:
            sys.path.remove(str(python_dir))


def baseline_dir(revision: str, into: Path) -> Path:
    archive = subprocess.run(["git", "-C", str(ROOT), "archive", revision, "python"], check=True,
                             capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        tar.extractall(into, filter="data")
    return into / "python"


def best(fn: Callable[[], object], number: int) -> float:
    gc.disable()
    try:
        start = time.perf_counter()
        for _ in range(number):
            fn()
        return (time.perf_counter() - start) / number
    finally:
        gc.enable()


def columns(n: int) -> dict[str, Any]:
    import pyarrow as pa

    plain = ["12.5 kg", "3 lb", "7g", "100 mg", "2.25 oz", "0.5 t", "81 kgs", "4 grams"]
    tagged = ["3 Gg", "2 Mg", "7 ng", "5 hg", "1.5 KGS", "4 dag"]
    rows = [plain[i % len(plain)] for i in range(n)]
    with_tags, with_bad = list(rows), list(rows)
    for k, i in enumerate(range(37, n, 100)):
        with_tags[i] = tagged[k % len(tagged)]
        with_bad[i] = "x"
    return {"plain": pa.array(rows), "1% tags": pa.array(with_tags), "1% bad": pa.array(with_bad)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--baseline", default="main")
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        old = load_package(baseline_dir(args.baseline, Path(tmp)))
        new = load_package(None)
        cols = columns(args.n)
        cases: dict[str, Callable[[Any], Callable[[], object]]] = {
            "one-item call": lambda k: lambda: k.normalize(["5 kg"], "g"),
            "column, plain": lambda k: lambda: k.normalize(cols["plain"], "g"),
            "column, 1% bad, nan": lambda k: lambda: k.normalize(cols["1% bad"], "g", errors="nan"),
        }
        numbers = {"one-item call": 20_000}
        times: dict[tuple[str, str], float] = {}
        own = {"plain": float("inf"), "1% tags": float("inf")}
        for r in range(args.rounds):
            order = [(name, which) for name in cases for which in ("baseline", "this build")]
            order = order[r % len(order):] + order[: r % len(order)]
            for name, which in order:
                fn = cases[name](old if which == "baseline" else new)
                t = best(fn, numbers.get(name, 3))
                times[name, which] = min(times.get((name, which), float("inf")), t)
            for key in (("plain", "1% tags") if r % 2 == 0 else ("1% tags", "plain")):
                own[key] = min(own[key], best(lambda c=cols[key]: new.normalize(c, "g"), 3))
        print(f"n = {args.n}, best of {args.rounds} rounds, baseline {args.baseline}")
        for name in cases:
            a, b = times[name, "baseline"], times[name, "this build"]
            unit, scale = ("µs", 1e6) if name == "one-item call" else ("ms", 1e3)
            print(f"{name:24} baseline {a * scale:9.2f} {unit}  this build {b * scale:9.2f} {unit}  ratio {b / a:5.2f}")
        print(f"{'1% tags / plain':24} {own['1% tags'] * 1e3:9.2f} ms / {own['plain'] * 1e3:9.2f} ms"
              f"  ratio {own['1% tags'] / own['plain']:5.2f}")


if __name__ == "__main__":
    main()
