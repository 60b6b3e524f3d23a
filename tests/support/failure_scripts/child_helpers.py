"""Helpers shared by the child processes of tests/core/test_internal_failures.py.

A child imports this file (its folder and tests/support/ are put on sys.path
first), provokes a failure of `_kestrel_core.fast_fused_normalize`, writes
markers to file descriptor 2 so that the parent can cut standard error into
phases, and prints one JSON object as its last stdout line. The parent
process of the test loads the same file to share the conversion-hook
classes and `call_at`.
"""

from __future__ import annotations

import json
import os
import sys
from typing import Any

from _kestrel_core import fast_fused_normalize
from hooks import FloatHook  # tests/support/, also on sys.path

#: A plain unit-table entry: factor 1, no offset, no bounds.
PLAIN_UNIT: tuple[float, float, None, None] = (1.0, 0.0, None, None)

#: Places where a conversion hook can run during argument conversion.
PLACES: tuple[str, ...] = (
    "target_mult.__float__",
    "target_mult.__index__",
    "target_offset.__float__",
    "on_error_mode.__index__",
    "unit_map.mult.__float__",
    "unit_map.max.__float__",
)


class RaiseOnFloat:
    """A number whose `__float__` raises the given exception object."""

    def __init__(self, exc: BaseException) -> None:
        self.exc = exc

    def __float__(self) -> float:
        raise self.exc


class RaiseOnIndex:
    """An integer-like object whose `__index__` raises the given exception object."""

    def __init__(self, exc: BaseException) -> None:
        self.exc = exc

    def __index__(self) -> int:
        raise self.exc


def call_at(place: str, exc: BaseException) -> list[float]:
    """Call the function with ordinary arguments except at `place`, where a hook raises `exc`."""
    strings = ["1 kg"]
    unit_map: dict[str, tuple[object, ...]] = {"kg": PLAIN_UNIT}
    target_mult: object = 1.0
    target_offset: object = 0.0
    mode: object = 1
    if place == "target_mult.__float__":
        target_mult = RaiseOnFloat(exc)
    elif place == "target_mult.__index__":
        target_mult = RaiseOnIndex(exc)
    elif place == "target_offset.__float__":
        target_offset = RaiseOnFloat(exc)
    elif place == "on_error_mode.__index__":
        mode = RaiseOnIndex(exc)
    elif place == "unit_map.mult.__float__":
        unit_map = {"kg": (RaiseOnFloat(exc), 0.0, None, None)}
    elif place == "unit_map.max.__float__":
        unit_map = {"kg": (1.0, 0.0, None, RaiseOnFloat(exc))}
    else:
        raise AssertionError(f"unknown place {place!r}")
    return fast_fused_normalize(strings, unit_map, target_mult, target_offset, mode, False, "kg")


def ordinary_call() -> list[float]:
    """A call that must succeed: 2 kg in grams."""
    return fast_fused_normalize(["2 kg"], {"kg": (1000.0, 0.0, None, None)}, 1.0, 0.0, 0, False, "kg")


def grow_map_call() -> list[float]:
    """A call whose unit_map gains a key while it is read: raises the internal failure."""
    d: dict[str, tuple[object, ...]] = {}
    d["kg"] = (FloatHook(lambda: d.__setitem__("extra", PLAIN_UNIT)), 0.0, None, None)
    return fast_fused_normalize(["1 kg"], d, 1.0, 0.0, 1, False, "kg")


def size_change_failure() -> BaseException:
    """Provoke the internal failure of a growing unit_map; return the exception."""
    try:
        grow_map_call()
    except BaseException as exc:  # noqa: BLE001 - the internal failure is a BaseException
        return exc
    raise AssertionError("a unit_map that grows while it is read did not fail")


def failure_type() -> type[BaseException]:
    """The process-wide internal-failure type, reached through a raised instance."""
    return type(size_change_failure())


def mark(name: str) -> None:
    """Write a phase marker straight to fd 2, after flushing what sys.stderr holds."""
    sys.stderr.flush()
    os.write(2, f"@@ {name}\n".encode())


def describe(exc: BaseException) -> dict[str, Any]:
    """A JSON-friendly description of an exception."""
    return {
        "type": type(exc).__name__,
        "module": type(exc).__module__,
        "args": [a if isinstance(a, str) else repr(a) for a in exc.args],
    }


def floats(values: list[float]) -> list[str]:
    """Results as reprs, so that NaN compares equal in the parent."""
    return [repr(v) for v in values]


def emit(obj: dict[str, Any]) -> None:
    """Print the child's result as the last stdout line."""
    sys.stdout.flush()
    print(json.dumps(obj), flush=True)
