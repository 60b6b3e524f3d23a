"""Benchmark suite of _kestrel_core.fast_fused_normalize.

Times the module on workloads W1 to W6 against its anchors, side by side in
one process with interleaved runs (round r calls every contender once, in an
order rotated by r), and reports best-of-k per-item costs and their ratios:

  floor        the benchmark-only C extension doing only the unavoidable work
  float        list(map(float, numbers)) on W2's bare numbers
  pure Python  reference.normalize (regex, float(), dict lookup, bounds)
  pandas       Series.str.extract + to_numeric + mapped factors
  polars       str.extract + cast + joined factors
  pint         Quantity(text).to("kg"), on a small subsample

plus the per-item cost from 1e3 to 1e7 items and the peak memory of one call
(memprobe.py, in child processes). Writes results/bench.json and bench.png
(bench-quick.* with --quick) and prints the tables with PASS/MISS per target.

Run through `make bench` (bench/run.sh), or directly:
    .venv/bin/python bench/bench.py [--quick] [--out DIR] [--skip GROUP ...]
"""

from __future__ import annotations

import argparse
import gc
import json
import math
import os
import platform
import struct
import subprocess
import sys
import sysconfig
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import contenders  # noqa: E402
import reference  # noqa: E402
import report  # noqa: E402
import workloads  # noqa: E402
from workloads import Workload  # noqa: E402

GROUPS = ("core", "scattered", "python", "frames", "pint", "scaling", "memory")


@dataclass(frozen=True)
class Plan:
    """Sizes and repeat counts of one run."""

    n_core: int
    repeats_core: int
    n_python: int
    n_frames: int
    repeats_slow: int
    n_pint: int
    scaling_sizes: tuple[int, ...]
    memory_sizes: tuple[int, ...]
    n_check: int = 3000


FULL = Plan(n_core=1_000_000, repeats_core=11, n_python=100_000, n_frames=200_000,
            repeats_slow=3, n_pint=10_000,
            scaling_sizes=(10**3, 10**4, 10**5, 10**6, 10**7),
            memory_sizes=(10**3, 10**4, 10**5, 10**6, 10**7))
QUICK = Plan(n_core=100_000, repeats_core=5, n_python=10_000, n_frames=20_000,
             repeats_slow=2, n_pint=1_000,
             scaling_sizes=(10**3, 10**4, 10**5, 10**6),
             memory_sizes=(10**4, 10**6))


# ---------------------------------------------------------------- timing

def interleaved(calls: dict[str, Callable[[], Any]], repeats: int,
                inner: dict[str, int] | None = None) -> dict[str, list[float]]:
    """Seconds per call of each contender, round-robin over `repeats` rounds
    with the order rotated every round. `inner` gives a contender several
    back-to-back calls per round, of which the best counts: a fast call
    right after a slow Python one otherwise runs on caches and allocator
    pools the slow one has just churned. The collector is off while a call
    runs; each result is dropped outside the timed region."""
    names = list(calls)
    inner = inner or {}
    times: dict[str, list[float]] = {name: [] for name in names}
    gc_was_on = gc.isenabled()
    gc.disable()
    try:
        for r in range(repeats):
            for name in names[r % len(names):] + names[:r % len(names)]:
                fn, best = calls[name], math.inf
                for _ in range(inner.get(name, 1)):
                    t0 = time.perf_counter_ns()
                    result = fn()
                    t1 = time.perf_counter_ns()
                    del result
                    best = min(best, (t1 - t0) * 1e-9)
                times[name].append(best)
            gc.collect()
    finally:
        if gc_was_on:
            gc.enable()
    return times


FAST_INNER = 3  # back-to-back calls of the module per round among slow anchors


def _fast(calls: dict[str, Any]) -> dict[str, int]:
    return {name: FAST_INNER for name in calls if name.startswith("kestrel/")}


def cold_call(fn: Callable[[], Any]) -> float:
    """Seconds of one first call (nothing cached yet)."""
    gc.collect()
    t0 = time.perf_counter_ns()
    result = fn()
    t1 = time.perf_counter_ns()
    del result
    return (t1 - t0) * 1e-9


def summary(samples: list[float], n: int) -> dict[str, Any]:
    """Best and median per-item nanoseconds of one contender."""
    s = sorted(samples)
    return {"n": n, "best_s": s[0], "median_s": s[len(s) // 2], "runs": len(s),
            "ns_per_item": s[0] / n * 1e9, "median_ns_per_item": s[len(s) // 2] / n * 1e9,
            "samples_s": samples}


# ---------------------------------------------------------------- checks

def _same(a: float, b: float, rel: float = 0.0) -> bool:
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    if rel:
        return math.isclose(a, b, rel_tol=rel)
    return struct.pack("<d", a) == struct.pack("<d", b)


def compare(name: str, got: list[float], want: list[float], strings: list[Any],
            rel: float = 0.0) -> dict[str, Any]:
    """Items where a contender's result differs from the pure-Python one
    (bit for bit, or within a relative tolerance)."""
    bad = [i for i, (a, b) in enumerate(zip(got, want)) if not _same(a, b, rel)]
    if len(got) != len(want):
        bad.append(min(len(got), len(want)))
    examples = [{"index": i, "text": strings[i] if i < len(strings) else None,
                 "got": repr(got[i]) if i < len(got) else None,
                 "reference": repr(want[i]) if i < len(want) else None} for i in bad[:3]]
    return {"contender": name, "checked": len(want), "mismatches": len(bad), "examples": examples}


def nan_share(values: list[float]) -> float:
    return sum(1 for v in values if v != v) / len(values) if values else 0.0


# ---------------------------------------------------------------- groups

def run_core(plan: Plan, mod: Any, floor: Any, wls: list[Workload], out: dict[str, Any]) -> None:
    """Module and floor on every workload, float() on W2, all interleaved."""
    calls: dict[str, Callable[[], Any]] = {}
    for wl in wls:
        if mod is not None:
            calls[f"kestrel/{wl.name}"] = contenders.make_kestrel(mod, wl)
        calls[f"floor/{wl.name}"] = contenders.make_floor(floor, wl)
    calls["float/W2"] = contenders.make_float_map(workloads.bare_numbers(plan.n_core))
    print(f"core: {len(calls)} contenders x {plan.repeats_core} rounds at n={plan.n_core:,}",
          flush=True)
    times = interleaved(calls, plan.repeats_core)
    out["core"] = {key: summary(t, plan.n_core) for key, t in times.items()}
    # First call on fresh copies of the non-ASCII list: includes CPython's
    # one-off caching of each str's UTF-8 form.
    w4 = next(wl for wl in wls if wl.name == "W4")
    cold = {}
    for name, make in (("kestrel", None if mod is None else
                        (lambda wl: contenders.make_kestrel(mod, wl))),
                       ("floor", lambda wl: contenders.make_floor(floor, wl))):
        if make is not None:
            fresh = w4.with_strings(workloads._fresh(w4.strings))
            cold[name] = cold_call(make(fresh)) / plan.n_core * 1e9
    out["w4_cold_ns_per_item"] = cold


def run_scattered(plan: Plan, mod: Any, floor: Any, wls: list[Workload], out: dict[str, Any]) -> None:
    """Module and floor on every workload with the texts laid out as a
    reader of delimited lines leaves them (workloads.scattered), beside the
    compact lists: the same texts, other addresses."""
    calls: dict[str, Callable[[], Any]] = {}
    for wl in wls:
        laid = wl.with_strings(workloads.scattered(wl.strings))
        for layout, w in (("compact", wl), ("scattered", laid)):
            if mod is not None:
                calls[f"kestrel/{layout}/{wl.name}"] = contenders.make_kestrel(mod, w)
            calls[f"floor/{layout}/{wl.name}"] = contenders.make_floor(floor, w)
    print(f"scattered: {len(calls)} contenders x {plan.repeats_core} rounds at n={plan.n_core:,}",
          flush=True)
    times = interleaved(calls, plan.repeats_core)
    out["layouts"] = {key: summary(t, plan.n_core) for key, t in times.items()}


def run_python(plan: Plan, mod: Any, wls: list[Workload], out: dict[str, Any]) -> None:
    """Module and the pure-Python normaliser on a subsample of each workload."""
    calls: dict[str, Callable[[], Any]] = {}
    for wl in wls:
        sub = wl.with_strings(wl.strings[:plan.n_python])
        if mod is not None:
            calls[f"kestrel/{wl.name}"] = contenders.make_kestrel(mod, sub)
        calls[f"python/{wl.name}"] = contenders.make_pure_python(sub)
    print(f"python: {len(calls)} contenders x {plan.repeats_slow} rounds at n={plan.n_python:,}",
          flush=True)
    times = interleaved(calls, plan.repeats_slow, _fast(calls))
    out["python"] = {key: summary(t, plan.n_python) for key, t in times.items()}


def run_frames(plan: Plan, mod: Any, wls: list[Workload], out: dict[str, Any]) -> None:
    """Module, pandas and polars on a subsample of each workload."""
    calls: dict[str, Callable[[], Any]] = {}
    for wl in wls:
        sub = wl.with_strings(wl.strings[:plan.n_frames])
        if mod is not None:
            calls[f"kestrel/{wl.name}"] = contenders.make_kestrel(mod, sub)
        calls[f"pandas/{wl.name}"] = contenders.make_pandas(sub)
        calls[f"polars/{wl.name}"] = contenders.make_polars(sub)
    print(f"frames: {len(calls)} contenders x {plan.repeats_slow} rounds at n={plan.n_frames:,}",
          flush=True)
    times = interleaved(calls, plan.repeats_slow, _fast(calls))
    out["frames"] = {key: summary(t, plan.n_frames) for key, t in times.items()}


def run_pint(plan: Plan, mod: Any, w1: Workload, out: dict[str, Any]) -> None:
    """Module and pint on the first items of W1."""
    sub = w1.with_strings(w1.strings[:plan.n_pint])
    calls: dict[str, Callable[[], Any]] = {"pint/W1": contenders.make_pint(sub)}
    if mod is not None:
        calls["kestrel/W1"] = contenders.make_kestrel(mod, sub)
    print(f"pint: {len(calls)} contenders x {plan.repeats_slow} rounds at n={plan.n_pint:,}",
          flush=True)
    times = interleaved(calls, plan.repeats_slow, _fast(calls))
    out["pint"] = {key: summary(t, plan.n_pint) for key, t in times.items()}


def scaling_repeats(n: int) -> int:
    return max(5, min(100, 2_000_000 // n))


def token_file(folder: Path, strings: list[str]) -> Path:
    """W1's tokens of one size, one per line, for a memory probe child."""
    path = folder / f"w1-{len(strings)}.txt"
    if not path.exists():
        path.write_text("\n".join(strings), encoding="utf-8")
    return path


def run_scaling(plan: Plan, mod: Any, floor: Any, w1_core: Workload | None,
                out: dict[str, Any], files: Path | None) -> None:
    """W1's per-item cost at each size, module and floor interleaved; also
    leaves the token files of the memory sizes in `files`."""
    rows = []
    for n in plan.scaling_sizes:
        wl = w1_core if w1_core is not None and len(w1_core.strings) == n else workloads.w1(n)
        if files is not None and n in plan.memory_sizes:
            token_file(files, wl.strings)
        calls: dict[str, Callable[[], Any]] = {"floor": contenders.make_floor(floor, wl)}
        if mod is not None:
            calls["kestrel"] = contenders.make_kestrel(mod, wl)
        k = scaling_repeats(n)
        print(f"scaling: n={n:,}, {k} rounds", flush=True)
        times = interleaved(calls, k)
        rows.append({"n": n, **{name: summary(t, n) for name, t in times.items()}})
        del wl, calls
        gc.collect()
    out["scaling"] = rows


def run_memory(plan: Plan, have_module: bool, out: dict[str, Any], files: Path) -> None:
    """Peak RSS of one call per size and contender, each in a fresh child
    process (a second call in the same process would reuse the freed
    memory of the first and look smaller)."""
    rows = []
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536")
    names = (["kestrel"] if have_module else []) + ["floor"]
    for n in plan.memory_sizes:
        print(f"memory: n={n:,}, one child process per contender", flush=True)
        path = files / f"w1-{n}.txt"
        if not path.exists():
            token_file(files, workloads.mass_tokens(n))
        row: dict[str, Any] = {"n": n, "results": {}}
        for name in names:
            proc = subprocess.run([sys.executable, str(HERE / "memprobe.py"), str(path), name],
                                  env=env, capture_output=True, text=True, check=False)
            if proc.returncode != 0:
                row["error"] = f"{name}: " + proc.stderr.strip()[-2000:]
                continue
            row["results"].update(json.loads(proc.stdout)["results"])
        path.unlink()
        rows.append(row)
    out["memory"] = rows


def run_checks(plan: Plan, mod: Any, wls: list[Workload], out: dict[str, Any],
               groups: set[str]) -> None:
    """Each contender's results against the pure-Python ones, first items."""
    checks = []
    for wl in wls:
        sub = wl.with_strings(wl.strings[:plan.n_check])
        want = reference.normalize(*sub.args())
        makers: list[tuple[str, Callable[[], Any]]] = []
        if mod is not None:
            makers.append(("kestrel", contenders.make_kestrel(mod, sub)))
        if "frames" in groups:
            makers += [("pandas", contenders.make_pandas(sub)), ("polars", contenders.make_polars(sub))]
        if "pint" in groups and wl.name == "W1":
            makers.append(("pint", contenders.make_pint(sub.with_strings(sub.strings[:500]))))
        for name, call in makers:
            try:
                got = call()
            except Exception as exc:  # a failing contender is a finding, not a crash
                checks.append({"contender": name, "workload": wl.name, "error": repr(exc)})
                continue
            # pint converts through its own factor arithmetic: last-bit
            # differences are expected there, and only there.
            row = compare(name, got, want[:len(got)], sub.strings,
                          rel=1e-12 if name == "pint" else 0.0)
            row["workload"] = wl.name
            checks.append(row)
        out.setdefault("nan_share", {})[wl.name] = nan_share(want)
    out["checks"] = checks


# ---------------------------------------------------------------- machine

def machine() -> dict[str, Any]:
    """What the figures were measured on."""
    info: dict[str, Any] = {
        "python": sys.version.replace("\n", " "),
        "python_implementation": platform.python_implementation(),
        "python_config": sysconfig.get_config_var("CONFIG_ARGS"),
        "python_cflags": sysconfig.get_config_var("OPT"),
        "platform": platform.platform(),
        "cpu_count": os.cpu_count(),
        "cpus_usable": len(os.sched_getaffinity(0)),
        "date": time.strftime("%Y-%m-%d %H:%M:%S %z"),
    }
    try:
        lscpu = subprocess.run(["lscpu"], capture_output=True, text=True, check=False).stdout
        for line in lscpu.splitlines():
            key, _, value = line.partition(":")
            if key.strip() in ("Model name", "CPU(s)", "Thread(s) per core", "L2 cache",
                               "L3 cache", "Hypervisor vendor"):
                info["lscpu " + key.strip()] = value.strip()
    except OSError:
        pass
    for lib in ("numpy", "pandas", "polars", "pint", "matplotlib"):
        try:
            info[lib] = __import__(lib).__version__
        except ImportError:
            info[lib] = None
    try:
        import polars
        info["polars_threads"] = polars.thread_pool_size()
    except (ImportError, AttributeError):
        pass
    return info


# ---------------------------------------------------------------- main

def parse_args(argv: list[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="smaller sizes, fewer rounds (< 1 min)")
    p.add_argument("--out", type=Path, default=HERE / "results", help="folder for JSON and PNG")
    p.add_argument("--skip", nargs="*", default=[], choices=GROUPS, help="groups to leave out")
    return p.parse_args(argv)


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    plan = QUICK if args.quick else FULL
    groups = set(GROUPS) - set(args.skip)
    started = time.perf_counter()
    mod, where = contenders.load_kestrel()
    floor = contenders.load_floor()
    print(f"module: {where}", flush=True)
    out: dict[str, Any] = {"plan": plan.__dict__, "quick": args.quick, "module": where,
                           "machine": machine()}

    print(f"building workloads at n={plan.n_core:,}", flush=True)
    wls = workloads.all_workloads(plan.n_core)
    out["workloads"] = {wl.name: {"title": wl.title, "utf8_bytes_per_item": wl.utf8_bytes_per_item(),
                                  "mode": wl.mode, "units": len(wl.unit_map), **wl.notes}
                        for wl in wls}
    run_checks(plan, mod, wls, out, groups)
    if "core" in groups:
        run_core(plan, mod, floor, wls, out)
    if "scattered" in groups:
        run_scattered(plan, mod, floor, wls, out)
    if "python" in groups:
        run_python(plan, mod, wls, out)
    if "frames" in groups:
        run_frames(plan, mod, wls, out)
    if "pint" in groups:
        run_pint(plan, mod, wls[0], out)
    w1_core = wls[0]
    del wls
    gc.collect()
    with tempfile.TemporaryDirectory(prefix="kestrel-bench-") as tmp:
        files = Path(tmp) if "memory" in groups else None
        if "scaling" in groups:
            run_scaling(plan, mod, floor, w1_core, out, files)
        del w1_core
        gc.collect()
        if files is not None:
            run_memory(plan, mod is not None, out, files)
    out["seconds"] = time.perf_counter() - started

    out["targets"] = report.targets(out)
    text = report.tables(out)
    print(text)
    args.out.mkdir(parents=True, exist_ok=True)
    stem = "bench-quick" if args.quick else "bench"
    (args.out / f"{stem}.json").write_text(json.dumps(out, indent=1) + "\n")
    (args.out / f"{stem}.txt").write_text(text + "\n")
    chart = report.chart(out, args.out / f"{stem}.png")
    print(f"wrote {args.out / (stem + '.json')}, {args.out / (stem + '.txt')}"
          + (f", {chart}" if chart else "") + f" in {out['seconds']:.0f} s")
    if mod is None:
        print("the module is not built: only the anchors were measured", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
