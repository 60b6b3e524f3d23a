"""What the tag pass costs a call under the reading options (kestrel.call.Call), side by side in one process.

    .venv/bin/python bench/tag_pass_options.py [--n 1000000] [--rounds 9]   (one thread)

`Call` with a `UnitTable` runs the tag pass (the column module's pass counts
its reasons, then only the rows with an unknown tag are read again); with the
same unit map as a raw dictionary it runs the module alone, as every call under
options did before. Both run rounding="steps" so that they hand the module the
same arguments. Columns: texts whose tags the table lists (the pass has nothing
to do), and the same with 1% tags it lacks ("KGS", "Mg"). Every round times
each route once per column, in an order rotated by the round, with the collector
off; prints best-of-rounds ns per row and the ratio table/raw (> 1: the tag pass
costs more), and checks that the rows both routes read have the same bits.
The machine is shared: only the ratios of one run are meant to be compared.
"""

from __future__ import annotations

import argparse
import gc
import random
import time
from collections.abc import Callable
from typing import Any

import numpy as np
import pyarrow as pa

from kestrel import CATALOGUE
from kestrel.call import Call
from kestrel.core import prepare
from kestrel.options import TextOptions


def column(n: int, share: float, rng: random.Random) -> Any:
    listed = ["kg", "g", "lb", "oz", "t", "mg"]
    lacking = ["KGS", "Mg", "Lbs", "Kilograms"]
    texts = []
    for _ in range(n):
        tag = rng.choice(lacking) if rng.random() < share else rng.choice(listed)
        texts.append(f"{rng.randint(0, 99999) / 100} {tag}")
    return pa.array(texts)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--n", type=int, default=1_000_000)
    p.add_argument("--rounds", type=int, default=9)
    args = p.parse_args()
    rng = random.Random(7)
    arguments, fallback = prepare("kg", CATALOGUE, "nan", None)
    options = TextOptions(decimal=".", shapes=True)  # an option on: the route of every call under options
    table = Call(CATALOGUE, "kg", arguments.unit_map, arguments.target_mult, arguments.target_offset, 1, False,
                 fallback, options, "steps")
    raw = table._replace(units=dict(arguments.unit_map))
    columns = {"listed tags": column(args.n, 0.0, rng), "1% tags lacking": column(args.n, 0.01, rng)}
    routes: dict[str, Call] = {"raw": raw, "table": table}
    best: dict[tuple[str, str], float] = {}
    runs: list[tuple[str, str, Callable[[], Any]]] = [
        (c, r, (lambda col=col, call=call: call.run(col, reasons=True, threads=1)))
        for c, col in columns.items() for r, call in routes.items()
    ]
    for name, col in columns.items():
        a, a_codes = raw.run(col, reasons=True)
        b, b_codes = table.run(col, reasons=True)
        same = np.frombuffer(a_codes, np.uint8) == np.frombuffer(b_codes, np.uint8)
        assert (np.frombuffer(a, np.uint64)[same] == np.frombuffer(b, np.uint64)[same]).all(), name
    gc.disable()
    try:
        for k in range(args.rounds):
            for c, r, run in runs[k % len(runs):] + runs[: k % len(runs)]:
                start = time.perf_counter_ns()
                result = run()
                took = time.perf_counter_ns() - start
                del result
                best[c, r] = min(best.get((c, r), float("inf")), took / args.n)
    finally:
        gc.enable()
    print(f"{'column':<18} {'raw ns/row':>11} {'table ns/row':>13} {'table/raw':>10}")
    for c in columns:
        print(f"{c:<18} {best[c, 'raw']:>11.1f} {best[c, 'table']:>13.1f} {best[c, 'table'] / best[c, 'raw']:>10.3f}")


if __name__ == "__main__":
    main()
