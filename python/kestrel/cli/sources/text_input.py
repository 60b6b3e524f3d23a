"""The input's bytes, as the CSV reader and the line source take them: UTF-8 text ending in a
line break.

`TextStream` decompresses the input by its first bytes and decodes it from
--encoding; `PlainFile` is a file that needs neither, read as it is.
"""

from __future__ import annotations

import codecs
import io
import os
import re
import shutil
import sys
import tempfile
from typing import Any

from kestrel.cli.failures import InputError, UsageError, binary_input, not_text, where

#: Bytes read from the input at a time by `TextStream` and `record_lines`.
READ_BYTES = 1 << 20

_MAGIC: tuple[tuple[bytes, Any], ...] = ((b"\x1f\x8b", "gzip"), (b"BZh", "bz2"), (b"\x28\xb5\x2f\xfd", "zstd"))
LINE_BREAK = re.compile(rb"\r\n|\r|\n")


def is_utf8(encoding: str | None) -> bool:
    return encoding is None or codecs.lookup(encoding).name == "utf-8"


def spool_stdin() -> str:
    """Standard input copied into a temporary file (deleted at once), named by its /proc path.

    A CSV input is read more than once when a message needs a line number
    or a row is longer than a block, which a pipe cannot be.
    """
    spool = tempfile.TemporaryFile()
    shutil.copyfileobj(sys.stdin.buffer, spool, 1 << 20)
    spool.flush()
    fd = os.dup(spool.fileno())
    spool.close()
    return f"/proc/self/fd/{fd}"


def open_raw(path: str, label: str) -> tuple[Any, int | None]:
    """The file's bytes, decompressed when its first bytes say gzip, bzip2 or zstd; its size when plain."""
    import pyarrow as pa

    try:
        with open(path, "rb") as probe:
            head = probe.read(4)
        raw = pa.OSFile(path, "r")
    except OSError as error:
        raise UsageError(f"cannot open {label}: {error.strerror or error}") from None
    for magic, codec in _MAGIC:
        if head.startswith(magic):
            return pa.CompressedInputStream(raw, codec), None
    size = os.path.getsize(path)
    return raw, size or None


class TextStream(io.RawIOBase):
    """The input as UTF-8 bytes for the reader, ending in a line break.

    It decodes from the input's encoding (UTF-8 is passed on as it is; with
    no encoding given, a UTF-16 byte order mark is read as UTF-16), refuses
    a binary file, counts the bytes read for the progress bar, and keeps the
    last bytes it gave for the unterminated-quote check. A failure of its
    own is kept in `failure`, since the reader reports it as one of its own.
    """

    def __init__(self, raw: Any, encoding: str | None, label: str) -> None:
        self._raw = raw
        self._label = label
        self._given = encoding
        self._encoding = encoding or "utf-8"
        self._decoder: Any = None
        self._started = False
        self._done = False
        self._pending = b""
        self._last = b""
        self._lines = 0  # line breaks given so far (for decoding errors)
        self.count = 0
        self.tail = b""
        self.failure: InputError | None = None

    def readable(self) -> bool:
        return True

    def _convert(self, data: bytes, final: bool) -> bytes:
        if not self._started:
            self._started = True
            if self._given is None and data[:2] in (b"\xff\xfe", b"\xfe\xff"):
                self._encoding = "utf-16"
            if not is_utf8(self._encoding):
                self._decoder = codecs.getincrementaldecoder(self._encoding)("strict")
            elif b"\x00" in data[: 1 << 16]:
                raise binary_input(self._label)
        if self._decoder is None:
            return data
        try:
            text: str = self._decoder.decode(data, final=final)
            return text.encode("utf-8", "surrogatepass")
        except UnicodeDecodeError as error:
            try:
                good = data[: error.start].decode(self._encoding, "replace").encode("utf-8")
            except (UnicodeError, LookupError):
                good = b""
            line = self._lines + len(LINE_BREAK.findall(good)) + 1
            raise not_text(where(self._label, line), self._encoding) from None

    def _more(self) -> None:
        """Reads the next piece of the input into `_pending` (at the end: the final line break)."""
        data = bytes(self._raw.read(READ_BYTES))
        self.count += len(data)
        if data:
            self._pending += self._convert(data, False)
            return
        self._done = True
        if self._started:
            self._pending += self._convert(b"", True)
        # A last line without its line break reads as if it had one.
        end = (self._last + self._pending)[-1:]
        if end and end not in (b"\n", b"\r"):
            self._pending += b"\n"

    def readinto(self, buffer: Any) -> int:
        # Fills the buffer whole unless the input ends: the reader takes a short block for the last one.
        if self.failure is not None:
            raise self.failure
        view = memoryview(buffer).cast("B")
        try:
            while len(self._pending) < len(view) and not self._done:
                self._more()
        except InputError as error:
            self.failure = error
            raise
        size = min(len(view), len(self._pending))
        if size == 0:
            return 0
        data = self._pending[:size]
        self._pending = self._pending[size:]
        view[:size] = data
        self._last = data[-1:]
        self._lines += data.count(b"\n") + data.count(b"\r") - data.count(b"\r\n")
        self.tail = (self.tail + data)[-(1 << 16):] if size < 1 << 16 else data[-(1 << 16):]
        return size



class PlainFile:
    """A plain UTF-8 file that ends in a line break, read by the reader with no decoding.

    It offers what the run wants of a `TextStream`: the bytes read so far,
    the last bytes of the file, and no failure of its own. `file` is what
    the reader reads: the file itself (read with no Python in the reader's
    loop), or, with `python_file`, a Python file of its bytes, read a piece
    at a time (blocks.pieces).
    """

    failure = None

    def __init__(self, path: str, size: int, python_file: bool = False) -> None:
        import pyarrow as pa

        self.file: Any = open(path, "rb", buffering=0) if python_file else pa.OSFile(path, "r")
        with open(path, "rb") as f:
            f.seek(max(0, size - (1 << 16)))
            self.tail = f.read()

    @property
    def count(self) -> int:
        try:
            return int(self.file.tell())
        except (OSError, ValueError):
            return 0


def plain_utf8(path: str, encoding: str | None) -> int | None:
    """The size of a file the reader can read as it is: uncompressed, UTF-8 (no UTF-16 mark, no NUL
    in its first 64 KiB), ending in a line break; None for any other."""
    if not is_utf8(encoding):
        return None
    try:
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            head = f.read(1 << 16)
            f.seek(max(0, size - 1))
            last = f.read(1)
    except OSError:
        return None
    if not size or any(head.startswith(m) for m, _ in _MAGIC) or b"\x00" in head or last not in (b"\n", b"\r"):
        return None
    if encoding is None and head[:2] in (b"\xff\xfe", b"\xfe\xff"):
        return None
    return size


def last_line_end(data: bytes) -> int:
    """The index of the last line end in `data` that is surely whole, or -1: a final CR may be the
    first half of a CR LF still to come, so it is not taken."""
    cut = max(data.rfind(b"\n"), data.rfind(b"\r"))
    if cut == len(data) - 1 and data.endswith(b"\r"):
        cut = max(data.rfind(b"\n", 0, cut), data.rfind(b"\r", 0, cut))
    return cut


def whole_lines(carry: bytes, chunk: bytes) -> tuple[bytes, bytes]:
    """`carry + chunk` cut after its last whole line end (`last_line_end`): (the whole lines, b""
    while none has ended; the rest, carried into the next chunk). An empty chunk is the end of
    the input: then all of it is whole and nothing is carried."""
    data = carry + chunk
    if not chunk:
        return data, b""
    cut = last_line_end(data)
    return data[: cut + 1], data[cut + 1:]
