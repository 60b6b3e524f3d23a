"""One adapter per kind of column that `kestrel.normalize` takes, behind the `Adapter` protocol.

An adapter says what the column module reads for its column, how to fetch one
row (for a message) or the distinct items of many rows (for the slow reader),
and how to wrap the module's float64 buffer, without a copy, into the kind of
object the caller passed:

    numpy array            -> float64 numpy array
    pyarrow Array          -> float64 pyarrow Array
    pyarrow ChunkedArray   -> float64 ChunkedArray with the same chunk lengths
    pandas Series          -> float64 Series with the same index and name
    polars Series          -> Float64 Series with the same name
    other Arrow exporters  -> float64 numpy array
    (anything with __arrow_c_stream__ or __arrow_c_array__)

A list or another plain iterable has no adapter (`adapter_for` gives None): it
goes through the list routes of kestrel.normalize.

numpy, pyarrow, pandas and polars are optional: none is imported to find out
what `values` is (a kind is only recognised when its library is already
loaded, which it must be for such an object to exist).
"""

from __future__ import annotations

import importlib
import sys
from collections.abc import Sequence
from types import ModuleType
from typing import Any, ClassVar, Protocol

from kestrel import _deps
from kestrel.reasons import Reason
from kestrel.slow_reader import Groups, groups_of


def loaded(name: str) -> ModuleType | None:
    """The library `name` if this process has imported it, without importing it."""
    return sys.modules.get(name)


def holds_objects(column: object) -> bool:
    """Whether a column handed to the module may hold items that are not texts (a numpy object array)."""
    np = loaded("numpy")
    return np is not None and isinstance(column, np.ndarray) and column.dtype == object


class Adapter(Protocol):
    """A column of one kind, as kestrel.normalize reads it and gives its result back."""

    #: Whether the result can hold nulls (missing="null").
    holds_nulls: ClassVar[bool]

    def column(self) -> object:
        """What the column module reads: the object itself, or the texts behind it."""
        ...

    def item(self, index: int) -> object:
        """Row `index` as a Python object (a str, or None for a null)."""
        ...

    def label(self, index: int) -> object:
        """The label of row `index` in a message (a pandas index label), or None."""
        ...

    def groups(self, rows: Sequence[int]) -> Groups:
        """The distinct items of several rows and each row's position among them (for the slow reader)."""
        ...

    def wrap(self, data: object, codes: object | None) -> object:
        """The float64 results in the caller's kind; `codes` given when failed and null rows become nulls."""
        ...


class _Base:
    holds_nulls: ClassVar[bool] = True

    def __init__(self, values: Any) -> None:
        self.values = values

    def column(self) -> object:
        return self.values

    def label(self, index: int) -> object:
        return None

    def groups(self, rows: Sequence[int]) -> Groups:
        try:
            return self._groups(rows)
        except Exception:  # text that is not UTF-8 and the like: row by row, as `item` reads each
            pass
        return groups_of([self.item(int(i)) for i in rows])

    def _groups(self, rows: Sequence[int]) -> Groups:
        raise NotImplementedError

    def item(self, index: int) -> object:
        raise NotImplementedError


def _floats(why: str, data: object) -> Any:
    np = _deps.require("numpy", why, "columns")
    return np.frombuffer(data, dtype=np.float64)


def _valued(codes: object) -> Any:
    """Which rows hold a number: two comparisons, several times faster than np.isin on a column of codes."""
    np = sys.modules["numpy"]
    reasons = np.frombuffer(codes, dtype=np.uint8)
    return (reasons == Reason.CONVERTED) | (reasons == Reason.CLAMPED)


class NumpyColumn(_Base):
    """A numpy array (StringDType, "U" or object): a float64 array back."""

    holds_nulls = False

    def item(self, index: int) -> object:
        return self.values[index : index + 1].tolist()[0]

    def _groups(self, rows: Sequence[int]) -> Groups:
        values = self.values
        return object_groups(values[rows]) if values.dtype == object else groups_of(values[rows].tolist())

    def wrap(self, data: object, codes: object | None) -> object:
        return _floats("a numpy result", data)


class ArrowColumn(_Base):
    """A pyarrow Array: a float64 Array back, with nulls when asked."""


    def item(self, index: int) -> object:
        return self.values[index].as_py()

    def _groups(self, rows: Sequence[int]) -> Groups:
        encoded = self.values.take(rows).dictionary_encode()
        return encoded.dictionary.to_pylist(), encoded.indices.fill_null(-1).to_numpy()

    def wrap(self, data: object, codes: object | None) -> object:
        return arrow_floats(sys.modules["pyarrow"], data, codes, len(self.values))


class ChunkedColumn(ArrowColumn):
    """A pyarrow ChunkedArray: a float64 ChunkedArray back, with the same chunk lengths."""


    def _groups(self, rows: Sequence[int]) -> Groups:
        encoded = self.values.take(rows).dictionary_encode().unify_dictionaries().combine_chunks()
        return encoded.dictionary.to_pylist(), encoded.indices.fill_null(-1).to_numpy()

    def wrap(self, data: object, codes: object | None) -> object:
        pa = sys.modules["pyarrow"]
        full = arrow_floats(pa, data, codes, len(self.values))
        chunks, start = [], 0
        for chunk in self.values.chunks:
            chunks.append(full.slice(start, len(chunk)))
            start += len(chunk)
        return pa.chunked_array(chunks, type=pa.float64())


class PandasColumn(_Base):
    """A pandas Series: a float64 Series back with the same index and name ("Float64" with nulls)."""


    def column(self) -> object:
        pd = sys.modules["pandas"]
        values = self.values
        dtype = values.dtype
        if isinstance(dtype, pd.ArrowDtype) or (isinstance(dtype, pd.StringDtype) and dtype.storage == "pyarrow"):
            # The Series' own Arrow data, chunks and all, handed over without a copy.
            return values.array.__arrow_array__()
        # object dtype, Python-backed strings and anything else: its numpy array
        # (no copy for object dtype); the column module refuses what holds no texts.
        return values.to_numpy()

    def item(self, index: int) -> object:
        return self.values.iloc[index]

    def label(self, index: int) -> object:
        return self.values.index[index : index + 1].tolist()[0]  # a Python value, not a numpy scalar

    def _groups(self, rows: Sequence[int]) -> Groups:
        values = self.values
        return object_groups(values.to_numpy()[rows]) if values.dtype == object else \
            groups_of(values.iloc[list(rows)].tolist())

    def wrap(self, data: object, codes: object | None) -> object:
        floats = _floats("a pandas result", data)
        pd = sys.modules["pandas"]
        values = self.values
        if codes is None:
            return float_series(pd, floats, values.index, values.name)
        valued = _valued(codes)
        return pd.Series(pd.arrays.FloatingArray(floats, ~valued), index=values.index, name=values.name, copy=False)


def float_series(pd: ModuleType, floats: Any, index: Any, name: object) -> Any:
    """``pd.Series(floats, index=index, name=name, copy=False)`` for a float64 array, built from its block
    manager as pandas' own methods build their results: the constructor's look at what it was given is
    some 40 µs, most of a call of a few rows. The constructor where pandas lacks those names."""
    try:
        manager = pd.core.internals.SingleBlockManager.from_array
        from_manager = pd.Series._from_mgr
    except AttributeError:
        return pd.Series(floats, index=index, name=name, copy=False)
    series = from_manager(manager(floats, index), axes=None)
    series.name = name
    return series


class PolarsColumn(_Base):
    """A polars Series: a Float64 Series back with the same name, with nulls when asked."""


    def item(self, index: int) -> object:
        return self.values[index]

    def _groups(self, rows: Sequence[int]) -> Groups:
        return groups_of(self.values.gather(list(rows)).to_list())

    def wrap(self, data: object, codes: object | None) -> object:
        floats = _floats("a polars result", data)
        pl = sys.modules["polars"]
        if codes is None:
            return pl.Series(self.values.name, floats, dtype=pl.Float64)
        np = sys.modules["numpy"]
        return pl.Series(self.values.name, np.ma.masked_array(floats, mask=~_valued(codes)), dtype=pl.Float64)


class ExportedColumn(_Base):
    """Any other object with the Arrow capsule interface: a float64 numpy array back."""

    holds_nulls = False

    def item(self, index: int) -> object:
        """Item `index` of an object that only exports Arrow data; None when pyarrow cannot read it."""
        try:
            pa = importlib.import_module("pyarrow")
            values = self.values
            column = pa.chunked_array(values) if hasattr(values, "__arrow_c_stream__") else pa.array(values)
            return column[index].as_py()
        except Exception:  # only for the message: the failure itself is already known
            return None

    def _groups(self, rows: Sequence[int]) -> Groups:
        return groups_of([self.item(int(i)) for i in rows])

    def wrap(self, data: object, codes: object | None) -> object:
        return _floats("the result of an Arrow column", data)


def adapter_for(values: object) -> Adapter | None:
    """The adapter of `values`, or None for a list or another plain iterable."""
    if isinstance(values, list):
        return None
    pd = loaded("pandas")
    if pd is not None and isinstance(values, pd.Series):
        return PandasColumn(values)
    pl = loaded("polars")
    if pl is not None and isinstance(values, pl.Series):
        return PolarsColumn(values)
    pa = loaded("pyarrow")
    if pa is not None:
        if isinstance(values, pa.ChunkedArray):
            return ChunkedColumn(values)
        if isinstance(values, pa.Array):
            return ArrowColumn(values)
    np = loaded("numpy")
    if np is not None and isinstance(values, np.ndarray):
        return NumpyColumn(values)
    if hasattr(values, "__arrow_c_stream__") or hasattr(values, "__arrow_c_array__"):
        return ExportedColumn(values)
    return None


def arrow_floats(pa: ModuleType, data: object, codes: object | None, n: int) -> Any:
    """One float64 pyarrow Array over the result buffer; rows without a number null when `codes` is given."""
    validity = None
    if codes is not None:
        import pyarrow.compute as pc

        code_array = pa.Array.from_buffers(pa.uint8(), n, [None, pa.py_buffer(codes)])
        valued = pc.or_(*(pc.equal(code_array, pa.scalar(int(code), pa.uint8()))
                          for code in (Reason.CONVERTED, Reason.CLAMPED)))
        if valued.false_count:
            validity = valued.buffers()[1] if valued.offset == 0 else pa.concat_arrays([valued]).buffers()[1]
    return pa.Array.from_buffers(pa.float64(), n, [validity, pa.py_buffer(data)])


def object_groups(items: Any) -> Groups:
    """`groups_of` for a numpy object array, with its None and NaN items (the nulls of a pandas object
    column, often many) put in one group by pandas in one pass when it is loaded."""
    pd = loaded("pandas")
    if pd is None:
        return groups_of(items.tolist())
    np = sys.modules["numpy"]
    missing = pd.isna(items)
    if not missing.any():
        return groups_of(items.tolist())
    rest = np.flatnonzero(~missing)
    distinct, sub = groups_of(items[rest].tolist())
    index = np.full(len(items), len(distinct), dtype=np.intp)
    index[rest] = sub
    return [*distinct, None], index
