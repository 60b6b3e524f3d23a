"""Peak resident memory of converting one Arrow column, in a fresh child.

The child reads the texts from an Arrow IPC file that the parent wrote (one
string column, one chunk) into memory, touches every buffer, hands free heap
memory back (malloc_trim), resets the peak RSS (writing "5" to
/proc/self/clear_refs sets VmHWM back to VmRSS), makes one call and reads
VmHWM and VmRSS from /proc/self/status. The parent runs it with glibc's
mmap threshold fixed at 64 KiB and pyarrow on the system allocator, so every
large block is fresh pages that count when touched.

  peak      = VmHWM after the call - VmRSS before it
  retained  = VmRSS after the call - VmRSS before it (the result, kept alive)
  scratch   = peak - result bytes (8 per row): anything else the call touched

A call that copies the texts shows a scratch of about the texts' size; the
`copy` case (pyarrow's utf8_upper, which writes a new string column) checks
that the method sees it.

Run as: python column_memprobe.py FILE CASE [THREADS]; prints one JSON object.
Cases: columns (the column module), normalize (kestrel.normalize, pyarrow
in and out), polars and pandas (kestrel.normalize, Series in and out), copy,
result (numpy.empty + fill: the result alone).
"""

from __future__ import annotations

import ctypes
import gc
import json
import sys
from pathlib import Path
from typing import Any, Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))

import column_routes  # noqa: E402
import workloads  # noqa: E402


def _status() -> dict[str, int]:
    """VmRSS and VmHWM of this process, in bytes."""
    out: dict[str, int] = {}
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(("VmRSS:", "VmHWM:")):
                key, value = line.split(":")
                out[key] = int(value.split()[0]) * 1024
    return out


def _reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
        return True
    except OSError:
        return False


def _trim_heap() -> None:
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def read_column(path: Path) -> Any:
    """The column of the IPC file, read into memory (not mapped)."""
    import pyarrow as pa

    with pa.OSFile(str(path), "rb") as source:
        table = pa.ipc.open_file(source).read_all()
    column = table.column(0)
    return column.chunk(0) if column.num_chunks == 1 else column


def column_bytes(column: Any) -> dict[str, int]:
    """Sizes of the column's buffers: texts (value bytes), the rest, total."""
    import pyarrow as pa

    chunks = column.chunks if isinstance(column, pa.ChunkedArray) else [column]
    texts = other = 0
    for chunk in chunks:
        buffers = chunk.buffers()
        for i, buf in enumerate(buffers):
            if buf is None:
                continue
            if i == 2:
                texts += buf.size
            else:
                other += buf.size
    return {"texts": texts, "offsets_and_validity": other, "total": texts + other}


def _series(kind: str, column: Any) -> Any:
    """The column as a polars Series (its own string_view copy, made before
    the measurement) or a pandas Series on the same Arrow buffers."""
    import pyarrow as pa

    if kind == "polars":
        import polars as pl

        return pl.Series("s", column)
    import pandas as pd

    return pd.Series(pd.arrays.ArrowStringArray(pa.chunked_array([column])), name="s")


def make_call(case: str, column: Any, threads: int | None) -> Callable[[], Any]:
    wl = workloads.w1(0)
    if case == "columns":
        mod, where = column_routes.load_columns()
        if mod is None:
            raise SystemExit(where)
        return column_routes.make_column(mod, wl, column, threads)
    if case == "normalize":
        import kestrel

        kw = column_routes.kestrel_keywords(wl)
        return lambda: kestrel.normalize(column, "kg", threads=threads, **kw)
    if case in ("polars", "pandas"):
        import kestrel

        kw = column_routes.kestrel_keywords(wl)
        series = _series(case, column)
        return lambda: kestrel.normalize(series, "kg", threads=threads, **kw)
    if case == "copy":
        import pyarrow.compute as pc

        return lambda: pc.utf8_upper(column)
    if case == "result":
        import numpy as np

        def fill() -> Any:
            out = np.empty(len(column), dtype=np.float64)
            out.fill(1.0)
            return out
        return fill
    raise SystemExit(f"unknown case {case!r}")


def probe(call: Callable[[], Any]) -> dict[str, Any]:
    gc.collect()
    _trim_heap()
    exact = _reset_peak()
    before = _status()
    result = call()
    after = _status()
    info = {
        "peak": after["VmHWM"] - (before["VmRSS"] if exact else before["VmHWM"]),
        "retained": after["VmRSS"] - before["VmRSS"],
        "rss_before": before["VmRSS"],
        "exact_peak": exact,
    }
    del result
    return info


def main(argv: list[str]) -> None:
    path, case = Path(argv[0]), argv[1]
    threads = int(argv[2]) if len(argv) > 2 and argv[2] != "default" else None
    column = read_column(path)
    sizes = column_bytes(column)
    call = make_call(case, column, threads)
    if case in ("columns", "normalize", "polars", "pandas"):
        call()  # the first call makes the thread pool; measure a later one
    gc.disable()
    out = probe(call)
    out.update({"case": case, "threads": threads, "rows": len(column), "input": sizes,
                "result_bytes": 8 * len(column)})
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1:])
