"""Target verdicts, text tables and the chart of the column benchmark.

Every ratio is of best-of-k times measured side by side in one process, so
it holds across runs far better than the absolute nanoseconds do.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

MiB = 1 << 20
# Limits of the targets.
W1_RATIO_MAX = 0.35          # column / list on W1, one thread
SHAPE_SLACK = 1.10           # W3, W4: column ratio to W1 within 10% of the list path's
SPEEDUP_SHARE = 0.7          # speed-up >= 0.7 T where the machine has T CPUs, T <= 8
SPEEDUP_MAX_T = 8
E2E_MIN = 25.0               # fastest anchor / kestrel, column in and out
DICT_NS_MAX = 2.0            # ns per row, dictionary column, one thread
COPY_SHARE_MAX = 0.05        # scratch below 5% of the texts' bytes: no copy was made
SCRATCH_CONSTANT = 4 * MiB   # scratch <= constant + threads x per-thread allowance
SCRATCH_PER_THREAD = 1 * MiB

ANCHORS = ("DuckDB SQL over Arrow", "polars str.extract_groups", "pandas str.extract")
KESTREL_E2E = ("kestrel polars → polars", "kestrel pandas → pandas")


def _ns(group: dict[str, Any] | None, name: str) -> float | None:
    if not group:
        return None
    row = group.get("routes", {}).get(name)
    return row["ns_per_item"] if row else None


def _div(a: float | None, b: float | None) -> float | None:
    return a / b if a is not None and b else None


def _minus(a: float | None, b: float | None) -> float | None:
    return a - b if a is not None and b is not None else None


def verdict(measured: float | None, limit: float, kind: str) -> str:
    """kind "max": measured <= limit passes; "min": measured >= limit passes."""
    if measured is None:
        return "n/a"
    return "PASS" if (measured <= limit if kind == "max" else measured >= limit) else "MISS"


def _target(name: str, measured: float | None, limit: float, kind: str,
            detail: str = "") -> dict[str, Any]:
    return {"target": name, "measured": measured, "limit": limit, "kind": kind,
            "status": verdict(measured, limit, kind), "detail": detail}


def shape(path: dict[str, Any] | None, w: str) -> tuple[float | None, float | None]:
    """(list, column) time of workload w over W1's, each on its own path."""
    lst = _div(_ns(path, f"list/{w}"), _ns(path, "list/W1"))
    col = _div(_ns(path, f"column string/{w}"), _ns(path, "column string/W1"))
    return lst, col


def fastest_anchor(e2e: dict[str, Any] | None) -> tuple[str | None, float | None]:
    best: tuple[str | None, float | None] = (None, None)
    for name in ANCHORS:
        ns = _ns(e2e, name)
        if ns is not None and (best[1] is None or ns < best[1]):
            best = (name, ns)
    return best


def scratch(row: dict[str, Any]) -> int:
    return int(row["peak"]) - int(row["result_bytes"])


def targets(out: dict[str, Any]) -> list[dict[str, Any]]:
    rows: list[dict[str, Any]] = []
    path = out.get("path")
    if path:
        rows.append(_target("W1, pyarrow string column, 1 thread: time / list path",
                            _div(_ns(path, "column string/W1"), _ns(path, "list/W1")),
                            W1_RATIO_MAX, "max"))
        for w in ("W3", "W4"):
            lst, col = shape(path, w)
            rows.append(_target(f"{w}/W1 on the column path over {w}/W1 on the list path",
                                _div(col, lst), SHAPE_SLACK, "max",
                                f"column {col:.2f}, list {lst:.2f}" if col and lst else ""))
    th = out.get("threads")
    if th:
        for t in th["counts"]:
            if t == 1 or t > SPEEDUP_MAX_T:
                continue
            if t > th["cpus"]:
                rows.append(_target(f"speed-up with {t} threads", None, SPEEDUP_SHARE * t, "min",
                                    "the machine has fewer CPUs"))
                continue
            rows.append(_target(f"speed-up with {t} threads", th["speedup"][str(t)],
                                SPEEDUP_SHARE * t, "min"))
    e2e = out.get("e2e")
    if e2e:
        anchor, anchor_ns = fastest_anchor(e2e)
        for name in KESTREL_E2E:
            rows.append(_target(f"{name}: speed-up over the fastest anchor ({anchor})",
                                _div(anchor_ns, _ns(e2e, name)), E2E_MIN, "min"))
    d = out.get("dict")
    if d:
        rows.append(_target(f"dictionary column ({d['distinct']:,} texts, {d['rows']:,} rows), "
                            "1 thread: ns per row", _ns(d, "column dictionary"), DICT_NS_MAX, "max"))
    mem = out.get("memory")
    if mem:
        for row in mem["rows"]:
            if "error" in row or row["case"] not in ("columns", "normalize", "polars", "pandas"):
                continue
            threads = row["threads"] or out["machine"]["cpus"]
            texts = row["input"]["texts"]
            rows.append(_target(f"{row['label']}: scratch / texts' bytes (no copy)",
                                scratch(row) / texts, COPY_SHARE_MAX, "max"))
            limit = SCRATCH_CONSTANT + threads * SCRATCH_PER_THREAD
            rows.append(_target(f"{row['label']}: scratch MiB (<= 4 + {threads} x 1)",
                                scratch(row) / MiB, limit / MiB, "max"))
    return rows


# ---------------------------------------------------------------- text

def _f(x: float | None, digits: int = 2) -> str:
    return "–" if x is None else f"{x:,.{digits}f}"


def _table(header: list[str], rows: list[list[str]]) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def _load_line(group: dict[str, Any]) -> str:
    a, b = group.get("load_before"), group.get("load_after")
    if not a or not b:
        return ""
    busy = [x.get("busy_cpus") for x in (a, b)]
    other = ("; other work kept " + " / ".join(_f(x, 1) for x in busy)
             + " CPUs busy just before / after") if None not in busy else ""
    return f"load average (1 min) {a['load1']:.1f} before, {b['load1']:.1f} after{other}"


def tables(out: dict[str, Any]) -> str:
    m = out["machine"]
    parts = [f"# Column benchmark{' (quick)' if out['quick'] else ''}"
             + (" — STAND-IN, figures meaningless" if out.get("stand_in") else ""),
             f"{m.get('lscpu Model name', '?')}, {m['cpus']} CPUs usable; Python "
             f"{m['python'].split()[0]}; pyarrow {m['pyarrow']}, polars {m['polars']}, "
             f"pandas {m['pandas']}, duckdb {m['duckdb']}; {m['date']}",
             f"sources: git {m.get('git_head', '?')}"
             + (f" with {len(m['sources_changed_since_head'])} files under kestrel_src changed"
                if m.get("sources_changed_since_head") else "")
             + f"; modules built {m.get('_kestrel_core built', '?')} / "
             f"{m.get('_kestrel_columns built', '?')} UTC",
             f"start: {out['load_start']['uptime']}",
             f"end:   {out['load_end']['uptime']}"]
    path = out.get("path")
    if path:
        n = path["routes"]["list/W1"]["n"]
        rows = []
        for w in ("W1", "W2", "W3", "W4"):
            if f"list/{w}" not in path["routes"]:
                continue
            lst, col = _ns(path, f"list/{w}"), _ns(path, f"column string/{w}")
            sl, sc = shape(path, w)
            rows.append([w, _f(lst, 1), _f(col, 1), _f(_div(col, lst)), _f(sl), _f(sc),
                         _f(_minus(col, _ns(path, "column string/W1")), 1),
                         _f(_minus(lst, _ns(path, "list/W1")), 1)])
        parts += ["", f"## One thread: column module on a pyarrow string column vs the list path "
                  f"({n:,} items, best of {path['routes']['list/W1']['runs']})", "",
                  _table(["workload", "list ns/item", "column ns/item", "column / list",
                          "÷ W1 (list)", "÷ W1 (column)", "− W1 ns (column)", "− W1 ns (list)"],
                         rows)]
        lrows = []
        for name in path["routes"]:
            if name.endswith("/W1") and name.startswith("column "):
                ns = _ns(path, name)
                lrows.append([name[len("column "):-len("/W1")], _f(ns, 1),
                              _f(_div(ns, _ns(path, "list/W1")))])
        cast = _ns(path, "pyarrow cast/W2")
        if cast is not None:
            parts += ["", f"pyarrow's own string → float64 cast of W2's bare numbers: {cast:.1f} ns "
                      f"per item (the column module on W2: "
                      f"{_f(_div(_ns(path, 'column string/W2'), cast))}× that)"]
        parts += ["", "W1 from each layout, one thread:", "",
                  _table(["layout", "ns/item", "÷ list path"], lrows),
                  "", _load_line(path)]
        parts += [_checks_line(path["checks"])]
        model = path.get("model", {})
        if model:
            parts += ["list path against the pure-Python model (first 3,000 items): "
                      + ", ".join(f"{w} {n} differ" for w, n in model.items())]
    th = out.get("threads")
    if th:
        rows = []
        for t in th["counts"]:
            s = th["speedup"][str(t)]
            limit = SPEEDUP_SHARE * t
            status = ("–" if t == 1 else "n/a (fewer CPUs)" if t > th["cpus"]
                      else verdict(s, limit, "min") if t <= SPEEDUP_MAX_T else "(info)")
            rows.append([str(t), _f(_ns(th, f"T={t}"), 2), _f(s), _f(limit if t > 1 else None),
                         _f(s / t), status])
        parts += ["", f"## Threads: W1, pyarrow string column, {th['routes']['T=1']['n']:,} items "
                  f"(best of {th['routes']['T=1']['runs']}), {th['cpus']} CPUs", "",
                  _table(["threads", "ns/item", "speed-up", "target", "speed-up / T", "status"],
                         rows), "", _load_line(th)]
    d = out.get("dict")
    if d:
        rows = [[name, _f(_ns(d, name), 2)] for name in d["routes"]]
        parts += ["", f"## Dictionary column: {d['distinct']:,} distinct texts over "
                  f"{d['rows']:,} rows, one thread", "",
                  _table(["route", "ns/row"], rows), "", _load_line(d), _checks_line(d["checks"])]
    e2e = out.get("e2e")
    if e2e:
        anchor, anchor_ns = fastest_anchor(e2e)
        rows = []
        for name, r in e2e["routes"].items():
            chk = e2e["checks"].get(name, {})
            agree = ("bit for bit" if chk.get("bits_differ") == 0 else
                     f"{chk.get('bits_differ')} differ" if chk.get("exact_required") else
                     f"{chk.get('beyond_1e-15', '?')} beyond 1e-15, {chk.get('bits_differ')} bits")
            rows.append([name, _f(r["ns_per_item"], 1), _f(_div(anchor_ns, r["ns_per_item"]), 1),
                         str(r["runs"]), agree])
        parts += ["", f"## End to end, default threads ({e2e['cpus']}), {e2e['n']:,} W1 items "
                  f"(input: polars {e2e['input']['polars']}, pandas {e2e['input']['pandas']}, "
                  f"pyarrow {e2e['input']['pyarrow']})", "",
                  _table(["route", "ns/item", f"speed-up over {anchor}", "runs",
                          "results vs list path"], rows), "",
                  "kestrel.normalize returns columns: " + str(e2e["normalize_returns_columns"])
                  + ("" if e2e["normalize_returns_columns"] else
                     " (the kestrel column rows call _kestrel_columns.normalize and wrap the buffer)"),
                  "results: " + ", ".join(f"{k.split(' ')[1]} gives {v}" for k, v in e2e["kinds"].items()),
                  _load_line(e2e)]
    mem = out.get("memory")
    if mem:
        rows = []
        for row in mem["rows"]:
            if "error" in row:
                rows.append([row["label"], "error: " + row["error"][:80], "", "", "", ""])
                continue
            texts = row["input"]["texts"]
            rows.append([row["label"], _f(row["input"]["total"] / MiB, 1),
                         _f(row["result_bytes"] / MiB, 1), _f(row["peak"] / MiB, 1),
                         _f(row["retained"] / MiB, 1), _f(scratch(row) / MiB, 1),
                         _f(100 * scratch(row) / texts, 2) + " %"])
        texts_mib = next((r["input"]["texts"] / MiB for r in mem["rows"] if "input" in r), None)
        parts += ["", f"## Memory: peak RSS of a child converting a {mem['n']:,}-row pyarrow "
                  f"string column (texts {_f(texts_mib, 1)} MiB)", "",
                  _table(["case", "input MiB", "result MiB", "peak MiB", "retained MiB",
                          "scratch MiB (peak − result)", "scratch / texts"], rows), "",
                  _load_line(mem)]
    parts += ["", "## Targets", "",
              _table(["target", "measured", "limit", "status"],
                     [[t["target"] + (f" ({t['detail']})" if t["detail"] else ""),
                       _f(t["measured"]), ("≤ " if t["kind"] == "max" else "≥ ") + _f(t["limit"]),
                       t["status"]] for t in out["targets"]])]
    return "\n".join(p for p in parts if p is not None)


def _checks_line(checks: dict[str, Any]) -> str:
    """One line saying whether every checked route matched the list path."""
    flat: dict[str, Any] = {}
    for key, value in checks.items():
        if isinstance(value, dict) and "bits_differ" not in value:
            flat.update(value)
        else:
            flat[key] = value
    bad = [name for name, c in flat.items() if c["bits_differ"]]
    if not bad:
        return f"results: all {len(flat)} column routes give the list path's bits"
    return "results DIFFER from the list path: " + ", ".join(
        f"{name} ({flat[name]['bits_differ']})" for name in bad)


# ---------------------------------------------------------------- chart

def chart(out: dict[str, Any], path: Path) -> Path | None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    fig, axes = plt.subplots(2, 2, figsize=(13, 9))
    title = "kestrel columns" + (" (quick)" if out["quick"] else "") + \
        (" — STAND-IN" if out.get("stand_in") else "")
    fig.suptitle(f"{title}: {out['machine']['cpus']} CPUs, load {out['load_start']['load1']:.1f}"
                 f"→{out['load_end']['load1']:.1f}")

    ax = axes[0][0]
    path_group = out.get("path")
    if path_group:
        ws = tuple(w for w in ("W1", "W2", "W3", "W4") if f"list/{w}" in path_group["routes"])
        xs = range(len(ws))
        lst = [_ns(path_group, f"list/{w}") or 0 for w in ws]
        col = [_ns(path_group, f"column string/{w}") or 0 for w in ws]
        ax.bar([x - 0.2 for x in xs], lst, 0.4, label="list path (_kestrel_core)")
        ax.bar([x + 0.2 for x in xs], col, 0.4, label="pyarrow string column")
        for x, (a, b) in enumerate(zip(lst, col)):
            if a:
                ax.annotate(f"{b / a:.2f}×", (x + 0.2, b), ha="center", va="bottom")
        ax.set_xticks(list(xs), ws)
        ax.set_ylabel("ns per item (best)")
        ax.set_title("one thread (label: column / list)")
        ax.set_ylim(0, max(lst + col) * 1.25)
        ax.legend(loc="upper left")

    ax = axes[0][1]
    th = out.get("threads")
    if th:
        ts = th["counts"]
        ax.plot(ts, [th["speedup"][str(t)] for t in ts], "o-", label="measured")
        ax.plot(ts, ts, ":", color="grey", label="T")
        ax.plot(ts, [SPEEDUP_SHARE * t for t in ts], "--", color="red", label="target 0.7 T")
        ax.set_xticks(ts)
        ax.set_xlabel("threads T")
        ax.set_ylabel("speed-up over T = 1")
        ax.set_title(f"W1, pyarrow column, {th['routes']['T=1']['n']:,} items; "
                     f"load {th['load_before']['load1']:.1f}", fontsize=9)
        ax.legend()

    ax = axes[1][0]
    e2e = out.get("e2e")
    if e2e:
        names = list(e2e["routes"])
        ns = [_ns(e2e, n) or 0 for n in names]
        colours = ["tab:red" if n in ANCHORS else "tab:blue" for n in names]
        ax.barh(range(len(names)), ns, color=colours)
        ax.set_yticks(range(len(names)), names, fontsize=8)
        ax.invert_yaxis()
        ax.set_xscale("log")
        ax.set_xlabel("ns per item (log; red: native anchors)")
        ax.set_title(f"end to end, default threads, {e2e['n']:,} items")
        for y, v in enumerate(ns):
            ax.annotate(f"{v:,.1f}", (v, y), va="center", fontsize=8)

    ax = axes[1][1]
    mem = out.get("memory")
    d = out.get("dict")
    if mem:
        good = [r for r in mem["rows"] if "error" not in r]
        labels = [r["label"] for r in good]
        ax.barh(range(len(good)), [r["result_bytes"] / MiB for r in good], label="result (8 B/row)")
        ax.barh(range(len(good)), [max(scratch(r), 0) / MiB for r in good],
                left=[r["result_bytes"] / MiB for r in good], label="scratch (peak − result)")
        if good:
            ax.axvline(good[0]["result_bytes"] / MiB + good[0]["input"]["texts"] / MiB,
                       color="red", ls="--", label="result + one copy of the texts")
        ax.set_yticks(range(len(good)), labels, fontsize=8)
        ax.invert_yaxis()
        ax.set_xlabel("MiB")
        extra = f"; dictionary column {_ns(d, 'column dictionary'):.2f} ns/row" if d else ""
        ax.set_title(f"peak memory, {mem['n']:,} rows{extra}", fontsize=9)
        ax.legend(fontsize=7, loc="upper right")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return path


# ---------------------------------------------------------------- README

def readme(out: dict[str, Any]) -> str:
    """The tables of README's column performance section, from a run's JSON:
    `python bench/column_report.py bench/results/columns.json`."""
    parts: list[str] = []
    path = out.get("path")
    if path:
        rows = []
        for w in ("W1", "W2", "W3", "W4"):
            lst, col = _ns(path, f"list/{w}"), _ns(path, f"column string/{w}")
            sl, sc = shape(path, w)
            rows.append([w, _f(lst, 1), _f(col, 1), _f(_div(col, lst)), _f(sl), _f(sc)])
        parts += [_table([f"one thread ({path['routes']['list/W1']['n']:,} items)", "list ns/item", "pyarrow column ns/item", "column / list",
                          "÷ W1, list", "÷ W1, column"], rows)]
    th = out.get("threads")
    if th:
        rows = [[str(t), _f(_ns(th, f"T={t}"), 1), _f(th["speedup"][str(t)]),
                 "–" if t == 1 else ("≥ " + _f(SPEEDUP_SHARE * t, 1) if t <= SPEEDUP_MAX_T else "(none)")]
                for t in th["counts"]]
        parts += ["", _table([f"threads ({th['routes']['T=1']['n']:,} items)", "W1 ns/item",
                              "speed-up", "target"], rows)]
    e2e = out.get("e2e")
    if e2e:
        anchor, anchor_ns = fastest_anchor(e2e)
        rows = [[name, _f(r["ns_per_item"], 1), _f(_div(anchor_ns, r["ns_per_item"]), 1)]
                for name, r in e2e["routes"].items()]
        parts += ["", _table([f"{e2e['n']:,} items, default threads", "ns per item",
                              f"× {anchor}"], rows)]
    d = out.get("dict")
    if d:
        rows = [[name, _f(_ns(d, name), 2)] for name in d["routes"]]
        parts += ["", _table(["dictionary column, 1 thread", "ns per row"], rows)]
    mem = out.get("memory")
    if mem:
        rows = [[r["label"], _f(r["peak"] / MiB, 1), _f(scratch(r) / MiB, 2),
                 _f(100 * scratch(r) / r["input"]["texts"], 2) + " %"]
                for r in mem["rows"] if "error" not in r]
        parts += ["", _table([f"{mem['n']:,} rows (result {_f(8 * mem['n'] / MiB, 1)} MiB)",
                              "peak MiB", "scratch MiB", "scratch / texts"], rows)]
    listed = [t for t in out["targets"] if "scratch" not in t["target"]]
    memory = [t for t in out["targets"] if "scratch" in t["target"]]
    rows = [[t["target"], _f(t["measured"]), ("≤ " if t["kind"] == "max" else "≥ ") + _f(t["limit"]),
             t["status"]] for t in listed]
    if memory:
        shares = [t for t in memory if "texts" in t["target"]]
        sizes = [t for t in memory if "MiB" in t["target"]]
        worst_share = max(t["measured"] for t in shares)
        worst_size = max(t["measured"] for t in sizes)
        ok = all(t["status"] == "PASS" for t in memory)
        rows.append(["memory, every kestrel case: scratch (peak − result) / texts' bytes; MiB",
                     f"{100 * worst_share:.2f} %; {worst_size:.2f}",
                     f"≤ {100 * COPY_SHARE_MAX:.0f} %; ≤ 4 + threads × 1",
                     "PASS" if ok else "MISS"])
    parts += ["", _table(["target", "measured", "limit", "status"], rows)]
    return "\n".join(parts)


if __name__ == "__main__":
    import json
    import sys

    print(readme(json.loads(Path(sys.argv[1]).read_text())))
