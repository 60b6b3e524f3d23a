"""Concurrent callers of `fast_fused_normalize` get exactly the single-threaded results.

Many threads call at once with every kind of input (successes, tag errors,
argument errors, internal failures) while the interpreter switches threads
as often as it can, and each outcome is compared with the one recorded
before any thread started.  A subprocess then has several threads meet an
internal failure at the same moment: all of them must receive the same
exception type, their failure reports must not interleave, and nothing may
deadlock.
"""

from __future__ import annotations

import os
import random
import re
import struct
import subprocess
import sys
import textwrap
import threading
from collections.abc import Callable, Iterator
from typing import Any

import pytest

import _kestrel_core
from hooks import FloatHook

# Typed loosely: these tests pass arguments of every kind on purpose.
fast_fused_normalize: Callable[..., Any] = _kestrel_core.fast_fused_normalize

THREADS = 12
ROUNDS = 60
KG = (1000.0, 0.0, 0.0, 100.0)

Outcome = tuple


def growing_table() -> dict:
    """A unit table whose first member's conversion adds a key to it."""
    table: dict = {}
    table["kg"] = (FloatHook(lambda: table.setdefault("new", KG)), 0.0, None, None)
    return table


def swapping_table() -> dict:
    """Deletes its first key and adds another, so the walk sees one entry too many."""
    table: dict = {}

    def swap() -> None:
        del table["a"]
        table["c"] = KG

    table["a"] = (FloatHook(swap), 0.0, None, None)
    table["b"] = KG
    return table


def yielding_table() -> dict:
    """Its conversion hook gives other threads a chance to run mid-call."""
    return {"kg": (FloatHook(lambda: threading.Event().wait(0)), 0.0, 0.0, 100.0),
            "g": (0.001, 0.0, None, None)}


MIXED = ["12.5 kg", "", "none", None, b"1 kg", "\ud800", "abc", "2 lb", "-5 kg", "150 kg",
         "40 g", "inf kg", "1e5 g", "5"]

# Each case builds fresh arguments per call, so hooks that mutate their own
# table never touch another thread's.
CASES: dict[str, Callable[[], tuple]] = {
    "ok-mode-1": lambda: (MIXED, {"kg": KG, "g": (0.001, 0.0, None, None)}, 1.0, 0.0, 1, False, "g"),
    "ok-mode-2": lambda: (MIXED, {"kg": KG, "g": (0.001, 0.0, None, None)}, 2.0, 1.0, 2, False, "g"),
    "ok-yielding-hook": lambda: (MIXED, yielding_table(), 1.0, 0.0, 2, False, "g"),
    "ok-many": lambda: ([f"{i}.25 g" for i in range(2000)], {"g": (1.0, 0.0, None, None)},
                        3.0, 0.0, 0, False, "g"),
    "parse-error": lambda: (["1 kg", "abc"], {"kg": KG}, 1.0, 0.0, 0, False, "kg"),
    "missing-tag": lambda: (["1 kg", "2"], {"kg": KG}, 1.0, 0.0, 0, True, "kg"),
    "unit-error": lambda: (["1 kg", "2 lb"], {"kg": KG}, 1.0, 0.0, 0, False, "kg"),
    "axiom-min": lambda: (["1 kg", "-2.5 kg"], {"kg": KG}, 1.0, 0.0, 0, False, "kg"),
    "axiom-max": lambda: (["1 kg", "1e300 kg"], {"kg": KG}, 1.0, 0.0, 0, False, "kg"),
    "axiom-after-yield": lambda: (["1 kg", "150 kg"], yielding_table(), 1.0, 0.0, 0, False, "kg"),
    "bad-strings": lambda: (("1 kg",), {"kg": KG}, 1.0, 0.0, 0, False, "kg"),
    "bad-member": lambda: (["1 kg"], {"kg": (1.0, "x", None, None)}, 1.0, 0.0, 0, False, "kg"),
    "bad-mode": lambda: (["1 kg"], {"kg": KG}, 1.0, 0.0, 256, False, "kg"),
    "bad-require-tag": lambda: (["1 kg"], {"kg": KG}, 1.0, 0.0, 0, 1, "kg"),
    "hook-value-error": lambda: (["1 kg"], {"kg": KG}, FloatHook(_raise_value_error), 0.0, 0, False, "kg"),
    "dict-changed-size": lambda: (["1 kg"], growing_table(), 1.0, 0.0, 0, False, "kg"),
    "dict-keys-changed": lambda: (["1 b"], swapping_table(), 1.0, 0.0, 0, False, "b"),
}


def _raise_value_error() -> None:
    raise ValueError("hook says no")


def bits(x: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def outcome(name: str) -> Outcome:
    """A comparable record of one call: the result's bit patterns, or the exception."""
    try:
        result = fast_fused_normalize(*CASES[name]())
    except BaseException as exc:  # noqa: BLE001 - InternalFailure derives from BaseException
        return ("raised", type(exc), exc.args)
    return ("returned", type(result), tuple(bits(x) for x in result))


@pytest.fixture
def fast_switching() -> Iterator[None]:
    """Make the interpreter hand the lock between threads as often as it can."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def test_threads_get_the_single_threaded_results(fast_switching: None, capfd: pytest.CaptureFixture) -> None:
    expected = {name: outcome(name) for name in CASES}
    assert expected["dict-changed-size"][1] is expected["dict-keys-changed"][1]
    assert expected["dict-changed-size"][1].__name__ == "InternalFailure"

    mismatches: list[tuple[str, Outcome]] = []
    errors: list[BaseException] = []
    start = threading.Barrier(THREADS)

    def worker(seed: int) -> None:
        try:
            order = list(CASES) * ROUNDS
            random.Random(seed).shuffle(order)
            start.wait()
            for name in order:
                got = outcome(name)
                if got != expected[name]:
                    mismatches.append((name, got))
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a caller thread hung"
    assert not errors
    assert not mismatches, mismatches[:5]
    capfd.readouterr()  # the failure reports of the internal-failure cases


RACE_SCRIPT = textwrap.dedent("""
    import sys, threading
    import _kestrel_core

    N = int(sys.argv[1])
    barrier = threading.Barrier(N)
    seen = [None] * N

    def worker(i):
        table = {}
        class Hook:
            def __float__(self):
                table["extra"] = (1.0, 0.0, None, None)
                return 1.0
        table["kg"] = (Hook(), 0.0, None, None)
        barrier.wait()
        try:
            _kestrel_core.fast_fused_normalize(["1 kg"], table, 1.0, 0.0, 0, False, "kg")
        except BaseException as exc:
            seen[i] = exc

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(N)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    kinds = {id(type(e)) for e in seen}
    first = type(seen[0])
    print(len(kinds), first.__module__, first.__qualname__, first.__bases__ == (BaseException,),
          all(e.args == ("dictionary changed size during iteration",) for e in seen))
""")

REPORT = re.compile(r"kestrel: internal failure in thread '[^'\n]*' at [^\n:]+:\d+:\d+: "
                    r"dictionary changed size during iteration")
HINT = "kestrel: set KESTREL_BACKTRACE=1 to add a stack trace to these reports"


def run_race(threads: int, backtrace: bool) -> list[str]:
    env = {k: v for k, v in os.environ.items() if k != "KESTREL_BACKTRACE"}
    if backtrace:
        env["KESTREL_BACKTRACE"] = "1"
    proc = subprocess.run([sys.executable, "-c", RACE_SCRIPT, str(threads)], capture_output=True,
                          text=True, timeout=60, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["1", "_kestrel_failure", "InternalFailure", "True", "True"]
    return proc.stderr.splitlines()


@pytest.mark.parametrize("threads", [2, 8, 16])
def test_simultaneous_first_failures_share_one_type(threads: int) -> None:
    lines = run_race(threads, backtrace=False)
    assert sum(1 for line in lines if REPORT.fullmatch(line)) == threads
    assert lines.count(HINT) == 1
    assert all(REPORT.fullmatch(line) or line == HINT for line in lines), lines


def test_simultaneous_reports_with_stack_traces_do_not_interleave() -> None:
    lines = run_race(8, backtrace=True)
    starts = [i for i, line in enumerate(lines) if line.startswith("kestrel: ")
              and line != "kestrel: stack trace:"]
    assert len(starts) == 8
    assert all(REPORT.fullmatch(lines[i]) for i in starts), lines
    for begin, end in zip(starts, starts[1:] + [len(lines)]):
        block = lines[begin:end]
        assert block[1] == "kestrel: stack trace:"
        assert len(block) > 2 and not any(line.startswith("kestrel: ") for line in block[2:]), block
