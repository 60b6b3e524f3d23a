"""Reliability of the column module `_kestrel_columns.normalize`.

- Malformed Arrow columns, built by hand as C structs (tests/support/arrow_structs.py):
  every one is a clear TypeError or ValueError before any work, and every
  release callback of what the producer handed over runs exactly once, on
  success and on every error path.
- Invalid UTF-8 in Arrow string columns is NaN with reason 8 in every mode.
- Thread counts and concurrent callers give the same bits; mode 0 reports the
  first failing row whatever thread finds which failure first.
- Ctrl-C, fork() and interpreter exit with a live pool, in child processes.
- The Buffer results through the buffer protocol.
"""

from __future__ import annotations

import errno
import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from collections.abc import Callable
from typing import Any

import numpy
import pyarrow as pa

import pytest

import _kestrel_columns
from arrow_structs import (
    Array,
    ArrayExport,
    Producer,
    Schema,
    StreamExport,
    array_export,
    capsule,
    inline_view,
    offsets,
    ref_view,
    stream_export,
    string_array,
    validity,
)

normalize: Callable[..., Any] = _kestrel_columns.normalize

# Towards grams; kg has bounds so that modes 0 and 2 have something to do.
UNITS = {"kg": (1000.0, 0.0, 0.0, 1e6), "g": (1.0, 0.0, 0.0, None)}
TASK = 16384  # rows_per_task of the kernel: a column of more rows is shared among threads (4 tasks each)
BIG = 7 * TASK + 1000  # several tasks, the last one short
NAN = float("nan")


def run(column: object, mode: int = 1, **options: Any) -> tuple[list[float], list[int] | None]:
    options.setdefault("reasons", True)
    values, codes = normalize(column, UNITS, 1.0, 0.0, mode, False, "g", **options)
    return memoryview(values).tolist(), None if codes is None else memoryview(codes).tolist()


def bits(column: object, mode: int = 1, **options: Any) -> tuple[bytes, bytes | None]:
    values, codes = normalize(column, UNITS, 1.0, 0.0, mode, False, "g", reasons=True, **options)
    return bytes(values), None if codes is None else bytes(codes)


def same(got: list[float], want: list[float]) -> bool:
    return len(got) == len(want) and all(g == w or (g != g and w != w) for g, w in zip(got, want))


@pytest.fixture
def producer() -> Producer:
    return Producer()


# ---------------------------------------------------------------------------
# 1. Malformed columns through hand-made Arrow structs
# ---------------------------------------------------------------------------

U8, U64, VIEW = Schema(b"u"), Schema(b"U"), Schema(b"vu")


def dict_of(index_format: bytes, values: Schema = U8) -> Schema:
    return Schema(index_format, dictionary=values)


def views(items: list[bytes], data_sizes: list[int], data: list[bytes | None], *, offset: int = 0,
          null_at: int | None = None, sizes_buffer: bool = True) -> Array:
    """A string_view array of 16-byte views and its data buffers with their declared sizes."""
    n = len(items)
    valid = None
    nulls = 0
    if null_at is not None:
        valid = validity([i != null_at for i in range(len(items))])
        nulls = 1
    sizes = b"".join(s.to_bytes(8, "little", signed=True) for s in data_sizes) if sizes_buffer else None
    return Array(n - offset, [valid, b"".join(items), *data, sizes], null_count=nulls, offset=offset)


def indices(values: list[int], width: int = 1, signed: bool = True) -> bytes:
    return b"".join(v.to_bytes(width, "little", signed=signed) for v in values)


DICTIONARY = string_array([b"1 g", b"2 kg"])
LONG = b"123456789012345 g"  # longer than an inline view

MALFORMED: dict[str, tuple[Schema, Array, type[Exception], str]] = {
    # offsets
    "decreasing offsets": (U8, Array(3, [None, offsets([0, 3, 2, 5]), b"1 g2 g"]), ValueError,
                           "malformed Arrow column: offsets decrease at item 1"),
    "decreasing large offsets": (U64, Array(3, [None, offsets([0, 1, 2, 1], 8), b"12"]), ValueError,
                                 "offsets decrease at item 2"),
    "negative first offset": (U8, Array(1, [None, offsets([-1, 2]), b"1g"]), ValueError,
                              "offset of item 0 is negative"),
    "negative large offsets": (U64, Array(2, [None, offsets([-8, -4, 0], 8), b"1g"]), ValueError,
                               "offset of item 0 is negative"),
    "decreasing after the array offset": (U8, Array(3, [None, offsets([0, 1, 5, 2, 6]), b"123456"], offset=1),
                                          ValueError, "offsets decrease at item 1"),
    "decreasing deep in a long array": (
        U8, Array(600, [None, offsets(list(range(517)) + [10] + list(range(11, 94))), b"1" * 100]),
        ValueError, "offsets decrease at item 516"),
    # 64-bit offsets whose difference overflows int64: at the last pair of a full
    # block (the rise back in the next block overflows too, and is no decrease),
    # and in the last, short block
    "large offsets falling from the top of int64": (
        U64, Array(600, [None, offsets(list(range(255)) + [2**62 + 2**61, -(2**63) + 1] + list(range(257, 601)), 8),
                         b"1" * 600]),
        ValueError, "offsets decrease at item 255"),
    "large offsets falling to the bottom of int64 at the end": (
        U64, Array(600, [None, offsets(list(range(590)) + [2**63 - 1, -(2**63)] + list(range(592, 601)), 8),
                         b"1" * 600]),
        ValueError, "offsets decrease at item 590"),
    # string views
    "view past its buffer": (VIEW, views([inline_view(b"1 g"), ref_view(20, b"1234", 0, 8)], [24], [b"1" * 24]),
                             ValueError, "string view 1 points past its buffer"),
    "view at a negative offset": (VIEW, views([ref_view(13, b"1234", 0, -1)], [24], [b"1" * 24]), ValueError,
                                  "string view 0 points past its buffer"),
    "view buffer index past the buffers": (VIEW, views([ref_view(17, LONG, 1, 0)], [17], [LONG]), ValueError,
                                           "string view 0 names a data buffer that does not exist"),
    "view buffer index negative": (VIEW, views([ref_view(17, LONG, -1, 0)], [17], [LONG]), ValueError,
                                   "names a data buffer that does not exist"),
    "view of negative size": (VIEW, views([inline_view(b"1g"), (-5).to_bytes(4, "little", signed=True) + b"\0" * 12],
                                          [], []), ValueError, "string view 1 has a negative size"),
    "view data buffer of negative size": (VIEW, views([inline_view(b"1g")], [-1], [b""]), ValueError,
                                          "string view data buffer 0 has a negative size"),
    "view data buffer null": (VIEW, views([ref_view(17, LONG, 0, 0)], [17], [None]), ValueError,
                              "string view data buffer 0 is null"),
    "view sizes buffer null": (VIEW, views([ref_view(17, LONG, 0, 0)], [17], [LONG], sizes_buffer=False),
                               ValueError, "the string view data sizes buffer is null"),
    # dictionaries
    "dictionary index past the entries": (dict_of(b"c"), Array(3, [None, indices([0, 1, 2])], dictionary=DICTIONARY),
                                          ValueError, "malformed Arrow column: dictionary index 2 at item 2 is out of range"),
    "dictionary index negative": (dict_of(b"c"), Array(2, [None, indices([0, -1])], dictionary=DICTIONARY),
                                  ValueError, "dictionary index -1 at item 1 is out of range"),
    "dictionary index huge unsigned": (dict_of(b"L"), Array(1, [None, indices([2**64 - 1], 8, False)],
                                                             dictionary=DICTIONARY),
                                       ValueError, "dictionary index 18446744073709551615 at item 0 is out of range"),
    "dictionary index past the entries after an offset": (
        dict_of(b"s"), Array(2, [None, indices([7, 0, 1, 9], 2)], offset=2, dictionary=DICTIONARY),
        ValueError, "dictionary index 9 at item 1 is out of range"),
    "dictionary index type not an integer": (dict_of(b"g"), Array(1, [None, b"\0" * 8], dictionary=DICTIONARY),
                                             ValueError, "dictionary index type 'g' is not an integer type"),
    "dictionary without its array": (dict_of(b"c"), Array(1, [None, indices([0])]), ValueError,
                                     "the dictionary-encoded array has no dictionary"),
    "dictionary values malformed": (dict_of(b"c"), Array(1, [None, indices([0])], dictionary=Array(
        2, [None, offsets([0, 2, 1]), b"12"])), ValueError, "malformed Arrow column: dictionary offsets decrease at item 1"),
    "dictionary values not strings": (dict_of(b"c", Schema(b"l")), Array(1, [None, indices([0])], dictionary=Array(
        1, [None, b"\0" * 8])), TypeError, "dictionary column of Arrow value type int64 (format 'l') is not a string column"),
    # null or missing buffers where data is needed
    "offsets buffer null": (U8, Array(2, [None, None, b"1g"]), ValueError, "the offsets buffer is null"),
    "value buffer null": (U8, Array(1, [None, offsets([0, 2]), None]), ValueError, "the value buffer is null"),
    "views buffer null": (VIEW, Array(1, [None, None, None]), ValueError, "the views buffer is null"),
    "buffer list null": (U8, Array(1, [None, None, None], no_buffer_list=True), ValueError, "the offsets buffer is null"),
    "index buffer null": (dict_of(b"c"), Array(1, [None, None], dictionary=DICTIONARY), ValueError,
                          "the dictionary index buffer is null"),
    "dictionary offsets null": (dict_of(b"c"), Array(1, [None, indices([0])], dictionary=Array(1, [None, None, b"1"])),
                                ValueError, "the dictionary offsets buffer is null"),
    "too few string buffers": (U8, Array(1, [None, offsets([0, 2])]), ValueError,
                               "a string array has 2 buffers, not 3"),
    "too many large_string buffers": (U64, Array(1, [None, offsets([0, 2], 8), b"1g", None]), ValueError,
                                      "a large_string array has 4 buffers, not 3"),
    "too few view buffers": (VIEW, Array(1, [None, inline_view(b"1g")]), ValueError,
                             "a string_view array has 2 buffers, not at least 3"),
    "index buffers": (dict_of(b"c"), Array(1, [None, indices([0]), None], dictionary=DICTIONARY), ValueError,
                      "a dictionary index array has 3 buffers, not 2"),
    # shape
    "negative length": (U8, Array(-1, [None, offsets([0]), b""]), ValueError, "negative length"),
    "negative offset": (U8, Array(1, [None, offsets([0, 1]), b"1"], offset=-1), ValueError, "negative offset"),
    "length and offset overflow": (U8, Array(2**62, [None, offsets([0]), b""], offset=2**62), ValueError,
                                   "length and offset overflow"),
    # types that are not string columns
    "int64": (Schema(b"l"), Array(1, [None, b"\0" * 8]), TypeError,
              "column of Arrow type int64 (format 'l') is not a string column"),
    "binary": (Schema(b"z"), Array(1, [None, offsets([0, 2]), b"1g"]), TypeError,
               "column of Arrow type binary (format 'z') is not a string column"),
    "timestamp": (Schema(b"tsu:UTC"), Array(1, [None, b"\0" * 8]), TypeError,
                  "column of Arrow type timestamp (format 'tsu:UTC') is not a string column"),
    "unknown format": (Schema(b"Q\x01"), Array(1, [None, b"\0" * 8]), TypeError,
                       "column of Arrow format 'Q?' is not a string column"),
    "struct of two columns": (Schema(b"+s", children=[U8, U8]),
                              Array(1, [None], children=[string_array([b"1 g"]), string_array([b"2 g"])]),
                              TypeError, "a single string column is needed, not an Arrow struct of 2 columns"),
    "struct of no column": (Schema(b"+s"), Array(1, [None]), TypeError,
                            "a single string column is needed, not an Arrow struct of 0 columns"),
    "struct of a number column": (Schema(b"+s", children=[Schema(b"i")]),
                                  Array(1, [None], children=[Array(1, [None, b"\0" * 4])]), TypeError,
                                  "column of Arrow type int32 (format 'i') is not a string column"),
    "struct schema of one column, array of two": (
        Schema(b"+s", children=[U8]), Array(1, [None], children=[string_array([b"1 g"]), string_array([b"2 g"])]),
        ValueError, "the struct array has 2 children, not 1"),
}


@pytest.mark.parametrize("name", list(MALFORMED))
def test_malformed_array_is_refused_and_released_once(producer: Producer, name: str) -> None:
    schema, array, error, message = MALFORMED[name]
    with pytest.raises(error) as info:
        run(array_export(producer, schema, array))
    assert message in str(info.value)
    assert type(info.value) is error
    producer.check()


STREAM_CHUNK_FAULTS = {
    # a fault of MALFORMED, the message with the item counted from the column's start
    "decreasing offsets": "offsets decrease at item 5",
    "decreasing deep in a long array": "offsets decrease at item 520",
    "view past its buffer": "string view 5 points past its buffer",
    "view buffer index past the buffers": "string view 4 names a data buffer that does not exist",
    "offsets buffer null": "the offsets buffer is null",
    "negative length": "negative length",
}


@pytest.mark.parametrize("name", list(STREAM_CHUNK_FAULTS))
def test_malformed_stream_chunk_is_refused_with_its_column_item(producer: Producer, name: str) -> None:
    """A fault in the third chunk of a stream, after two good chunks of two items each."""
    schema, array, error, _ = MALFORMED[name]
    good = views([inline_view(b"1 g"), inline_view(b"2 g")], [], []) if schema is VIEW else string_array(
        [b"1 g", b"2 g"], large=schema is U64)
    with pytest.raises(error) as info:
        run(stream_export(producer, schema, [good, good, array]))
    assert STREAM_CHUNK_FAULTS[name] in str(info.value)
    producer.check()


def test_dictionary_stream_chunks_are_checked_each(producer: Producer) -> None:
    schema, array, _, _ = MALFORMED["dictionary index negative"]
    good = Array(3, [None, indices([1, 0, 1])], dictionary=DICTIONARY)
    with pytest.raises(ValueError, match="dictionary index -1 at item 4 is out of range"):
        run(stream_export(producer, schema, [good, array]))
    values, _ = run(stream_export(producer, schema, [good, good]))
    assert values == [2000.0, 1.0, 2000.0] * 2
    producer.check()


# Columns that are odd but valid: (schema, array, values in g, codes)
ODD_BUT_VALID: dict[str, tuple[Schema, Array, list[float], list[int]]] = {
    "empty, every buffer null": (U8, Array(0, [None, None, None]), [], []),
    "empty, no buffer list": (U8, Array(0, [None, None, None], no_buffer_list=True), [], []),
    "empty large, zero-length buffers": (U64, Array(0, [None, offsets([0], 8), b""]), [], []),
    "empty views, every buffer null": (VIEW, Array(0, [None, None, None]), [], []),
    "empty views, no buffer list": (VIEW, Array(0, [None, None, None], no_buffer_list=True), [], []),
    "empty dictionary of nothing": (dict_of(b"i"), Array(0, [None, None], dictionary=Array(0, [None, None, None])),
                                    [], []),
    "empty texts, no value buffer": (U8, Array(2, [None, offsets([0, 0, 0]), None]), [NAN, NAN], [1, 1]),
    "array offset": (U8, string_array([b"9 kg", b"1 kg", None, b"2 g"], offset=1), [1000.0, NAN, 2.0], [0, 1, 0]),
    "array offset past a validity byte": (
        U64, string_array([b"x"] * 9 + [b"3 g", None, b"-1 kg"], large=True, offset=9),
        [3.0, NAN, NAN], [0, 1, 5]),
    "null count unknown": (U8, Array(2, [validity([False, True]), offsets([0, 3, 6]), b"xxx1 g"], null_count=-1),
                           [NAN, 1.0], [1, 0]),
    "null count zero, validity ignored": (U8, Array(2, [b"\0", offsets([0, 3, 6]), b"1 g2 g"]), [1.0, 2.0], [0, 0]),
    "views inline and in two buffers, offset": (
        VIEW, views([inline_view(b"bad"), inline_view(b"7 kg"), ref_view(17, LONG, 1, 3), ref_view(13, b"1234", 0, 0)],
                    [13, 20], [b"1234567890123", b"xxx" + LONG], offset=1),
        [7000.0, 123456789012345.0, 1234567890123.0], [0, 0, 0]),
    "null view pointing nowhere": (VIEW, views([ref_view(99, b"1234", 5, -7), inline_view(b"2 g")], [], [], null_at=0),
                                   [NAN, 2.0], [1, 0]),
    "dictionary with offsets and nulls": (
        dict_of(b"I"),
        Array(4, [validity([True, True, False, True, True]), indices([1, 1, 99, 0, 2], 4, False)], null_count=1,
              offset=1, dictionary=Array(3, [None, offsets([0, 1, 4, 8, 12]), b"x1 g2 kg 3 g"], offset=1)),
        [2000.0, NAN, 1.0, 3.0], [0, 1, 0, 0]),
    "struct of one column, with an offset": (
        Schema(b"+s", children=[U8]), Array(2, [None], offset=1, children=[string_array([b"x", b"4 g", b"5 kg"])]),
        [4.0, 5000.0], [0, 0]),
}


@pytest.mark.parametrize("name", list(ODD_BUT_VALID))
@pytest.mark.parametrize("export", ["array", "stream"])
def test_odd_but_valid_columns_convert_and_are_released_once(producer: Producer, name: str, export: str) -> None:
    schema, array, want_values, want_codes = ODD_BUT_VALID[name]
    column = (array_export(producer, schema, array) if export == "array"
              else stream_export(producer, schema, [array, array] if schema.dictionary or schema.children
                                 else [array, Array(0, [None, None, None]), array]))
    values, codes = run(column)
    copies = 1 if export == "array" else 2
    assert same(values, want_values * copies)
    assert codes == want_codes * copies
    producer.check()


@pytest.mark.parametrize(("chunks", "error"), [
    # An all-null column needs no memory of its own for any length; its result does.
    pytest.param([2**50], MemoryError, marks=pytest.mark.skipif(
        os.environ.get("KESTREL_SANITIZED") == "1",
        reason="AddressSanitizer reports a failed allocation even when it hands back null")),
    ([2**62] * 4, ValueError),  # more rows than a count can hold
])
def test_columns_longer_than_memory_are_refused(producer: Producer, chunks: list[int], error: type) -> None:
    column = stream_export(producer, Schema(b"n"), [Array(n, [], null_count=n) for n in chunks])
    with pytest.raises(error):
        run(column)
    producer.check()


def test_mode_0_failure_and_a_second_call_release_once(producer: Producer) -> None:
    column = array_export(producer, U8, string_array([b"1 g", b"abc", b"3 lb"]))
    with pytest.raises(ValueError, match=r"^PARSE_ERROR\|1$"):
        run(column, mode=0)
    values, codes = run(column, mode=1)
    assert same(values, [1.0, NAN, NAN]) and codes == [0, 2, 4]
    producer.check()
    assert len(producer.made) == 4  # two exports of a schema and an array


def test_the_kernel_reads_before_the_release() -> None:
    """Releases overwrite the value bytes: a column read after its release would not give these."""
    p = Producer()
    texts = [f"{i} g".encode() for i in range(3 * TASK)]
    values, _ = run(array_export(p, U8, string_array(texts)), threads=3)
    assert values == [float(i) for i in range(3 * TASK)]
    p.check()


STREAM_FAILURES: dict[str, tuple[dict[str, Any], str, int]] = {
    # options of Producer.stream, the whole message, get_next calls
    "get_next fails on chunk 1": (dict(fail_at=1, error=errno.EIO, message=b"disk on fire"),
                                  "the Arrow stream failed to give chunk 1 (error 5): disk on fire", 2),
    "get_next fails at the end": (dict(fail_at=2, error=errno.ENOMEM, message=b"out of memory"),
                                  "the Arrow stream failed to give chunk 2 (error 12): out of memory", 3),
    "get_next fails with no error text": (dict(fail_at=0, error=errno.EINVAL, message=None),
                                          "the Arrow stream failed to give chunk 0 (error 22)", 1),
    "get_next fails with an empty error text": (dict(fail_at=0, error=errno.EINVAL, message=b""),
                                                "the Arrow stream failed to give chunk 0 (error 22)", 1),
    "get_schema fails": (dict(schema_error=errno.EINVAL, message=b"no schema today"),
                         "the Arrow stream failed to give its schema (error 22): no schema today", 0),
}


@pytest.mark.parametrize("name", list(STREAM_FAILURES))
def test_failing_stream_is_refused_and_everything_released_once(producer: Producer, name: str) -> None:
    options, message, get_next_calls = STREAM_FAILURES[name]
    chunks = [string_array([b"1 g"]), string_array([b"2 g", b"3 g"])]
    with pytest.raises(ValueError) as info:
        run(stream_export(producer, U8, chunks, **options))
    assert str(info.value) == message
    assert producer.calls["get_next"] == get_next_calls
    producer.check()


def test_stream_of_a_type_that_is_not_strings_reads_no_chunk(producer: Producer) -> None:
    with pytest.raises(TypeError, match="type int64"):
        run(stream_export(producer, Schema(b"l"), [Array(1, [None, b"\0" * 8])]))
    assert producer.calls == {"get_schema": 1, "get_next": 0}
    producer.check()


def test_stream_chunks_join_in_order(producer: Producer) -> None:
    chunks = [string_array([b"1 g", None]), string_array([]), string_array([b"x", b"2 kg", b"3 g"], offset=1),
              string_array([b"abc"])]
    values, codes = run(stream_export(producer, U8, chunks))
    assert same(values, [1.0, NAN, 2000.0, 3.0, NAN]) and codes == [0, 1, 0, 0, 2]
    producer.check()


def test_released_stream_is_refused(producer: Producer) -> None:
    import ctypes

    def make() -> object:
        st = producer.stream(U8, [string_array([b"1 g"])])
        st.release(ctypes.pointer(st))  # the producer's own release: the consumer must not call it again
        return capsule(st, b"arrow_array_stream")

    with pytest.raises(ValueError, match="^the Arrow stream is released$"):
        run(StreamExport(make))
    producer.check()


def test_released_array_and_schema_are_refused(producer: Producer) -> None:
    import ctypes

    def released_array() -> object:
        a = producer.array(string_array([b"1 g"]))
        a.release(ctypes.pointer(a))
        return capsule(producer.schema(U8), b"arrow_schema"), capsule(a, b"arrow_array")

    def released_schema() -> object:
        s = producer.schema(U8)
        s.release(ctypes.pointer(s))
        return capsule(s, b"arrow_schema"), capsule(producer.array(string_array([b"1 g"])), b"arrow_array")

    with pytest.raises(ValueError, match="the array is released"):
        run(ArrayExport(released_array))
    with pytest.raises(ValueError, match="the schema is released"):
        run(ArrayExport(released_schema))
    producer.check()


class ExportError(Exception):
    pass


def _pair(p: Producer, schema_name: bytes = b"arrow_schema", array_name: bytes = b"arrow_array") -> tuple:
    return (capsule(p.schema(U8), schema_name), capsule(p.array(string_array([b"1 g"])), array_name))


def _raise() -> object:
    raise ExportError("producer broke")


# What __arrow_c_array__ returns (made from the producer): the error expected.
BAD_ARRAY_EXPORTS: dict[str, tuple[Callable[[Producer], object], type[Exception], str]] = {
    "a list of capsules": (lambda p: list(_pair(p)), TypeError, "did not return Arrow PyCapsules"),
    "three capsules": (lambda p: (*_pair(p), capsule(p.schema(U8), b"arrow_schema")), TypeError,
                       "did not return Arrow PyCapsules"),
    "one capsule": (lambda p: _pair(p)[:1], TypeError, "did not return Arrow PyCapsules"),
    "capsules swapped": (lambda p: _pair(p)[::-1], TypeError, "did not return Arrow PyCapsules"),
    "schema capsule of another name": (lambda p: _pair(p, schema_name=b"arrow_wrong"), TypeError,
                                       "did not return Arrow PyCapsules"),
    "array capsule of another name": (lambda p: _pair(p, array_name=b"arrow_wrong"), TypeError,
                                      "did not return Arrow PyCapsules"),
    "two ints": (lambda p: (1, 2), TypeError, "did not return Arrow PyCapsules"),
    "None": (lambda p: None, TypeError, "did not return Arrow PyCapsules"),
    "an exception": (lambda p: _raise(), ExportError, "producer broke"),
}


@pytest.mark.parametrize("name", list(BAD_ARRAY_EXPORTS))
def test_array_export_returning_something_else(producer: Producer, name: str) -> None:
    make, error, message = BAD_ARRAY_EXPORTS[name]
    with pytest.raises(error) as info:
        run(ArrayExport(lambda: make(producer)))
    assert message in str(info.value)
    if error is TypeError:
        assert "__arrow_c_array__()" in str(info.value)
    gc.collect()
    producer.check()


BAD_STREAM_EXPORTS: dict[str, tuple[Callable[[Producer], object], type[Exception], str]] = {
    "a schema capsule": (lambda p: capsule(p.schema(U8), b"arrow_schema"), TypeError,
                         "__arrow_c_stream__() did not return Arrow PyCapsules"),
    "a stream capsule of another name": (
        lambda p: capsule(p.stream(U8, [string_array([b"1 g"])]), b"arrow_wrong"), TypeError,
        "__arrow_c_stream__() did not return Arrow PyCapsules"),
    "a tuple": (lambda p: (capsule(p.stream(U8, []), b"arrow_array_stream"),), TypeError,
                "__arrow_c_stream__() did not return Arrow PyCapsules"),
    "an exception": (lambda p: _raise(), ExportError, "producer broke"),
}


@pytest.mark.parametrize("name", list(BAD_STREAM_EXPORTS))
def test_stream_export_returning_something_else(producer: Producer, name: str) -> None:
    make, error, message = BAD_STREAM_EXPORTS[name]
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        run(StreamExport(lambda: make(producer)))
    gc.collect()
    producer.check()


# ---------------------------------------------------------------------------
# 2. Invalid UTF-8 in Arrow string columns
# ---------------------------------------------------------------------------

INVALID_UTF8 = {
    "overlong slash": b"\xc0\xaf",
    "overlong two-byte C1": b"1 \xc1\xbf g",
    "overlong three-byte": b"\xe0\x80\xaf kg",
    "overlong four-byte": b"5\xf0\x80\x80\xaf",
    "surrogate": b"1 \xed\xa0\x80",
    "low surrogate": b"\xed\xbf\xbf",
    "above U+10FFFF": b"\xf4\x90\x80\x80 g",
    "truncated at the end": b"12 k\xc3",
    "truncated inside": b"\xe2\x82 kg",
    "truncated four-byte": b"1\xf0\x9f\x98",
    "stray continuation": b"\x80 kg",
    "F5": b"\xf5\x80\x80\x80",
    "FE": b"1 \xfe",
    "FF": b"\xff",
    "late in a long text": b"1234567890123 g\xff",
}
# Valid neighbours: a no-break space, a long text, a two-byte character just
# before the end (read by the same checks as the invalid texts).
NEIGHBOURS = [b"1 kg", None, b"5\xc2\xa0g", b"12345678901234 g", b"7 \xc2\xb5m"]
NEIGHBOUR_VALUES = [1000.0, NAN, 5.0, 12345678901234.0, NAN]
NEIGHBOUR_CODES = [0, 1, 0, 0, 4]


def raw_column(texts: list[bytes | None], layout: str) -> object:
    """A pyarrow column of raw bytes, not checked for UTF-8 by pyarrow."""
    ends = [0]
    for t in texts:
        ends.append(ends[-1] + len(t or b""))
    valid = pa.py_buffer(validity([t is not None for t in texts]))
    data = pa.py_buffer(b"".join(t or b"" for t in texts))
    if layout in ("string", "dictionary"):
        array = pa.Array.from_buffers(pa.string(), len(texts),
                                      [valid, pa.py_buffer(numpy.array(ends, numpy.int32).tobytes()), data])
        if layout == "dictionary":
            # The entries used in reverse order, so that rows and entries differ.
            return pa.DictionaryArray.from_arrays(pa.array(range(len(texts) - 1, -1, -1), pa.int16()), array)
        return array
    if layout == "large_string":
        return pa.Array.from_buffers(pa.large_string(), len(texts),
                                     [valid, pa.py_buffer(numpy.array(ends, numpy.int64).tobytes()), data])
    # string_view: inline texts and texts in one data buffer
    raw = b"".join(t or b"" for t in texts)
    items = []
    for t, start in zip(texts, ends):
        t = t or b""
        items.append(inline_view(t) if len(t) <= 12 else ref_view(len(t), t, 0, start))
    return pa.Array.from_buffers(pa.string_view(), len(texts), [valid, pa.py_buffer(b"".join(items)), pa.py_buffer(raw)])


@pytest.mark.parametrize("layout", ["string", "large_string", "string_view", "dictionary"])
@pytest.mark.parametrize("name", list(INVALID_UTF8))
def test_invalid_utf8_is_nan_with_code_8_in_every_mode(layout: str, name: str) -> None:
    texts = NEIGHBOURS[:2] + [INVALID_UTF8[name]] + NEIGHBOURS[2:]
    want_values = NEIGHBOUR_VALUES[:2] + [NAN] + NEIGHBOUR_VALUES[2:]
    want_codes = NEIGHBOUR_CODES[:2] + [8] + NEIGHBOUR_CODES[2:]
    if layout == "dictionary":
        want_values, want_codes = want_values[::-1], want_codes[::-1]
    column = raw_column(texts, layout)
    for mode in (1, 2):
        values, codes = run(column, mode=mode)
        assert same(values, want_values) and codes == want_codes, mode
    # Mode 0: the invalid text raises nothing; the unknown unit after it does.
    with pytest.raises(ValueError, match=r"^UNIT_ERROR\|\d+\|µm$"):
        run(column, mode=0)
    values, codes = run(raw_column([t for t in texts if t != NEIGHBOURS[-1]], layout), mode=0)
    assert codes is not None and codes.count(8) == 1


def test_texts_without_utf8_form_in_numpy_and_lists_are_code_8_in_mode_0() -> None:
    """Code points that have no UTF-8 form: above U+10FFFF or a lone surrogate."""
    units = numpy.array([ord("1"), ord("g"), 0, 0x110000, 0, 0, 0xD800, ord("g"), 0, ord("2"), 0, 0], numpy.uint32)
    fixed = units.view("U3")
    objects = numpy.array(["1 g", "\ud800", "x\udfff g", "2"], dtype=object)
    for column, want in ((fixed, [0, 8, 8, 0]), (objects, [0, 8, 8, 0]), (list(objects), [0, 8, 8, 0])):
        values, codes = run(column, mode=0)
        assert codes == want and values[0] == 1.0 and values[3] == 2.0


def test_invalid_utf8_deep_in_a_large_column_on_threads() -> None:
    """Tasks whose bytes are all ASCII skip the UTF-8 check: one byte in a later task must still be seen."""
    texts = [b"1 g"] * BIG
    for row in (TASK - 1, 5 * TASK + 17, BIG - 1):
        texts[row] = b"2 \xe9g"  # Latin-1, not UTF-8
    column = raw_column(texts, "string")
    for threads in (1, 4):
        values, codes = run(column, mode=0, threads=threads)
        assert codes is not None
        assert [i for i, c in enumerate(codes) if c] == [TASK - 1, 5 * TASK + 17, BIG - 1]


# ---------------------------------------------------------------------------
# 3. Threads
# ---------------------------------------------------------------------------

def big_texts() -> list[str | None]:
    kinds = ["{} g", "{}.5 kg", "", None, "abc{}", "-{} g", "{}e4 kg", "{} lb", "  {}\u00a0g ", "none"]
    return [kinds[i % len(kinds)].format(i % 997) if kinds[i % len(kinds)] is not None else None
            for i in range(BIG)]


def chunked(texts: list[str | None], cuts: list[int]) -> pa.ChunkedArray:
    bounds = [0, *cuts, len(texts)]
    return pa.chunked_array([pa.array(texts[a:b], pa.string()) for a, b in zip(bounds, bounds[1:])])


def columns_of(texts: list[str | None]) -> dict[str, object]:
    return {
        "string": pa.array(texts, pa.string()),
        "string_view": pa.array(texts, pa.string_view()),
        "chunked": chunked(texts, [5, TASK + 3, 3 * TASK, 3 * TASK, 6 * TASK - 1]),
        "dictionary": pa.array(texts, pa.string()).dictionary_encode(),
        "list": list(texts),
        "numpy U": numpy.array([t or "" for t in texts]),
    }


@pytest.fixture(scope="module")
def big_columns() -> dict[str, object]:
    return columns_of(big_texts())


@pytest.mark.parametrize("kind", ["string", "string_view", "chunked", "dictionary", "list", "numpy U"])
def test_thread_counts_give_the_same_bits(big_columns: dict[str, object], kind: str) -> None:
    column = big_columns[kind]
    for mode in (1, 2):
        want = bits(column, mode, threads=1)
        for threads in (2, 7, None):
            assert bits(column, mode, threads=threads) == want, (mode, threads)


# (first failing row, its message, a later failing row)
FIRST_FAILURES = [
    (4 * TASK + 77, "PARSE_ERROR|{}", 5 * TASK + 5),
    (3 * TASK - 1, "UNIT_ERROR|{}|lb", 3 * TASK),
    (BIG - 2, "AXIOM_MIN|{}|-1|0", BIG - 1),
    (6 * TASK, "AXIOM_MAX|{}|2000000|1000000", 6 * TASK + 1),
    (1, "PARSE_ERROR|{}", BIG - 1),
]
FAILING_TEXT = {"PARSE_ERROR": "abc", "UNIT_ERROR": "3 lb", "AXIOM_MIN": "-1 kg", "AXIOM_MAX": "2000000 kg"}


@pytest.mark.parametrize("first, message, later", FIRST_FAILURES)
@pytest.mark.parametrize("kind", ["string", "chunked", "dictionary", "list", "numpy U"])
def test_mode_0_reports_the_first_failing_row_on_any_thread_count(kind: str, first: int, message: str,
                                                                  later: int) -> None:
    texts: list[str | None] = ["1 kg"] * BIG
    texts[first] = FAILING_TEXT[message.split("|")[0]]
    # A different failure later; and one more in the last task, which the
    # threads may well reach first.
    texts[later] = "zzz" if later != first else texts[later]
    texts[BIG - 1] = texts[BIG - 1] if BIG - 1 in (first, later) else "9 lb"
    column = columns_of(texts)[kind]
    want = message.format(first)
    for threads in (1, 2, 7, None, 7, 7):
        with pytest.raises(ValueError) as info:
            run(column, mode=0, threads=threads)
        assert str(info.value) == want, threads


def dictionary_column(entries: list[str], rows: int, uses: dict[int, int], nulls: tuple[int, ...] = ()) -> object:
    idx = numpy.zeros(rows, numpy.int32)
    idx[1::2] = 1
    for row, entry in uses.items():
        idx[row] = entry
    mask = numpy.zeros(rows, bool)
    mask[list(nulls)] = True
    return pa.DictionaryArray.from_arrays(pa.array(idx, mask=mask), pa.array(entries))


@pytest.mark.parametrize("threads", [1, 3, None])
def test_mode_0_on_dictionaries_fails_only_on_rows_using_a_failing_entry(threads: int | None) -> None:
    entries = ["1 g", "2 kg", "bad", "5 lb"]
    unused = dictionary_column(entries, BIG, {})
    values, _ = run(unused, mode=0, threads=threads)
    assert values[:4] == [1.0, 2000.0, 1.0, 2000.0] and len(values) == BIG
    # Null rows whose index names the failing entry do not fail either.
    behind_nulls = dictionary_column(entries, BIG, {7: 2, 4 * TASK: 3}, nulls=(7, 4 * TASK))
    run(behind_nulls, mode=0, threads=threads)
    late = dictionary_column(entries, BIG, {5 * TASK + 3: 2, 6 * TASK: 3, BIG - 1: 2})
    with pytest.raises(ValueError, match=rf"^PARSE_ERROR\|{5 * TASK + 3}$"):
        run(late, mode=0, threads=threads)
    late_unit = dictionary_column(entries, BIG, {5 * TASK + 3: 3, 6 * TASK: 2}, nulls=(TASK,))
    with pytest.raises(ValueError, match=rf"^UNIT_ERROR\|{5 * TASK + 3}\|lb$"):
        run(late_unit, mode=0, threads=threads)


@pytest.mark.parametrize("threads", [0, -1, -(2**70), True, False, "2", 2.0, numpy.float64(2), b"2"])
@pytest.mark.parametrize("rows", [3, BIG])
def test_bad_thread_counts_are_refused_on_any_column(threads: object, rows: int) -> None:
    with pytest.raises(ValueError, match=r"^threads must be None or a positive int$"):
        run(["1 g"] * rows, threads=threads)


@pytest.mark.parametrize("threads", [1, 300, 2**70])
def test_large_thread_counts_are_accepted(threads: object) -> None:
    assert run(["1 g"] * (TASK + 1), threads=threads)[0] == [1.0] * (TASK + 1)


def test_concurrent_callers_get_the_single_threaded_bits(big_columns: dict[str, object]) -> None:
    kinds = ["string", "chunked", "dictionary", "list"]
    want = {k: bits(big_columns[k], 1, threads=1) for k in kinds}
    barrier = threading.Barrier(len(kinds))
    got: dict[str, list[tuple[bytes, bytes | None]]] = {k: [] for k in kinds}
    errors: list[BaseException] = []

    def caller(kind: str) -> None:
        try:
            barrier.wait(timeout=30)
            for threads in (3, 4, None):
                got[kind].append(bits(big_columns[kind], 1, threads=threads))
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    workers = [threading.Thread(target=caller, args=(k,)) for k in kinds]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=60)
    assert not errors
    for k in kinds:
        assert got[k] == [want[k]] * 3, k


# ---------------------------------------------------------------------------
# 4, 5. Ctrl-C, fork and exit, in child processes
# ---------------------------------------------------------------------------

CHILD_PRELUDE = textwrap.dedent("""
    import os, signal, sys, threading, time
    import pyarrow as pa
    import _kestrel_columns as kc
    UNITS = {"g": (1.0, 0.0, None, None), "kg": (1000.0, 0.0, None, None)}

    def slow_column(rows):
        # Every row a view of the same 302-byte number: slow per row, 16 bytes each.
        text = b"1" * 300 + b" g"
        view = len(text).to_bytes(4, "little") + text[:4] + bytes(8)
        return pa.Array.from_buffers(pa.string_view(), rows, [None, pa.py_buffer(view * rows), pa.py_buffer(text)])

    def convert(column, threads):
        values, _ = kc.normalize(column, UNITS, 1.0, 0.0, 1, False, "g", threads=threads)
        return bytes(values)

    import struct
    quick = pa.array([f"{i} g" for i in range(200000)])
    quick_want = struct.pack("200000d", *map(float, range(200000)))
""")


def run_child(body: str, timeout: float = 60, **kwargs: Any) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", CHILD_PRELUDE + textwrap.dedent(body)],
                          capture_output=True, text=True, timeout=timeout, **kwargs)


@pytest.mark.serial
@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_interrupts_a_long_conversion(threads: int) -> None:
    body = f"""
        column = slow_column(4_000_000)
        convert(quick, {threads})  # the pool made
        before = kc.live_workers()
        print("start", before, flush=True)
        t0 = time.monotonic()
        try:
            convert(column, {threads})
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", round(time.monotonic() - t0, 3), kc.live_workers(), flush=True)
        assert convert(quick, {threads}) == quick_want
        print("after", kc.live_workers(), flush=True)
    """
    child = subprocess.Popen([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(body)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout is not None
        start = child.stdout.readline().split()
        assert start[0] == "start", child.stderr.read() if child.stderr else ""
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
        elapsed = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    lines = out.split("\n")
    assert child.returncode == 0, err
    assert lines[0].startswith("interrupted"), out
    assert elapsed < 5
    workers = int(start[1])
    assert workers == threads - 1
    # The same workers, idle: none lost, none left running the old job.
    assert lines[0].split()[2] == str(workers) and lines[1] == f"after {workers}", out


class HandlerStop(Exception):
    pass


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")
def test_signal_handlers_run_during_a_job_and_may_convert_again() -> None:
    """A handler that converts a column itself (the pool is busy: it runs alone), then one that raises."""
    text = b"1" * 300 + b" g"
    view = len(text).to_bytes(4, "little") + text[:4] + bytes(8)
    slow = pa.Array.from_buffers(pa.string_view(), 1_000_000, [None, pa.py_buffer(view * 1_000_000),
                                                               pa.py_buffer(text)])
    quick = pa.array([f"{i} g" for i in range(3 * TASK)])
    want = [float(i) for i in range(3 * TASK)]
    inner: list[bool] = []

    def handler(signum: int, frame: object) -> None:
        signal.setitimer(signal.ITIMER_REAL, 0)  # no handler inside the handler's own conversion
        if not inner:
            inner.append(run(quick, threads=4)[0] == want)
            signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
            return
        raise HandlerStop

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        with pytest.raises(HandlerStop):
            signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)  # armed inside the block, as below
            run(slow, threads=4)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert inner == [True]
    assert run(quick, threads=4)[0] == want


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")
@pytest.mark.parametrize("threads", [1, 4])
def test_a_signal_before_the_job_starts_is_acted_on(threads: int) -> None:
    """The timer fires while the list's items are gathered (the lock held, no Python code running):
    its handler runs at the job's first look at the signals and stops the call, not lost on the way."""
    column = ["1" * 300 + " g"] * 4_000_000  # gathered in tens of ms; converted in seconds
    calls: list[float] = []

    def handler(signum: int, frame: object) -> None:
        calls.append(time.monotonic())
        raise HandlerStop

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        with pytest.raises(HandlerStop):
            # Armed inside the block: on a loaded machine the timer can fire before the call
            # starts, and the handler's exception must still land here.
            signal.setitimer(signal.ITIMER_REAL, 0.002)
            normalize(column, UNITS, 1.0, 0.0, 1, False, "g", threads=threads)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert len(calls) == 1


def test_fork_after_the_pool_has_workers() -> None:
    body = """
        import multiprocessing
        column = pa.array([f"{i} g" for i in range(300000)])
        want = convert(column, 1)
        assert convert(column, 4) == want and kc.live_workers() == 3

        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                empty = kc.live_workers()
                ok = convert(column, 4) == want and convert(quick, 3) == quick_want
                code = 0 if ok and empty == 0 and kc.live_workers() == 3 else 3
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status

        def child_job(q):
            q.put((kc.live_workers(), convert(column, 5) == want, kc.live_workers()))

        ctx = multiprocessing.get_context("fork")
        q = ctx.Queue()
        p = ctx.Process(target=child_job, args=(q,))
        p.start()
        result = q.get(timeout=30)
        p.join(30)
        assert p.exitcode == 0 and result == (0, True, 4), (p.exitcode, result)
        assert convert(column, 4) == want and kc.live_workers() == 3
        print("ok")
    """
    child = run_child(body)
    assert child.returncode == 0 and child.stdout.strip() == "ok", child.stderr


def test_fork_while_another_thread_converts() -> None:
    """A fork in the middle of a job on another thread: the child has an empty, usable pool."""
    body = """
        column = slow_column(600_000)
        want = convert(slow_column(1000), 1)[:8]
        result = {}
        started = threading.Event()

        def long_job():
            started.set()
            result["bits"] = convert(column, 4)

        t = threading.Thread(target=long_job)
        t.start()
        started.wait()
        time.sleep(0.2)
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                code = 0 if convert(quick, 4) == quick_want else 3
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        t.join()
        assert os.waitstatus_to_exitcode(status) == 0, status
        assert result["bits"] == want * 600_000
        print("ok")
    """
    child = run_child(body)
    assert child.returncode == 0 and child.stdout.strip() == "ok", child.stderr


def test_fork_from_a_signal_handler_during_a_job() -> None:
    """The child's copy of the job lost the workers that held its rows: a clear error, not a wrong result."""
    body = """
        column = slow_column(1_000_000)
        forked = []

        def handler(signum, frame):
            signal.setitimer(signal.ITIMER_REAL, 0)
            forked.append(os.fork())

        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        try:
            values = convert(column, 4)
            outcome = "ok" if values == convert(slow_column(1), 1) * 1_000_000 else "wrong"
        except Exception as exc:
            outcome = f"{type(exc).__name__}: {exc}"
        if forked == [0]:
            ok = convert(quick, 4) == quick_want  # the child's own pool works
            print("child", outcome, ok, flush=True)
            os._exit(0)
        _, status = os.waitpid(forked[0], 0)
        print("parent", outcome, os.waitstatus_to_exitcode(status), flush=True)
    """
    child = run_child(body)
    assert child.returncode == 0, child.stderr
    assert sorted(child.stdout.splitlines()) == [
        "child RuntimeError: the conversion did not finish: the process forked while it ran True",
        "parent ok 0"]


@pytest.mark.serial
@pytest.mark.parametrize("busy", [False, True], ids=["idle pool", "daemon thread converting"])
def test_exit_with_a_live_pool_is_prompt(busy: bool) -> None:
    body = f"""
        assert convert(quick, 6) == quick_want and kc.live_workers() == 5
        if {busy}:
            column = slow_column(600_000)
            threading.Thread(target=convert, args=(column, 6), daemon=True).start()
            time.sleep(0.2)
        print("exiting", flush=True)
    """
    t0 = time.monotonic()
    child = run_child(body, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "exiting"
    assert time.monotonic() - t0 < 30


# ---------------------------------------------------------------------------
# 6. Buffer objects
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("column", [["1 g", "2 kg", "x"], pa.array(["1 g", "2 kg", "x"]),
                                    numpy.array(["1 g", "2 kg", "x"])], ids=["list", "arrow", "numpy"])
def test_buffers_through_the_buffer_protocol(column: object) -> None:
    values, codes = normalize(column, UNITS, 1.0, 0.0, 1, False, "g", reasons=True)
    assert isinstance(values, _kestrel_columns.Buffer) and len(values) == 3 and len(codes) == 3
    for buffer, fmt, size, want in ((values, "d", 8, [1.0, 2000.0]), (codes, "B", 1, [0, 0])):
        m = memoryview(buffer)
        assert (m.format, m.itemsize, m.shape, m.ndim, m.nbytes) == (fmt, size, (3,), 1, 3 * size)
        assert not m.readonly and m.c_contiguous and m.strides == (size,)
        assert m.tolist()[:2] == want
        assert numpy.frombuffer(buffer, dtype=numpy.dtype(fmt)).tolist()[:2] == want
    # Writable, and every view shares the memory.
    memoryview(values)[0] = 42.0
    a = numpy.frombuffer(values, dtype=numpy.float64)
    assert a[0] == 42.0 and a.flags.writeable
    a[1] = -1.0
    assert memoryview(values)[1] == -1.0


def test_a_view_outlives_its_buffer() -> None:
    values, codes = normalize([f"{i} g" for i in range(1000)], UNITS, 1.0, 0.0, 1, False, "g", reasons=True)
    view = memoryview(values)
    array = numpy.frombuffer(codes, dtype=numpy.uint8)
    del values, codes
    gc.collect()
    junk = [bytes(8000) for _ in range(100)]  # reuse any freed memory
    assert view.tolist() == [float(i) for i in range(1000)]
    assert array.tolist() == [0] * 1000
    del junk
    view.release()


@pytest.mark.parametrize("column", [[], pa.array([], pa.string()), numpy.array([], dtype="U3"),
                                    pa.chunked_array([], pa.string())], ids=["list", "arrow", "numpy", "stream"])
def test_empty_columns_give_empty_buffers(column: object) -> None:
    values, codes = normalize(column, UNITS, 1.0, 0.0, 0, False, "g", reasons=True, threads=4)
    for buffer, fmt in ((values, "d"), (codes, "B")):
        m = memoryview(buffer)
        assert (len(buffer), m.format, m.shape, m.nbytes, bytes(buffer)) == (0, fmt, (0,), 0, b"")
        assert numpy.frombuffer(buffer, dtype=numpy.dtype(fmt)).size == 0


def test_buffers_are_made_only_by_normalize() -> None:
    with pytest.raises(TypeError):
        _kestrel_columns.Buffer()
