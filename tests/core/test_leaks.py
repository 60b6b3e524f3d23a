"""Reference and memory leak checks for every kind of `fast_fused_normalize` call.

Each case is one call shape (a success, an argument error, a tag error, an
internal failure that can be provoked in-process) repeated many times.  After
the loop the argument objects must have the reference counts they had
before, the number of live garbage-collected objects must be unchanged, and
neither the interpreter's traced memory (tracemalloc) nor the C heap in use
(glibc's mallinfo2, which sees the module's own allocations) may have grown.

The loop length is KESTREL_LEAK_ITERATIONS (default 3000).
"""

from __future__ import annotations

import contextlib
import ctypes
import gc
import os
import sys
import tracemalloc
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any

import numpy
import pytest

import _kestrel_core

# Typed loosely: these tests pass arguments of every kind on purpose.
fast_fused_normalize: Callable[..., Any] = _kestrel_core.fast_fused_normalize

ITERATIONS = int(os.environ.get("KESTREL_LEAK_ITERATIONS", "3000"))
WARMUP = 200
# Growth allowed over the whole loop: far below one small allocation per call.
TRACED_SLACK = 16 * 1024
HEAP_SLACK = 32 * 1024
OBJECT_SLACK = 16

KG = (1000.0, 0.0, 0.0, 100.0)


# ---------------------------------------------------------------------------
# Measuring
# ---------------------------------------------------------------------------

class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
        "uordblks", "fordblks", "keepcost")]


def _heap_reader() -> Callable[[], int] | None:
    try:
        libc = ctypes.CDLL(None)
        mallinfo2 = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = _Mallinfo2
    mallinfo2.argtypes = []

    def in_use() -> int:
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    return in_use


heap_in_use = _heap_reader()


@contextlib.contextmanager
def quiet_stderr() -> Iterator[None]:
    """Send fd 2 and sys.stderr to /dev/null: failure reports repeat per call."""
    sys.stderr.flush()
    saved_fd = os.dup(2)
    saved_stream = sys.stderr
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 2)
        sys.stderr = null
        try:
            yield
        finally:
            sys.stderr = saved_stream
            os.dup2(saved_fd, 2)
            os.close(saved_fd)


@dataclass
class Case:
    """One call shape: `call` runs it once (it must raise `raises`, or succeed)."""
    call: Callable[[], object]
    watched: list[object] = field(default_factory=list)
    raises: type[BaseException] | None = None
    message: str | None = None
    # Calls that print a traceback each time run fewer rounds; the reference
    # counts and object counts still show a leak of even one object per call.
    iterations: int = ITERATIONS


def run(case: Case) -> None:
    if case.raises is None:
        case.call()
        return
    try:
        case.call()
    except BaseException as exc:  # noqa: BLE001 - InternalFailure derives from BaseException
        if type(exc) is not case.raises:
            raise
        if case.message is not None:
            assert str(exc) == case.message
        return
    raise AssertionError(f"expected {case.raises.__name__}")


def loop(case: Case, n: int) -> None:
    for _ in range(n):
        run(case)


def assert_no_leak(case: Case) -> None:
    with quiet_stderr():
        loop(case, WARMUP)
        gc.collect()
        refs = [sys.getrefcount(o) for o in case.watched]
        objects = len(gc.get_objects())
        heap = heap_in_use() if heap_in_use else 0

        loop(case, case.iterations)
        gc.collect()
        heap_growth = (heap_in_use() - heap) if heap_in_use else 0
        object_growth = len(gc.get_objects()) - objects
        ref_after = [sys.getrefcount(o) for o in case.watched]

        # Traced memory over two equal loops: a leak grows in both, while a
        # one-time cache or the allocator settling shows in one at most.
        tracemalloc.start()
        try:
            loop(case, WARMUP)
            growths = []
            for _ in range(2):
                gc.collect()
                traced = tracemalloc.get_traced_memory()[0]
                loop(case, case.iterations)
                gc.collect()
                growths.append(tracemalloc.get_traced_memory()[0] - traced)
            traced_growth = min(growths)
        finally:
            tracemalloc.stop()

    leaked = [(repr(o)[:60], before, after)
              for o, before, after in zip(case.watched, refs, ref_after) if after != before]
    assert not leaked, f"reference counts grew: {leaked}"
    assert object_growth <= OBJECT_SLACK, f"{object_growth} more live objects"
    assert traced_growth <= TRACED_SLACK, f"traced memory grew by {traced_growth} bytes"
    assert heap_growth <= HEAP_SLACK, f"C heap grew by {heap_growth} bytes"


# ---------------------------------------------------------------------------
# Call shapes
# ---------------------------------------------------------------------------

def call_case(*args: object, raises: type[BaseException] | None = None,
              message: str | None = None, kwargs: dict | None = None,
              extra: tuple = ()) -> Case:
    kw = kwargs or {}
    watched = [*args, *kw, *kw.values(), *extra]
    for a in args:
        if isinstance(a, dict):
            for k, v in a.items():
                watched += [k, v, *v] if isinstance(v, tuple) else [k, v]
        if isinstance(a, list):
            watched += a
    return Case(lambda: fast_fused_normalize(*args, **kw), watched, raises, message)


def good_args(strings: list | None = None, unit_map: dict | None = None, mode: int = 0,
              require_tag: bool = False, fallback: str = "kg") -> tuple:
    return (["12.5 kg", "3e-2kg", "7"] if strings is None else strings,
            {"kg": KG, "g": (1.0, 0.0, None, None)} if unit_map is None else unit_map,
            1.0, 0.0, mode, require_tag, fallback)


class FloatHook:
    """An object whose __float__ runs `action` and then returns 1.0."""

    def __init__(self, action: Callable[[], object]) -> None:
        self.action = action

    def __float__(self) -> float:
        self.action()
        return 1.0


class IndexHook:
    def __init__(self, action: Callable[[], object]) -> None:
        self.action = action

    def __index__(self) -> int:
        self.action()
        return 1


def raiser(exc: BaseException) -> Callable[[], None]:
    def action() -> None:
        raise exc.with_traceback(None)
    return action


def internal_failure_type() -> type[BaseException]:
    table: dict = {}
    table["kg"] = (FloatHook(lambda: table.update(x=KG)), 0.0, None, None)
    with quiet_stderr():
        try:
            fast_fused_normalize(["1 kg"], table, 1.0, 0.0, 0, False, "kg")
        except BaseException as exc:  # noqa: BLE001
            return type(exc)
    raise AssertionError("a dictionary changed by a hook did not fail the call")


def success_cases() -> dict[str, Case]:
    mixed = ["12.5 kg", "", "none", "NaN", None, 5, b"5 kg", "\ud800 kg", "abc", "2 lb",
             "-5 kg", "150 kg", "40%", "inf kg", " 1e5g ", "5\u00a0g"]
    return {
        "plain": call_case(*good_args()),
        "mixed-mode-1": call_case(*good_args(mixed, mode=1)),
        "mixed-mode-2": call_case(*good_args(mixed, mode=2)),
        "mixed-mode-255": call_case(*good_args(mixed, mode=255)),
        "keywords": call_case(kwargs=dict(zip(
            ["strings", "unit_map", "target_mult", "target_offset", "on_error_mode",
             "require_tag", "fallback_unit_key"], good_args(mixed, mode=1)))),
        "empty-list": call_case(*good_args([])),
        "hundred-items": call_case(*good_args([f"{i} g" for i in range(100)])),
        "numpy-bool": call_case(*good_args(mode=1)[:5],
                                numpy.bool_(True), "kg"),
        "hooks-succeed": call_case(["1 kg"], {"kg": (FloatHook(lambda: None), 0.0, None, None)},
                                   FloatHook(lambda: None), 0.0, IndexHook(lambda: None), False, "kg"),
    }


class TypeErrorWithCause:
    def __float__(self) -> float:
        raise TypeError("inner") from KeyError("cause")


class UnprintableName(str):
    """A keyword name whose display text cannot be had: reported as unraisable."""

    def __str__(self) -> str:
        raise RuntimeError("no text")


def unprintable_keyword_case(args: tuple) -> Case:
    name = UnprintableName("bogus")

    def call() -> object:
        saved = sys.unraisablehook
        sys.unraisablehook = lambda unraisable: None
        try:
            return fast_fused_normalize(*args[:6], **{name: "kg"})
        finally:
            sys.unraisablehook = saved

    return Case(call, [name, *args], TypeError,
                "fast_fused_normalize() got an unexpected keyword argument '<unprintable UnprintableName object>'")


def argument_error_cases() -> dict[str, Case]:
    args = good_args()
    return {
        "unprintable-keyword": unprintable_keyword_case(args),
        "no-arguments": call_case(raises=TypeError),
        "six-arguments": call_case(*args[:6], raises=TypeError),
        "eight-arguments": call_case(*args, 1, raises=TypeError),
        "unexpected-keyword": call_case(*args[:6], kwargs={"fallback": "kg"}, raises=TypeError),
        "surrogate-keyword": call_case(*args[:6], kwargs={"\ud800": "kg"}, raises=TypeError),
        "repeated-keyword": call_case(*args, kwargs={"strings": []}, raises=TypeError),
        "strings-tuple": call_case(tuple(args[0]), *args[1:], raises=TypeError),
        "unit-map-list": call_case(args[0], [("kg", KG)], *args[2:], raises=TypeError),
        "key-int": call_case(args[0], {1: KG}, *args[2:], raises=TypeError),
        "key-surrogate": call_case(args[0], {"\udc80": KG}, *args[2:], raises=UnicodeEncodeError),
        "value-list": call_case(args[0], {"kg": list(KG)}, *args[2:], raises=TypeError),
        "value-3-tuple": call_case(args[0], {"kg": KG[:3]}, *args[2:], raises=ValueError),
        "member-str": call_case(args[0], {"g": KG, "kg": (1.0, "0", None, None)}, *args[2:],
                                raises=TypeError),
        "member-hook-type-error": call_case(args[0], {"kg": (TypeErrorWithCause(), 0.0, None, None)},
                                            *args[2:], raises=TypeError),
        "member-hook-value-error": call_case(
            args[0], {"kg": (1.0, 0.0, FloatHook(raiser(ValueError("no"))), None)}, *args[2:],
            raises=ValueError, message="no"),
        "target-mult-str": call_case(*args[:2], "1", *args[3:], raises=TypeError),
        "target-offset-huge-int": call_case(*args[:3], 10**400, *args[4:], raises=OverflowError),
        "mode-float": call_case(*args[:4], 1.0, *args[5:], raises=TypeError),
        "mode-256": call_case(*args[:4], 256, *args[5:], raises=OverflowError),
        "mode-minus-1": call_case(*args[:4], -1, *args[5:], raises=OverflowError),
        "mode-huge": call_case(*args[:4], 10**30, *args[5:], raises=OverflowError),
        "mode-hook-raises": call_case(*args[:4], IndexHook(raiser(KeyError("k"))), *args[5:],
                                      raises=KeyError),
        "require-tag-int": call_case(*args[:5], 1, args[6], raises=TypeError),
        "require-tag-none": call_case(*args[:5], None, args[6], raises=TypeError),
        "fallback-bytes": call_case(*args[:6], b"kg", raises=TypeError),
        "fallback-surrogate": call_case(*args[:6], "\ud800", raises=UnicodeEncodeError),
    }


def tag_error_cases() -> dict[str, Case]:
    head = ["1 kg", "2 kg", "3 kg"]
    table = {"kg": KG}
    return {
        "PARSE_ERROR": call_case(head + ["abc"], table, 1.0, 0.0, 0, False, "kg",
                                 raises=ValueError, message="PARSE_ERROR|3"),
        "MISSING_UNIT_TAG": call_case(head + ["4"], table, 1.0, 0.0, 0, True, "kg",
                                      raises=ValueError, message="MISSING_UNIT_TAG|3"),
        "UNIT_ERROR": call_case(head + ["4 lb"], table, 1.0, 0.0, 0, False, "kg",
                                raises=ValueError, message="UNIT_ERROR|3|lb"),
        "UNIT_ERROR-fallback": call_case(head + ["4"], table, 1.0, 0.0, 0, False, "",
                                         raises=ValueError, message="UNIT_ERROR|3|"),
        "AXIOM_MIN": call_case(head + ["-0.5 kg"], table, 1.0, 0.0, 0, False, "kg",
                               raises=ValueError, message="AXIOM_MIN|3|-0.5|0"),
        "AXIOM_MAX": call_case(head + ["1e300 kg"], table, 1.0, 0.0, 0, False, "kg",
                               raises=ValueError, message="AXIOM_MAX|3|1" + "0" * 300 + "|100"),
    }


def internal_failure_cases() -> dict[str, Case]:
    failure = internal_failure_type()
    grow: dict = {"g": (1.0, 0.0, None, None)}

    def toggle() -> None:
        if "z" in grow:
            del grow["z"]
        else:
            grow["z"] = KG

    grow["kg"] = (FloatHook(toggle), 0.0, None, None)

    swap_hook = FloatHook(lambda: None)
    swap_spec = (1.0, 0.0, None, None)

    def keys_changed() -> object:
        table: dict = {}

        def swap() -> None:
            del table["a"]
            table["c"] = swap_spec

        swap_hook.action = swap
        table["a"] = (swap_hook, 0.0, None, None)
        table["b"] = swap_spec
        return fast_fused_normalize(["1 b"], table, 1.0, 0.0, 0, False, "b")

    class Unprintable:
        def __str__(self) -> str:
            raise RuntimeError("no text")

    resumed = failure("resumed text")
    unprintable = failure(Unprintable())
    args = good_args()
    cases = {
        "dict-changed-size": Case(
            lambda: fast_fused_normalize(["1 kg"], grow, 1.0, 0.0, 0, False, "kg"),
            [grow, grow["kg"], grow["kg"][0], grow["g"]], failure,
            "dictionary changed size during iteration"),
        "dict-keys-changed": Case(keys_changed, [swap_hook, swap_spec], failure,
                                  "dictionary keys changed during iteration"),
        "resumed-from-float-hook": call_case(
            args[0], args[1], FloatHook(raiser(resumed)), *args[3:], raises=failure,
            message="resumed text", extra=(resumed,)),
        "resumed-from-index-hook": call_case(
            *args[:4], IndexHook(raiser(resumed)), *args[5:], raises=failure,
            message="resumed text", extra=(resumed,)),
        "resumed-unprintable": call_case(
            args[0], {"kg": (1.0, FloatHook(raiser(unprintable)), None, None)}, *args[2:],
            raises=failure, message="Unwrapped panic from Python code", extra=(unprintable,)),
    }
    for name, case in cases.items():
        if name.startswith("resumed"):
            case.iterations = max(1, ITERATIONS // 6)
    return cases


INTERNAL_FAILURES = ["dict-changed-size", "dict-keys-changed", "resumed-from-float-hook",
                     "resumed-from-index-hook", "resumed-unprintable"]


def case_table() -> dict[str, Callable[[], Case]]:
    """Case names for collection; each case is built only when its test runs."""
    table: dict[str, Callable[[], Case]] = {}
    for prefix, group in (("success", success_cases), ("argument", argument_error_cases),
                          ("tag", tag_error_cases)):
        for name in group():
            table[f"{prefix}:{name}"] = _builder(group, name)
    for name in INTERNAL_FAILURES:
        table[f"internal:{name}"] = _builder(internal_failure_cases, name)
    return table


def _builder(group: Callable[[], dict[str, Case]], name: str) -> Callable[[], Case]:
    return lambda: group()[name]


CASES = case_table()


@pytest.mark.parametrize("name", sorted(CASES))
def test_repeated_calls_leak_nothing(name: str) -> None:
    assert_no_leak(CASES[name]())


# ---------------------------------------------------------------------------
# The result list
# ---------------------------------------------------------------------------

def test_result_list_and_floats_are_owned_only_by_the_caller() -> None:
    strings = [f"{i}.5 g" for i in range(1000)] + ["", "abc", None]
    result = fast_fused_normalize(strings, {"g": (1.0, 0.0, None, None)}, 1.0, 0.0, 1, False, "g")
    assert sys.getrefcount(result) == 2
    assert gc.get_referrers(result) == []
    counts = {sys.getrefcount(result[i]) for i in range(len(result))}
    assert counts == {2}, "every float must be held by the list alone"
    assert len({id(x) for x in result}) == len(result), "every item is its own float object"


def test_dropped_results_return_their_memory() -> None:
    strings = ["1.5 g"] * 100_000
    table = {"g": (1.0, 0.0, None, None)}
    fast_fused_normalize(strings, table, 1.0, 0.0, 1, False, "g")
    gc.collect()
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        result = fast_fused_normalize(strings, table, 1.0, 0.0, 1, False, "g")
        held = tracemalloc.get_traced_memory()[0] - base
        del result
        gc.collect()
        left = tracemalloc.get_traced_memory()[0] - base
    finally:
        tracemalloc.stop()
    # 100,000 pointers and 100,000 float objects while held; nothing after.
    assert held >= 100_000 * (8 + 16)
    assert left <= TRACED_SLACK
