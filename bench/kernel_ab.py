"""The column kernel on one thread against its yard sticks, interleaved in
one process: builds of _kestrel_columns (the installed one, and any others
given), the bench reader (bench/reader) and fast_float alone.

    .venv/bin/python bench/kernel_ab.py [OTHER.so ...] [--n 1000000] [--rounds 15]
        [--workloads W1 W2 W3]

Each workload's texts become one pyarrow string column, built before any
timing. Every round calls each contender once per workload, in an order
rotated by the round, with the collector off (ab.best_of); the best round counts. The
contenders:

  kernel     _kestrel_columns.normalize(column, ..., threads=1), values only
  B:<name>   the same call into another build of the module (A/B)
  reader     the bench reader on the same column (W1, W2: the plain shapes)
  fast_float fast_float::from_chars on the same texts without their tags

Before timing, every build must give the installed one's bits on every
item, and the bench reader the kernel's bits on every item it reads (it
reads every item of W1 and W2). Prints ns per item and the ratios the
kernel's targets are set in: kernel / reader on W1 and W2, kernel on W3 /
fast_float on W3's untagged numbers.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import math
import re
import subprocess
import sys
from pathlib import Path
from typing import Any, Callable

import numpy as np
import pyarrow as pa

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import workloads  # noqa: E402
from ab import best_of, load  # noqa: E402

Call = Callable[[], Any]


class Reader:
    """The bench reader library, built by bench/reader/build.sh."""

    class Table(ctypes.Structure):
        _fields_ = [("slots", ctypes.c_double * (5 * 16)), ("seed", ctypes.c_uint64),
                    ("target_mult", ctypes.c_double), ("target_offset", ctypes.c_double)]

    def __init__(self) -> None:
        out = subprocess.run(["bash", str(HERE / "reader" / "build.sh")], check=True,
                             capture_output=True, text=True).stdout.strip()
        self.lib = ctypes.CDLL(out)
        p = ctypes.c_void_p
        self.lib.reader_table_make.argtypes = [p, p, p, ctypes.c_int, ctypes.c_double, ctypes.c_double]
        self.lib.reader_read.argtypes = [p, p, ctypes.c_size_t, p, p, p]
        self.lib.reader_fast_float.argtypes = [p, p, ctypes.c_size_t, p]

    def table(self, wl: workloads.Workload) -> "Reader.Table":
        """The workload's unit table, with its fallback as the key of bare numbers."""
        absent = (math.nan, 0.0, None, None)  # a NaN factor: bare numbers are unknown
        keys, specs = [0], [self._spec(wl.unit_map.get(wl.fallback, absent))]
        for key, spec in wl.unit_map.items():
            raw = key.encode()
            if len(raw) < 8:
                keys.append(int.from_bytes(raw, "little"))
                specs.append(self._spec(spec))
        t = Reader.Table()
        k = np.array(keys, dtype=np.uint64)
        s = np.array(specs, dtype=np.float64)
        if not self.lib.reader_table_make(ctypes.addressof(t), k.ctypes.data, s.ctypes.data, len(keys),
                                          wl.target_mult, wl.target_offset):
            raise RuntimeError("no seed separates the table's keys")
        return t

    @staticmethod
    def _spec(spec: workloads.UnitSpec) -> list[float]:
        mult, offset, lo, hi = spec
        return [mult, offset, -math.inf if lo is None else lo, math.inf if hi is None else hi]

    @staticmethod
    def _column(column: pa.Array) -> tuple[int, int, int]:
        assert column.type == pa.string() and column.offset == 0 and column.null_count == 0
        _, offsets, data = column.buffers()
        return offsets.address, data.address, len(column)

    def make_read(self, column: pa.Array, table: "Reader.Table") -> tuple[Call, np.ndarray, np.ndarray]:
        offsets, data, n = self._column(column)
        values = np.empty(n, dtype=np.float64)
        read = np.empty(n, dtype=np.uint8)
        fn, t, v, r = self.lib.reader_read, ctypes.addressof(table), values.ctypes.data, read.ctypes.data

        def call() -> Any:
            # The call holds what the library writes to and reads from.
            assert column is not None and table is not None and values is not None and read is not None
            return fn(offsets, data, n, t, v, r)
        return call, values, read

    def make_fast_float(self, column: pa.Array) -> tuple[Call, np.ndarray]:
        offsets, data, n = self._column(column)
        values = np.empty(n, dtype=np.float64)
        fn, v = self.lib.reader_fast_float, values.ctypes.data

        def call() -> Any:
            assert column is not None and values is not None
            return fn(offsets, data, n, v)
        return call, values


_TAG = re.compile(r"\s*[A-Za-z%]+$")


def untagged(texts: list[str]) -> list[str]:
    """The texts without their trailing unit tag and the space before it."""
    return [_TAG.sub("", t) for t in texts]


def kernel_call(mod: Any, wl: workloads.Workload, column: pa.Array) -> Call:
    fn = mod.normalize
    args = (column, wl.unit_map, wl.target_mult, wl.target_offset, wl.mode, wl.require_tag, wl.fallback)
    return lambda: fn(*args, threads=1)


def bits(values: Any) -> np.ndarray:
    return np.frombuffer(memoryview(values), dtype=np.uint64)


def profile(call: Call, rounds: int) -> int:
    """Calls `call` `rounds` times with callgrind's collection on only
    during the calls (through the floor extension's toggle)."""
    subprocess.run(["bash", str(HERE / "floor" / "build.sh"), sys.executable], check=True,
                   capture_output=True)
    sys.path.insert(0, str(HERE / "floor" / "build"))
    import _bench_floor  # type: ignore[import-not-found]

    call()
    for _ in range(rounds):
        _bench_floor.toggle_collect()
        out = call()
        _bench_floor.toggle_collect()
        del out
    return 0


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("others", nargs="*", help="other builds of _kestrel_columns (.so or folder)")
    p.add_argument("--n", type=int, default=1_000_000)
    p.add_argument("--rounds", type=int, default=15)
    p.add_argument("--workloads", nargs="*", default=["W1", "W2", "W3"])
    p.add_argument("--callgrind", metavar="CONTENDER",
                   help='under valgrind --tool=callgrind --collect-atstart=no: call only this contender '
                        '(e.g. "W1 kernel"), once per round, collecting only during its calls')
    args = p.parse_args(argv)

    import _kestrel_columns as installed  # type: ignore[import-not-found]

    mods = {"kernel": installed}
    for k, path in enumerate(args.others):
        mods[f"B{k}:{Path(path).name if Path(path).is_dir() else Path(path).parent.name}"] = load(path, f"b{k}", "_kestrel_columns")
    reader = Reader()

    calls: dict[str, Call] = {}
    for name in args.workloads:
        wl = workloads.build(name, args.n)
        column = pa.array(wl.strings, type=pa.string())
        results = {}
        for tag, mod in mods.items():
            calls[f"{name} {tag}"] = kernel_call(mod, wl, column)
            results[tag] = bits(calls[f"{name} {tag}"]()[0])
        for tag, got in results.items():
            if not np.array_equal(got, results["kernel"]):
                print(f"{name}: {tag} gives other bits than the installed build on "
                      f"{int((got != results['kernel']).sum())} items", file=sys.stderr)
                return 1
        plain = pa.array(untagged(wl.strings), type=pa.string())
        calls[f"{name} fast_float"] = reader.make_fast_float(plain)[0]
        # The bench reader makes failures NaN, nothing else, over at most 16 keys.
        if wl.mode != 1 or wl.require_tag or len(wl.unit_map) >= 16:
            continue
        read, values, was_read = reader.make_read(column, reader.table(wl))
        read()
        refused = int((was_read == 0).sum())
        mine = bits(values)
        same = (mine == results["kernel"]) | (was_read == 0)
        if not same.all():
            bad = int(np.flatnonzero(~same)[0])
            print(f"{name}: the bench reader gives other bits than the kernel, first at item {bad} "
                  f"({wl.strings[bad]!r})", file=sys.stderr)
            return 1
        print(f"{name}: bench reader bit-checked on {args.n - refused:,} of {args.n:,} items", flush=True)
        if refused == 0:
            calls[f"{name} reader"] = read
    gc.collect()

    if args.callgrind:
        return profile(calls[args.callgrind], args.rounds)
    names = list(calls)
    best = best_of(calls, args.rounds)

    print(f"best of {args.rounds} rounds, ns per item, n={args.n:,}, one thread")
    for name in names:
        print(f"  {name:28s} {best[name] / args.n * 1e9:7.2f}")
    print("ratios")
    for name in args.workloads:
        for tag in mods:
            key = f"{name} {tag}"
            if f"{name} reader" in best:
                print(f"  {key:28s} / reader     {best[key] / best[f'{name} reader']:.3f}")
            print(f"  {key:28s} / fast_float {best[key] / best[f'{name} fast_float']:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
