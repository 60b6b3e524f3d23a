"""One-item `kestrel.normalize` calls: what a caller converting one text at a time pays per call.

    .venv/bin/python bench/one_item.py [--rounds 2000] [--to g]
    .venv/bin/python bench/one_item.py --against DIR [--runs 6]

--against DIR compares this build with another: DIR holds the other build's
package and compiled modules (a copy of `kestrel/` and the two `.so` files of
its site-packages), put first on the path of every other run. The two builds
run in turn, `--runs` times each, in child processes that alternate (one build
loaded per process); each row prints its best for both and their ratio.

Times, side by side in one process, interleaved (the order rotated every
round), the collector off, best of the rounds:

  list exact     kestrel.normalize(["5 kg"], to)                      (the default rounding)
  list steps     kestrel.normalize(["5 kg"], to, rounding="steps")
  list shapes    kestrel.normalize(["5 kg"], to, shapes=True)          (a reading option: the slow reader)
  Series exact   kestrel.normalize(pd.Series(["5 kg"]), to)
  Series steps   the same with rounding="steps"
  module exact   _kestrel_columns.normalize(["5 kg"], ...) with the table's exact units
  module steps   the same with rounding="steps"

The module rows hand the module what the package hands it: the dictionaries
where the module takes no prepared table, the table's cached prepared table
where it does (both are printed when both exist). Each call's result is
checked against the first before timing. Prints microseconds per call.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

import kestrel  # noqa: E402
from ab import best_of  # noqa: E402
from kestrel import _engine  # noqa: E402
from kestrel.catalogue import CATALOGUE  # noqa: E402


def module_calls(to: str, text: str) -> dict[str, Callable[[], Any]]:
    """The column module's own call for one item, in each form this build offers."""
    columns = _engine.columns
    arguments = CATALOGUE.shared_core_arguments(to)
    exact_units = CATALOGUE.exact_arguments(to)
    column = [text]

    def dicts(rounding: str) -> Callable[[], Any]:
        extra: dict[str, Any] = {"rounding": rounding}
        if rounding == "exact":
            extra["exact_units"] = exact_units
        return lambda: columns.normalize(column, arguments.unit_map, arguments.target_mult,
                                         arguments.target_offset, 1, False, to, summary=True, **extra)

    calls = {"module exact (dicts)": dicts("exact"), "module steps (dicts)": dicts("steps")}
    prepared = getattr(CATALOGUE, "prepared", None)
    if prepared is not None:
        for rounding in ("exact", "steps"):
            table = prepared(to, rounding)
            calls[f"module {rounding} (prepared)"] = (
                lambda table=table: columns.normalize(column, table, table.target_mult, table.target_offset, 1,
                                                      False, to, summary=True))
    return calls


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rounds", type=int, default=2000)
    p.add_argument("--to", default="g")
    p.add_argument("--text", default="5 kg")
    p.add_argument("--against", metavar="DIR", help="another build to compare with (see above)")
    p.add_argument("--runs", type=int, default=6, help="child runs of each build with --against")
    p.add_argument("--json", action="store_true", help=argparse.SUPPRESS)  # a child's output
    args = p.parse_args(argv)
    to, text = args.to, args.text
    if args.against:
        return against(args)

    calls: dict[str, Callable[[], Any]] = {
        "list exact": lambda: kestrel.normalize([text], to),
        "list steps": lambda: kestrel.normalize([text], to, rounding="steps"),
        "list shapes": lambda: kestrel.normalize([text], to, shapes=True),
    }
    try:
        import pandas as pd
    except ImportError:
        print("pandas is not installed: the Series rows are left out", file=sys.stderr)
    else:
        series = pd.Series([text])
        calls["Series exact"] = lambda: kestrel.normalize(series, to)
        calls["Series steps"] = lambda: kestrel.normalize(series, to, rounding="steps")
    calls.update(module_calls(to, text))

    # Every form gives the same value, and the warm-up fills every cache before timing.
    values = {name: float(list(fn())[0]) if not name.startswith("module") else float(memoryview(fn()[0])[0])
              for name, fn in calls.items()}
    if len({v.hex() for v in values.values()}) != 1:
        raise SystemExit(f"the calls disagree: {values}")

    best = best_of(calls, args.rounds, collect_every=256)
    if args.json:
        print(json.dumps(best))
        return 0
    width = max(map(len, best))
    print(f"{text!r} into {to!r}, best of {args.rounds} interleaved rounds")
    for name, seconds in best.items():
        print(f"  {name:<{width}}  {seconds * 1e6:9.2f} us")
    return 0


def against(args: argparse.Namespace) -> int:
    """This build and the one in args.against, in child processes taking turns; the best of each row."""
    child = [sys.executable, __file__, "--rounds", str(args.rounds), "--to", args.to, "--text", args.text, "--json"]
    builds = {"this": os.environ.get("PYTHONPATH"), "other": args.against}
    best: dict[str, dict[str, float]] = {"this": {}, "other": {}}
    for run in range(args.runs):
        for build in (("this", "other") if run % 2 == 0 else ("other", "this")):
            env = dict(os.environ)
            if builds[build] is None:
                env.pop("PYTHONPATH", None)
            else:
                env["PYTHONPATH"] = builds[build]  # type: ignore[assignment]
            out = subprocess.run(child, env=env, check=True, capture_output=True, text=True).stdout
            for name, seconds in json.loads(out.splitlines()[-1]).items():
                best[build][name] = min(seconds, best[build].get(name, seconds))
    names = [*best["this"], *(n for n in best["other"] if n not in best["this"])]
    width = max(map(len, names))
    print(f"{args.text!r} into {args.to!r}, best of {args.runs} alternating runs of {args.rounds} rounds, us per call")
    print(f"  {'':<{width}}  {'this':>9}  {'other':>9}  this/other")
    for name in names:
        a, b = best["this"].get(name), best["other"].get(name)
        ratio = f"{a / b:10.3f}" if a is not None and b is not None else ""
        cells = [f"{x * 1e6:9.2f}" if x is not None else f"{'-':>9}" for x in (a, b)]
        print(f"  {name:<{width}}  {cells[0]}  {cells[1]}  {ratio}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
