"""The column module against the list module, bit for bit, for every kind of column.

Random items and unit tables (the generators of tests/support/generators.py) and
every error mode go into `_kestrel_columns.normalize` as each kind of column
that can hold them, and into `_kestrel_core.fast_fused_normalize` as a list of
the same texts, a null slot being a None item. The float64 bits must agree,
mode 0 must stop with the same tag, and the reason codes must be those of
the pure-Python model. Large columns, built by repeating random items, check
that the thread count and the chunking change nothing.

The number of examples per test is KESTREL_FUZZ_EXAMPLES (default 200).
"""

from __future__ import annotations

import math
import struct
from collections.abc import Callable
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

np = pytest.importorskip("numpy")
pa = pytest.importorskip("pyarrow")
pd = pytest.importorskip("pandas")
pl = pytest.importorskip("polars")

import generators as gen  # noqa: E402  (the generators)
from reasons_model import column_failure, reason_codes  # noqa: E402

import _kestrel_columns  # noqa: E402
import _kestrel_core  # noqa: E402

fast_fused_normalize: Callable[..., Any] = _kestrel_core.fast_fused_normalize
column_normalize: Callable[..., Any] = _kestrel_columns.normalize

FUZZ = gen.FUZZ

# ---------------------------------------------------------------------------
# Columns built from a list of items. Each builder returns the column and the
# list it stands for: the items it can hold, a null as None.
# ---------------------------------------------------------------------------

Built = tuple[object, list[object]]


def as_text(item: object) -> str | None:
    """What an Arrow slot holds for an item: its text (a str subclass as a plain str), or null."""
    return str.__str__(item) if isinstance(item, str) else None


def has_utf8(text: str) -> bool:
    return gen.ref._has_utf8(text)


def arrow_strings(texts: list[str | None], large: bool = False) -> Any:
    """A string (or large_string) array built from its buffers, so that a text
    with a lone surrogate becomes bytes that are not UTF-8, as a producer may hand over."""
    data = bytearray()
    offsets = [0]
    for text in texts:
        if text is not None:
            data += text.encode("utf-8", "surrogatepass")
        offsets.append(len(data))
    valid = np.array([t is not None for t in texts], dtype=bool)
    validity = pa.py_buffer(np.packbits(valid, bitorder="little").tobytes()) if not valid.all() else None
    offset_type = np.int64 if large else np.int32
    return pa.Array.from_buffers(
        pa.large_string() if large else pa.string(), len(texts),
        [validity, pa.py_buffer(np.array(offsets, dtype=offset_type).tobytes()), pa.py_buffer(bytes(data))],
        null_count=int((~valid).sum()),
    )


def arrow_list(items: list[object]) -> list[object]:
    return [as_text(item) for item in items]


def kind_string(items: list[object], data: st.DataObject) -> Built:
    return arrow_strings(arrow_list(items)), arrow_list(items)


def kind_large_string(items: list[object], data: st.DataObject) -> Built:
    return arrow_strings(arrow_list(items), large=True), arrow_list(items)


def kind_string_view(items: list[object], data: st.DataObject) -> Built:
    # The cast keeps the bytes as they are, lone surrogates included.
    return arrow_strings(arrow_list(items)).cast(pa.string_view()), arrow_list(items)


def kind_dictionary(items: list[object], data: st.DataObject) -> Built:
    texts = arrow_list(items)
    distinct = sorted({t for t in texts if t is not None})
    # Dictionary entries that no row uses are normalised too, and must not show.
    unused = data.draw(st.lists(gen.tokens(), max_size=2), label="unused entries")
    dictionary = distinct + [u for u in unused if u not in distinct]
    index_type = data.draw(st.sampled_from([pa.int8(), pa.int16(), pa.int32(), pa.int64()]), label="index type")
    if len(dictionary) > 127 and index_type == pa.int8():
        index_type = pa.int32()
    indices = pa.array([None if t is None else distinct.index(t) for t in texts], type=index_type)
    value_type = data.draw(st.sampled_from([pa.string(), pa.large_string(), pa.string_view()]), label="value type")
    column = pa.DictionaryArray.from_arrays(indices, arrow_strings(dictionary).cast(value_type))
    return column, texts


def kind_chunked(items: list[object], data: st.DataObject) -> Built:
    texts = arrow_list(items)
    whole = arrow_strings(texts, large=data.draw(st.booleans(), label="large"))
    cuts = sorted(data.draw(st.lists(st.integers(0, len(texts)), max_size=4), label="cuts"))
    bounds = [0, *cuts, len(texts)]
    # Slices of one array: every chunk but the first starts at a non-zero offset.
    chunks = [whole.slice(a, b - a) for a, b in zip(bounds, bounds[1:])]
    return pa.chunked_array(chunks, type=whole.type), texts


def kind_sliced(items: list[object], data: st.DataObject) -> Built:
    texts = arrow_list(items)
    before = data.draw(st.lists(st.sampled_from(["x", None, "1 kg", "\u00e9\u00e9"]), min_size=1, max_size=9),
                       label="before")
    after = data.draw(st.lists(st.sampled_from(["x", None, "1 kg"]), max_size=3), label="after")
    whole = arrow_strings(before + texts + after)
    sliced = whole.slice(len(before), len(texts))
    if data.draw(st.booleans(), label="as view"):
        sliced = whole.cast(pa.string_view()).slice(len(before), len(texts))
    return sliced, texts


def kind_polars(items: list[object], data: st.DataObject) -> Built:
    # polars holds Unicode text only: a text with a lone surrogate is left out.
    texts = [t for t in arrow_list(items) if t is None or has_utf8(t)]
    return pl.Series("m", texts, dtype=pl.String), texts


def kind_pandas_arrow(items: list[object], data: st.DataObject) -> Built:
    texts = [t for t in arrow_list(items) if t is None or has_utf8(t)]
    dtype = data.draw(st.sampled_from(["str", "string[pyarrow]", pd.ArrowDtype(pa.string()),
                                       pd.ArrowDtype(pa.large_string())]), label="dtype")
    series = pd.Series(texts, dtype=dtype)
    if not hasattr(series, "__arrow_c_stream__"):  # before pandas 3
        return series.array.__arrow_array__(), texts
    # The Series itself: it exports its Arrow data through __arrow_c_stream__.
    return series, texts


def object_array(items: list[object]) -> Any:
    array = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        array[i] = item  # one by one, so that tuples and lists stay items
    return array


def kind_numpy_object(items: list[object], data: st.DataObject) -> Built:
    return object_array(items), items


def kind_pandas_object(items: list[object], data: st.DataObject) -> Built:
    # What kestrel.normalize hands over for an object Series: its own numpy array.
    return pd.Series(object_array(items), dtype=object).to_numpy(), items


def kind_numpy_string_dtype(items: list[object], data: st.DataObject) -> Built:
    texts = [t for t in arrow_list(items) if t is None or has_utf8(t)]
    return np.array(texts, dtype=np.dtypes.StringDType(na_object=None)), texts


def kind_numpy_unicode(items: list[object], data: st.DataObject) -> Built:
    # Fixed-width "U" cannot tell a trailing NUL from padding, nor hold nulls
    # or (on the list side) text without UTF-8.
    texts = [t for t in arrow_list(items) if t is not None and has_utf8(t) and not t.endswith("\x00")]
    array = np.array(texts, dtype="U") if texts else np.array([], dtype="U1")
    if data.draw(st.booleans(), label="strided"):
        doubled = np.empty(2 * len(texts), dtype=array.dtype)
        doubled[::2] = array
        array = doubled[::2]
    return array, list(texts)


def kind_list(items: list[object], data: st.DataObject) -> Built:
    return list(items), list(items)


KINDS: dict[str, Callable[[list[object], st.DataObject], Built]] = {
    "string": kind_string,
    "large_string": kind_large_string,
    "string_view": kind_string_view,
    "dictionary": kind_dictionary,
    "chunked": kind_chunked,
    "sliced": kind_sliced,
    "polars": kind_polars,
    "pandas-arrow": kind_pandas_arrow,
    "pandas-object": kind_pandas_object,
    "numpy-object": kind_numpy_object,
    "numpy-StringDType": kind_numpy_string_dtype,
    "numpy-U": kind_numpy_unicode,
    "list": kind_list,
}

# ---------------------------------------------------------------------------
# Comparison
# ---------------------------------------------------------------------------


def float_bits(values: object) -> list[int]:
    return np.frombuffer(values, dtype=np.float64).view(np.uint64).tolist()


def list_outcome(items: list[object], args: tuple) -> tuple[str, object]:
    try:
        return "ok", [gen.ref.bits(x) for x in fast_fused_normalize(items, *args)]
    except ValueError as error:
        return "error", str(error)


def with_own_reasons(expected: tuple[str, object], items: list[object], args: tuple) -> tuple[str, object]:
    """The list module's outcome as the column module gives it: in mode 0, an item that fails only there
    (not a text, a bound) stops the call when it comes before the list module's failure."""
    unit_map, mult, offset, mode, require, fallback = args
    own = column_failure(items, unit_map, mult, offset, require, fallback) if mode == 0 else None
    if own is None or (expected[0] == "error" and int(str(expected[1]).split("|")[1]) < own[0]):
        return expected
    return "error", own[1]


def column_outcome(column: object, args: tuple, **options: Any) -> tuple[str, object]:
    try:
        values, codes = column_normalize(column, *args, **options)
    except ValueError as error:
        return "error", str(error)
    view = memoryview(values)
    assert (view.format, view.ndim, view.readonly) == ("d", 1, False)
    if options.get("reasons"):
        assert memoryview(codes).format == "B"
        return "ok", (float_bits(values), list(bytes(codes)))
    assert codes is None
    return "ok", float_bits(values)


def expected_summary(bits: list[int], codes: list[int]) -> tuple[list[int], int, int]:
    """Rows per reason code and the bits of the smallest and largest value that is not NaN, -0 below +0."""
    values = [struct.unpack("<d", struct.pack("<Q", b))[0] for b in bits]
    valued = [(v, math.copysign(1.0, v)) for v in values if v == v]  # ordered by value, then sign
    low, high = (min(valued)[0], max(valued)[0]) if valued else (math.inf, -math.inf)
    return [codes.count(r) for r in range(len(_kestrel_columns.REASONS))], gen.ref.bits(low), gen.ref.bits(high)


def column_summary(column: object, args: tuple, **options: Any) -> tuple[list[int], int, int]:
    _, _, (counts, low, high) = column_normalize(column, *args, summary=True, **options)
    return list(counts), gen.ref.bits(low), gen.ref.bits(high)


calls = st.tuples(
    st.lists(gen.items, max_size=12),
    gen.tables,
    gen.table_floats,
    gen.table_floats,
    gen.modes,
    st.booleans(),
    st.one_of(st.sampled_from(gen.KEYS), st.text(max_size=3)),
)


@pytest.mark.parametrize("kind", list(KINDS))
@FUZZ
@given(call=calls, data=st.data())
def test_every_kind_gives_the_list_bits(kind: str, call: tuple, data: st.DataObject) -> None:
    items, *rest = call
    args = tuple(rest)
    column, same_list = KINDS[kind](items, data)
    expected = with_own_reasons(list_outcome(same_list, args), same_list, args)
    assert column_outcome(column, args) == expected
    if expected[0] == "ok":
        # Reason codes come from the same pass and change no value.
        status, (bits, codes) = column_outcome(column, args, reasons=True)  # type: ignore[misc]
        assert bits == expected[1]
        assert codes == reason_codes(same_list, *args)
        # The summary of the same pass adds them up.
        assert column_summary(column, args) == expected_summary(bits, codes)


# ---------------------------------------------------------------------------
# Large columns: thread counts and chunkings
# ---------------------------------------------------------------------------

# Above the module's rows per task (16384) seven times over, so that 7 threads all get work.
ROWS = 120_000

big_calls = st.tuples(
    st.lists(gen.items, min_size=1, max_size=12),
    gen.tables,
    st.sampled_from([1.0, 1000.0, 5 / 9]),
    st.sampled_from([0.0, -32.0]),
    st.sampled_from([1, 2, 7]),
    st.booleans(),
    st.sampled_from(gen.KEYS),
)


def repeated(items: list[object], rows: int) -> list[object]:
    return (items * (rows // len(items) + 1))[:rows]


LARGE_KINDS = ["string", "string_view", "dictionary", "chunked", "polars", "numpy-object",
               "numpy-StringDType", "numpy-U", "list"]


@pytest.mark.parametrize("kind", LARGE_KINDS)
@settings(FUZZ, max_examples=max(5, gen.EXAMPLES // 20))
@given(call=big_calls, data=st.data())
def test_thread_counts_give_the_same_bits(kind: str, call: tuple, data: st.DataObject) -> None:
    items, *rest = call
    args = tuple(rest)
    column, same_list = KINDS[kind](repeated(items, ROWS), data)
    expected = list_outcome(same_list, args)
    assert expected[0] == "ok"  # modes 1, 2 and 7 never raise
    codes_at_one = None
    for threads in (1, 2, 7):
        status, (bits, codes) = column_outcome(column, args, threads=threads, reasons=True)  # type: ignore[misc]
        assert bits == expected[1], threads
        if codes_at_one is None:
            codes_at_one = codes
        assert codes == codes_at_one, threads
    assert codes_at_one[: len(items)] == reason_codes(same_list[: len(items)], *args)
    summary = expected_summary(expected[1], codes_at_one)
    for threads in (1, 7):
        assert column_summary(column, args, threads=threads) == summary, threads


@pytest.mark.parametrize("kind", ["string", "chunked", "dictionary", "polars", "numpy-object", "numpy-U", "list"])
@settings(FUZZ, max_examples=max(5, gen.EXAMPLES // 20))
@given(
    first=st.integers(0, ROWS - 2),
    gap=st.integers(1, ROWS),
    bad=st.sampled_from(["x", "5 sacks", "-1 kg", "200000 kg", "5"]),
    other=st.sampled_from(["y", "7 sacks", "-3 kg"]),
    threads=st.sampled_from([1, 2, 7]),
    data=st.data(),
)
def test_mode_0_stops_at_the_first_bad_row_on_any_thread(kind: str, first: int, gap: int, bad: str,
                                                         other: str, threads: int,
                                                         data: st.DataObject) -> None:
    # A later bad row may be met first by another thread; the first in order wins.
    items: list[object] = ["5 kg", "", " 3 g", "12.5 g", "none"] * (ROWS // 5)
    second = min(first + gap, ROWS - 1)
    items[second] = other
    items[first] = bad
    args = ({"kg": (1000.0, 0.0, 0.0, 100_000.0), "g": (1.0, 0.0, None, None)}, 1.0, 0.0, 0, True, "kg")
    column, same_list = KINDS[kind](items, data)
    expected = list_outcome(same_list, args)
    assert expected[0] == "error" and expected[1].split("|")[1] == str(first)  # type: ignore[union-attr]
    assert column_outcome(column, args, threads=threads) == expected


def test_rows_after_a_nan_result_still_match() -> None:
    # A value the conversion itself makes NaN (inf * 0) is a converted row, not a failure.
    items = ["inf u", "1 u", None, "-inf u"]
    args = ({"u": (0.0, 0.0, None, None)}, 1.0, 0.0, 1, False, "u")
    status, (bits, codes) = column_outcome(arrow_strings(arrow_list(items)), args, reasons=True)  # type: ignore[misc]
    assert bits == list_outcome(items, args)[1]
    assert math.isnan(np.array(bits, dtype=np.uint64).view(np.float64)[0])
    assert codes == [0, 0, 1, 0]
