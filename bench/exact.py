"""rounding="exact" against rounding="steps": the cost of the correctly rounded conversion.

For each workload W1 to W6 the column module converts the same texts in both
modes, side by side in one process, interleaved, best of N: as a pyarrow
string array (the column route) and as a list of str (the list route), on
one thread so that the pool's scheduling does not blur the figure. A third
pair times `kestrel.normalize` on the list as a user calls it (exact: the
column module's list route; steps: `_kestrel_core`), with the catalogue's
exact factors. Prints ns per item and the exact / steps ratio.

    .venv/bin/python bench/exact.py [--quick] [--rows N] [--repeat N] [--other DIR]

`--other DIR` (a folder or file holding another build of _kestrel_columns,
such as main's) times that build's two modes in the same rounds, so that
one run gives the before and after of a change.

Under callgrind (`bash bench/exact_callgrind.sh`), `--callgrind "W1 column
exact"` makes only that call, once per repeat, with collection on only
during the calls: instructions per item are repeatable on a loaded machine
where times are not.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
from pathlib import Path
from typing import Any, Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))

import pyarrow as pa  # noqa: E402

import _kestrel_columns  # noqa: E402
import kestrel  # noqa: E402
import workloads  # noqa: E402
from ab import best_of, load  # noqa: E402

NAMES = ("W1", "W2", "W3", "W4", "W5m1", "W5m2", "W6")


def module_call(w: workloads.Workload, column: object, rounding: str,
                module: Any = _kestrel_columns) -> Callable[[], Any]:
    return lambda: module.normalize(column, w.unit_map, w.target_mult, w.target_offset, w.mode,
                                    w.require_tag, w.fallback, threads=1, rounding=rounding)


def profile(call: Callable[[], Any], repeat: int) -> int:
    """Calls `call` once to warm up, then `repeat` times with callgrind's
    collection on only during the calls (the floor extension's toggle)."""
    here = Path(__file__).resolve().parent
    subprocess.run(["bash", str(here / "floor" / "build.sh"), sys.executable], check=True, capture_output=True)
    sys.path.insert(0, str(here / "floor" / "build"))
    import _bench_floor  # type: ignore[import-not-found]

    call()
    for _ in range(repeat):
        _bench_floor.toggle_collect()
        out = call()
        _bench_floor.toggle_collect()
        del out
    return 0


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="fewer rows and repeats")
    p.add_argument("--rows", type=int, default=None)
    p.add_argument("--repeat", type=int, default=None)
    p.add_argument("--callgrind", metavar="CALL",
                   help='under valgrind --tool=callgrind --collect-atstart=no: make only this call '
                        '("W1 column exact", "W3 list steps", ...), collecting only during it')
    p.add_argument("--other", metavar="DIR", help="another build of _kestrel_columns, timed in the same rounds")
    args = p.parse_args(argv)
    rows = args.rows or (100_000 if args.quick else 1_000_000)
    repeat = args.repeat or (5 if args.quick else 11)
    if args.callgrind:
        name, route, rounding = args.callgrind.split()
        w = workloads.build(name, rows)
        column = pa.array(w.strings, pa.string()) if route == "column" else w.strings
        return profile(module_call(w, column, rounding), repeat)
    builds = {"": _kestrel_columns}
    if args.other:
        builds["other "] = load(args.other, "other", "_kestrel_columns")
    print(f"exact / steps, {rows} rows, best of {repeat} interleaved rounds, one thread (ns per item)")
    print(f"{'workload':<8} {'route':<14} {'steps':>8} {'exact':>8} {'ratio':>7}")
    for name in NAMES:
        w = workloads.build(name, rows)
        routes = {"column": pa.array(w.strings, pa.string()), "list": w.strings}
        for route, column in routes.items():
            calls = {build + rounding: module_call(w, column, rounding, module)
                     for build, module in builds.items() for rounding in ("steps", "exact")}
            best = best_of(calls, repeat)
            for build in builds:
                steps, exact = best[build + "steps"], best[build + "exact"]
                print(f"{name:<8} {build + route:<14} {1e9 * steps / rows:8.2f} {1e9 * exact / rows:8.2f} "
                      f"{exact / steps:7.3f}")
    # A user's list in the catalogue: kg from mixed mass texts.
    texts = workloads.mass_tokens(rows)
    best = best_of({"steps": lambda: kestrel.normalize(texts, "kg", errors="nan", rounding="steps"),
                    "exact": lambda: kestrel.normalize(texts, "kg", errors="nan", rounding="exact")}, repeat)
    steps, exact = best["steps"], best["exact"]
    print(f"{'catalogue':<8} {'package':<14} {1e9 * steps / rows:8.2f} {1e9 * exact / rows:8.2f} {exact / steps:7.3f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
