"""How long `import kestrel` takes in a fresh interpreter, best of N, beside another copy of the package.

    .venv/bin/python bench/import_time.py [--rounds 21] [--before DIR]

Each round starts a new interpreter per copy, in an order rotated by the
round, and times `import kestrel` inside it (interpreter start-up excluded).
DIR is a folder holding another `kestrel` package (for instance
`git archive <commit> python/kestrel | tar -x -C /tmp/old` and DIR
/tmp/old/python); it runs against the same compiled modules, from the
installed package. Prints best-of-rounds milliseconds, the ratio after/before,
and the kestrel modules each copy imports. For where the time goes, run
`python -X importtime -c "import kestrel"`. The machine is shared: compare the
ratio of one run, not milliseconds across runs.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

CHILD = (
    "import sys, time, json\n"
    "t = time.perf_counter()\n"
    "import kestrel\n"
    "took = time.perf_counter() - t\n"
    "print(json.dumps([took, sorted(m for m in sys.modules if m.startswith('kestrel'))]))\n"
)


def once(path: str | None) -> tuple[float, list[str]]:
    env = dict(os.environ)
    if path is not None:
        env["PYTHONPATH"] = path
    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, env=env, check=True)
    took, modules = json.loads(done.stdout)
    return float(took), modules


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rounds", type=int, default=21)
    p.add_argument("--before", help="a folder holding another kestrel package to compare with")
    args = p.parse_args()
    copies: dict[str, str | None] = {"installed": None}
    if args.before:
        copies = {"before": args.before, "installed": None}
    best = dict.fromkeys(copies, float("inf"))
    modules: dict[str, list[str]] = {}
    names = list(copies)
    for k in range(args.rounds):
        for name in names[k % len(names):] + names[: k % len(names)]:
            took, modules[name] = once(copies[name])
            best[name] = min(best[name], took)
    for name in names:
        print(f"{name:<10} {best[name] * 1e3:7.2f} ms  {len(modules[name])} kestrel modules: {' '.join(modules[name])}")
    if args.before:
        print(f"installed/before: {best['installed'] / best['before']:.3f}")


if __name__ == "__main__":
    main()
