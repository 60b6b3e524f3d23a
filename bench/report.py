"""Turns the benchmark's raw figures into target verdicts, text tables and a chart.

All ratios are of best-of-k times measured side by side in one process, so
they hold across machines far better than the absolute nanoseconds do.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

# Headroom of the memory target: the "small constant" on top of result list
# and 8 bytes per item (allocator rounding, page granularity).
MEMORY_CONSTANT = 1 << 20
WORKLOAD_ORDER = ("W1", "W2", "W3", "W4", "W5m1", "W5m2", "W6")


def _ns(out: dict[str, Any], group: str, key: str) -> float | None:
    row = out.get(group, {}).get(key)
    return row["ns_per_item"] if row else None


def _ratio(a: float | None, b: float | None) -> float | None:
    return a / b if a is not None and b else None


def verdict(measured: float | None, limit: float, kind: str) -> str:
    """kind "max": measured <= limit passes; "min": measured >= limit passes."""
    if measured is None:
        return "n/a"
    return "PASS" if (measured <= limit if kind == "max" else measured >= limit) else "MISS"


def _target(name: str, measured: float | None, limit: float, kind: str, detail: str = "",
            short: str = "") -> dict:
    """One target; `short` names it in the workload table's status column."""
    return {"target": name, "measured": measured, "limit": limit, "kind": kind,
            "status": verdict(measured, limit, kind), "detail": detail, "short": short}


# W3 (hard numbers) against W1 on the list path.
W3_LIMIT = 1.4

# Speed-up every workload must show against the library anchors.
LIBRARY_TARGETS = {"python": 30.0, "pandas": 1.0, "polars": 1.0}


def _worst(out: dict[str, Any], group: str, anchor: str) -> tuple[float | None, str]:
    """Smallest anchor/kestrel speed-up over the workloads of a group."""
    best: tuple[float | None, str] = (None, "")
    for w in WORKLOAD_ORDER:
        r = _ratio(_ns(out, group, f"{anchor}/{w}"), _ns(out, group, f"kestrel/{w}"))
        if r is not None and (best[0] is None or r < best[0]):
            best = (r, w)
    return best


def memory_rows(out: dict[str, Any]) -> list[dict[str, Any]]:
    """Per size: the module's peak against result list + 8 B/item + constant."""
    rows = []
    for entry in out.get("memory", []):
        res = entry.get("results", {})
        k, f = res.get("kestrel"), res.get("floor")
        if not k:
            continue
        n = entry["n"]
        # The result list as laid out in memory: what the floor's call leaves
        # behind (same list length, same float objects), or the module's own.
        list_bytes = max(k["retained"], f["retained"] if f else 0)
        budget = list_bytes + 8 * n + MEMORY_CONSTANT
        rows.append({"n": n, "peak": k["peak"], "retained": k["retained"],
                     "transient": k["transient"], "list_bytes": list_bytes,
                     "floor_peak": f["peak"] if f else None,
                     "floor_transient": f["transient"] if f else None,
                     "budget": budget, "excess": k["peak"] - (list_bytes + 8 * n),
                     "extra_retained": k["retained"] - (f["retained"] if f else k["retained"]),
                     "ok": k["peak"] <= budget and (not f or k["retained"] <= f["retained"]
                                                    + MEMORY_CONSTANT)})
    return rows


def targets(out: dict[str, Any]) -> list[dict[str, Any]]:
    """Every target with its measured value and PASS/MISS."""
    k = lambda w: _ns(out, "core", f"kestrel/{w}")  # noqa: E731
    t = [
        _target("W1 / floor", _ratio(k("W1"), _ns(out, "core", "floor/W1")), 1.8, "max",
                short="W1 k/floor"),
        _target("W1 / list(map(float)) on W2 numbers",
                _ratio(k("W1"), _ns(out, "core", "float/W2")), 0.45, "max", short="W1 k/float"),
        _target("W2 / floor", _ratio(k("W2"), _ns(out, "core", "floor/W2")), 1.6, "max",
                short="W2 k/floor"),
    ]
    py_w1 = _ratio(_ns(out, "python", "python/W1"), _ns(out, "python", "kestrel/W1"))
    t.append(_target("pure Python / kestrel, W1 (speed-up)", py_w1, LIBRARY_TARGETS["python"],
                     "min"))
    worst, w = _worst(out, "python", "python")
    t.append(_target("pure Python / kestrel, worst workload", worst, LIBRARY_TARGETS["python"],
                     "min", w))
    for lib in ("pandas", "polars"):
        worst, w = _worst(out, "frames", lib)
        t.append(_target(f"{lib} / kestrel, worst workload (speed-up)", worst,
                         LIBRARY_TARGETS[lib], "min", w))
    t.append(_target("W3 / W1", _ratio(k("W3"), k("W1")), W3_LIMIT, "max", short="W3 k/W1"))
    for w in ("W4", "W6"):
        t.append(_target(f"{w} / W1", _ratio(k(w), k("W1")), 1.3, "max", short=f"{w} k/W1"))
    for w in ("W5m1", "W5m2"):
        t.append(_target(f"{w} / W1", _ratio(k(w), k("W1")), 1.05, "max", short=f"{w} k/W1"))
    # Flatness against the floor: the floor's own cost per item varies with
    # the size (the memory system), so the module's ratio to it is what
    # must stay flat.
    rows = [r for r in out.get("scaling", []) if "kestrel" in r]
    over = [r["kestrel"]["ns_per_item"] / r["floor"]["ns_per_item"] for r in rows]
    floor_item = [r["floor"]["ns_per_item"] for r in rows]
    flat = max(over) / min(over) if over else None
    sizes = [r["n"] for r in rows]
    t.append(_target("scaling: max/min of k/floor", flat, 1.3, "max",
                     f"{min(sizes):.0e}..{max(sizes):.0e}, floor's own ns "
                     f"max/min {max(floor_item) / min(floor_item):.2f}" if sizes else ""))
    mem = memory_rows(out)
    worst_mem = max(mem, key=lambda r: r["excess"]) if mem else None
    t.append({"target": "peak memory: MiB over result list + 8 B/item",
              "measured": worst_mem["excess"] / 2**20 if worst_mem else None,
              "limit": MEMORY_CONSTANT / 2**20, "kind": "max",
              "status": "n/a" if not mem else ("PASS" if all(r["ok"] for r in mem) else "MISS"),
              "detail": f"worst excess at n={worst_mem['n']:.0e}" if worst_mem else ""})
    return t


# ---------------------------------------------------------------- text

def _fmt(x: float | None, spec: str = ".1f") -> str:
    return "-" if x is None else format(x, spec)


def _table(headers: list[str], rows: list[list[str]], left: tuple[int, ...] = (0,)) -> str:
    """Aligned text table; columns in `left` are left-aligned, others right."""
    widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h)
              for i, h in enumerate(headers)]
    line = lambda cells: "  ".join(c.ljust(wd) if i in left else c.rjust(wd)  # noqa: E731
                                   for i, (c, wd) in enumerate(zip(cells, widths))).rstrip()
    return "\n".join([line(headers), line(["-" * wd for wd in widths])] + [line(r) for r in rows])


def tables(out: dict[str, Any]) -> str:
    plan, parts = out["plan"], []
    m = out["machine"]
    parts.append(f"machine: {m.get('lscpu Model name', '?')}, {m['cpus_usable']} CPUs usable; "
                 f"Python {m['python'].split()[0]}; module {out['module']}")
    core = out.get("core", {})
    if core:
        w1 = _ns(out, "core", "kestrel/W1")
        fl = _ns(out, "core", "float/W2")
        rows = []
        for w in WORKLOAD_ORDER:
            info = out["workloads"][w]
            kn, fn = _ns(out, "core", f"kestrel/{w}"), _ns(out, "core", f"floor/{w}")
            status = ", ".join(f"{t['short'].split()[1]} {t['status']}"
                               for t in out.get("targets", []) if t.get("short", "").startswith(w + " "))
            rows.append([w, info["title"], _fmt(info["utf8_bytes_per_item"]),
                         _fmt(100 * out.get("nan_share", {}).get(w, 0.0), ".0f"),
                         _fmt(kn), _fmt(fn), _fmt(_ratio(kn, fn), ".2f"),
                         _fmt(_ratio(kn, fl), ".2f"), _fmt(_ratio(kn, w1), ".2f"), status])
        parts.append(f"\nWorkloads: ns per item, best of {plan['repeats_core']} interleaved rounds, "
                     f"n={plan['n_core']:,}; list(map(float)) on W2's numbers: {_fmt(fl)} ns")
        parts.append(_table(["workload", "what", "B/item", "NaN%", "kestrel", "floor",
                             "k/floor", "k/float", "k/W1", "targets"], rows, left=(0, 1, 9)))
        cold = out.get("w4_cold_ns_per_item", {})
        if cold:
            parts.append("W4 first call on fresh strings (CPython caches each str's UTF-8 form): "
                         + ", ".join(f"{k} {_fmt(v)} ns" for k, v in cold.items()))
    lay = out.get("layouts", {})
    if lay:
        rows = []
        for w in WORKLOAD_ORDER:
            cells = [w]
            for layout in ("compact", "scattered"):
                kn = lay.get(f"kestrel/{layout}/{w}", {}).get("ns_per_item")
                fn = lay.get(f"floor/{layout}/{w}", {}).get("ns_per_item")
                cells += [_fmt(kn), _fmt(fn), _fmt(_ratio(kn, fn), ".2f"),
                          _fmt(kn - fn if kn is not None and fn is not None else None)]
            rows.append(cells)
        parts.append(f"\nLayouts: the same texts compact and scattered (workloads.scattered), "
                     f"interleaved, best of {plan['repeats_core']}, n={plan['n_core']:,}; "
                     "k-f = the module's own ns per item over the floor; targets hold for compact")
        parts.append(_table(["workload", "compact k", "floor", "k/floor", "k-f", "scattered k",
                             "floor", "k/floor", "k-f"], rows))
    rows = []
    for w in WORKLOAD_ORDER:
        kp, py = _ns(out, "python", f"kestrel/{w}"), _ns(out, "python", f"python/{w}")
        kf, pd_, pl_ = (_ns(out, "frames", f"{x}/{w}") for x in ("kestrel", "pandas", "polars"))
        if any(v is not None for v in (kp, py, kf, pd_, pl_)):
            ups = {"python": _ratio(py, kp), "pandas": _ratio(pd_, kf), "polars": _ratio(pl_, kf)}
            status = " ".join(verdict(ups[lib], limit, "min")
                              for lib, limit in LIBRARY_TARGETS.items())
            rows.append([w, _fmt(kp), _fmt(py, ".0f"), _fmt(ups["python"], ".0f"),
                         _fmt(kf), _fmt(pd_, ".0f"), _fmt(ups["pandas"], ".1f"),
                         _fmt(pl_, ".0f"), _fmt(ups["polars"], ".1f"), status])
    if rows:
        parts.append(f"\nLibrary anchors: ns per item on each workload's first items, interleaved "
                     f"with the module (pure Python n={plan['n_python']:,}, data frames "
                     f"n={plan['n_frames']:,}); x = how many times slower than the module")
        parts.append(_table(["workload", "kestrel", "pure Py", "x", "kestrel", "pandas", "x",
                             "polars", "x", "py>=30x pd>1x pl>1x"], rows))
    if out.get("pint"):
        kp, pi = _ns(out, "pint", "kestrel/W1"), _ns(out, "pint", "pint/W1")
        parts.append(f"pint on W1 (n={plan['n_pint']:,}): {_fmt(pi, '.0f')} ns per item, "
                     f"kestrel {_fmt(kp)} ns: x {_fmt(_ratio(pi, kp), '.0f')}")
    if out.get("scaling"):
        rows = [[f"{r['n']:,}", _fmt(r.get('kestrel', {}).get('ns_per_item')),
                 _fmt(r['floor']['ns_per_item']),
                 _fmt(_ratio(r.get('kestrel', {}).get('ns_per_item'), r['floor']['ns_per_item']),
                      ".2f"), str(r['floor']['runs'])] for r in out["scaling"]]
        parts.append("\nScaling (W1): ns per item, best of k")
        parts.append(_table(["n", "kestrel", "floor", "k/floor", "k"], rows))
    mem = memory_rows(out)
    if mem:
        rows = [[f"{r['n']:,}", _fmt(r['peak'] / r['n']), _fmt(r['retained'] / r['n']),
                 _fmt(r['transient'] / r['n']), _fmt((r['floor_transient'] or 0) / r['n']),
                 _fmt(r['peak'] / 2**20, ".2f"), _fmt(r['budget'] / 2**20, ".2f"),
                 "PASS" if r["ok"] else "MISS"] for r in mem]
        parts.append("\nPeak memory of one W1 call (child process per size, VmHWM after reset; "
                     "bytes per item)")
        parts.append(_table(["n", "peak", "retained", "transient", "floor transient",
                             "peak MiB", "budget MiB", "status"], rows))
    for entry in out.get("memory", []):
        if "error" in entry:
            parts.append(f"memory probe at n={entry['n']:,} failed: {entry['error']}")
    rows = [[t["target"], _fmt(t["measured"], ".4g"),
             ("<= " if t["kind"] == "max" else ">= ") + format(t["limit"], "g"),
             t["status"], t["detail"]] for t in out.get("targets", [])]
    parts.append("\nTargets")
    parts.append(_table(["target", "measured", "limit", "status", "detail"], rows, left=(0, 4)))
    notes = [c for c in out.get("checks", []) if c.get("mismatches") or c.get("error")]
    parts.append("\nResults against the pure-Python normaliser (first "
                 f"{plan['n_check']:,} items): "
                 + ("all equal" if not notes else f"{len(notes)} contender/workload pairs differ"))
    for c in notes:
        if "error" in c:
            parts.append(f"  {c['contender']} on {c['workload']}: raised {c['error']}")
        else:
            ex = "; ".join(f"[{e['index']}] {e['text']!r}: {e['got']} vs {e['reference']}"
                           for e in c["examples"])
            parts.append(f"  {c['contender']} on {c['workload']}: {c['mismatches']} of "
                         f"{c['checked']} differ, e.g. {ex}")
    return "\n".join(parts)


# ---------------------------------------------------------------- chart

def chart(out: dict[str, Any], path: Path) -> Path | None:
    """Four panels: workloads, anchors on W1, scaling, memory."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    fig, axes = plt.subplots(2, 2, figsize=(13, 9))
    ax = axes[0][0]
    names = [w for w in WORKLOAD_ORDER if _ns(out, "core", f"floor/{w}") is not None]
    xs = range(len(names))
    kn = [_ns(out, "core", f"kestrel/{w}") or 0 for w in names]
    fn = [_ns(out, "core", f"floor/{w}") or 0 for w in names]
    ax.bar([x - 0.2 for x in xs], kn, 0.4, label="kestrel")
    ax.bar([x + 0.2 for x in xs], fn, 0.4, label="floor")
    fl = _ns(out, "core", "float/W2")
    if fl:
        ax.axhline(fl, color="grey", ls="--", label="list(map(float)) on W2")
    ax.set_xticks(list(xs), names)
    ax.set_ylabel("ns per item (best)")
    ax.set_title(f"Workloads, n={out['plan']['n_core']:,}")
    ax.legend()

    ax = axes[0][1]
    bars = [("floor", _ns(out, "core", "floor/W1")), ("kestrel", _ns(out, "core", "kestrel/W1")),
            ("float() W2", fl), ("pure Python", _ns(out, "python", "python/W1")),
            ("pandas", _ns(out, "frames", "pandas/W1")), ("polars", _ns(out, "frames", "polars/W1")),
            ("pint", _ns(out, "pint", "pint/W1"))]
    bars = [(n, v) for n, v in bars if v]
    ax.barh([n for n, _ in bars], [v for _, v in bars],
            color=["C1" if n == "floor" else "C0" if n == "kestrel" else "C7" for n, _ in bars])
    ax.set_xscale("log")
    ax.invert_yaxis()
    ax.set_xlabel("ns per item on W1 (log)")
    ax.set_title("W1 against the anchors")
    for i, (_, v) in enumerate(bars):
        ax.text(v, i, f" {v:,.0f}", va="center")

    ax = axes[1][0]
    sc = out.get("scaling", [])
    if sc:
        ns_ = [r["n"] for r in sc]
        if all("kestrel" in r for r in sc):
            ax.plot(ns_, [r["kestrel"]["ns_per_item"] for r in sc], "o-", label="kestrel")
        ax.plot(ns_, [r["floor"]["ns_per_item"] for r in sc], "s-", label="floor")
        ax.set_xscale("log")
        ax.set_ylim(bottom=0)
        ax.legend()
    ax.set_xlabel("items")
    ax.set_ylabel("ns per item (best)")
    ax.set_title("Scaling, W1")

    ax = axes[1][1]
    mem = memory_rows(out)
    if mem:
        ns_ = [r["n"] for r in mem]
        ax.plot(ns_, [r["peak"] / r["n"] for r in mem], "o-", label="kestrel peak")
        ax.plot(ns_, [r["retained"] / r["n"] for r in mem], "^-", label="result list (retained)")
        ax.plot(ns_, [(r["list_bytes"] + 8 * r["n"]) / r["n"] for r in mem], "k:",
                label="result list + 8 B/item")
        ax.plot(ns_, [r["budget"] / r["n"] for r in mem], "k--",
                label="budget: list + 8 B/item + 1 MiB")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.legend()
    ax.set_xlabel("items")
    ax.set_ylabel("bytes per item")
    ax.set_title("Peak memory of one call, W1")
    fig.suptitle("kestrel fast_fused_normalize benchmark" + (" (quick)" if out.get("quick") else ""))
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path
