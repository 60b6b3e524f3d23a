"""Where the rows go: CSV text or Parquet row groups, a batch at a time.

Each sink is a `Sink`: `begin` with the output's column names, `write` each
batch (the input's columns as its source gives them, and the converted
values), `close` at the end. Neither writes a field of its own per row in
Python: values become text in the column module (`float_texts`), and CSV
rows are quoted and joined by pyarrow's compute kernels, in slices on a
pool of threads.
"""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor
from typing import Any, BinaryIO, Protocol

import _kestrel_columns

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

    def close(self) -> None: ...


#: Characters of repr's texts of floats ("-1.5e+16", "inf").
_FLOAT_CHARACTERS = set("0123456789.-+einf")


class CsvSink:
    """CSV text, fields quoted only when they hold the delimiter, a quote or a line break; lines end in LF."""

    def __init__(self, pa: Any, out: BinaryIO, delimiter: str, nan_text: str, header: bool, threads: int) -> None:
        import numpy as np
        import pyarrow.compute as pc

        self._pa, self._pc, self._np = pa, pc, np
        self._out = out
        self._delimiter = delimiter
        self._header = header
        self._special_bytes = [ord(c) for c in f'"\r\n{delimiter}'] if delimiter.isascii() else None
        self._special = "[" + "".join("\\" + c if c in "\\^]-[" else c for c in f'"\r\n{delimiter}') + "]"
        self._nan_text = nan_text
        # The converted columns need quoting only when the delimiter or the NaN text could make them.
        self._floats_plain = delimiter not in _FLOAT_CHARACTERS and not any(c in nan_text for c in f'"\r\n{delimiter}')
        self._threads = max(1, threads)
        self._pool = ThreadPoolExecutor(self._threads, thread_name_prefix="kestrel-csv")

    def _field(self, text: str) -> str:
        if any(c in text for c in f'"\r\n{self._delimiter}'):
            return '"' + text.replace('"', '""') + '"'
        return text

    def begin(self, names: list[str]) -> None:
        if self._header:
            self._out.write((self._delimiter.join(map(self._field, names)) + "\n").encode())

    def _needs_quotes(self, texts: Any) -> bool:
        """Whether some field of a string array holds a character that CSV quotes (a quick look at its bytes)."""
        if self._special_bytes is None:
            return True
        data = texts.buffers()[2]
        if data is None or len(texts) == 0:
            return False
        offsets = self._np.frombuffer(texts.buffers()[1], dtype=self._np.int32 if self._pa.types.is_string(texts.type)
                                      else self._np.int64)
        start, end = int(offsets[texts.offset]), int(offsets[texts.offset + len(texts)])
        view = self._np.frombuffer(data, dtype=self._np.uint8)[start:end]
        return any(bool((view == b).any()) for b in self._special_bytes)

    def _quoted(self, texts: Any) -> Any:
        pc = self._pc
        if not self._needs_quotes(texts):
            return texts
        special = pc.match_substring_regex(texts, self._special)
        quoted = pc.binary_join_element_wise('"', pc.replace_substring(texts, '"', '""'), '"', "")
        return pc.if_else(special, quoted, texts)

    def _rows(self, fields: list[Any], plain: list[bool], start: int, length: int) -> Any:
        pc = self._pc
        parts = [f.slice(start, length) if p else self._quoted(f.slice(start, length)) for f, p in zip(fields, plain)]
        rows = pc.binary_join_element_wise(*parts, self._delimiter) if len(parts) > 1 else parts[0]
        return pc.binary_join_element_wise(rows, "", "\n")

    def write(self, source: Source, batch: Batch, kept: list[tuple[int, str]], values: list[Any]) -> None:
        pa = self._pa
        n = batch.table.num_rows
        if n == 0:
            return
        fields = [source.text(batch, index, label) for index, label in kept]
        fields = [f.fill_null("") if f.null_count else f for f in fields]
        plain = [False] * len(fields)
        fields += [float_texts(pa, v, self._nan_text) for v in values]
        plain += [self._floats_plain] * len(values)
        step = max(1 << 14, -(-n // (2 * self._threads)))
        jobs = [self._pool.submit(self._rows, fields, plain, start, min(step, n - start)) for start in range(0, n, step)]
        for job in jobs:
            self._write_text(job.result())

    def _write_text(self, texts: Any) -> None:
        pa = self._pa
        for chunk in (texts.chunks if isinstance(texts, pa.ChunkedArray) else [texts]):
            if not len(chunk):
                continue
            wide = memoryview(chunk.buffers()[1]).cast("B").cast("q" if pa.types.is_large_string(chunk.type) else "i")
            start, end = wide[chunk.offset], wide[chunk.offset + len(chunk)]
            self._out.write(memoryview(chunk.buffers()[2])[start:end])

    def close(self) -> None:
        self._pool.shutdown()


class ParquetSink:
    """Parquet row groups, one or more a batch; values that could not be converted are null.

    Columns that are not converted keep their type from a Parquet input; from
    CSV they are typed by the source (`Source.typed`).
    """

    def __init__(self, pa: Any, out: BinaryIO) -> None:
        self._pa = pa
        self._out = out
        self._writer: Any = None
        self._names: list[str] = []

    def begin(self, names: list[str]) -> None:
        self._names = names

    def write(self, source: Source, batch: Batch, kept: list[tuple[int, str]], values: list[Any]) -> None:
        import pyarrow.compute as pc
        import pyarrow.parquet as pq

        pa = self._pa
        columns = [source.typed(batch, index, label) for index, label in kept]  # type: ignore[attr-defined]
        for v in values:
            array = pa.Array.from_buffers(pa.float64(), len(memoryview(v)), [None, pa.py_buffer(v)])
            columns.append(pc.if_else(pc.is_nan(array), pa.scalar(None, pa.float64()), array))
        table = pa.Table.from_arrays(columns, names=self._names)
        if self._writer is None:
            self._writer = pq.ParquetWriter(self._out, table.schema)
        self._writer.write_table(table)

    def close(self) -> None:
        if self._writer is not None:
            self._writer.close()
            self._writer = None
