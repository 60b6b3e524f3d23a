"""Where the rows come from: a CSV file read by pyarrow's streaming CSV reader, a Parquet file, or one value per line.

Each source is a `Source`: it names its columns, yields batches of rows
(`Batch`), says where a row of a batch is in the input ("in.csv, line 7"),
and gives a column of a batch as text for the converter and the CSV writer.

A CSV input is parsed by pyarrow's reader and nothing else: the first row
is the header, blank lines hold no row, and a quote that does not open a
field is an ordinary character. The input is cut into pieces of whole rows
(`pieces`: the column module finds where the last whole row of a piece
ends, under the reader's rules) that several readers parse at once, in
order. Around the reader, `TextStream` hands it the input as UTF-8
(decompressed by its first bytes, decoded from --encoding, ending in a
line break), and `record_lines` finds the line a record starts on when a
message needs it, under the reader's own rules.
"""

from __future__ import annotations

import codecs
import io
import math
import os
import re
import shutil
import sys
import tempfile
import threading
from collections import deque
from collections.abc import Callable, Generator, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any, Protocol

from kestrel.cli.failures import (
    InputError,
    UsageError,
    binary_input,
    malformed,
    not_for_csv,
    not_text,
    out_of_memory,
    ragged,
    unterminated,
    where,
)

#: Bytes of CSV text in a piece of the input (a piece is longer when one of its rows is).
CHUNK_BYTES = 8 << 20
#: The longest piece (or block of the reader) tried before a row is refused as too long for the reader.
MAX_BLOCK = 1 << 30
#: Pieces of a CSV input parsed at once, each by a reader on a thread of its own.
PARSERS = 8
#: Rows per batch for Parquet input and for one value per line.
BATCH_ROWS = 1 << 20
#: Bytes read from the input at a time by `TextStream` and `record_lines`.
READ_BYTES = 1 << 20

_MAGIC: tuple[tuple[bytes, Any], ...] = ((b"\x1f\x8b", "gzip"), (b"BZh", "bz2"), (b"\x28\xb5\x2f\xfd", "zstd"))
_LINE_BREAK = re.compile(rb"\r\n|\r|\n")
_DONE = object()
_RAGGED = re.compile(r"(?:Row #(?P<row>\d+): )?Expected (?P<expected>\d+) columns, got (?P<actual>\d+): (?P<text>.*)", re.S)


@dataclass
class Batch:
    """Rows of the input: the table, the position of its first row among the data rows (from 0),
    its columns as text once a source has checked them (by index), and, when every column is
    already such a text, the rows as one record batch (which the CSV writer takes whole)."""

    table: Any
    first: int
    texts: dict[int, Any] = field(default_factory=dict)
    strings: Any = None


class Source(Protocol):
    """An input the run reads rows from."""

    names: list[str]

    def batches(self) -> Iterator[Batch]: ...

    def place(self, row: int) -> str:
        """Where data row `row` (from 0) is in the input: 'FILE, line N' or 'FILE, row N'."""
        ...

    def text(self, batch: Batch, index: int, label: str) -> Any:
        """Column `index` of the batch as a pyarrow string array, or InputError naming the row."""
        ...

    def typed(self, batch: Batch, index: int, label: str) -> Any:
        """Column `index` of the batch as a Parquet output keeps it (see CsvSource.typed)."""
        ...

    def progress(self) -> tuple[int, int | None]:
        """(bytes done, bytes in all) for the progress bar; None when the size is unknown."""
        ...

    def stop(self) -> None:
        """Ends the reading early (the run stops before the end of the input)."""
        ...

    def close(self) -> None:
        """Lets go of what the reading holds (its threads joined), whether or not it went to the end."""
        ...


class Retry(Exception):
    """The read must start again from the first byte, with a larger block, a column read as text,
    or every field read as bytes (to name the one that is not UTF-8)."""

    def __init__(self, block: int | None = None, as_text: int | None = None, as_bytes: bool = False) -> None:
        super().__init__(block, as_text, as_bytes)
        self.block = block
        self.as_text = as_text
        self.as_bytes = as_bytes


# ---------------------------------------------------------------------------
# The input's bytes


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
            line = self._lines + len(_LINE_BREAK.findall(good)) + 1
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


class Paced(io.RawIOBase):
    """The reader's input, read at most `lead` blocks ahead of the batches taken from the reader.

    pyarrow's threaded CSV reader reads and parses blocks as fast as it can,
    whatever the pace of the batches taken from it, so that a slower
    consumer would hold the whole file in memory. Its reads wait here
    while `lead` blocks have been read beyond the batches taken (twice as
    many while a batch is being waited for, which may need the next block
    to end its last row). After `stop`, every read ends the input.
    """

    def __init__(self, inner: Any, lead: int) -> None:
        self._inner = inner
        self._lead = lead
        self._turn = threading.Condition()
        self._reads = 0
        self._taken = 0
        self._waiting = False
        self._stopped = False

    def readable(self) -> bool:
        return True

    def _turn_to_read(self) -> bool:
        """Waits until a block may be read; False once stopped."""
        with self._turn:
            while not self._stopped:
                ahead = self._reads - self._taken
                if ahead < self._lead or (self._waiting and ahead < 2 * self._lead):
                    break
                if not self._turn.wait(1.0) and self._waiting:
                    break  # never hold back a read that the batch waited for may need
            if self._stopped:
                return False
            self._reads += 1
            return True

    def read(self, size: int = -1) -> bytes:
        return bytes(self._inner.read(size)) if self._turn_to_read() else b""

    def readinto(self, buffer: Any) -> int:
        return int(self._inner.readinto(buffer)) if self._turn_to_read() else 0

    def waiting(self, now: bool) -> None:
        """The consumer waits for a batch (True), or has one (False: one more block may be read)."""
        with self._turn:
            self._waiting = now
            if not now:
                self._taken += 1
            self._turn.notify_all()

    def stop(self) -> None:
        with self._turn:
            self._stopped = True
            self._turn.notify_all()


#: Blocks the reader may read ahead of the batches taken from it (see Paced).
LEAD = 8


class PlainFile:
    """A plain UTF-8 file that ends in a line break, read by the reader with no decoding.

    It offers what the run wants of a `TextStream`: the bytes read so far,
    the last bytes of the file, and no failure of its own. `file` is what
    the reader reads: the file itself (read with no Python in the reader's
    loop), or, paced, a Python file of its bytes that the reader reads a
    block at a time.
    """

    failure = None

    def __init__(self, path: str, size: int, paced: bool = False) -> None:
        import pyarrow as pa

        self.file: Any = open(path, "rb", buffering=0) if paced else pa.OSFile(path, "r")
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


def record_lines(stream: TextStream, delimiter: bytes, wanted: set[int]) -> dict[int, int]:
    """The line (from 1) on which each wanted record (from 1, the header included) starts.

    Records are counted as pyarrow's reader counts them: a blank line holds
    none, a field that starts with a quote runs to its closing quote (a
    doubled quote inside it is a quote), across line breaks.
    """
    found: dict[int, int] = {}
    line = record = 0
    quoted = False
    carry = b""
    last = max(wanted) if wanted else 0
    while record < last or quoted:
        chunk = stream.read(READ_BYTES)
        data = carry + (chunk or b"")
        if chunk:
            cut = last_line_end(data)
            if cut < 0:
                carry = data
                continue
            data, carry = data[: cut + 1], data[cut + 1:]
        elif not data:
            break
        else:
            carry = b""
        pieces = _LINE_BREAK.split(data)
        if pieces and pieces[-1] == b"":
            pieces.pop()
        for physical in pieces:
            line += 1
            if not quoted:
                if not physical:
                    continue
                record += 1
                if record in wanted:
                    found[record] = line
                    if record >= last:
                        return found
                if b'"' not in physical:
                    continue
            quoted = _still_quoted(physical, delimiter, quoted)
        if not chunk:
            break
    return found


def _still_quoted(line: bytes, delimiter: bytes, quoted: bool) -> bool:
    """Whether a quoted field is still open at the end of this line (quoted: one was open at its start)."""
    i, n = 0, len(line)
    while True:
        if not quoted:
            if i < n and line[i] == 0x22:
                quoted, i = True, i + 1
            else:
                j = line.find(delimiter, i)
                if j < 0:
                    return False
                i = j + 1
                continue
        while True:
            j = line.find(b'"', i)
            if j < 0:
                return True
            if j + 1 < n and line[j + 1] == 0x22:
                i = j + 2
                continue
            quoted = False
            k = line.find(delimiter, j + 1)
            if k < 0:
                return False
            i = k + 1
            break


#: Under a memory limit, the reader is given a block only when this many times its size can be had
#: (pyarrow ends the process when one of its own allocations fails).
ROOM_FACTOR = 8
#: Whether to look for that room first (set by the run under a memory limit).
CHECK_ROOM = False


def room_for(pa: Any, block: int, label: str) -> None:
    """Refuses (InputError) a block that the memory limit leaves no room for, before pyarrow needs it."""
    if not CHECK_ROOM:
        return
    try:
        probe = pa.allocate_buffer(block * ROOM_FACTOR)
    except (MemoryError, pa.ArrowMemoryError, OverflowError):
        raise out_of_memory(f"to read {label} in blocks of {block >> 20} MiB") from None
    del probe


def too_long(label: str) -> InputError:
    return out_of_memory(f"to read {label}: it has a row longer than {MAX_BLOCK >> 20} MiB, the largest block "
                         "the reader is given here")


# ---------------------------------------------------------------------------
# Pieces of whole rows


def fill(file: Any, view: memoryview) -> int:
    """Reads into the whole of `view` unless the input ends first; returns the bytes read."""
    done = 0
    while done < len(view):
        count = file.readinto(view[done:])
        if not count:
            break
        done += count
    return done


#: What pyarrow's reader skips at the start of its input: a UTF-8 byte order mark.
_BOM = b"\xef\xbb\xbf"


def pieces(pa: Any, file: Any, delimiter: str, block: int, label: str,
           stopped: Callable[[], bool] = lambda: False) -> Iterator[Any]:
    """The input as pyarrow buffers of whole rows, about `block` bytes each, in order.

    Each piece ends just past its last whole row (`csv_whole_rows`); the
    rest starts the next piece. A row longer than a piece makes the piece
    four times longer, up to MAX_BLOCK (then the row is refused). The last
    piece is whatever the input ends with. A piece after the first that
    starts as a byte order mark would is given a blank line before it, so
    that the reader keeps those bytes as it does away from the start.
    """
    from kestrel._engine import columns as _kestrel_columns

    carry = b""
    size = block
    first = True
    while not stopped():
        buffer = pa.allocate_buffer(len(carry) + size)
        view = memoryview(buffer).cast("B")
        view[:len(carry)] = carry
        filled = len(carry) + fill(file, view[len(carry):])
        if filled < len(view):
            cut = filled  # the input ended: the rest is the last piece
        else:
            cut = _kestrel_columns.csv_whole_rows(view, delimiter)
            if cut == 0:
                if len(view) >= MAX_BLOCK:
                    raise too_long(label)
                size = min(4 * len(view), MAX_BLOCK) - len(view)
                room_for(pa, len(view) + size, label)
                carry = view.tobytes()
                continue
        if cut:
            piece = buffer.slice(0, cut)
            if not first and view[:3] == _BOM:
                piece = pa.py_buffer(b"\n" + piece.to_pybytes())
            first = False
            yield piece
        if filled < len(view):
            return
        carry = view[cut:filled].tobytes()
        size = block


# ---------------------------------------------------------------------------
# Text columns


def whole(column: Any) -> Any:
    """A column of a table as one array (its one chunk as it is: combining copies even one)."""
    return column.chunk(0) if column.num_chunks == 1 else column.combine_chunks()


def checked_text(pa: Any, column: Any, place: Callable[[int], str], label: str, encoding: str) -> Any:
    """A binary (or string) column as a string array, after checking that every field is UTF-8.

    The check is pyarrow's own cast; when it fails, the first field that is
    not UTF-8 is found by halving the column, so that the message names it.
    """
    if pa.types.is_string(column.type) or pa.types.is_large_string(column.type):
        return column
    try:
        return column.cast(pa.string())
    except pa.ArrowInvalid:
        pass
    low, high = 0, len(column)
    while high - low > 1:
        middle = (low + high) // 2
        try:
            column.slice(low, middle - low).cast(pa.string())
            low = middle
        except pa.ArrowInvalid:
            high = middle
    raise not_text(where(place(low), column=label), encoding)


def _as_numbers(pa: Any, text: Any, kind: Any) -> Any:
    """A text column read as `kind`, its empty fields null.

    (No scalar is made from a Python value: pyarrow imports pandas to make one.)
    """
    import pyarrow.compute as pc

    filled = pc.cast(pc.binary_length(text), pa.bool_())
    return pc.if_else(filled, text, pa.nulls(1, text.type)[0]).cast(kind)


# ---------------------------------------------------------------------------
# CSV


class CsvSource:
    """A CSV file read by pyarrow's streaming reader, every column as bytes.

    `block` is the reader's block size; `as_text` are columns for the Parquet
    writer to keep as text; `infer` asks for the other columns' types to be
    found (int64, float64, else text) for a Parquet output.
    """

    def __init__(self, pa: Any, path: str, label: str, delimiter: str, header: bool, encoding: str | None,
                 block: int = CHUNK_BYTES, threads: bool = True, as_text: frozenset[int] = frozenset(),
                 as_bytes: bool = False) -> None:
        import pyarrow.csv as pv

        self._pa, self._pv = pa, pv
        self._path, self.label = path, label
        self._delimiter = delimiter
        self._header = header
        self._encoding = encoding
        self.block = block
        self._threads = threads
        # Read as UTF-8 text by the reader's own threads; as bytes (then checked field by field, so
        # that a message can name the field) once the reader has found a field that is not UTF-8.
        self._as_bytes = as_bytes
        self._parsers: ThreadPoolExecutor | None = None
        self._stopped = False
        self.as_text = as_text
        self._kinds: dict[int, Any] = {}
        self._bad: list[Any] = []
        self._stream: TextStream | PlainFile | None = None
        self._size: int | None = None
        room_for(pa, block, label)
        count = self._peek()
        self._bytes = {f"f{i}": pa.binary() for i in range(count)}
        self._types = self._bytes if as_bytes else {f"f{i}": pa.string() for i in range(count)}
        self.names = [f"{i + 1}" for i in range(count)]
        self._reading = self._read()
        self._batches: Iterator[Any] = self._reading
        if header:
            try:
                self.names = self._header_names()
            except BaseException:
                self.close()
                raise

    # -- the reader

    def _input(self, python_file: bool) -> Any:
        """The input as UTF-8 text, ending in a line break (kept as `_stream`): a plain file as it is
        (a Python file of its bytes when `python_file`), else through a `TextStream`."""
        plain = plain_utf8(self._path, self._encoding)
        stream: TextStream | PlainFile
        if plain is not None:
            stream = PlainFile(self._path, plain, python_file)
            self._size = plain
            given: Any = stream.file
        else:
            raw, self._size = open_raw(self._path, self.label)
            stream = given = TextStream(raw, self._encoding, self.label)
        self._stream = stream
        return given

    def _open(self, block: int, convert: Any, handler: Callable[[Any], str] | None, threads: bool) -> Any:
        """pyarrow's streaming reader over the whole input (to count the first record's fields, and to
        number a ragged record from the start of the file)."""
        given = self._input(python_file=False)
        pv = self._pv
        read = pv.ReadOptions(use_threads=threads, block_size=block, autogenerate_column_names=True)
        parse = pv.ParseOptions(delimiter=self._delimiter, newlines_in_values=True, invalid_row_handler=handler)
        return pv.open_csv(given, read_options=read, parse_options=parse, convert_options=convert)

    def _peek(self) -> int:
        """The number of fields of the first record, read with a block as large as it needs."""
        block = min(self.block, 1 << 20)
        while True:
            try:
                count: int = self._guard(lambda: self._count_fields(block), block)  # noqa: B023 - called at once
                return count
            except Retry as retry:
                block = retry.block or block * 4
                self.block = max(self.block, block)

    def _count_fields(self, block: int) -> int:
        """The reader's count of the fields of the first record.

        A reader that finds a type for every field costs, with many columns,
        more than the rest of the run; so the fields are first counted by the
        delimiters before the first line break of a plain file, and that count
        is taken when the reader has a field of its last index and none past
        it (each asked of the reader for that one column, which it does not
        type). A quoted delimiter or line break makes the count wrong: then the
        reader reads every field, those counted typed as bytes.
        """
        estimate = self._estimated_fields(block)
        if estimate is not None and self._has_field(block, estimate - 1) and not self._has_field(block, estimate):
            return estimate
        binary = self._pa.binary()
        convert = None if estimate is None else self._pv.ConvertOptions(
            column_types={f"f{i}": binary for i in range(estimate)})
        return len(self._open(block, convert, None, False).schema)

    def _estimated_fields(self, block: int) -> int | None:
        """One more than the delimiters before the first line break in the first `block` bytes of a
        plain file (plain_utf8); None for a file that is not plain."""
        if plain_utf8(self._path, self._encoding) is None:
            return None
        try:
            with open(self._path, "rb") as f:
                head = f.read(block)
        except OSError:
            return None
        ends = [i for i in (head.find(b"\n"), head.find(b"\r")) if i >= 0]
        return head.count(self._delimiter.encode(), 0, min(ends, default=len(head))) + 1

    def _has_field(self, block: int, index: int) -> bool:
        """Whether the first record has a field of this index (from 0), as the reader reads it."""
        name = f"f{index}"
        convert = self._pv.ConvertOptions(include_columns=[name], column_types={name: self._pa.binary()})
        try:
            self._open(block, convert, None, False)
        except self._pa.ArrowKeyError:  # "Column 'f7' in include_columns does not exist in CSV file"
            return False
        return True

    def _guard(self, step: Callable[[], Any], block: int | None = None) -> Any:
        """Runs a step of the reader, turning its failures into InputError or Retry."""
        pa = self._pa
        try:
            return step()
        except (MemoryError, pa.ArrowMemoryError):
            raise out_of_memory(f"to read {self.label}") from None
        except (pa.ArrowException, OSError, UnicodeError) as error:
            stream = self._stream
            if stream is not None and stream.failure is not None:
                raise stream.failure from None
            if isinstance(error, InputError):
                raise
            text = str(error)
            if "invalid UTF8" in text and not self._as_bytes:
                raise Retry(as_bytes=True) from None
            if "Out of memory" in text or "Failed to launch" in text:
                raise out_of_memory(f"to read {self.label}") from None
            if "straddling object" in text or "straddles" in text:
                block = block or self.block
                if block >= MAX_BLOCK:
                    raise too_long(self.label) from None
                room_for(pa, min(block * 4, MAX_BLOCK), self.label)
                raise Retry(block=min(block * 4, MAX_BLOCK)) from None
            if "Empty CSV file" in text and stream is not None and stream.count > 0:
                # A block that holds no whole row: the same as a row longer than the block.
                block = block or self.block
                if block >= MAX_BLOCK:
                    raise too_long(self.label) from None
                room_for(pa, min(block * 4, MAX_BLOCK), self.label)
                raise Retry(block=min(block * 4, MAX_BLOCK)) from None
            if "Empty CSV file" in text:
                raise InputError(f"{self.label}: the input is empty" + (": no header row" if self._header else "")) from None
            if self._bad or _RAGGED.search(text):
                raise self._ragged(text) from None
            if isinstance(error, OSError) and not isinstance(error, pa.ArrowException):
                raise InputError(f"cannot read {self.label}: {error.strerror or error}") from None
            raise malformed(self.label, text.removeprefix("CSV parse error: ")) from None

    def _read(self) -> Generator[Any]:
        """The record batches of the input, in order: its pieces parsed PARSERS at a time on
        threads of their own (one after another on this thread when the source has no threads)."""
        pa, pv = self._pa, self._pv
        convert = pv.ConvertOptions(column_types=self._types, strings_can_be_null=False,
                                    quoted_strings_can_be_null=False)
        names = list(self._types)
        given = self._input(python_file=True)
        parts = pieces(pa, given, self._delimiter, self.block, self.label, lambda: self._stopped)
        if not self._threads:
            for piece in self._guarded(parts):
                yield from self._taken(self._parse(piece, names, convert))
            return
        parsers = self._parsers = ThreadPoolExecutor(PARSERS, thread_name_prefix="kestrel-parse")
        waiting: deque[Future[Any]] = deque()
        try:
            for piece in self._guarded(parts):
                waiting.append(parsers.submit(self._parse, piece, names, convert))
                if len(waiting) >= PARSERS:
                    yield from self._taken(waiting.popleft().result())
            while waiting:
                yield from self._taken(waiting.popleft().result())
        finally:
            for pending in waiting:
                pending.cancel()
            parsers.shutdown(wait=True, cancel_futures=True)

    def _parse(self, piece: Any, names: list[str], convert: Any) -> tuple[Any, BaseException | None, Any]:
        """One piece read by a reader of its own on one thread: (table, None, None), or (None, the
        failure, the ragged row the reader was shown first, if any)."""
        pa, pv = self._pa, self._pv
        bad: list[Any] = []

        def handler(row: Any) -> str:
            bad.append(row)
            return "error"

        read = pv.ReadOptions(use_threads=False, block_size=max(piece.size + 1, 1 << 16), column_names=names)
        parse = pv.ParseOptions(delimiter=self._delimiter, newlines_in_values=True, invalid_row_handler=handler)
        try:
            return pv.read_csv(pa.BufferReader(piece), read_options=read, parse_options=parse,
                               convert_options=convert), None, None
        except Exception as error:  # noqa: BLE001 - raised in order, where the piece's rows are taken
            return None, error, bad[0] if bad else None

    def _taken(self, parsed: tuple[Any, BaseException | None, Any]) -> Iterator[Any]:
        """The record batches of a parsed piece, or its failure as the run's own."""
        table, error, bad = parsed
        if error is not None:
            if bad is not None:
                # Numbered from the start of its piece: the record is numbered again from the file's start.
                self._bad = [bad._replace(number=None)]

            def failed() -> None:
                raise error

            self._guard(failed)
        for batch in table.to_batches():
            if batch.num_rows:
                yield batch

    def _guarded(self, items: Iterator[Any]) -> Iterator[Any]:
        """The items, each taken under `_guard`."""
        while True:
            item = self._guard(lambda: next(items, _DONE))
            if item is _DONE:
                return
            yield item

    def stop(self) -> None:
        """Ends the reading early, for a run that stops before the end of the input: no piece is
        read after this, and the pieces not yet parsed are dropped."""
        self._stopped = True
        if self._parsers is not None:
            self._parsers.shutdown(wait=False, cancel_futures=True)

    def close(self) -> None:
        """Stops the reading and joins the readers' threads (once the batches are no longer taken)."""
        self.stop()
        self._reading.close()

    def _on_bad_row(self, row: Any) -> str:
        if not self._bad:
            self._bad.append(row)
        return "error"

    def _ragged(self, message: str) -> InputError:
        """A row with another number of fields than the first, named by its line."""
        if self._bad:
            row = self._bad[0]
            number, actual, expected, text = row.number, row.actual_columns, row.expected_columns, row.text
        else:
            found = _RAGGED.search(message)
            assert found is not None
            number = int(found["row"]) if found["row"] else None
            expected, actual, text = int(found["expected"]), int(found["actual"]), found["text"]
        if number is None or number < 0:
            number = self._bad_record_number()
        place = self._record_place(number) if number is not None else self.label
        against = "the header" if self._header else "the first row"
        return ragged(place, actual, expected, against, text)

    def _bad_record_number(self) -> int | None:
        """The record number of the first ragged row, read again on one thread (which numbers it)."""
        found: list[Any] = []

        def handler(row: Any) -> str:
            found.append(row.number)
            return "error"

        convert = self._pv.ConvertOptions(column_types=self._bytes, strings_can_be_null=False)
        try:
            reader = self._open(self.block, convert, handler, False)
            for _ in reader:
                pass
        except Exception as error:  # noqa: BLE001 - only the row's number is wanted
            numbered = _RAGGED.search(str(error))
            if numbered and numbered["row"]:
                found.append(int(numbered["row"]))
        return next((n for n in found if n is not None and n >= 0), None)

    def _record_place(self, record: int) -> str:
        raw, _ = open_raw(self._path, self.label)
        stream = TextStream(raw, self._encoding, self.label)
        try:
            lines = record_lines(stream, self._delimiter.encode(), {record})
        except InputError:
            lines = {}
        return where(self.label, lines.get(record))

    # -- the rows

    def _header_names(self) -> list[str]:
        first = next(self._batches, None)
        if first is None or first.num_rows == 0:
            raise InputError(f"{self.label}: the input is empty: no header row")
        names = []
        for i, column in enumerate(first.columns):
            value = column[0].as_py()
            try:
                names.append(value if isinstance(value, str) else value.decode("utf-8"))
            except UnicodeDecodeError:
                raise not_text(where(self.label, 1, column=str(i + 1)), self._encoding or "UTF-8") from None
        rest = first.slice(1)
        previous = self._batches

        def chained() -> Iterator[Any]:
            yield rest
            yield from previous

        self._batches = chained()
        return names

    def batches(self) -> Iterator[Batch]:
        done = 0
        last = None
        for batch in self._batches:
            if batch.num_rows == 0:
                continue
            last = batch
            # Read as text (not bytes), every column is UTF-8 the reader checked, with no nulls.
            yield Batch(self._pa.Table.from_batches([batch]), done, strings=None if self._as_bytes else batch)
            done += batch.num_rows
        if last is not None:
            self._check_last_field(last, done)

    def _check_last_field(self, batch: Any, rows: int) -> None:
        """A quote opened in the last field and never closed runs to the end of the file: refused."""
        value = batch.columns[-1][batch.num_rows - 1].as_py()
        if isinstance(value, str):
            value = value.encode("utf-8")
        if not value or value[-1:] not in (b"\n", b"\r"):
            return
        assert self._stream is not None
        raw = value.replace(b'"', b'""')
        tail = self._stream.tail
        size = min(len(raw), len(tail))
        if size and tail[-size:] == raw[-size:]:
            raise unterminated(self.place(rows - 1))

    def place(self, row: int) -> str:
        return self._record_place(row + 1 + self._header)

    def text(self, batch: Batch, index: int, label: str) -> Any:
        if index not in batch.texts:
            column = whole(batch.table.column(index))
            batch.texts[index] = checked_text(self._pa, column, lambda i: self.place(batch.first + i), label,
                                              self._encoding or "UTF-8")
        return batch.texts[index]

    def typed(self, batch: Batch, index: int, label: str) -> Any:
        """Column `index` for a Parquet output: int64 or float64 when every field of the first batch
        that holds one reads as that type (empty fields are null), else text.

        A later batch that does not read as the type found makes the run start
        again with the column as text (Retry), so that no row is lost.
        """
        pa = self._pa
        text = self.text(batch, index, label)
        if index in self.as_text:
            return text
        kind = self._kinds.get(index)
        if kind is None:
            kind = pa.string()
            for candidate in (pa.int64(), pa.float64()):
                try:
                    if _as_numbers(pa, text, candidate).null_count < len(text):
                        kind = candidate
                        break
                except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
                    continue
            self._kinds[index] = kind
        if pa.types.is_string(kind):
            return text
        try:
            return _as_numbers(pa, text, kind)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
            raise Retry(as_text=index) from None

    def progress(self) -> tuple[int, int | None]:
        return (self._stream.count if self._stream is not None else 0), self._size


# ---------------------------------------------------------------------------
# One value per line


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
        reader = io.BufferedReader(self._stream, READ_BYTES)
        while True:
            chunk = reader.read(READ_BYTES)
            data = carry + chunk
            if not data:
                return
            if chunk:
                cut = last_line_end(data)
                if cut < 0:
                    carry = data
                    continue
                data, carry = data[: cut + 1], data[cut + 1:]
            else:
                carry = b""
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


# ---------------------------------------------------------------------------
# Parquet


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
