"""One-item `kestrel.normalize` calls: what a caller converting one text at a time pays per call.

    .venv/bin/python bench/one_item.py [--rounds 2000] [--to g]

Times, side by side in one process, interleaved (the order rotated every
round), the collector off, best of the rounds:

  list exact     kestrel.normalize(["5 kg"], to)                      (the default rounding)
  list steps     kestrel.normalize(["5 kg"], to, rounding="steps")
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
    args = p.parse_args(argv)
    to, text = args.to, args.text

    calls: dict[str, Callable[[], Any]] = {
        "list exact": lambda: kestrel.normalize([text], to),
        "list steps": lambda: kestrel.normalize([text], to, rounding="steps"),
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
    width = max(map(len, best))
    print(f"{text!r} into {to!r}, best of {args.rounds} interleaved rounds")
    for name, seconds in best.items():
        print(f"  {name:<{width}}  {seconds * 1e6:9.2f} us")
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
