"""Peak resident memory of one call, measured in a fresh child process.

tracemalloc sees only the interpreter's allocator, not the module's own
malloc/new, so the probe reads the kernel's counters instead: it reads the
W1 tokens from a text file (one per line; splitting one big text leaves no
freed small blocks behind that the call's floats could reuse unseen), hands
free heap memory back (malloc_trim), resets the process's peak RSS (writing
"5" to /proc/self/clear_refs sets VmHWM back to the current VmRSS), makes
one call and reads VmHWM. The parent runs it with glibc's mmap threshold
fixed at 64 KiB, so every large block is fresh pages, counted when touched.

  peak      = VmHWM after the call - VmRSS before it   (all memory the call touched at its high point)
  retained  = VmRSS after the call - VmRSS before it   (what stays: the result list)
  transient = peak - retained                          (scratch memory freed before returning)

Run as: python memprobe.py TOKENS_FILE [contender ...]; prints one JSON object.
Contenders are measured in the order given, each after the previous result
is released; only the first one sees an untouched process, so the suite
starts one child per contender.
"""

from __future__ import annotations

import ctypes
import gc
import json
import sys
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

import contenders  # noqa: E402
import workloads  # noqa: E402

PAGE = 4096


def _status() -> dict[str, int]:
    """VmRSS and VmHWM of this process, in bytes."""
    out = {}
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


def probe(call: Any) -> dict[str, Any]:
    """Peak, retained and transient bytes of one call of `call`."""
    gc.collect()
    _trim_heap()
    exact = _reset_peak()
    before = _status()
    result = call()
    after = _status()
    n = len(result)
    info = {
        "peak": after["VmHWM"] - (before["VmRSS"] if exact else before["VmHWM"]),
        "retained": after["VmRSS"] - before["VmRSS"],
        "list_object_bytes": sys.getsizeof(result) + sum(map(sys.getsizeof, result)),
        "items": n,
        "exact_peak": exact,
    }
    info["transient"] = info["peak"] - info["retained"]
    del result
    gc.collect()
    return info


def main(argv: list[str]) -> None:
    strings = Path(argv[0]).read_text(encoding="utf-8").split("\n")
    names = argv[1:] or ["kestrel", "floor"]
    wl = workloads.w1(0).with_strings(strings)
    calls = {}
    mod, _ = contenders.load_kestrel()
    if mod is not None:
        calls["kestrel"] = contenders.make_kestrel(mod, wl)
    calls["floor"] = contenders.make_floor(contenders.load_floor(), wl)
    gc.disable()
    out = {name: probe(calls[name]) for name in names if name in calls}
    json.dump({"n": len(strings), "results": out}, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1:])
