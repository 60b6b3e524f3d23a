"""Interleaved A/B timing of two builds of _kestrel_core in one process.

    .venv/bin/python bench/ab.py A.so B.so [--n 300000] [--rounds 11]
        [--workloads W1 W2 ...] [--layout compact|scattered] [--floor]

Both extension files are loaded side by side (as `a._kestrel_core` and
`b._kestrel_core`: the init function is found from the last name component,
so one file can be loaded under two names). Every round calls each build
once per workload, in an order rotated by the round, with the collector off
and each result freed outside the timed region. Prints best-of-rounds ns per
item for A and B and the ratio B/A (> 1: B is slower), and checks that both
builds give the same bits on every item. Timings on a shared machine drift
by tens of percent; only the ratio of one run is meant to be compared.

Build a second copy with bench/ab_build.sh (a worktree of another commit, or
the working tree with a change).
"""

from __future__ import annotations

import argparse
import gc
import importlib.machinery
import importlib.util
import math
import sys
import time
from array import array
from pathlib import Path
from typing import Any, Callable

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import contenders  # noqa: E402
import workloads  # noqa: E402


def load(path: str, package: str, module: str = "_kestrel_core") -> Any:
    """The extension module `module` in `path` (a .so or a folder holding
    one), loaded as `package.module`, beside any other copy."""
    so = Path(path)
    if so.is_dir():
        so = next(so.glob(f"{module}*.so"))
    name = f"{package}.{module}"
    loader = importlib.machinery.ExtensionFileLoader(name, str(so))
    spec = importlib.util.spec_from_file_location(name, str(so), loader=loader)
    assert spec is not None
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


def best_of(calls: dict[str, Callable[[], Any]], rounds: int, collect_every: int = 1) -> dict[str, float]:
    """The best seconds per call of each contender over `rounds` rounds.
    Every round calls each once, in an order rotated by the round, with the
    collector off; each result is freed outside the timed region, and the
    collector runs after every `collect_every` rounds (calls of a few
    microseconds take many rounds, and a collection after each would
    dominate the run)."""
    names = list(calls)
    best = dict.fromkeys(names, math.inf)
    gc_was_on = gc.isenabled()
    gc.disable()
    try:
        for r in range(rounds):
            for name in names[r % len(names):] + names[:r % len(names)]:
                fn = calls[name]
                t0 = time.perf_counter_ns()
                result = fn()
                t1 = time.perf_counter_ns()
                del result
                best[name] = min(best[name], (t1 - t0) * 1e-9)
            if r % collect_every == collect_every - 1:
                gc.collect()
    finally:
        if gc_was_on:
            gc.enable()
    return best


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("a")
    p.add_argument("b")
    p.add_argument("--n", type=int, default=300_000)
    p.add_argument("--rounds", type=int, default=11)
    p.add_argument("--workloads", nargs="*", default=list(workloads.BUILDERS))
    p.add_argument("--layout", choices=workloads.LAYOUTS, default="compact")
    p.add_argument("--floor", action="store_true", help="time the floor extension as well")
    args = p.parse_args(argv)
    mods = {"A": load(args.a, "a"), "B": load(args.b, "b")}
    wls = [workloads.build(w, args.n, args.layout) for w in args.workloads]

    calls: dict[str, Any] = {}
    for wl in wls:
        for tag, mod in mods.items():
            calls[f"{tag}/{wl.name}"] = contenders.make_kestrel(mod, wl)
        if args.floor:
            calls[f"floor/{wl.name}"] = contenders.make_floor(contenders.load_floor(), wl)
    for wl in wls:
        got = [array("d", calls[f"{tag}/{wl.name}"]()).tobytes() for tag in mods]
        if got[0] != got[1]:
            print(f"{wl.name}: the builds give different results", file=sys.stderr)
            return 1

    best = {name: t / args.n * 1e9 for name, t in best_of(calls, args.rounds).items()}

    head = f"{'workload':8}  {'A ns':>7}  {'B ns':>7}  {'B/A':>6}"
    print(head + ("  floor  A/floor  B/floor" if args.floor else ""))
    for wl in wls:
        a, b = best[f"A/{wl.name}"], best[f"B/{wl.name}"]
        line = f"{wl.name:8}  {a:7.1f}  {b:7.1f}  {b / a:6.3f}"
        if args.floor:
            f = best[f"floor/{wl.name}"]
            line += f"  {f:5.1f}  {a / f:7.2f}  {b / f:7.2f}"
        print(line)
    print(f"n={args.n:,}, best of {args.rounds} interleaved rounds, layout {args.layout}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
