"""One value per line: `LineSource`."""

from __future__ import annotations

import io
from collections.abc import Iterator
from typing import Any

from kestrel.cli.failures import where
from kestrel.cli.sources import text_input
from kestrel.cli.sources.base import Batch, checked_text, whole
from kestrel.cli.sources.text_input import TextStream, open_raw, whole_lines


class LineSource:
    """One value per line (LF, CR LF or CR), read a chunk of lines at a time; blank lines are values too."""

    names = ["value"]

    def __init__(self, pa: Any, path: str, label: str, encoding: str | None) -> None:
        self._pa = pa
        self.label = label
        raw, self._size = open_raw(path, label)
        self._stream = TextStream(raw, encoding, label)
        self._encoding = encoding or "UTF-8"

    def batches(self) -> Iterator[Batch]:
        pa = self._pa
        carry = b""
        done = 0
        reader = io.BufferedReader(self._stream, text_input.READ_BYTES)
        while True:
            chunk = reader.read(text_input.READ_BYTES)
            data, carry = whole_lines(carry, chunk)
            if not data:
                if chunk:
                    continue
                return
            lines = data.splitlines()
            if done == 0 and lines and lines[0].startswith(b"\xef\xbb\xbf"):
                lines[0] = lines[0][3:]
            table = pa.table({"value": pa.array(lines, pa.binary())})
            yield Batch(table, done)
            done += len(lines)

    def place(self, row: int) -> str:
        return where(self.label, row + 1)

    def text(self, batch: Batch, index: int, label: str) -> Any:
        return checked_text(self._pa, whole(batch.table.column(index)),
                            lambda i: self.place(batch.first + i), label, self._encoding)

    def typed(self, batch: Batch, index: int, label: str) -> Any:
        return self.text(batch, index, label)

    def progress(self) -> tuple[int, int | None]:
        return self._stream.count, self._size

    def stop(self) -> None:
        pass

    def close(self) -> None:
        pass

