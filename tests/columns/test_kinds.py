"""`kestrel.normalize` on columns: the kind it returns, nulls with missing="null",
the first bad row under errors="raise", and refused columns."""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import pytest
from hypothesis import given
from hypothesis import strategies as st

np = pytest.importorskip("numpy")
pa = pytest.importorskip("pyarrow")
pd = pytest.importorskip("pandas")
pl = pytest.importorskip("polars")

import generators as gen  # noqa: E402  (the generators)
from reasons_model import reason_codes  # noqa: E402

import _kestrel_columns  # noqa: E402
import kestrel  # noqa: E402
from kestrel import NormalizeError, Reason  # noqa: E402

normalize: Callable[..., Any] = kestrel.normalize  # loosely typed: every kind goes in

TEXTS = ["12.5 kg", "3 lb", "", None, "x", "-1 kg", "200 kg", "none"]
BOUNDED = kestrel.CATALOGUE.dimension("mass").bounded(0, 100, unit="kg")
nan = math.nan


def bits(values: object) -> list[int]:
    return np.asarray(values, dtype=np.float64).view(np.uint64).tolist()


def list_bits(items: list[object], **options: Any) -> list[int]:
    return bits(normalize(list(items), "kg", **options))


class StreamExporter:
    """An object that only offers the Arrow C stream interface, as a third-party library might."""

    def __init__(self, array: Any) -> None:
        self._array = array

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        return self._array.__arrow_c_stream__(requested_schema)


class ArrayExporter:
    """An object that only offers the Arrow C array interface."""

    def __init__(self, array: Any) -> None:
        self._array = array

    def __arrow_c_array__(self, requested_schema: object = None) -> tuple[object, object]:
        return self._array.__arrow_c_array__(requested_schema)  # type: ignore[no-any-return]


def Exporter(array: Any, stream: bool) -> StreamExporter | ArrayExporter:
    return StreamExporter(array) if stream else ArrayExporter(array)


# (name, build column from texts, check the result's kind and shape)
def check_numpy(result: Any, column: Any) -> None:
    assert type(result) is np.ndarray and result.dtype == np.float64 and result.shape == (len(column),)
    assert result.flags.writeable


def check_array(result: Any, column: Any) -> None:
    assert isinstance(result, pa.Array) and result.type == pa.float64() and len(result) == len(column)


def check_chunked(result: Any, column: Any) -> None:
    assert isinstance(result, pa.ChunkedArray) and result.type == pa.float64()
    assert [len(c) for c in result.chunks] == [len(c) for c in column.chunks]


def check_pandas(result: Any, column: Any) -> None:
    assert isinstance(result, pd.Series) and result.dtype == np.float64
    assert result.index.equals(column.index) and result.name == column.name


def check_polars(result: Any, column: Any) -> None:
    assert isinstance(result, pl.Series) and result.dtype == pl.Float64 and result.name == column.name


def check_list(result: Any, column: Any) -> None:
    assert type(result) is list and all(type(v) is float for v in result)


KINDS: list[tuple[str, Callable[[list[Any]], Any], Callable[[Any, Any], None]]] = [
    ("list", list, check_list),
    ("tuple", tuple, check_list),
    ("generator", lambda t: (x for x in t), lambda r, c: check_list(r, TEXTS)),
    ("numpy-object", lambda t: np.array(t, dtype=object), check_numpy),
    ("numpy-StringDType", lambda t: np.array(t, dtype=np.dtypes.StringDType(na_object=None)), check_numpy),
    ("pa-string", lambda t: pa.array(t, pa.string()), check_array),
    ("pa-large_string", lambda t: pa.array(t, pa.large_string()), check_array),
    ("pa-string_view", lambda t: pa.array(t, pa.string_view()), check_array),
    ("pa-dictionary", lambda t: pa.array(t, pa.string()).dictionary_encode(), check_array),
    ("pa-sliced", lambda t: pa.array(["1 kg", None] + t).slice(2), check_array),
    ("pa-chunked", lambda t: pa.chunked_array([t[:3], [], t[3:5], t[5:]], type=pa.string()), check_chunked),
    ("pandas-str", lambda t: pd.Series(t, index=[f"r{i}" for i in range(len(t))], name="w"), check_pandas),
    ("pandas-object", lambda t: pd.Series(t, dtype=object, index=range(10, 10 + len(t)), name=("a", 1)),
     check_pandas),
    ("pandas-string-python", lambda t: pd.Series(t, dtype="string[python]", name="w"), check_pandas),
    ("polars", lambda t: pl.Series("weight", t, dtype=pl.String), check_polars),
    ("polars-categorical", lambda t: pl.Series("weight", t, dtype=pl.Categorical), check_polars),
    ("polars-chunks", lambda t: pl.concat([pl.Series("w", t[:3], dtype=pl.String), pl.Series("w", t[3:], dtype=pl.String)],
                                          rechunk=False), check_polars),
    ("pandas-category", lambda t: pd.Series(t, dtype="category", name="w"), check_pandas),
    ("arrow-stream", lambda t: Exporter(pa.chunked_array([t[:2], t[2:]], type=pa.string()), stream=True),
     lambda r, c: check_numpy(r, TEXTS)),
    ("arrow-array", lambda t: Exporter(pa.array(t, pa.string()), stream=False), lambda r, c: check_numpy(r, TEXTS)),
]
KIND_IDS = [k[0] for k in KINDS]


@pytest.mark.parametrize(("name", "build", "check"), KINDS, ids=KIND_IDS)
@pytest.mark.parametrize("errors", ["nan", "clamp"])
def test_each_kind_comes_back_as_its_own_kind_with_the_list_values(
    name: str, build: Callable[[list[Any]], Any], check: Callable[[Any, Any], None], errors: str
) -> None:
    column = build(TEXTS)
    result = normalize(column, "kg", units=BOUNDED, errors=errors, threads=2)
    check(result, column)
    values = result.to_numpy() if isinstance(result, (pa.Array, pa.ChunkedArray, pl.Series)) else result
    assert bits(values) == list_bits(TEXTS, units=BOUNDED, errors=errors)


@pytest.mark.parametrize(("name", "build", "check"), [k for k in KINDS if k[0] not in ("tuple", "generator")],
                         ids=[i for i in KIND_IDS if i not in ("tuple", "generator")])
def test_empty_columns(name: str, build: Callable[[list[Any]], Any], check: Callable[[Any, Any], None]) -> None:
    empty: list[Any] = []
    if name == "pa-chunked":
        column = pa.chunked_array([], type=pa.string())  # no chunks at all
    elif name == "numpy-StringDType":
        column = np.array([], dtype=np.dtypes.StringDType())
    else:
        column = build(empty)
    result = normalize(column, "kg")
    assert len(result) == 0


def test_chunks_are_slices_of_one_result_buffer() -> None:
    column = pa.chunked_array([["1 kg", "2 kg"], ["3 kg"], ["4 kg", "5 kg"]])
    result = normalize(column, "g")
    data = [c.buffers()[1] for c in result.chunks]
    assert len({b.address for b in data}) == 1
    assert [c.offset for c in result.chunks] == [0, 2, 3]
    assert result.to_pylist() == [1000.0, 2000.0, 3000.0, 4000.0, 5000.0]


def test_pandas_result_can_be_written() -> None:
    result = normalize(pd.Series(["1 kg", "2 kg"]), "g")
    result.iloc[0] = 5.0
    assert result.tolist() == [5.0, 2000.0]


# ---------------------------------------------------------------------------
# missing="null"
# ---------------------------------------------------------------------------

# Null where the row has no number: 3 blank/none/None, "x", "-1 kg" below 0,
# "200 kg" above 100 — but under clamp the two bounded rows keep a value.
NULL_ROWS = {"nan": [2, 3, 4, 5, 6, 7], "clamp": [2, 3, 4, 7]}


def null_rows_of(result: Any) -> list[int]:
    if isinstance(result, pd.Series):
        return [i for i, v in enumerate(result.isna()) if v]
    if isinstance(result, pl.Series):
        return [i for i, v in enumerate(result.is_null()) if v]
    return [i for i, v in enumerate(result.is_null().to_pylist()) if v]


NULLABLE = [k for k in KINDS if k[0].startswith(("pa-", "pandas", "polars"))]


@pytest.mark.parametrize(("name", "build", "check"), NULLABLE, ids=[k[0] for k in NULLABLE])
@pytest.mark.parametrize("errors", ["nan", "clamp"])
def test_missing_null_makes_failed_and_null_rows_nulls(
    name: str, build: Callable[[list[Any]], Any], check: Callable[[Any, Any], None], errors: str
) -> None:
    column = build(TEXTS)
    result = normalize(column, "kg", units=BOUNDED, errors=errors, missing="null")
    assert null_rows_of(result) == NULL_ROWS[errors]
    if isinstance(result, pd.Series):
        assert result.dtype == pd.Float64Dtype()
        assert result.index.equals(column.index) and result.name == column.name
        values = result.to_numpy(dtype=np.float64, na_value=np.nan)
    else:
        values = result.to_numpy() if isinstance(result, pl.Series) else result.to_numpy(zero_copy_only=False)
    expected = normalize(TEXTS, "kg", units=BOUNDED, errors=errors)
    kept = [i for i in range(len(TEXTS)) if i not in NULL_ROWS[errors]]
    assert [values[i] for i in kept] == [expected[i] for i in kept]


def test_missing_null_keeps_a_nan_the_conversion_computed() -> None:
    # "inf u" times a factor of 0 is NaN, but a converted row: it stays a value.
    units = {"u": (0.0, 0.0, None, None)}
    result = normalize(pa.array(["inf u", "1 u", "bad"]), "u", units=units, errors="nan", missing="null")
    assert result.is_null().to_pylist() == [False, False, True]
    assert math.isnan(result[0].as_py())


@pytest.mark.parametrize(
    "column",
    [["1 kg"], ("1 kg",), "numpy", "arrow-stream"],
    ids=["list", "tuple", "numpy", "arrow-exporter"],
)
def test_missing_null_is_refused_where_the_result_holds_no_nulls(column: Any) -> None:
    if column == "numpy":
        column = np.array(["1 kg"])
    elif column == "arrow-stream":
        column = Exporter(pa.chunked_array([["1 kg"]]), stream=True)
    with pytest.raises(ValueError, match=r"missing='null' needs a result that holds nulls"):
        normalize(column, "kg", missing="null")


# ---------------------------------------------------------------------------
# errors="raise"
# ---------------------------------------------------------------------------

RAISING = ["1 kg", None, "", "2 kg", "3 kg", "12 sacks", "x"]


@pytest.mark.parametrize(
    ("build", "label"),
    [
        (lambda t: pa.chunked_array([t[:2], t[2:4], [], t[4:]]), None),
        (lambda t: pa.array(t).dictionary_encode(), None),
        (lambda t: pa.array(["x"] + t).slice(1), None),
        (lambda t: pl.Series("w", t), None),
        (lambda t: np.array(t, dtype=object), None),
        (lambda t: pd.Series(t, index=list("abcdefg")), "f"),
        (lambda t: pd.Series(t, dtype=object, index=[10, 20, 30, 40, 50, 60, 70]), 60),
        (lambda t: Exporter(pa.chunked_array([t[:3], t[3:]]), stream=True), None),
    ],
    ids=["chunked", "dictionary", "sliced", "polars", "numpy-object", "pandas-str", "pandas-object", "exporter"],
)
def test_raise_reports_the_first_bad_row_by_global_position(build: Callable[[list[Any]], Any], label: object) -> None:
    with pytest.raises(NormalizeError) as caught:
        normalize(build(RAISING), "kg")
    error = caught.value
    assert (error.kind, error.index, error.unit, error.text, error.label) == ("UNIT_ERROR", 5, "sacks", "12 sacks", label)
    where = "item 5" if label is None else f"item 5 (label {label!r})"
    assert str(error) == f'{where} ("12 sacks"): unknown unit \'sacks\''


def test_raise_on_a_large_column_names_the_first_bad_row() -> None:
    texts = ["1 kg"] * 200_000
    texts[150_000] = "-1 kg"
    texts[190_000] = "x"
    column = pd.Series(texts, index=pd.RangeIndex(1000, 201_000))
    with pytest.raises(NormalizeError) as caught:
        normalize(column, "kg", units=BOUNDED, threads=7)
    assert (caught.value.index, caught.value.label, caught.value.kind) == (150_000, 151_000, "AXIOM_MIN")


def test_other_value_errors_of_the_column_module_stay_value_errors() -> None:
    # Offsets that decrease: refused as a malformed column, not as a bad item.
    offsets = pa.py_buffer(np.array([0, 4, 2], dtype=np.int32).tobytes())
    column = pa.Array.from_buffers(pa.string(), 2, [None, offsets, pa.py_buffer(b"1 kg")])
    with pytest.raises(ValueError) as caught:
        normalize(column, "kg", errors="nan")
    assert type(caught.value) is ValueError


# ---------------------------------------------------------------------------
# Refused columns and options
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("column", "named"),
    [
        (pa.array([1, 2]), "format 'l'"),
        (pa.array([b"1 kg"]), "format 'z'"),
        (pl.Series([1, 2]), "format 'l'"),
        (pd.Series([1.5, 2.5]), "dtype float64"),
        (np.array([1.0, 2.0]), "dtype float64"),
    ],
    ids=["pa-int64", "pa-binary", "polars-int", "pandas-float", "numpy-float"],
)
def test_columns_that_hold_no_texts_are_type_errors_naming_their_type(column: Any, named: str) -> None:
    with pytest.raises(TypeError, match=named):
        normalize(column, "kg", errors="nan")


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"missing": "none"}, "missing must be 'nan' or 'null'"),
        ({"threads": 0}, "threads must be a positive int or None"),
        ({"threads": True}, "threads must be a positive int or None"),
        ({"errors": "skip"}, "errors must be 'raise', 'nan' or 'clamp'"),
        ({"default_unit": "m"}, "does not measure the same thing"),
    ],
)
def test_bad_options_are_refused_for_columns(options: dict[str, Any], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        normalize(pa.array(["1 kg"]), "kg", **options)


def test_reason_names_match_the_module_codes() -> None:
    rows = [("5 kg", Reason.CONVERTED), ("", Reason.NULL), (None, Reason.NULL), ("x", Reason.UNREADABLE),
            ("5", Reason.MISSING_UNIT), ("5 sacks", Reason.UNKNOWN_UNIT), ("-1 kg", Reason.BELOW_MIN),
            ("200 kg", Reason.ABOVE_MAX), ("\ud800 kg", Reason.INVALID_TEXT)]
    args = BOUNDED.core_arguments("kg")
    call = (args.unit_map, args.target_mult, args.target_offset)
    _, codes = _kestrel_columns.normalize([t for t, _ in rows], *call, 1, True, "kg", reasons=True)
    assert [Reason(c) for c in bytes(codes)] == [r for _, r in rows]
    _, codes = _kestrel_columns.normalize(["-1 kg", "200 kg"], *call, 2, True, "kg", reasons=True)
    assert list(bytes(codes)) == [Reason.CLAMPED, Reason.CLAMPED]
    assert [r.has_value for r in Reason] == [r in (Reason.CONVERTED, Reason.CLAMPED) for r in Reason]


# ---------------------------------------------------------------------------
# Through kestrel.normalize, random items: values and failures as the list gives them,
# nulls exactly where the model finds no number.
# ---------------------------------------------------------------------------

units_tables = st.dictionaries(st.sampled_from(["kg", "g", "lb", "e", "%"]), gen.specs, min_size=1, max_size=4)


@gen.FUZZ
@given(
    items=st.lists(st.one_of(gen.tokens(), st.sampled_from(["", "none", "5 kg", "-5 kg", "x"]), st.none()),
           max_size=12),
    table=units_tables,
    errors=st.sampled_from(["raise", "nan", "clamp"]),
    require_unit=st.booleans(),
    kind=st.sampled_from(["pyarrow", "chunked", "polars", "pandas", "pandas-object"]),
    data=st.data(),
)
def test_results_and_failures_match_the_list_and_the_model(items: list[Any], table: dict[str, Any], errors: str,
                                                         require_unit: bool, kind: str,
                                                         data: st.DataObject) -> None:
    items = [t for t in items if t is None or gen.ref._has_utf8(t)]
    to = data.draw(st.sampled_from(sorted(table)), label="to")
    options = {"units": table, "errors": errors, "require_unit": require_unit}
    if kind == "pyarrow":
        column: Any = pa.array(items, pa.string())
    elif kind == "chunked":
        cut = data.draw(st.integers(0, len(items)), label="cut")
        column = pa.chunked_array([items[:cut], items[cut:]], type=pa.string())
    elif kind == "polars":
        column = pl.Series("m", items, dtype=pl.String)
    elif kind == "pandas":
        column = pd.Series(items, dtype="str")
    else:
        column = pd.Series(items, dtype=object)
    try:
        expected = normalize(items, to, **options)
    except NormalizeError as error:
        # The same first bad row, read back from the column for its text.
        for missing in ("nan", "null"):
            with pytest.raises(NormalizeError) as caught:
                normalize(column, to, missing=missing, **options)
            assert (caught.value.tag, caught.value.text) == (error.tag, error.text)
            assert caught.value.label == (error.index if kind.startswith("pandas") else None)
        return
    result = normalize(column, to, missing="null", **options)
    if isinstance(result, pd.Series):
        nulls = result.isna().tolist()
        values = result.to_numpy(dtype=np.float64, na_value=np.nan)
    elif isinstance(result, pl.Series):
        nulls = result.is_null().to_list()
        values = result.fill_null(np.nan).to_numpy()
    else:
        nulls = result.is_null().to_pylist()
        values = result.fill_null(np.nan).to_numpy()
    args = kestrel.core.resolve(table, to)
    codes = reason_codes(items, args.unit_map, args.target_mult, args.target_offset, kestrel.core.MODES[errors],
                         require_unit, to)
    assert nulls == [not Reason(c).has_value for c in codes]
    kept = [i for i, null in enumerate(nulls) if not null]
    assert bits(values[kept]) == bits(np.array(expected)[kept])
    plain = normalize(column, to, **options)
    plain_values = plain.to_numpy() if not isinstance(plain, pl.Series) else plain.to_numpy()
    assert bits(plain_values) == bits(expected)


@pytest.mark.parametrize("build", [
    lambda n: pa.array([None] * n),                        # Arrow's null type
    lambda n: pl.Series("x", [None] * n),                  # polars' Null dtype
    lambda n: pa.array([None] * n).slice(1),
    lambda n: pa.chunked_array([pa.array([None] * n), pa.array([None])]),
    lambda n: pa.array([None] * n).dictionary_encode(),   # a dictionary of the null type
], ids=["pyarrow", "polars", "sliced", "chunked", "dictionary"])
@pytest.mark.parametrize("rows", [3, 40_000])  # one task, and several over the threads
def test_all_null_columns_of_no_type_read_as_nulls(build: Callable[[int], Any], rows: int) -> None:
    column = build(rows)
    values, codes = _kestrel_columns.normalize(column, {"g": (1.0, 0.0, None, None)}, 1.0, 0.0, 0, False, "g",
                                               reasons=True)
    assert bytes(memoryview(values).cast("B")) == b"\x00\x00\x00\x00\x00\x00\xf8\x7f" * len(column)
    assert set(bytes(codes)) == {Reason.NULL}


def _misaligned(data: bytes) -> Any:
    """A buffer whose address is one byte past an aligned one, as an array
    read back from IPC or from a pickle may have."""
    return pa.py_buffer(b"\x00" + data)[1:]


@pytest.mark.parametrize("make", [
    lambda texts: pa.Array.from_buffers(pa.string(), len(texts), [None, _misaligned(
        pa.array(texts).buffers()[1].to_pybytes()), pa.array(texts).buffers()[2]]),
    lambda texts: pa.Array.from_buffers(pa.large_string(), len(texts), [None, _misaligned(
        pa.array(texts, pa.large_string()).buffers()[1].to_pybytes()), pa.array(texts, pa.large_string()).buffers()[2]]),
    lambda texts: pa.DictionaryArray.from_arrays(pa.Array.from_buffers(pa.int64(), len(texts), [None, _misaligned(
        pa.array(range(len(texts)), pa.int64()).buffers()[1].to_pybytes())]), pa.array(texts)),
], ids=["string", "large_string", "dictionary"])
def test_misaligned_buffers_read_as_aligned_ones(make: Callable[[list[str]], Any]) -> None:
    texts = ["12.5 kg", "3 lb", "x", "-1 kg"] * 5000  # several tasks
    values, _ = _kestrel_columns.normalize(make(texts), *BOUNDED.core_arguments("kg"), 1, False, "kg")
    assert bits(values) == list_bits(texts, errors="nan", units=BOUNDED, rounding="steps")


@pytest.mark.parametrize("index", [
    None,  # a RangeIndex
    pd.Index([7, 3], name="row"),
    pd.Index(["a", "a"]),  # duplicate labels
    pd.MultiIndex.from_tuples([("x", 1), ("y", 2)], names=["k", "n"]),
    pd.date_range("2026-01-01", periods=2, tz="UTC"),
])
@pytest.mark.parametrize("name", [None, "weight", ("a", 1), 0])
def test_a_pandas_result_is_the_series_the_constructor_makes(index: Any, name: object) -> None:
    """The result Series (made from its block manager) against pd.Series(values, index=, name=, copy=False):
    the same values, dtype, index object, name and flags, over the module's buffer without a copy, and
    a change made through it is what a change made through the constructor's is."""
    from kestrel.adapters import float_series

    column = pd.Series(["5 kg", "2.5 lb"], index=index, name=name)
    result = normalize(column, "kg")
    floats = np.array(normalize(["5 kg", "2.5 lb"], "kg"))
    expected = pd.Series(floats, index=column.index, name=column.name, copy=False)
    pd.testing.assert_series_equal(result, expected, check_exact=True, check_flags=True)
    assert result.index is column.index and type(result) is pd.Series
    built = float_series(pd, floats, column.index, column.name)
    assert np.shares_memory(built.to_numpy(), floats)
    built.iloc[0] = 1.0
    expected.iloc[1] = 2.0
    assert floats.tolist() == [1.0, 2.0]
