"""A Parquet input: `ParquetSource`, a row group at a time, in batches."""

from __future__ import annotations

import math
import os
import sys
from collections.abc import Iterator
from typing import Any

from kestrel.cli.failures import InputError, UsageError, not_for_csv, out_of_memory, where
from kestrel.cli.sources.base import Batch, checked_text, whole

#: Rows per batch of a Parquet input.
BATCH_ROWS = 1 << 20


class ParquetSource:
    """A Parquet file read a row group at a time, in batches; rows are named "row N", from 1."""

    def __init__(self, pa: Any, path: str, label: str) -> None:
        import pyarrow.parquet as pq

        self._pa = pa
        self.label = label
        try:
            if path == "-":
                # Parquet's footer is at its end: standard input is read whole.
                data = sys.stdin.buffer.read()
                self._size: int | None = len(data)
                self._file = pq.ParquetFile(pa.BufferReader(data))
            else:
                self._size = os.path.getsize(path)
                self._file = pq.ParquetFile(path)
        except FileNotFoundError:
            raise UsageError(f"cannot open {label}: no such file") from None
        except MemoryError:
            raise out_of_memory(f"to read {label} from standard input (Parquet is read whole)") from None
        except (OSError, pa.ArrowException) as error:
            raise InputError(f"cannot read {label} as Parquet: {error}") from None
        self.schema = self._file.schema_arrow
        self.names = list(self.schema.names)
        self.rows = self._file.metadata.num_rows
        self.done = 0

    def check_for_csv(self) -> None:
        """Refuses, before any row is read, a column that a CSV file has no text for."""
        pa = self._pa
        for name, kind in zip(self.names, self.schema.types):
            value: Any = kind.value_type if pa.types.is_dictionary(kind) else kind  # type: ignore[attr-defined]
            if pa.types.is_nested(value):
                raise not_for_csv(name, kind)

    def batches(self) -> Iterator[Batch]:
        pa = self._pa
        for group in range(self._file.num_row_groups):
            try:
                for batch in self._file.iter_batches(batch_size=BATCH_ROWS, row_groups=[group]):
                    yield Batch(pa.Table.from_batches([batch]), self.done)
                    self.done += batch.num_rows
            except (MemoryError, pa.ArrowMemoryError):
                raise out_of_memory(f"to read {self.label}") from None
            except (OSError, pa.ArrowException) as error:
                raise InputError(f"{self.label}, row group {group + 1} (rows from {self.done + 1}): "
                                 f"cannot be read: {error}") from None

    def place(self, row: int) -> str:
        return where(self.label, row=row + 1)

    def text(self, batch: Batch, index: int, label: str) -> Any:
        import pyarrow.compute as pc

        pa = self._pa
        column = whole(batch.table.column(index))
        if pa.types.is_dictionary(column.type):
            column = column.cast(column.type.value_type)
        if pa.types.is_large_string(column.type) or pa.types.is_string_view(column.type):
            column = column.cast(pa.string())
        elif pa.types.is_binary(column.type) or pa.types.is_large_binary(column.type) \
                or pa.types.is_fixed_size_binary(column.type):
            column = checked_text(pa, column.cast(pa.binary()), lambda i: self.place(batch.first + i), label, "UTF-8")
        elif pa.types.is_float64(column.type):
            # Written as the converted columns are, as repr writes them.
            from kestrel.cli.sinks import float_texts

            texts = float_texts(pa, column.fill_null(math.nan), "nan")
            column = pc.if_else(pc.is_null(column), pa.scalar(None, pa.string()), texts) if column.null_count else texts
        elif not pa.types.is_string(column.type):
            column = column.cast(pa.string())
        return column

    def typed(self, batch: Batch, index: int, label: str) -> Any:
        return batch.table.column(index)

    def progress(self) -> tuple[int, int | None]:
        if self.rows and self._size:
            return self._size * self.done // self.rows, self._size
        return 0, self._size

    def stop(self) -> None:
        pass

    def close(self) -> None:
        pass
