"""validate=True: pyarrow's full validation before the column module reads a
pyarrow column, its failure raised as the module's malformed-column error."""

from __future__ import annotations

from typing import Any, Callable

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
import _kestrel_columns  # noqa: E402

import kestrel  # noqa: E402

UNITS = {"kg": (1000.0, 0.0, None, None), "g": (1.0, 0.0, None, None)}


def module_call(column: object, **options: Any) -> object:
    return _kestrel_columns.normalize(column, UNITS, 1.0, 0.0, 1, False, "g", reasons=True, **options)


def package_call(column: object, **options: Any) -> object:
    return kestrel.normalize(column, "g", units=UNITS, errors="nan", **options)


def validate_call(column: object, **options: Any) -> object:
    return _kestrel_columns.validate(column)


CALLS = [module_call, package_call, validate_call]


def offsets_past_the_data() -> Any:
    """A string array whose last offset was moved past its data after it was
    made (its buffers are numpy arrays changed in place)."""
    offsets = np.array([0, 4, 8, 12], dtype=np.int32)
    data = np.frombuffer(b"1 kg2 kg3 kg", dtype=np.uint8).copy()
    column = pa.Array.from_buffers(pa.string(), 3, [None, pa.py_buffer(offsets), pa.py_buffer(data)])
    offsets[3] = 1 << 20
    return column


def invalid_utf8() -> Any:
    return pa.array([b"1 kg", b"\xff kg", b"3 kg"], type=pa.binary()).cast(pa.string(), safe=False)


def index_out_of_range() -> Any:
    indices = pa.py_buffer(np.array([0, 9], dtype=np.int8))
    return pa.DictionaryArray.from_buffers(pa.dictionary(pa.int8(), pa.string()), 2, [None, indices],
                                           dictionary=pa.array(["1 kg", "2 kg"]))


BROKEN = {
    "offsets past the data": (offsets_past_the_data, "out of bounds"),
    "invalid UTF-8": (invalid_utf8, "UTF8"),
    "dictionary index out of range": (index_out_of_range, "out of bounds"),
}


@pytest.mark.parametrize("chunked", [False, True], ids=["array", "chunked"])
@pytest.mark.parametrize("name", list(BROKEN))
@pytest.mark.parametrize("call", CALLS, ids=lambda c: c.__name__)
def test_pyarrow_refusal_is_the_malformed_column_error(call: Callable[..., object], name: str, chunked: bool) -> None:
    make, words = BROKEN[name]
    column = make()
    if chunked:
        column = pa.chunked_array([column.slice(0, 1), column])  # a sound chunk first
    with pytest.raises(ValueError, match="^malformed Arrow column: pyarrow's full validation: ") as caught:
        call(column, validate=True) if call is not validate_call else call(column)
    assert words in str(caught.value)
    assert isinstance(caught.value.__cause__, pa.ArrowInvalid)


def test_without_validation_invalid_utf8_is_one_nan_item() -> None:
    # What validate=True changes: the module alone reads the column and
    # makes the bad text NaN with its reason; pyarrow refuses the column.
    values, codes = module_call(invalid_utf8())
    assert np.isnan(np.frombuffer(values)[1]) and bytes(codes) == bytes([0, 8, 0])


@pytest.mark.parametrize("column", [
    pa.array(["1 kg", None, "2.5 g", "x"]),
    pa.chunked_array([pa.array(["1 kg"]), pa.array(["12", None])]),
    pa.array(["1 kg", "3 g"]).dictionary_encode(),
    pa.array(["1 kg", "2 kg", "3 kg"]).slice(1),
    ["1 kg", None, "2 g"],
    np.array(["1 kg", "2 g"]),
], ids=["array", "chunked", "dictionary", "sliced", "list", "numpy"])
def test_sound_columns_give_the_same_bits_validated(column: object) -> None:
    plain = module_call(column)
    checked = module_call(column, validate=True)
    assert bytes(plain[0]) == bytes(checked[0]) and bytes(plain[1]) == bytes(checked[1])
    assert _kestrel_columns.validate(column) is None


def test_polars_series_is_not_validated_by_pyarrow() -> None:
    pl = pytest.importorskip("polars")
    got = package_call(pl.Series(["1 kg", "2 g"]), validate=True)
    assert got.to_list() == [1000.0, 2.0]
