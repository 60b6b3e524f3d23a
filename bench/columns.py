"""Benchmarks of the column route: _kestrel_columns and kestrel.normalize on
Arrow, polars and pandas columns, against the list path and native anchors.

Groups (each timed in one process, interleaved: round r calls every route
once in an order rotated by r, the collector off during a call, the result
dropped outside the timed region; figures are best of the rounds):

  path     W1, W3, W4 on one thread: the column module on a pyarrow string
           column (and other layouts) against _kestrel_core.fast_fused_normalize
           on the same texts as a list
  threads  W1 on a pyarrow string column with T = 1, 2, 4, 8 and all CPUs
  dict     a dictionary-encoded column (1,000 distinct W1 texts over
           1,000,000 rows) on one thread
  e2e      column in, column out with default threads (polars, pandas,
           pyarrow) against DuckDB, polars and pandas on the same column,
           and the list routes (to_list / tolist -> kestrel.normalize)
  memory   peak RSS of a child converting a 1e7-row pyarrow column
           (column_memprobe.py)

Writes results/columns.txt, columns.json and columns.png (columns-quick.*
with --quick) and prints the tables with PASS/MISS per target.

    .venv/bin/python bench/columns.py [--quick] [--out DIR] [--skip GROUP ...]
"""

from __future__ import annotations

import argparse
import gc
import json
import math
import os
import platform
import subprocess
import sys
import tempfile
import time
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Any, Callable

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import column_report  # noqa: E402
import column_routes as routes  # noqa: E402
import workloads  # noqa: E402
from workloads import Workload  # noqa: E402

GROUPS = ("path", "threads", "dict", "e2e", "memory")


@dataclass(frozen=True)
class Plan:
    """Sizes and repeat counts of one run."""

    n_path: int
    repeats: int
    n_threads: int
    repeats_threads: int
    dict_rows: int
    dict_distinct: int
    n_e2e: int
    repeats_e2e: int
    repeats_pandas: int
    n_memory: int


FULL = Plan(n_path=1_000_000, repeats=21, n_threads=4_000_000, repeats_threads=21,
            dict_rows=1_000_000, dict_distinct=1000, n_e2e=1_000_000, repeats_e2e=11,
            repeats_pandas=3, n_memory=10_000_000)
QUICK = Plan(n_path=200_000, repeats=5, n_threads=1_000_000, repeats_threads=5,
             dict_rows=1_000_000, dict_distinct=1000, n_e2e=200_000, repeats_e2e=5,
             repeats_pandas=2, n_memory=1_000_000)


# ---------------------------------------------------------------- timing

def interleaved(calls: dict[str, Callable[[], Any]], repeats: int,
                limit: dict[str, int] | None = None,
                inner: dict[str, int] | None = None) -> dict[str, list[float]]:
    """Seconds per call of each route over `repeats` rounds, the order
    rotated every round. `limit` caps a slow route's rounds; `inner` gives a
    fast route several back-to-back calls per round, of which the best
    counts (right after a slow route the caches and allocator pools are
    the slow one's)."""
    names = list(calls)
    limit, inner = limit or {}, inner or {}
    times: dict[str, list[float]] = {name: [] for name in names}
    gc_was_on = gc.isenabled()
    gc.disable()
    try:
        for r in range(repeats):
            for name in names[r % len(names):] + names[:r % len(names)]:
                if r >= limit.get(name, repeats):
                    continue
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


def summary(samples: list[float], n: int) -> dict[str, Any]:
    """Best and median per-item nanoseconds of one route."""
    s = sorted(samples)
    return {"n": n, "best_s": s[0], "median_s": s[len(s) // 2], "runs": len(s),
            "ns_per_item": s[0] / n * 1e9, "median_ns_per_item": s[len(s) // 2] / n * 1e9,
            "samples_s": samples}


def _cpu_ticks() -> tuple[int, int]:
    """(busy, total) jiffies of all CPUs since boot, from /proc/stat."""
    with open("/proc/stat") as fh:
        fields = [int(x) for x in fh.readline().split()[1:]]
    idle = fields[3] + (fields[4] if len(fields) > 4 else 0)
    return sum(fields) - idle, sum(fields)


def busy_cpus(seconds: float = 0.5) -> float | None:
    """How many CPUs' worth of work the machine did over `seconds` while this
    process slept: the other work the measurement shares the machine with."""
    try:
        b0, t0 = _cpu_ticks()
        time.sleep(seconds)
        b1, t1 = _cpu_ticks()
    except (OSError, ValueError, IndexError):
        return None
    total = os.cpu_count() or 1
    return (b1 - b0) / (t1 - t0) * total if t1 > t0 else None


def load() -> dict[str, Any]:
    """The machine's load right now: load averages, the CPUs other work kept
    busy over half a second, and the `uptime` line."""
    others = busy_cpus()
    one, five, fifteen = os.getloadavg()
    try:
        line = subprocess.run(["uptime"], capture_output=True, text=True, timeout=5,
                              check=False).stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        line = ""
    return {"load1": one, "load5": five, "load15": fifteen, "busy_cpus": others, "uptime": line,
            "time": time.strftime("%H:%M:%S %Z")}


# ---------------------------------------------------------------- checks

def same_bits(got: np.ndarray, want: np.ndarray) -> int:
    """Items whose float64 bits differ (any NaN equals any NaN)."""
    if got.shape != want.shape:
        return max(len(got), len(want))
    both_nan = np.isnan(got) & np.isnan(want)
    differ = got.view(np.int64) != want.view(np.int64)
    return int(np.count_nonzero(differ & ~both_nan))


def close(got: np.ndarray, want: np.ndarray, rel: float = 1e-15) -> int:
    """Items that differ by more than `rel` (NaN must meet NaN)."""
    if got.shape != want.shape:
        return max(len(got), len(want))
    ok = np.isclose(got, want, rtol=rel, atol=0.0, equal_nan=True)
    return int(np.count_nonzero(~ok))


def check_against(want: list[float], calls: dict[str, Callable[[], Any]],
                  exact: set[str]) -> dict[str, dict[str, Any]]:
    """Each route's results against the list path's: bit for bit for the
    kestrel routes, and to 1e-15 (and bit for bit, for information) for the
    anchors."""
    reference = np.asarray(want, dtype=np.float64)
    out: dict[str, dict[str, Any]] = {}
    for name, fn in calls.items():
        got = routes.as_float_array(fn())
        row: dict[str, Any] = {"bits_differ": same_bits(got, reference), "exact_required": name in exact}
        if name not in exact:
            row["beyond_1e-15"] = close(got, reference)
        row["nan_share"] = float(np.isnan(got).mean()) if len(got) else 0.0
        out[name] = row
    return out


MODEL_ITEMS = 3000


def against_model(core: Any, wl: Workload) -> int:
    """Items of the first MODEL_ITEMS where the list path and the pure-Python
    model of bench/reference.py differ: the column routes are checked
    against the list path, and this checks the list path itself (a broken
    build would otherwise agree with itself)."""
    import reference

    sample = wl.with_strings(wl.strings[:MODEL_ITEMS])
    return same_bits(np.asarray(core.fast_fused_normalize(*sample.args()), dtype=np.float64),
                     np.asarray(reference.normalize(*sample.args()), dtype=np.float64))


# ---------------------------------------------------------------- groups

def arrow_layouts(wl: Workload, every: bool) -> dict[str, Any]:
    """The workload's texts as a pyarrow string column and, with `every`,
    as the other layouts the module reads."""
    import pyarrow as pa

    strings = wl.strings
    out: dict[str, Any] = {"string": pa.array(strings, type=pa.string())}
    if not every:
        return out
    out["large_string"] = out["string"].cast(pa.large_string())
    try:
        out["string_view"] = out["string"].cast(pa.string_view())
    except (pa.ArrowNotImplementedError, AttributeError):
        pass
    out["numpy StringDType"] = np.array(strings, dtype=np.dtypes.StringDType())
    return out


def run_path(plan: Plan, core: Any, cols: Any, out: dict[str, Any]) -> None:
    """W1, W3, W4 on one thread: list path and column module side by side."""
    print(f"path: W1 to W4 at n={plan.n_path:,}, one thread", flush=True)
    group: dict[str, Any] = {"load_before": load(), "routes": {}, "checks": {}}
    wls = [workloads.w1(plan.n_path), workloads.w2(plan.n_path), workloads.w3(plan.n_path),
           workloads.w4(plan.n_path)]
    calls: dict[str, Callable[[], Any]] = {}
    for wl in wls:
        layouts = arrow_layouts(wl, every=wl.name == "W1")
        calls[f"list/{wl.name}"] = routes.make_list(core, wl)
        for layout, column in layouts.items():
            calls[f"column {layout}/{wl.name}"] = routes.make_column(cols, wl, column, 1)
        group["checks"][wl.name] = check_against(
            core.fast_fused_normalize(*wl.args()),
            {k: v for k, v in calls.items() if k.endswith("/" + wl.name) and not k.startswith("list")},
            exact=set(calls))
        group.setdefault("bytes_per_item", {})[wl.name] = wl.utf8_bytes_per_item()
        group.setdefault("model", {})[wl.name] = against_model(core, wl)
    # pyarrow's own string -> float64 cast of W2's bare numbers, on the
    # calling thread: a parse with no units, bounds or policy.
    calls["pyarrow cast/W2"] = routes.make_arrow_cast(arrow_layouts(wls[1], every=False)["string"])
    times = interleaved(calls, plan.repeats)
    group["routes"] = {name: summary(t, plan.n_path) for name, t in times.items()}
    group["load_after"] = load()
    out["path"] = group


def thread_counts(cpus: int) -> list[int]:
    return sorted({1, 2, 4, 8, cpus})


def run_threads(plan: Plan, cols: Any, out: dict[str, Any]) -> None:
    """W1 on a pyarrow string column with 1, 2, 4, 8 and all CPUs."""
    import pyarrow as pa

    cpus = routes.cpu_count()
    counts = thread_counts(cpus)
    print(f"threads: W1 at n={plan.n_threads:,}, T = {counts}", flush=True)
    wl = workloads.w1(plan.n_threads)
    column = pa.array(wl.strings, type=pa.string())
    wl = wl.with_strings([])
    gc.collect()
    calls = {f"T={t}": routes.make_column(cols, wl, column, t) for t in counts}
    for fn in calls.values():
        fn()  # grows the pool once, outside the timing
    group: dict[str, Any] = {"cpus": cpus, "counts": counts, "load_before": load()}
    times = interleaved(calls, plan.repeats_threads)
    group["load_after"] = load()
    group["routes"] = {name: summary(t, plan.n_threads) for name, t in times.items()}
    one = group["routes"]["T=1"]["best_s"]
    group["speedup"] = {str(t): one / group["routes"][f"T={t}"]["best_s"] for t in counts}
    out["threads"] = group


def dictionary_column(plan: Plan) -> tuple[Any, list[str]]:
    """`dict_distinct` distinct W1 texts, drawn uniformly into `dict_rows`
    rows (int32 indices, seeded); also the rows decoded as a list."""
    import pyarrow as pa

    texts = list(dict.fromkeys(workloads.mass_tokens(plan.dict_distinct * 4, seed=12)))
    texts = texts[:plan.dict_distinct]
    assert len(texts) == plan.dict_distinct
    rng = np.random.default_rng(12)
    indices = rng.integers(0, len(texts), plan.dict_rows).astype(np.int32)
    column = pa.DictionaryArray.from_arrays(pa.array(indices, type=pa.int32()),
                                            pa.array(texts, type=pa.string()))
    rows = [texts[i] for i in indices.tolist()]
    return column, rows


def _take(column: Any, reuse: bool) -> Callable[[], Any]:
    """numpy.take of one float64 per dictionary entry by the column's
    indices: the gather with no conversion, a floor for the dictionary path.
    With `reuse` it writes into the same buffer every call, so its pages
    are not fresh: the difference is the cost of a new result's pages."""
    entries = np.arange(len(column.dictionary), dtype=np.float64)
    indices = column.indices.to_numpy().astype(np.intp)  # numpy would convert int32 every call
    if reuse:
        buffer = np.empty(len(indices), dtype=np.float64)
        # mode="clip": with out= and the default mode numpy buffers the output.
        return lambda: np.take(entries, indices, out=buffer, mode="clip")
    return lambda: np.take(entries, indices)


def run_dict(plan: Plan, core: Any, cols: Any, out: dict[str, Any]) -> None:
    """A dictionary-encoded column on one thread, beside the same rows
    decoded (a plain string column, and a list through the list path)."""
    import pyarrow as pa

    print(f"dict: {plan.dict_distinct:,} distinct texts over {plan.dict_rows:,} rows", flush=True)
    column, rows = dictionary_column(plan)
    wl = workloads.w1(0).with_strings(rows)
    plain = pa.array(rows, type=pa.string())
    calls = {
        "column dictionary": routes.make_column(cols, wl, column, 1),
        "column string (decoded)": routes.make_column(cols, wl, plain, 1),
        "list (decoded)": routes.make_list(core, wl),
        "numpy take (the gather alone)": _take(column, reuse=False),
        "numpy take into a reused buffer": _take(column, reuse=True),
    }
    group: dict[str, Any] = {"rows": plan.dict_rows, "distinct": plan.dict_distinct,
                             "load_before": load()}
    group["checks"] = check_against(core.fast_fused_normalize(*wl.args()),
                                    {k: v for k, v in calls.items() if k.startswith("column")},
                                    exact=set(calls))
    times = interleaved(calls, plan.repeats)
    group["load_after"] = load()
    group["routes"] = {name: summary(t, plan.dict_rows) for name, t in times.items()}
    out["dict"] = group


def _kind(result: Any) -> str:
    return type(result).__module__ + "." + type(result).__qualname__


KESTREL_E2E = ("kestrel polars → polars", "kestrel pandas → pandas", "kestrel pyarrow → pyarrow")
ANCHORS = column_report.ANCHORS


def run_e2e(plan: Plan, core: Any, cols: Any, out: dict[str, Any]) -> None:
    """Column in, column out, default threads, against the native routes."""
    import pandas as pd
    import polars as pl
    import pyarrow as pa

    print(f"e2e: W1 at n={plan.n_e2e:,}, default threads", flush=True)
    wl = workloads.w1(plan.n_e2e)
    arrow = pa.array(wl.strings, type=pa.string())
    polars_series = pl.Series("weight", wl.strings, dtype=pl.String)
    pandas_series = pd.Series(wl.strings, name="weight")
    native = routes.normalize_returns_columns()
    cpus = routes.cpu_count()
    calls: dict[str, Callable[[], Any]] = {
        KESTREL_E2E[0]: routes.make_kestrel_polars(cols, wl, polars_series, native),
        KESTREL_E2E[1]: routes.make_kestrel_pandas(cols, wl, pandas_series, native),
        KESTREL_E2E[2]: routes.make_kestrel_arrow(cols, wl, arrow, native),
        "polars → to_list → normalize → pl.Series": routes.make_polars_to_list(wl, polars_series),
        "pandas → tolist → normalize → pd.Series": routes.make_pandas_tolist(wl, pandas_series),
        "normalize on a list in hand": routes.make_normalize_list(wl),
        ANCHORS[0]: routes.make_duckdb(arrow, cpus),
        ANCHORS[1]: routes.make_polars(polars_series),
        ANCHORS[2]: routes.make_pandas(pandas_series),
    }
    group: dict[str, Any] = {
        "n": plan.n_e2e, "cpus": cpus, "normalize_returns_columns": native,
        "kinds": {name: _kind(calls[name]()) for name in KESTREL_E2E},
        "input": {"polars": str(polars_series.dtype), "pandas": str(pandas_series.dtype),
                  "pyarrow": str(arrow.type)},
    }
    group["checks"] = check_against(core.fast_fused_normalize(*wl.args()), calls,
                                    exact={n for n in calls if n not in ANCHORS})
    group["load_before"] = load()
    # Three back-to-back calls per round, the best counting, for every route
    # but pandas (seconds per call): after a pandas call the caches and the
    # allocator's pools are its own.
    fast = {name: 3 for name in calls if name != ANCHORS[2]}
    times = interleaved(calls, plan.repeats_e2e, limit={ANCHORS[2]: plan.repeats_pandas},
                        inner=fast)
    group["load_after"] = load()
    group["routes"] = {name: summary(t, plan.n_e2e) for name, t in times.items()}
    out["e2e"] = group


def memory_file(folder: Path, n: int) -> Path:
    """W1's first n texts as one string column in an Arrow IPC file."""
    import pyarrow as pa

    path = folder / f"w1-{n}.arrow"
    column = pa.array(workloads.mass_tokens(n), type=pa.string())
    table = pa.table({"s": column})
    with pa.OSFile(str(path), "wb") as sink, pa.ipc.new_file(sink, table.schema) as writer:
        writer.write_table(table, max_chunksize=n)
    return path


def memory_cases(cpus: int, native: bool) -> list[tuple[str, str, str]]:
    """(label, case, threads) of each child."""
    cases = [("result alone (numpy fill)", "result", "default"),
             ("column module, 1 thread", "columns", "1"),
             (f"column module, {cpus} threads (default)", "columns", "default")]
    if native:
        cases += [("kestrel.normalize pyarrow → pyarrow", "normalize", "default"),
                  ("kestrel.normalize polars → polars", "polars", "default"),
                  ("kestrel.normalize pandas → pandas", "pandas", "default")]
    cases.append(("a copy of the texts (pyarrow utf8_upper)", "copy", "default"))
    return cases


def run_memory(plan: Plan, out: dict[str, Any]) -> None:
    print(f"memory: a {plan.n_memory:,}-row pyarrow column, one child per case", flush=True)
    group: dict[str, Any] = {"n": plan.n_memory, "rows": [], "load_before": load()}
    native = routes.normalize_returns_columns()
    # pyarrow's buffers from the C heap too (its own pool keeps freed memory
    # and hands it out again unseen), so that the copy case shows its copy.
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_=str(64 * 1024),
               ARROW_DEFAULT_MEMORY_POOL="system")
    with tempfile.TemporaryDirectory(prefix="kestrel-columns-") as tmp:
        path = memory_file(Path(tmp), plan.n_memory)
        gc.collect()
        for label, case, threads in memory_cases(routes.cpu_count(), native):
            cmd = [sys.executable, str(HERE / "column_memprobe.py"), str(path), case, threads]
            try:
                proc = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=240,
                                      check=False)
            except subprocess.TimeoutExpired:
                group["rows"].append({"label": label, "error": "timed out"})
                continue
            if proc.returncode != 0:
                group["rows"].append({"label": label, "error": proc.stderr.strip()[-500:]})
                continue
            row = json.loads(proc.stdout)
            row["label"] = label
            group["rows"].append(row)
    group["load_after"] = load()
    group["rows_per_task"] = 16384
    out["memory"] = group


# ---------------------------------------------------------------- main

def machine() -> dict[str, Any]:
    """What the figures were measured on."""
    info: dict[str, Any] = {
        "python": sys.version.replace("\n", " "),
        "platform": platform.platform(),
        "cpus": routes.cpu_count(),
        "date": time.strftime("%Y-%m-%d %H:%M:%S %z"),
    }
    try:
        lscpu = subprocess.run(["lscpu"], capture_output=True, text=True, check=False,
                               timeout=10).stdout
        for line in lscpu.splitlines():
            key, _, value = line.partition(":")
            if key.strip() in ("Model name", "CPU(s)", "Thread(s) per core", "L3 cache",
                               "Hypervisor vendor"):
                info["lscpu " + key.strip()] = value.strip()
    except (OSError, subprocess.TimeoutExpired):
        pass
    try:
        repo = HERE.parent
        info["git_head"] = subprocess.run(["git", "-C", str(repo), "rev-parse", "--short", "HEAD"],
                                          capture_output=True, text=True, timeout=10,
                                          check=False).stdout.strip()
        info["sources_changed_since_head"] = subprocess.run(
            ["git", "-C", str(repo), "status", "--porcelain", "--", "kestrel_src"],
            capture_output=True, text=True, timeout=10, check=False).stdout.split("\n")[:-1]
    except (OSError, subprocess.TimeoutExpired):
        pass
    for name in ("_kestrel_core", "_kestrel_columns"):
        try:
            so = Path(__import__(name).__file__ or "")
            info[name + " built"] = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(so.stat().st_mtime))
        except (ImportError, OSError):
            pass
    for lib in ("numpy", "pyarrow", "pandas", "polars", "duckdb", "matplotlib"):
        try:
            info[lib] = __import__(lib).__version__
        except ImportError:
            info[lib] = None
    return info


def parse_args(argv: list[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="smaller sizes, fewer rounds")
    p.add_argument("--out", type=Path, default=HERE / "results", help="folder for the results")
    p.add_argument("--skip", nargs="*", default=[], choices=GROUPS, help="groups to leave out")
    p.add_argument("--stand-in", action="store_true",
                   help="time a slow Python stand-in when _kestrel_columns is missing "
                        "(to try the script out; its figures mean nothing)")
    return p.parse_args(argv)


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    plan = QUICK if args.quick else FULL
    groups = [g for g in GROUPS if g not in args.skip]
    started = time.perf_counter()
    core = __import__("_kestrel_core")
    cols, where = routes.load_columns()
    if cols is None:
        if not args.stand_in:
            print(f"columns bench: {where}; nothing to measure (build it with tools/setup.sh)",
                  file=sys.stderr)
            return 0
        cols, where = routes.StandIn(), routes.StandIn.__file__
    print(f"column module: {where}", flush=True)
    out: dict[str, Any] = {"plan": asdict(plan), "quick": args.quick, "module": where,
                           "stand_in": isinstance(cols, routes.StandIn), "machine": machine(),
                           "load_start": load()}
    if "path" in groups:
        run_path(plan, core, cols, out)
    if "threads" in groups:
        run_threads(plan, cols, out)
    if "dict" in groups:
        run_dict(plan, core, cols, out)
    if "e2e" in groups:
        run_e2e(plan, core, cols, out)
    gc.collect()
    if "memory" in groups and not out["stand_in"]:
        run_memory(plan, out)
    out["load_end"] = load()
    out["seconds"] = time.perf_counter() - started
    out["targets"] = column_report.targets(out)
    text = column_report.tables(out)
    print(text)
    args.out.mkdir(parents=True, exist_ok=True)
    stem = "columns-quick" if args.quick else "columns"
    if out["stand_in"]:
        stem += "-stand-in"
    (args.out / f"{stem}.json").write_text(json.dumps(out, indent=1) + "\n")
    (args.out / f"{stem}.txt").write_text(text + "\n")
    chart = column_report.chart(out, args.out / f"{stem}.png")
    print(f"wrote {args.out / (stem + '.json')}, {args.out / (stem + '.txt')}"
          + (f", {chart}" if chart else "") + f" in {out['seconds']:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
