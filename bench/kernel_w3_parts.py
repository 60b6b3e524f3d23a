"""W3's sources one at a time: the kernel on one thread against fast_float
alone (on the texts without their tags), interleaved in one process, on
columns of one kind of number each, so that what W3's ratio is made of
shows:

  m17     17-digit mantissas, the point anywhere, 30% with an exponent
  exp     1 to 17 digits, exponents over the whole binary64 range
  vectors the decimal test vectors, and the three kinds of them:
  short     at most 19 digits
  zeros     more than 19 digits, at most 19 after the leading zeros
  long      more than 19 significant digits

    .venv/bin/python bench/kernel_w3_parts.py [OTHER.so ...] [--n 100000] [--rounds 11]

Every build must give the installed one's bits on every item. A column of
one kind takes the loop its mean text length picks (kernel.cpp): `short`
alone averages under twelve bytes and takes the plain-token loop, which the
vectors in W3 do not.
"""

from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path

import numpy as np
import pyarrow as pa

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import kernel_ab  # noqa: E402
import workloads  # noqa: E402
from ab import best_of, load  # noqa: E402


def significant(text: str) -> int:
    return len(re.split("[eE]", text)[0].replace(".", "").lstrip("+-").lstrip("0"))


def digits(text: str) -> int:
    return sum(c.isdigit() for c in re.split("[eE]", text)[0])


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("others", nargs="*", help="other builds of _kestrel_columns (.so or folder)")
    p.add_argument("--n", type=int, default=100_000)
    p.add_argument("--rounds", type=int, default=11)
    args = p.parse_args(argv)

    import _kestrel_columns as installed  # type: ignore[import-not-found]

    mods = {"kernel": installed}
    for k, path in enumerate(args.others):
        mods[f"B{k}"] = load(path, f"b{k}", "_kestrel_columns")
    rng = np.random.default_rng(3)
    vectors, _ = workloads.test_vectors(rng)
    pools = {
        "m17": workloads._mantissas17(rng, args.n),
        "exp": workloads._exponents(rng, args.n),
        "vectors": vectors,
        "short": [v for v in vectors if digits(v) <= 19],
        "zeros": [v for v in vectors if digits(v) > 19 and significant(v) <= 19],
        "long": [v for v in vectors if significant(v) > 19],
    }
    reader = kernel_ab.Reader()
    calls = {}
    for name, pool in pools.items():
        numbers = pool if len(pool) == args.n else workloads._pick(rng, pool, args.n)
        texts = workloads._tagged(rng, numbers, tuple(workloads.MASS_UNITS))
        wl = workloads.Workload(name, name, texts, workloads.MASS_UNITS, workloads.MASS_TARGET_MULT)
        column = pa.array(texts, type=pa.string())
        want = None
        for tag, mod in mods.items():
            calls[f"{name} {tag}"] = kernel_ab.kernel_call(mod, wl, column)
            got = kernel_ab.bits(calls[f"{name} {tag}"]()[0])
            if want is None:
                want = got
            elif not np.array_equal(got, want):
                print(f"{name}: {tag} gives other bits than the installed build", file=sys.stderr)
                return 1
        plain = pa.array(kernel_ab.untagged(texts), type=pa.string())
        calls[f"{name} fast_float"] = reader.make_fast_float(plain)[0]
    best = best_of(calls, args.rounds)
    print(f"best of {args.rounds} rounds, ns per item, n={args.n:,}, one thread")
    for name in pools:
        ff = best[f"{name} fast_float"]
        row = "  ".join(f"{tag} {best[f'{name} {tag}'] / args.n * 1e9:7.2f} ({best[f'{name} {tag}'] / ff:.3f})"
                        for tag in mods)
        print(f"  {name:8s} fast_float {ff / args.n * 1e9:7.2f}  {row}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
