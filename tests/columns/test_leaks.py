"""Leak checks for every kind of `_kestrel_columns.normalize` call.

Each case is one call shape (Arrow, numpy and list columns, successes,
mode 0 failures, each kind of refused column or argument) repeated many
times. After the loop the arguments must have the reference counts they
had before, the live garbage-collected objects and the interpreter's
traced memory (over two equal loops, the smaller growth) must not have
grown, and pyarrow's allocated bytes must be back where they were: each
case exports a freshly made array, so a capsule whose release never ran
keeps its buffers alive. Columns built by hand (tests/support/arrow_structs.py)
check their ledger instead: every struct released exactly once.

The loop length is a third of KESTREL_LEAK_ITERATIONS (default 3000).
Like tests/core/test_leaks.py, these run with the interpreter's own allocator
under the sanitizers (tools/sanitize.sh).
"""

from __future__ import annotations

import gc
import os
import sys
import tracemalloc
from collections.abc import Callable
from typing import Any

import numpy
import pyarrow as pa
import pytest

import _kestrel_columns
from arrow_structs import ArrayExport, Producer, StreamExport, array_export, stream_export, string_array
from .test_reliability import MALFORMED, TASK, U8, UNITS, _pair, raw_column

normalize: Callable[..., Any] = _kestrel_columns.normalize

LEAK_ITERATIONS = int(os.environ.get("KESTREL_LEAK_ITERATIONS", "3000")) // 3
TRACED_SLACK = 16 * 1024
OBJECT_SLACK = 16


def fresh_array(make: Callable[[], Any]) -> ArrayExport:
    """Exports an array made afresh on each call, so only the export keeps its buffers alive."""
    return ArrayExport(lambda: make().__arrow_c_array__())


def fresh_stream(make: Callable[[], Any]) -> StreamExport:
    return StreamExport(lambda: make().__arrow_c_stream__())


def leak_cases() -> dict[str, tuple[Callable[[], object], type[Exception] | None, int]]:
    """Name: (call, the exception it raises or None, loop length divisor)."""
    texts = ["12.5 kg", None, "", "abc", "3 lb", "-1 g", "5\u00a0g", "2e9 kg"]
    good = ["1 kg", "2 g"] * 4
    big = pa.array(["1 g", "2 kg"] * (TASK + 10))
    mixed_numpy = numpy.array(texts, dtype=object)

    def call(column: object, mode: int = 1, **kw: Any) -> Callable[[], object]:
        return lambda: normalize(column, UNITS, 1.0, 0.0, mode, False, "g", **kw)

    p = Producer()  # shared by the hand-made cases; its ledger is checked after the loop

    def hand_made(name: str) -> Callable[[], object]:
        schema, array, _, _ = MALFORMED[name]
        return call(array_export(p, schema, array))

    cases: dict[str, tuple[Callable[[], object], type[Exception] | None, int]] = {
        "arrow string, reasons": (call(fresh_array(lambda: pa.array(texts)), reasons=True), None, 1),
        "arrow string, no reasons": (call(fresh_array(lambda: pa.array(texts))), None, 1),
        "arrow large_string, mode 2": (call(fresh_array(lambda: pa.array(texts, pa.large_string())), 2), None, 1),
        "arrow string_view": (call(fresh_array(lambda: pa.array(texts, pa.string_view())), reasons=True), None, 1),
        "arrow dictionary": (call(fresh_array(lambda: pa.array(texts).dictionary_encode()), reasons=True), None, 1),
        "arrow sliced": (call(fresh_array(lambda: pa.array(texts).slice(2, 4))), None, 1),
        "arrow chunked stream": (call(fresh_stream(lambda: pa.chunked_array([texts, texts]))), None, 1),
        "arrow invalid UTF-8": (call(fresh_array(lambda: raw_column([b"\xff", b"1 g"], "string")), 0), None, 1),
        "arrow mode 0 failure": (call(fresh_array(lambda: pa.array(texts)), 0), ValueError, 1),
        "arrow int64": (call(fresh_array(lambda: pa.array([1, 2, 3]))), TypeError, 1),
        "arrow int64 stream": (call(fresh_stream(lambda: pa.chunked_array([[1, 2, 3]]))), TypeError, 1),
        "arrow index out of range": (call(fresh_array(lambda: pa.DictionaryArray.from_arrays(
            pa.array([0, 5], pa.int8()), pa.array(["1 g"]), safe=False))), ValueError, 1),
        "arrow large, threads": (call(big, threads=4, reasons=True), None, 10),
        "arrow large, mode 0 failure": (call(pa.array(["1 g"] * (3 * TASK) + ["x"]), 0, threads=4), ValueError, 10),
        "numpy U": (call(numpy.array(good)), None, 1),
        "numpy object": (call(mixed_numpy, reasons=True), None, 1),
        "numpy StringDType": (call(numpy.array(good, dtype=numpy.dtypes.StringDType())), None, 1),
        "numpy 2-D": (call(numpy.array([good, good])), ValueError, 1),
        "numpy int": (call(numpy.arange(5)), TypeError, 1),
        "list": (call(list(texts), reasons=True), None, 1),
        "list mode 0 failure": (call(list(texts), 0), ValueError, 1),
        "not a column": (call(object()), TypeError, 1),
        "bad threads": (call(list(good), threads=0), ValueError, 1),
        "bad decimal": (call(list(good), decimal=";"), ValueError, 1),
        "bad unit map": (lambda: normalize(good, {"g": (1.0,)}, 1.0, 0.0, 1, False, "g"), ValueError, 1),
        "hand-made malformed offsets": (hand_made("decreasing offsets"), ValueError, 5),
        "hand-made view past its buffer": (hand_made("view past its buffer"), ValueError, 5),
        "hand-made index out of range": (hand_made("dictionary index negative"), ValueError, 5),
        "hand-made int64": (hand_made("int64"), TypeError, 5),
        "hand-made failing stream": (call(stream_export(p, U8, [string_array([b"1 g"])], fail_at=1,
                                                        message=b"boom")), ValueError, 5),
        "hand-made capsule of another name": (
            call(ArrayExport(lambda: _pair(p, array_name=b"arrow_wrong"))), TypeError, 5),
    }
    leak_cases.producer = p  # type: ignore[attr-defined]
    return cases


LEAK_CASES = list(leak_cases())


def _attempt(call: Callable[[], object], raises: type[Exception] | None) -> None:
    if raises is None:
        call()
        return
    try:
        call()
    except raises:
        return
    raise AssertionError(f"expected {raises.__name__}")


@pytest.mark.parametrize("name", LEAK_CASES)
def test_repeated_calls_leak_nothing(name: str) -> None:
    cases = leak_cases()
    call, raises, divisor = cases[name]
    producer: Producer = leak_cases.producer  # type: ignore[attr-defined]
    n = max(50, LEAK_ITERATIONS // divisor)

    def loop(k: int) -> None:
        for _ in range(k):
            _attempt(call, raises)

    loop(50)
    gc.collect()
    arrow_bytes = pa.total_allocated_bytes()
    objects = len(gc.get_objects())
    watched = [UNITS, *UNITS.values(), "g"]
    refs = [sys.getrefcount(o) for o in watched]
    loop(n)
    gc.collect()
    object_growth = len(gc.get_objects()) - objects
    arrow_growth = pa.total_allocated_bytes() - arrow_bytes
    refs_after = [sys.getrefcount(o) for o in watched]

    # Traced memory over two equal loops: a leak grows in both.
    tracemalloc.start()
    try:
        loop(20)
        growths = []
        for _ in range(2):
            gc.collect()
            traced = tracemalloc.get_traced_memory()[0]
            loop(n)
            gc.collect()
            growths.append(tracemalloc.get_traced_memory()[0] - traced)
    finally:
        tracemalloc.stop()

    assert refs_after == refs, "reference counts grew"
    assert arrow_growth == 0, f"pyarrow memory grew by {arrow_growth} bytes: a capsule was not released"
    if name.startswith("hand-made"):
        # The producer keeps every struct it made, by design: its ledger is what counts.
        producer.check()
        return
    assert object_growth <= OBJECT_SLACK, f"{object_growth} more live objects"
    assert min(growths) <= TRACED_SLACK, f"traced memory grew by {min(growths)} bytes"
