"""Where the rows go: CSV text or Parquet row groups, a batch at a time.

Each sink is a `Sink`: `begin` with the output's column names, `write` each
batch (the input's columns as its source gives them, and the converted
values), `finish` when every batch is written, `close` at the end in any
case. Neither writes a field of its own per row in Python: values become
text in the column module, and CSV rows are quoted and joined there too
(`csv_rows`, which writes the converted values as repr does in the same
pass), on its pool of threads. The writes to the
file are handed to a `Writer` (kestrel.cli.pipeline), which does them on a
thread of its own while the next batch is converted.
"""

from __future__ import annotations

import os
from typing import Any, BinaryIO, Protocol

from kestrel._engine import columns as _kestrel_columns

from kestrel.cli.pipeline import Writer
from kestrel.cli.sources import Batch, Source


def float_texts(pa: Any, values: Any, nan_text: str) -> Any:
    """Float64 values as Python's repr writes them ("12500.0", "1e-05"), NaN and null as `nan_text`.

    `values` is a pyarrow float64 array, or anything with the buffer
    protocol (a Buffer of the column module, a numpy array); the texts are
    written by the column module straight into an Arrow string array.
    """
    if isinstance(values, pa.Array):
        values = values.to_numpy(zero_copy_only=False) if values.null_count else values.to_numpy()
    offsets, data = _kestrel_columns.format_floats(values, nan_text)
    kind = pa.large_string() if memoryview(offsets).format == "q" else pa.string()
    return pa.Array.from_buffers(kind, len(memoryview(offsets)) - 1, [None, pa.py_buffer(offsets), pa.py_buffer(data)])


class Sink(Protocol):
    """An output the run writes rows to."""

    def begin(self, names: list[str]) -> None: ...

    def write(self, source: Source, batch: Batch, kept: list[tuple[int, str]], values: list[Any]) -> None:
        """Writes a batch: the input's columns `kept` (index, label), then one column per converted values."""
        ...

    def finish(self) -> None:
        """Waits for every write; the output is then whole."""
        ...

    def close(self) -> None:
        """Drops the writes not done (after a failure) and lets go of the file."""
        ...


#: The most pieces one os.writev takes (the system's IOV_MAX; 1024 on Linux).
_IOV_MAX = os.sysconf("SC_IOV_MAX") if hasattr(os, "sysconf") else 16


def write_all(fd: int, data: Any) -> None:
    """Writes every byte of `data`, a buffer or a list of buffers in order, to the file descriptor
    (os.write and os.writev let the interpreter run meanwhile)."""
    if not isinstance(data, list):
        view = memoryview(data).cast("B")
        while view:
            view = view[os.write(fd, view):]
        return
    views = [v for v in (memoryview(p).cast("B") for p in data) if v]
    first = 0
    while first < len(views):
        written = os.writev(fd, views[first:first + _IOV_MAX])
        # A short write (a pipe, a full disk) goes on from the first byte not written.
        while written and written >= len(views[first]):
            written -= len(views[first])
            first += 1
        if written:
            views[first] = views[first][written:]


def row_pieces(block: Any, bounds: Any) -> list[memoryview]:
    """The pieces of csv_rows(..., parts=True), in order: views of the block, which they keep."""
    text = memoryview(block)
    ends = memoryview(bounds)
    return [text[ends[k]:ends[k + 1]] for k in range(0, len(ends), 2)]


#: Characters of repr's texts of floats ("-1.5e+16", "inf").
_FLOAT_CHARACTERS = set("0123456789.-+einf")


class CsvSink:
    """CSV text, fields quoted only when they hold the delimiter, a quote or a line break; lines end in LF.

    The rows of a batch are joined by the column module (`csv_rows`), in
    ranges of rows over its pool's threads, straight from the columns' Arrow
    buffers; a CSV input's columns are handed over as their record batch, in
    one piece. Each range is written (os.writev, in order) from the block its
    thread wrote it in, which goes back to the column module once written.
    """

    def __init__(self, pa: Any, out: BinaryIO, delimiter: str, nan_text: str, header: bool,
                 writes: Writer | None = None) -> None:
        self._pa = pa
        self._out = out
        self._writes = writes or Writer(serial=True)
        self._delimiter = delimiter
        self._header = header
        self._nan_text = nan_text
        # The converted columns need quoting only when the delimiter or the NaN text could make them.
        self._floats_plain = delimiter not in _FLOAT_CHARACTERS and not any(c in nan_text for c in f'"\r\n{delimiter}')

    def _field(self, text: str) -> str:
        if any(c in text for c in f'"\r\n{self._delimiter}'):
            return '"' + text.replace('"', '""') + '"'
        return text

    def begin(self, names: list[str]) -> None:
        if self._header:
            self._out.write((self._delimiter.join(map(self._field, names)) + "\n").encode())
        self._out.flush()  # the rows go straight to the file descriptor

    def _column(self, texts: Any, check: bool) -> tuple[Any, Any, int, bool]:
        pa = self._pa
        if texts.null_count:
            texts = texts.fill_null("")
        if not pa.types.is_string(texts.type):
            texts = texts.cast(pa.string())
        buffers = texts.buffers()
        return buffers[1], buffers[2], texts.offset, check

    def write(self, source: Source, batch: Batch, kept: list[tuple[int, str]], values: list[Any]) -> None:
        n = batch.table.num_rows
        if n == 0:
            return
        columns: list[Any]
        if batch.strings is not None and len(kept) == batch.strings.num_columns:
            # Every column of the input, in order, as text: handed over whole, with no work per column here.
            columns = [batch.strings]
        else:
            columns = [self._column(source.text(batch, index, label), True) for index, label in kept]
        # The converted values are written as text in the same pass as the rows.
        columns += [(v, self._nan_text, not self._floats_plain) for v in values]
        # Each range of rows stays where the pool's thread wrote it, and is written from there.
        block, bounds = _kestrel_columns.csv_rows(columns, n, self._delimiter, parts=True)
        self._writes.submit(write_all, self._out.fileno(), row_pieces(block, bounds))

    def finish(self) -> None:
        self._writes.finish()

    def close(self) -> None:
        self._writes.abandon()


#: A column of the input is dictionary encoded when its first batch has at most one distinct value in this many.
DICTIONARY_SHARE = 10


class ParquetSink:
    """Parquet row groups, one or more a batch; values that could not be converted are null.

    Columns that are not converted keep their type from a Parquet input; from
    CSV they are typed by the source (`Source.typed`).
    """

    def __init__(self, pa: Any, out: BinaryIO, writes: Writer | None = None) -> None:
        self._pa = pa
        self._out = out
        self._writes = writes or Writer(serial=True)
        self._writer: Any = None
        self._file: Any = None
        self._names: list[str] = []

    def begin(self, names: list[str]) -> None:
        self._names = names

    def write(self, source: Source, batch: Batch, kept: list[tuple[int, str]], values: list[Any]) -> None:
        import pyarrow.compute as pc
        import pyarrow.parquet as pq

        pa = self._pa
        columns = [source.typed(batch, index, label) for index, label in kept]
        for v in values:
            array = pa.Array.from_buffers(pa.float64(), len(memoryview(v)), [None, pa.py_buffer(v)])
            # NaN (a value that could not be converted) is null: the values as they are, under a
            # validity bitmap of the values that are numbers.
            numbers = pc.invert(pc.is_nan(array))
            columns.append(pa.Array.from_buffers(pa.float64(), len(array), [numbers.buffers()[1], array.buffers()[1]]))
        table = pa.Table.from_arrays(columns, names=self._names)
        if self._writer is None:
            dictionary: Any = self._dictionary(table, len(kept))  # pyarrow takes a list of names too
            self._file = _native_file(pa, self._out)
            self._writer = pq.ParquetWriter(self._file, table.schema, use_dictionary=dictionary,
                                            write_statistics=_statistics(pa, table))
        self._writes.submit(self._writer.write_table, table)

    def _dictionary(self, table: Any, kept: int) -> list[str]:
        """The columns worth dictionary encoding: those of the input whose first batch repeats its values.

        A dictionary costs a hash of every value and, for measurements that
        are mostly distinct, is dropped again for plain encoding once it
        outgrows its page: writing such columns without one is about 2.5x
        faster for files of about the same size (bench/cli.py).
        """
        import pyarrow.compute as pc

        pa = self._pa
        chosen = []
        for column, name in zip(table.columns[:kept], self._names[:kept]):
            if pa.types.is_floating(column.type) or len(column) == 0:
                continue
            most = len(column) // DICTIONARY_SHARE
            try:
                # More distinct values in the first rows than the share allows: no need to count them all.
                repeats = pc.count_distinct(column.slice(0, most + 1)).as_py() <= most \
                    and pc.count_distinct(column).as_py() <= most
            except pa.ArrowNotImplementedError:  # dictionaries already, nested types: as pyarrow would
                repeats = True
            if repeats:
                chosen.append(name)
        return chosen

    def finish(self) -> None:
        self._writes.finish()
        self._close_writer()

    def close(self) -> None:
        self._writes.abandon()
        self._close_writer()

    def _close_writer(self) -> None:
        try:
            if self._writer is not None:
                self._writer.close()
        finally:
            self._writer = None
            if self._file is not None and self._file is not self._out:
                self._file.close()
            self._file = None


def _native_file(pa: Any, out: BinaryIO) -> Any:
    """The output as a file of pyarrow's own, so that the writer's writes take no Python call (the
    output has no name: it is opened again through /proc); the Python file where that cannot be done."""
    try:
        return pa.OSFile(f"/proc/self/fd/{out.fileno()}", "wb")
    except (OSError, pa.ArrowException):
        return out


def _statistics(pa: Any, table: Any) -> list[str]:
    """The columns whose row groups get minimum and maximum: the numbers. Those of text (the input's
    fields as they were) cost a comparison of every text and serve few queries (bench/cli.py)."""
    return [f.name for f in table.schema if not (pa.types.is_string(f.type) or pa.types.is_binary(f.type)
                                                 or pa.types.is_large_string(f.type) or pa.types.is_dictionary(f.type))]
