"""A CSV input read by pyarrow's streaming CSV reader: `CsvSource`.

A CSV input is parsed by pyarrow's reader and nothing else: the first row
is the header, blank lines hold no row, and a quote that does not open a
field is an ordinary character. The input is cut into pieces of whole rows
(blocks.pieces) that several readers parse at once, in order. Around the
reader, the input is UTF-8 text ending in a line break (text_input), and
`record_lines` finds the line a record starts on when a message needs it,
under the reader's own rules.
"""

from __future__ import annotations

import re
from collections import deque
from collections.abc import Callable, Generator, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any

from kestrel.cli.failures import InputError, malformed, not_text, out_of_memory, ragged, unterminated, where
from kestrel.cli.sources import blocks, text_input
from kestrel.cli.sources.base import Batch, Retry, checked_text, whole
from kestrel.cli.sources.text_input import PlainFile, TextStream, open_raw, plain_utf8, whole_lines

#: Bytes of CSV text in a piece of the input (a piece is longer when one of its rows is).
CHUNK_BYTES = 8 << 20
#: Pieces of a CSV input parsed at once, each by a reader on a thread of its own.
PARSERS = 8

_DONE = object()
_RAGGED = re.compile(r"(?:Row #(?P<row>\d+): )?Expected (?P<expected>\d+) columns, got (?P<actual>\d+): (?P<text>.*)", re.S)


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
        chunk = stream.read(text_input.READ_BYTES) or b""
        data, carry = whole_lines(carry, chunk)
        if not data:
            if chunk:
                continue
            break
        physical_lines = text_input.LINE_BREAK.split(data)
        if physical_lines and physical_lines[-1] == b"":
            physical_lines.pop()
        for physical in physical_lines:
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



#: The rows of a first batch cast on their own before the whole batch, to find a column of text.
PROBE_ROWS = 1024


def _as_numbers(pa: Any, text: Any, kind: Any) -> Any:
    """A text column read as `kind`, its empty fields null.

    (No scalar is made from a Python value: pyarrow imports pandas to make one.)
    """
    import pyarrow.compute as pc

    filled = pc.cast(pc.binary_length(text), pa.bool_())
    return pc.if_else(filled, text, pa.nulls(1, text.type)[0]).cast(kind)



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
        blocks.room_for(pa, block, label)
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
                if block >= blocks.MAX_BLOCK:
                    raise blocks.too_long(self.label) from None
                blocks.room_for(pa, min(block * 4, blocks.MAX_BLOCK), self.label)
                raise Retry(block=min(block * 4, blocks.MAX_BLOCK)) from None
            if "Empty CSV file" in text and stream is not None and stream.count > 0:
                # A block that holds no whole row: the same as a row longer than the block.
                block = block or self.block
                if block >= blocks.MAX_BLOCK:
                    raise blocks.too_long(self.label) from None
                blocks.room_for(pa, min(block * 4, blocks.MAX_BLOCK), self.label)
                raise Retry(block=min(block * 4, blocks.MAX_BLOCK)) from None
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
        parts = blocks.pieces(pa, given, self._delimiter, self.block, self.label, lambda: self._stopped)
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
                    # pyarrow's cast makes a message for every field that does not read, so a column
                    # of text is found on its first rows (a field there that does not read fails
                    # the whole batch too) before the whole batch is cast.
                    _as_numbers(pa, text[:PROBE_ROWS], candidate)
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

