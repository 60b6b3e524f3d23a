"""A column with 1% foot-and-inch marks against a plain one, through kestrel.normalize.

    .venv/bin/python bench/shapes.py [--n 1000000] [--rounds 9] [--share 0.01] [--threads N]

The plain column holds heights in centimetres ("170 cm", "165.5cm"); the
marked one is the same column with a share of its rows written in feet and
inches as people type them ("5'7\"", "6'", "5 ft 7", "69\""), drawn from the
heights of 4'10" to 6'6" (a few hundred distinct texts, as in real data).
Three runs, as a pyarrow string array and as a list, in interleaved rounds
(the order turns each round, the collector off); the best round of each
gives ns per item and the ratios:

    plain            the plain column, no option
    plain shapes     the plain column, shapes=True (the cost of the option itself)
    marked shapes    the marked column, shapes=True

Then both columns under shapes=True with the tag pass's first run naming the unknown tags against
a second run over those rows naming them (an A/B of kestrel.tag_pass.TagPass.name_first).
Then the marked column, shapes=True, with the commonest marks read by the column module itself
against every marked text left to the Python reader (an A/B of kestrel.shapes.module_marks).
Then the marked column, shapes=True, with the whole-number marks read by their own pattern
against the general patterns alone (an A/B of kestrel.shapes.TypedShapes._plain_marks).
A last pair prices the check for numbers in a plain list on the core's route:
kestrel.normalize(rounding="steps") against `_kestrel_core` alone. The figures go to standard output and are
added to bench/results/shapes.txt.
"""

from __future__ import annotations

import argparse
import gc
import random
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import kestrel


def columns(n: int, share: float, seed: int = 11) -> tuple[list[str], list[str]]:
    rng = random.Random(seed)
    plain, marked = [], []
    forms = ("{f}'{i}\"", "{f}' {i}\"", "{f}'{i}", "{f} ft {i}", "{f}\u2032{i}\u2033", "{t}\"")
    for _ in range(n):
        cm = rng.randrange(1470, 1990) / 10
        text = f"{cm:g} cm" if rng.random() < 0.5 else f"{cm:g}cm"
        plain.append(text)
        if rng.random() < share:
            inches = rng.randrange(58, 79)
            form = rng.choice(forms)
            text = form.format(f=inches // 12, i=inches % 12, t=inches)
        marked.append(text)
    return plain, marked


def best_of(runs: dict[str, Callable[[], Any]], rounds: int) -> dict[str, float]:
    best = dict.fromkeys(runs, float("inf"))
    names = list(runs)
    gc.disable()
    try:
        for r in range(rounds):
            for name in names[r % len(names):] + names[: r % len(names)]:
                start = time.perf_counter()
                runs[name]()
                best[name] = min(best[name], time.perf_counter() - start)
    finally:
        gc.enable()
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--share", type=float, default=0.01)
    parser.add_argument("--threads", type=int, default=None, help="the column module's threads (default: all)")
    args = parser.parse_args()
    import pyarrow as pa

    plain, marked = columns(args.n, args.share)
    threads: dict[str, Any] = {} if args.threads is None else {"threads": args.threads}
    lines = [f"shapes: {args.n:,} heights, {args.share:.0%} in feet and inches, best of {args.rounds} rounds, "
             f"threads={args.threads or 'all'}"]
    for kind, make in (("pyarrow", pa.array), ("list", list)):
        if kind == "list" and args.threads is not None:
            continue
        p, m = make(plain), make(marked)
        got = kestrel.normalize(m, "cm", errors="nan", shapes=True)
        read = sum(1 for x in (got.to_pylist() if kind == "pyarrow" else got) if x == x)
        best = best_of({
            "plain": lambda p=p: kestrel.normalize(p, "cm", errors="nan", **threads),
            "plain shapes": lambda p=p: kestrel.normalize(p, "cm", errors="nan", shapes=True, **threads),
            "marked shapes": lambda m=m: kestrel.normalize(m, "cm", errors="nan", shapes=True, **threads),
        }, args.rounds)
        base = best["plain"]
        lines.append(f"  {kind} (marked column: {read:,} of {args.n:,} read)")
        for name, seconds in best.items():
            lines.append(f"    {name:<14} {seconds / args.n * 1e9:8.1f} ns/item  {seconds / base:5.2f}x plain")
        lines.append(f"    marked / plain shapes: {best['marked shapes'] / best['plain shapes']:.2f}x")
    # The tag pass under the options: its first run naming the unknown tags (findings) against a
    # second run over the rows with an unknown tag to name them, on both columns, interleaved.
    from kestrel.tag_pass import TagPass

    named_first = TagPass.run

    def second_run(fn: Callable[[], Any]) -> Callable[[], Any]:
        def run() -> Any:
            def without(self: TagPass, *a: Any, **k: Any) -> Any:
                self.name_first = False
                return named_first(self, *a, **k)

            TagPass.run = without  # type: ignore[method-assign]
            try:
                return fn()
            finally:
                TagPass.run = named_first  # type: ignore[method-assign]
        return run

    p, m = pa.array(plain), pa.array(marked)
    runs: dict[str, Callable[[], Any]] = {}
    for name, col in (("plain", p), ("marked", m)):
        def once(col: Any = col) -> Any:
            return kestrel.normalize(col, "cm", errors="nan", shapes=True, **threads)
        assert once().equals(second_run(once)())
        runs[f"{name}, first run"] = once
        runs[f"{name}, second run"] = second_run(once)
    best = best_of(runs, args.rounds)
    lines.append("  pyarrow, shapes=True: the first run names the unknown tags / a second run names them")
    for name in ("plain", "marked"):
        for how in ("first run", "second run"):
            seconds = best[f"{name}, {how}"]
            lines.append(f"    {name + ', ' + how:<20} {seconds / args.n * 1e9:8.1f} ns/item  "
                         f"{seconds / best[f'{name}, second run']:5.2f}x")
    lines.append(f"    marked / plain: {best['marked, first run'] / best['plain, first run']:.2f}x first run, "
                 f"{best['marked, second run'] / best['plain, second run']:.2f}x second run")
    # The column module's own reading of the marks against the Python reader's, interleaved.
    from kestrel import call as call_module

    m = pa.array(marked)
    module_marks = call_module.module_marks

    def python_reader() -> Any:
        call_module.module_marks = lambda options, units: None  # type: ignore[assignment]
        try:
            return kestrel.normalize(m, "cm", errors="nan", shapes=True, **threads)
        finally:
            call_module.module_marks = module_marks

    def in_module() -> Any:
        return kestrel.normalize(m, "cm", errors="nan", shapes=True, **threads)

    assert in_module().equals(python_reader())
    best = best_of({"module": in_module, "python reader": python_reader}, args.rounds)
    lines.append("  pyarrow, marked column, shapes=True: marks read by the column module / by the Python reader")
    for name, seconds in best.items():
        lines.append(f"    {name:<14} {seconds / args.n * 1e9:8.1f} ns/item  "
                     f"{seconds / best['python reader']:5.2f}x")
    # The whole-number marks' own pattern against the general patterns alone, interleaved, with every
    # marked text left to the Python reader.
    from kestrel.shapes import TypedShapes

    own = TypedShapes._plain_marks

    def general() -> Any:
        TypedShapes._plain_marks = lambda self, t: None  # type: ignore[method-assign]
        try:
            return python_reader()
        finally:
            TypedShapes._plain_marks = own  # type: ignore[method-assign]

    best = best_of({"own pattern": python_reader, "general": general}, args.rounds)
    lines.append("  pyarrow, marked column, shapes=True, the Python reader: whole-number marks by their own "
                 "pattern / general")
    for name, seconds in best.items():
        lines.append(f"    {name:<14} {seconds / args.n * 1e9:8.1f} ns/item  {seconds / best['general']:5.2f}x")
    # The same A/B on the slow reader alone: the marked column's distinct texts, each read once.
    from kestrel import core
    from kestrel.exact_units import exact_units
    from kestrel.options import TextOptions
    from kestrel.slow_reader import SlowReader

    distinct = sorted(set(marked) - set(plain))
    arguments, fallback = core.prepare("cm", kestrel.CATALOGUE, "nan", None)
    table = exact_units(kestrel.CATALOGUE, "cm", arguments.unit_map, arguments.target_mult, arguments.target_offset)

    def read_all(general: bool) -> None:
        reader = SlowReader(TextOptions(shapes=True), table, 1, False, fallback)
        if general:
            reader._shapes.plain_marks = None  # type: ignore[union-attr]
        for text in distinct:
            reader.read(text)

    best = best_of({"own pattern": lambda: read_all(False), "general": lambda: read_all(True)}, 5 * args.rounds)
    lines.append(f"  the slow reader alone, {len(distinct)} distinct marked texts each read once")
    for name, seconds in best.items():
        lines.append(f"    {name:<14} {seconds / len(distinct) * 1e6:8.1f} µs/text  {seconds / best['general']:5.2f}x")
    # The price of reading numbers in lists on the core's route (rounding="steps"): the core, then one
    # pass over the results for a NaN, against the core alone.

    p = list(plain)
    best = best_of({
        "core alone": lambda: core.normalize(p, "cm", errors="nan"),
        "normalize": lambda: kestrel.normalize(p, "cm", errors="nan", rounding="steps"),
    }, args.rounds)
    lines.append("  list, rounding='steps': kestrel.normalize against _kestrel_core alone (the check for numbers)")
    for name, seconds in best.items():
        lines.append(f"    {name:<14} {seconds / args.n * 1e9:8.1f} ns/item  {seconds / best['core alone']:5.2f}x")
    text = "\n".join(lines)
    print(text)
    out = Path(__file__).resolve().parent / "results" / "shapes.txt"
    with out.open("a", encoding="utf-8") as f:
        f.write(text + "\n\n")


if __name__ == "__main__":
    main()
