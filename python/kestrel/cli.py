"""The `kestrel` command: normalise columns of a CSV or Parquet file (or one value per line).

The input is read in batches (CSV by pyarrow's multi-threaded reader, a few
megabytes at a time; Parquet by pyarrow.parquet), each batch's columns are
converted by the column module and the batch is written out as soon as it is
done, so memory stays bounded by the batch size whatever the size of the file.
The output goes to a temporary file beside the target and is renamed into
place only when the whole input has converted; a failed or interrupted run
leaves nothing behind.

Exit status: 0 success, 1 a bad item under --errors raise or unreadable input,
2 a usage error (bad option, unknown unit or column, missing file).
"""

from __future__ import annotations

import argparse
import io
import json
import os
import shutil
import stat
import sys
import tempfile
from collections.abc import Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from itertools import islice
from pathlib import Path
from typing import IO, Any, BinaryIO, Literal, cast

from kestrel import __version__
from kestrel.audit import Tally
from kestrel.catalogue import CATALOGUE
from kestrel.core import MODES, Policy, resolve
from kestrel.errors import NormalizeError, parse_tag, quote
from kestrel.progress import Progress
from kestrel.reasons import first_raising
from kestrel.texts import PLAIN, Call, TextOptionArguments, TextOptions, thousands_mark
from kestrel.unitfile import UnitsFileError, load_units
from kestrel.units import CoreEntry, UnitTable

#: Bytes of CSV text read and converted at a time (whole rows; more when one row is longer).
CHUNK_BYTES = 16 << 20
#: Rows per batch for Parquet input and for one value per line.
BATCH_ROWS = 1 << 20
#: Lines per batch in line mode (one value per line).
CHUNK = 200_000

INSTALL_HINT = "the command line needs pyarrow: pip install 'kestrel[cli]' (or pip install pyarrow)"

EPILOG = """\
input:
  With --column, INPUT is a CSV or Parquet file (by its extension, .parquet
  or .pq for Parquet, or --input-format). A CSV file's first row names the
  columns (use --no-header when it does not, and give columns by number from
  1); every row must have as many fields as the header. Without --column,
  every line of INPUT is one value, and the output has the columns value and
  value_<unit>. INPUT "-" or no INPUT reads standard input (CSV or lines).

columns:
  -c COLUMN[:UNIT][:KEY=VALUE]...   one column to convert, given as often as needed
    UNIT           the target unit of this column (default: --to)
    units=FILE     a units file for this column (default: --units)
    dimension=DIM  insist that this column's target is a unit of DIM (default: --dimension)
    name=NAME      the header of its new column (default: <column>_<unit>)
  for example: -c weight:kg -c temperature:degC -c size:st:units=parcels.units.json
  (a column whose name holds ":" can be given by its number)

output:
  The rows as they came, plus one column at the end for each converted
  column, holding its value in the target unit (named <column>_<unit>, or
  name=/--name). A value that could not be converted under --errors nan or
  clamp is left empty (or --nan-text); in Parquet it is null. The format
  follows the output's extension (.csv or .parquet), or --format; to standard
  output it is CSV unless --format says otherwise. The output is renamed into
  place (or copied to standard output) only once the whole input has
  converted; -o may not name the input.

units:
  By default the built-in catalogue is used (see --list-units): mass, length,
  area, volume, time, temperature, ratio and data size, each unit under its
  usual spellings. Only units of the target's dimension are accepted, and a
  number without a unit is read in --default-unit, or else in the target unit.
  A units file (JSON, --units) is used instead of the catalogue; it may start
  from catalogue dimensions and add units and bounds, for example:
    {"extends": "mass",
     "units": {"st": {"factor": 14, "of": "lb", "spellings": ["stone"]}},
     "bounds": {"min": 0, "max": 650, "unit": "kg"}}
  or map each spelling straight to [factor, offset, min, max], factors and
  offsets relative to a base of your choice: {"kg": [1, 0, 0, null],
  "g": [0.001, 0, 0, null]} (base = (value + offset) * factor).

errors:
  raise  stop at the first bad item, name its line and the reason (exit 1)
  nan    leave every bad item empty
  clamp  bring a value outside its unit's bounds to the bound; others empty
  Blank cells, "none" and "nan" are always empty, never an error.
  --report prints, after the run, what each column held (counts per reason,
  unknown units, values beyond the bounds, examples) on standard error, and
  --report-json FILE writes the same as JSON, in every --errors mode; their
  positions count data rows from 0.

examples:
  kestrel examples/measurements.csv --column weight --to kg --errors nan
  kestrel parcels.csv -c weight -t lb --errors clamp -o parcels_lb.csv
  kestrel readings.parquet -c weight:kg -c temp:degC -e nan --report -o clean.parquet
  printf '12 lb\\n3.5kg\\n' | kestrel --to g
  kestrel readings.csv -c temp -t degF --units my_units.json

exit status: 0 success, 1 a bad item under --errors raise or unreadable
input, 2 a usage error (bad option, unknown unit or column, missing file)."""


class UsageError(Exception):
    """A problem with the command line or the files it names (exit status 2)."""


class InputError(Exception):
    """Input that cannot be read as text, CSV or Parquet, or a bad item (exit status 1)."""


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kestrel",
        description="Normalise free-text measurements (\"12.5 kg\", \"3e-2m\", \"40%\", \"212F\") "
        "in columns of a CSV or Parquet file, or one value per line, into target units.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    add = parser.add_argument
    add("input", nargs="?", default="-", metavar="INPUT", help="CSV or Parquet file, or - for standard input (default)")
    add("-t", "--to", metavar="UNIT", help="target unit, any spelling: kg, lb, degC, %%, MiB, …")
    add("-c", "--column", metavar="COLUMN[:UNIT]", action="append",
        help="column to convert, by name (or number from 1), with its own unit and options (see columns below)")
    group = parser.add_mutually_exclusive_group()
    group.add_argument("-d", "--dimension", metavar="DIM", help="insist that the target is a unit of this catalogue dimension")
    group.add_argument("-u", "--units", metavar="FILE", help="units file (JSON) to use instead of the catalogue")
    add("-e", "--errors", choices=list(MODES), default="raise", help="what to do with a bad item (default: raise)")
    add("--require-unit", action="store_true", help="a number without a unit is a bad item")
    add("--default-unit", metavar="UNIT", help="unit of numbers written without one (default: the target)")
    # The reading options (kestrel.texts), taken through READING_OPTIONS; None when not given.
    add("--decimal", choices=[".", ","], help="decimal mark of the numbers: . (default) or ,")
    add("--thousands", type=thousands_mark, metavar="MARK",
        help="digit-group mark: , . ' _ or space, nbsp, nnbsp (default: none)")
    add("--compound", action="store_const", const=True, help='read "5 ft 3 in", "1 lb 4 oz" as the sum of their parts')
    add("--fractions", action="store_const", const=True, help='read "1/2 lb", "1 1/2 lb", "½ lb"')
    add("-o", "--output", metavar="FILE", help="write here instead of standard output")
    add("-n", "--name", metavar="NAME", help="header of the added column, with one column (default: <column>_<unit>)")
    add("-f", "--format", choices=["csv", "parquet"], help="output format (default: by the output's extension, else csv)")
    add("--input-format", choices=["csv", "parquet"], help="input format (default: by the input's extension, else csv)")
    add("--delimiter", default=",", metavar="CHAR", help="CSV field delimiter, of the input and a CSV output (default: ,)")
    add("--no-header", action="store_true", help="the CSV input has no header row (nor will a CSV output)")
    add("--nan-text", default="", metavar="TEXT", help="text written in CSV for a value that is NaN (default: empty)")
    add("--report", action="store_true", help="print what each column held to standard error after the run")
    add("--report-json", metavar="FILE", help="write that report as JSON to FILE")
    add("--progress", choices=["auto", "always", "never"], default="auto",
        help="progress bar on standard error: auto shows it on a terminal for runs over a second")
    add("--list-units", nargs="?", const="", metavar="DIM", help="list the catalogue (or one dimension) and exit")
    add("--version", action="version", version=f"kestrel {__version__}")
    return parser


#: The reading options of `kestrel.normalize` (kestrel.texts) that the command line may set.
READING_OPTIONS = ("decimal", "thousands", "compound", "fractions")


def conversion_options(args: argparse.Namespace) -> TextOptions:
    """The reading options for every column, from those of the parsed options that name one.

    An option whose destination is one of `READING_OPTIONS` (and that is not
    None) is taken as that keyword of `kestrel.normalize`.
    """
    given = {name: getattr(args, name) for name in READING_OPTIONS if getattr(args, name, None) is not None}
    try:
        return TextOptions.of(cast(TextOptionArguments, given))
    except (TypeError, ValueError) as error:
        raise UsageError(str(error)) from None


@dataclass
class ColumnJob:
    """One column to convert: where it is, into what, and under which name."""

    column: str
    to: str
    units: UnitTable | dict[str, CoreEntry]
    unit_map: dict[str, CoreEntry]
    target_mult: float
    target_offset: float
    fallback: str
    name: str | None
    index: int = -1
    label: str = ""

    def call(self, mode: int, require_unit: bool, reading: TextOptions) -> Call:
        """What the column module (and the slow reader) is handed for this column."""
        return Call(self.units, self.to, self.unit_map, self.target_mult, self.target_offset, mode,
                    require_unit, self.fallback, reading)


@dataclass
class Job:
    """Everything a run needs, checked before any input is read."""

    columns: list[ColumnJob]
    errors: Policy
    require_unit: bool
    header: bool
    delimiter: str
    nan_text: str
    reading: TextOptions = PLAIN
    line_mode: bool = False


_COLUMN_KEYS = ("units", "dimension", "name")


def parse_column(spec: str) -> tuple[str, str | None, dict[str, str]]:
    """COLUMN[:UNIT][:KEY=VALUE]... -> (column, unit or None, {key: value})."""
    column, *parts = spec.split(":")
    if not column:
        raise UsageError(f"--column {spec!r}: the column is missing")
    unit: str | None = None
    settings: dict[str, str] = {}
    for part in parts:
        key, sep, value = part.partition("=")
        if sep:
            if key not in _COLUMN_KEYS:
                raise UsageError(f"--column {spec!r}: unknown setting {key!r} (known: {', '.join(_COLUMN_KEYS)})")
            settings[key] = value
        elif unit is None and part:
            unit = part
        else:
            raise UsageError(f"--column {spec!r}: expected COLUMN[:UNIT][:KEY=VALUE]...")
    return column, unit, settings


def _units_for(units_file: str | None, dimension: str | None) -> UnitTable | dict[str, CoreEntry]:
    if units_file and dimension:
        raise UsageError("a column takes a units file or a dimension, not both")
    if units_file:
        try:
            return load_units(units_file)
        except UnitsFileError as error:
            raise UsageError(str(error)) from None
    if dimension:
        try:
            return CATALOGUE.dimension(dimension)
        except ValueError as error:
            raise UsageError(str(error)) from None
    return CATALOGUE


def make_column(column: str, to: str | None, units_file: str | None, dimension: str | None,
                name: str | None, default_unit: str | None) -> ColumnJob:
    if not to:
        raise UsageError("the target unit is missing: give --to UNIT" + (f" or -c {column}:UNIT" if column else ""))
    units = _units_for(units_file, dimension)
    try:
        arguments = resolve(units, to)
    except ValueError:
        where = "the units file" if units_file else f"the {dimension} units" if dimension else "the catalogue"
        raise UsageError(f"unknown target unit {to!r} (not in {where}; see --list-units)") from None
    if default_unit is not None and default_unit not in arguments.unit_map:
        raise UsageError(f"the default unit {default_unit!r} is not a unit of the same kind as {to!r}")
    return ColumnJob(column, to, units, dict(arguments.unit_map), arguments.target_mult, arguments.target_offset,
                     to if default_unit is None else default_unit, name)


def make_job(args: argparse.Namespace) -> Job:
    if len(args.delimiter) != 1:
        raise UsageError("--delimiter must be a single character")
    specs = [parse_column(spec) for spec in args.column or []]
    if args.name and len(specs) > 1:
        raise UsageError("--name names one column; give each column its name with -c COLUMN:UNIT:name=NAME")
    if not specs:
        columns = [make_column("value", args.to, args.units, args.dimension, args.name, args.default_unit)]
        columns[0].column = ""
    else:
        columns = []
        for column, unit, settings in specs:
            own = "units" in settings or "dimension" in settings
            columns.append(make_column(
                column, unit or args.to,
                settings.get("units") if own else args.units,
                settings.get("dimension") if own else args.dimension,
                settings.get("name", args.name), args.default_unit,
            ))
    return Job(columns, args.errors, args.require_unit, not args.no_header, args.delimiter, args.nan_text,
               conversion_options(args), line_mode=not specs)


# ---------------------------------------------------------------------------
# Input: batches of text columns, each with the line (or row) it starts at
# ---------------------------------------------------------------------------


class CountingReader(io.RawIOBase):
    """A binary reader that counts the bytes read through it (for the progress bar)."""

    def __init__(self, raw: BinaryIO) -> None:
        self._raw = raw
        self.count = 0

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        view = memoryview(buffer).cast("B")
        data = self._raw.read(len(view))
        view[: len(data)] = data
        self.count += len(data)
        return len(data)


@dataclass
class Batch:
    """Rows of the input: the table, and how to name the line of one of its rows."""

    table: Any
    first_line: int
    text: bytes | None = None  # the CSV text of the rows, kept to find a row's line
    plain: bool = True  # one line per row: no empty lines, no line breaks inside a field
    #: The rows' own text, for writing them back as they came: row i is segment i, which
    #: starts with the line end of row i - 1 (row 0: nothing) and stops before its own;
    #: `tail` is the last row's line end. None when the rows cannot be cut so.
    segments: Any = None
    tail: bytes = b""

    def line(self, row: int, quote_char: bytes = b'"') -> int:
        if self.plain or self.text is None:
            return self.first_line + row
        return self.first_line + _record_line(self.text, row, quote_char)


def _record_line(text: bytes, row: int, quote_char: bytes) -> int:
    """The line (from 0) on which record `row` of a CSV text starts; empty lines hold no record."""
    line, record, quoted = 0, 0, False
    for physical in text.split(b"\n"):
        if not quoted and physical.strip(b"\r") == b"":
            line += 1
            continue
        if not quoted:
            if record == row:
                return line
            record += 1
        quoted ^= physical.count(quote_char) % 2 == 1
        line += 1
    return line


def _record_end(data: bytes, start: int, quote_char: bytes) -> int:
    """The offset just past the newline that ends the first record at `start`; -1 if none does."""
    at = start
    while True:
        newline = data.find(b"\n", at)
        if newline < 0:
            return -1
        if data.count(quote_char, start, newline) % 2 == 0:
            return newline + 1
        at = newline + 1


def _last_record_end(data: bytes, quote_char: bytes) -> int:
    """The offset just past the last newline of `data` outside quotes (0 when there is none)."""
    end = data.rfind(b"\n")
    if end < 0:
        return 0
    if quote_char not in data:
        return end + 1
    quotes = data.count(quote_char, 0, end)
    while end >= 0 and quotes % 2:
        previous = data.rfind(b"\n", 0, end)
        quotes -= data.count(quote_char, previous + 1, end)
        end = previous
    return end + 1 if end >= 0 else 0


class CsvSource:
    """A CSV input read a chunk of whole rows at a time, each parsed by pyarrow's multi-threaded reader."""

    def __init__(self, pa: Any, stream: io.RawIOBase, delimiter: str, header: bool, threads: bool,
                 segments: bool = True) -> None:
        import pyarrow.csv as pv

        self._want_segments = segments

        self._pa, self._pv = pa, pv
        self._stream = stream
        self._threads = threads
        self._parse = pv.ParseOptions(delimiter=delimiter, newlines_in_values=True)
        self._quote = b'"'
        self._eof = False
        self._pending = self._read(min(CHUNK_BYTES, 1 << 16))
        if self._pending.startswith(b"\xef\xbb\xbf"):
            self._pending = self._pending[3:]
        first = self._first_record()
        if first is None:
            raise InputError("the input is empty: no header row" if header else "the input is empty")
        table = self._table(first, names=None, autogenerate=not header, threads=False)
        self.names: list[str] = list(table.column_names)
        self._line = 1
        if header:
            self._line += first.count(b"\n")
            self._pending = self._pending[len(first):]
        self.header_text = first if header else None
        #: How the output's lines end: as the input's first line does.
        self.line_end = b"\r\n" if first.endswith(b"\r\n") else b"\n"

    def _read(self, size: int) -> bytes:
        if self._eof:
            return b""
        data = self._stream.read(size)
        if not data:
            self._eof = True
        return data

    def _first_record(self) -> bytes | None:
        while True:
            end = _record_end(self._pending, 0, self._quote)
            if end >= 0:
                return self._pending[:end]
            more = self._read(min(CHUNK_BYTES, 1 << 20))
            if not more:
                return self._pending if self._pending.strip(b"\r\n") else None
            self._pending += more

    def _table(self, text: bytes, names: list[str] | None, autogenerate: bool, threads: bool,
               handler: Any = None) -> Any:
        pa, pv = self._pa, self._pv
        read = pv.ReadOptions(use_threads=threads, column_names=names, autogenerate_column_names=autogenerate,
                              block_size=1 << 20)
        parse = self._parse if handler is None else pv.ParseOptions(
            delimiter=self._parse.delimiter, newlines_in_values=True, invalid_row_handler=handler)
        columns = names if names is not None else None
        convert = pv.ConvertOptions(
            column_types={n: pa.string() for n in columns} if columns else None,
            strings_can_be_null=False, quoted_strings_can_be_null=False,
        )
        if columns is None:
            # Only the names are wanted; nothing of the row is kept.
            convert = pv.ConvertOptions(strings_can_be_null=False)
        return pv.read_csv(pa.py_buffer(text), read_options=read, parse_options=parse, convert_options=convert)

    def batches(self) -> Iterator[Batch]:
        names = [f"f{i}" for i in range(len(self.names))]  # positions, whatever the header holds
        while True:
            data = self._pending + self._read(CHUNK_BYTES)
            end = len(data) if self._eof else _last_record_end(data, self._quote)
            while end == 0 and not self._eof:
                data += self._read(CHUNK_BYTES)
                end = len(data) if self._eof else _last_record_end(data, self._quote)
            text, self._pending = data[:end], data[end:]
            if not text.strip(b"\r\n"):
                if self._eof:
                    return
                continue
            try:
                table = self._table(text, names, False, self._threads)
            except self._pa.ArrowInvalid as error:
                raise self._failure(text, names, error) from None
            breaks = text.count(b"\n")
            batch = Batch(table, self._line, text, plain=breaks + (not text.endswith(b"\n")) == table.num_rows)
            if batch.plain and self._want_segments:
                batch.segments, batch.tail = _segments(self._pa, text, breaks, self.line_end == b"\r\n")
            yield batch
            self._line += breaks

    def _failure(self, text: bytes, names: list[str], error: Exception) -> InputError:
        message = str(error)
        if "invalid UTF8" in message or "UTF8" in message:
            return InputError(f"the input is not UTF-8 text, at or after line {self._line}")
        rows: list[Any] = []

        def handler(row: Any) -> str:
            rows.append(row)
            return "error"

        try:
            self._table(text, names, False, False, handler)
        except self._pa.ArrowInvalid:
            pass
        if rows:
            row = rows[0]
            line = self._line + (_record_line(text, row.number - 1, self._quote) if row.number is not None else 0)
            against = "the header" if self.header_text is not None else "the first row"
            return InputError(f"line {line}: {row.actual_columns} fields where {against} has "
                              f"{row.expected_columns}: {quote(row.text)}")
        return InputError(f"malformed CSV at or after line {self._line}: {message.removeprefix('CSV parse error: ')}")


def _segments(pa: Any, text: bytes, ends: int, crlf_wanted: bool) -> tuple[Any, bytes]:
    """The rows of a CSV text (one row per line) as segments over the text itself, without a copy.

    Segment i runs from the line end of row i - 1 to the line end of row i, so
    that writing segment 0, then each later one, then the tail gives the text
    back; a field added to every segment lands at the end of its row. Lines
    must all end as the output's do (LF, or CR LF when `crlf_wanted`; `ends` is the
    number of LFs); otherwise (None, b"").
    """
    np = _numpy()
    crlf = text.count(b"\r\n") if b"\r" in text else 0
    if np is None or (crlf != ends if crlf_wanted else b"\r" in text):
        return None, b""
    data = np.frombuffer(text, dtype=np.uint8)
    stops = np.flatnonzero(data == 10) - (1 if crlf else 0)
    if not text.endswith(b"\n"):
        stops = np.append(stops, len(text))
    tail = text[stops[-1]:] if len(stops) else b""
    offsets = np.concatenate([[0], stops]).astype(np.int32)
    return pa.Array.from_buffers(pa.string(), len(stops), [None, pa.py_buffer(offsets), pa.py_buffer(text)]), tail


def _numpy() -> Any:
    try:
        import numpy
    except ImportError:
        return None
    return numpy


class LineSource:
    """One value per line, read a chunk of lines at a time."""

    names = ["value"]

    def __init__(self, pa: Any, stream: io.RawIOBase) -> None:
        self._pa = pa
        self._text = io.TextIOWrapper(io.BufferedReader(stream), encoding="utf-8-sig", newline="")
        self._line = 1

    def batches(self) -> Iterator[Batch]:
        while True:
            try:
                lines = [line.rstrip("\r\n") for line in islice(self._text, CHUNK)]
            except UnicodeDecodeError as error:
                raise InputError(f"the input is not UTF-8 text ({error.reason}), at or after line {self._line}") from None
            if not lines:
                return
            table = self._pa.table({"f0": self._pa.array(lines, self._pa.string())})
            yield Batch(table, self._line)
            self._line += len(lines)


class ParquetSource:
    """A Parquet input read a batch of rows at a time; rows are named "row N", from 1."""

    def __init__(self, pa: Any, path: str) -> None:
        import pyarrow.parquet as pq

        try:
            self._file = pq.ParquetFile(path)
        except (OSError, pa.ArrowException) as error:
            raise InputError(f"cannot read {path} as Parquet: {error}") from None
        self.schema = self._file.schema_arrow
        self.names = list(self.schema.names)
        self.rows = self._file.metadata.num_rows
        self.done = 0

    def batches(self) -> Iterator[Batch]:
        import pyarrow as pa

        for batch in self._file.iter_batches(batch_size=BATCH_ROWS):
            table = pa.Table.from_batches([batch])
            yield Batch(table, self.done + 1)
            self.done += batch.num_rows


# ---------------------------------------------------------------------------
# Output: CSV text written by the batch, or Parquet row groups
# ---------------------------------------------------------------------------


def float_texts(pa: Any, pc: Any, values: Any, nan_text: str) -> Any:
    """Each float64 value as Python's repr writes it ("12500.0", "1e-05"); NaN and null as `nan_text`.

    pyarrow writes the same shortest digits, laid out differently in places:
    integers get ".0", and values below 1e-4 or written with an exponent
    below 1e16 (where repr writes them out) are formatted by repr itself.
    """
    texts = pc.cast(values, pa.string())
    finite = pc.is_finite(values)
    exponent = pc.match_substring(texts, "e")
    magnitude = pc.abs(values)
    integral = pc.and_not(pc.and_(finite, pc.invert(pc.match_substring(texts, "."))), exponent)
    texts = pc.if_else(integral, pc.binary_join_element_wise(texts, ".0", ""), texts)
    redo = pc.fill_null(pc.and_(finite, pc.or_(
        pc.and_(pc.less(magnitude, 1e-4), pc.not_equal(magnitude, 0.0)),
        pc.and_(exponent, pc.less(magnitude, 1e16)),
    )), False)
    if pc.any(redo).as_py():
        shown = [repr(x) for x in pc.filter(values, redo).to_pylist()]
        texts = pc.replace_with_mask(texts, redo, pa.array(shown, pa.string()))
    missing = pc.fill_null(pc.is_nan(values), True)
    return pc.if_else(missing, nan_text, texts)


class CsvSink:
    """CSV text: rows written back as they came where that can be done, else field by field.

    A field written anew is quoted only when it holds the delimiter, a quote or
    a line break. The batch's rows are cut into slices that are formatted and
    joined on a pool of threads (pyarrow works without the interpreter lock).
    """

    def __init__(self, pa: Any, out: IO[bytes], delimiter: str, nan_text: str, pool: ThreadPoolExecutor,
                 slices: int, line_end: bytes = b"\n") -> None:
        import pyarrow.compute as pc

        self._line_end = line_end

        self._pa, self._pc = pa, pc
        self._out = out
        self._delimiter = delimiter
        self._nan_text = self._field(nan_text)
        self._special = "[" + "".join("\\" + c if c in "\\^]-[" else c for c in f'"\r\n{delimiter}') + "]"
        self._pool = pool
        self._slices = slices

    def _field(self, text: str) -> str:
        if any(c in text for c in f'"\r\n{self._delimiter}'):
            return '"' + text.replace('"', '""') + '"'
        return text

    def header(self, names: list[str], line: bytes | None = None, added: int = 0) -> None:
        """The header row: the input's own line with the added names, or every name written anew."""
        if line is not None and added:
            content = line.rstrip(b"\r\n")
            new = self._delimiter.join(map(self._field, names[-added:])).encode()
            self._out.write(content + self._delimiter.encode() + new + line[len(content):])
            return
        self._out.write(self._delimiter.join(map(self._field, names)).encode() + self._line_end)

    def _quoted(self, texts: Any) -> Any:
        pc = self._pc
        special = pc.match_substring_regex(texts, self._special)
        if not pc.any(special).as_py():
            return texts
        quoted = pc.binary_join_element_wise('"', pc.replace_substring(texts, '"', '""'), '"', "")
        return pc.if_else(special, quoted, texts)

    def _as_text(self, column: Any) -> Any:
        pa, pc = self._pa, self._pc
        if pa.types.is_dictionary(column.type):
            column = pc.cast(column, column.type.value_type)
        if not (pa.types.is_string(column.type) or pa.types.is_large_string(column.type)):
            column = pc.cast(column, pa.string())
        return self._quoted(pc.fill_null(column, ""))

    def write(self, batch: Batch, columns: list[Any], converted: list[Any]) -> None:
        n = batch.table.num_rows
        if n == 0:
            return
        step = max(1, -(-n // self._slices))
        whole = batch.segments is not None
        jobs = [self._pool.submit(self._rows, batch, columns, converted, start, min(step, n - start), whole)
                for start in range(0, n, step)]
        for job in jobs:
            self._write_text(job.result())
        if whole:
            self._out.write(batch.tail or self._line_end)

    def _rows(self, batch: Batch, columns: list[Any], converted: list[Any], start: int, length: int,
              whole: bool) -> Any:
        """The text of rows start to start + length: as the input had them plus the new fields, or anew."""
        pa, pc = self._pa, self._pc
        new = [float_texts(pa, pc, v.slice(start, length), self._nan_text) for v in converted]
        if whole:
            fields = [batch.segments.slice(start, length), *new]
            return pc.binary_join_element_wise(*fields, self._delimiter) if new else fields[0]
        fields = [self._as_text(c.slice(start, length)) for c in columns] + new
        rows = pc.binary_join_element_wise(*fields, self._delimiter) if len(fields) > 1 else fields[0]
        return pc.binary_join_element_wise(rows, "", self._line_end.decode())

    def _write_text(self, texts: Any) -> None:
        chunks = texts.chunks if isinstance(texts, self._pa.ChunkedArray) else [texts]
        for chunk in chunks:
            if not len(chunk):
                continue
            offsets = memoryview(chunk.buffers()[1]).cast("B")
            wide = offsets.cast("q" if self._pa.types.is_large_string(chunk.type) else "i")
            start, end = wide[chunk.offset], wide[chunk.offset + len(chunk)]
            self._out.write(memoryview(chunk.buffers()[2])[start:end])

    def close(self) -> None:
        pass


class ParquetSink:
    """Parquet row groups, written by the batch; values that could not be converted are null."""

    def __init__(self, pa: Any, out: IO[bytes]) -> None:
        self._pa = pa
        self._out = out
        self._writer: Any = None

    def header(self, names: list[str], line: bytes | None = None, added: int = 0) -> None:
        self._names = names

    def write(self, batch: Batch, columns: list[Any], converted: list[Any]) -> None:
        import pyarrow.compute as pc
        import pyarrow.parquet as pq

        pa = self._pa
        nulled = [pc.if_else(pc.is_nan(v), pa.scalar(None, pa.float64()), v) for v in converted]
        table = pa.Table.from_arrays([*columns, *nulled], names=self._names)
        if self._writer is None:
            self._writer = pq.ParquetWriter(self._out, table.schema)
        self._writer.write_table(table)

    def close(self) -> None:
        if self._writer is not None:
            self._writer.close()


# ---------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------


def column_index(names: list[str] | None, column: str) -> int:
    if names is not None and column in names:
        return names.index(column)
    if column.isdigit() and int(column) >= 1:
        return int(column) - 1
    if names is None:
        raise UsageError(f"--column must be a number from 1 when the input has no header, not {column!r}")
    shown = ", ".join(quote(h) for h in names)
    raise UsageError(f"no column {quote(column)} in the header (columns: {shown})")


def _format_of(path: str | None, given: str | None) -> Literal["csv", "parquet"]:
    if given is not None:
        return "parquet" if given == "parquet" else "csv"
    if path and path != "-" and Path(path).suffix.lower() in (".parquet", ".pq"):
        return "parquet"
    return "csv"


def _import_arrow() -> Any:
    try:
        import pyarrow as pa
        import pyarrow.compute  # noqa: F401
        import pyarrow.csv  # noqa: F401
    except ImportError:
        raise InputError(INSTALL_HINT) from None
    try:
        # jemalloc hands freed batches back to the system sooner than the default pool:
        # about half the peak memory of a run here, and no slower.
        pa.set_memory_pool(pa.jemalloc_memory_pool())
    except (NotImplementedError, AttributeError, pa.ArrowException):
        pass
    return pa


@dataclass
class Run:
    """One conversion: the job, its input and output, and the tallies of --report."""

    job: Job
    input_path: str
    output: str | None
    input_format: Literal["csv", "parquet"]
    output_format: Literal["csv", "parquet"]
    show_progress: bool
    report: bool
    tallies: list[Tally] = field(default_factory=list)

    def execute(self) -> None:
        pa = _import_arrow()
        target_dir = self._check_paths()
        raw, total = open_input(self.input_path) if self.input_format == "csv" else (None, _size(self.input_path))
        counter = CountingReader(raw) if raw is not None else None
        try:
            source = self._source(pa, counter)
            self._place(source)
            if self.report:
                self.tallies = [self._tally(c) for c in self.job.columns]
            spool = self._spool(target_dir)
            try:
                self._convert(pa, source, spool, Progress(sys.stderr, total) if self.show_progress else None, counter)
                self._deliver(spool)
            except BaseException:
                spool.close()
                if self.output:
                    Path(spool.name).unlink(missing_ok=True)
                raise
        finally:
            if raw is not None and self.input_path != "-":
                raw.close()

    def _check_paths(self) -> Path | None:
        if not self.output:
            return None
        target = Path(self.output)
        target_dir = target.resolve().parent
        if not target_dir.is_dir():
            raise UsageError(f"cannot write {self.output}: no such directory")
        if self.input_path != "-":
            try:
                same = target.exists() and os.path.samefile(self.input_path, target)
            except OSError:
                same = False
            if same or Path(self.input_path).resolve() == target.resolve():
                raise UsageError(f"the output {self.output} is the input; write to another file")
        return target_dir

    def _source(self, pa: Any, counter: CountingReader | None) -> CsvSource | LineSource | ParquetSource:
        if self.input_format == "parquet":
            if self.input_path == "-":
                raise UsageError("Parquet input must be a file, not standard input")
            return ParquetSource(pa, self.input_path)
        assert counter is not None
        if self.job.line_mode:
            return LineSource(pa, counter)
        try:
            return CsvSource(pa, counter, self.job.delimiter, self.job.header, threads=self.input_path != "-",
                             segments=self.output_format == "csv")
        except pa.ArrowInvalid as error:
            raise InputError(f"the input cannot be read as CSV: {error}") from None

    def _place(self, source: CsvSource | LineSource | ParquetSource) -> None:
        """Find each column of the job in the input, and check that it holds text."""
        names = source.names if self.job.header or isinstance(source, ParquetSource) else None
        for c in self.job.columns:
            if self.job.line_mode:
                c.index, c.label = 0, "value"
                continue
            c.index = column_index(names, c.column)
            if c.index >= len(source.names):
                raise UsageError(f"no column {c.column} in the input: its rows have {len(source.names)} fields")
            c.label = names[c.index] if names is not None else c.column
            if isinstance(source, ParquetSource):
                kind = source.schema.field(c.index).type
                import pyarrow as pa

                text = (pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_string_view(kind)
                        or (pa.types.is_dictionary(kind) and pa.types.is_string(kind.value_type)))
                if not text:
                    raise UsageError(f"column {quote(c.label)} holds {kind}, not text")

    def _tally(self, c: ColumnJob) -> Tally:
        from kestrel.units import CoreArguments

        arguments = CoreArguments(c.unit_map, c.target_mult, c.target_offset)
        mode = MODES["clamp"] if self.job.errors == "clamp" else MODES["nan"]
        return Tally(c.to, self.job.errors, arguments, c.fallback, self.job.require_unit, mode=mode,
                     reading=self.job.reading, units=c.units)

    def _spool(self, target_dir: Path | None) -> IO[bytes]:
        if self.output:
            suffix = ".parquet" if self.output_format == "parquet" else ".csv"
            return tempfile.NamedTemporaryFile("wb", dir=target_dir, prefix=".kestrel-", suffix=suffix, delete=False)
        return tempfile.TemporaryFile("w+b")

    def _deliver(self, spool: IO[bytes]) -> None:
        if self.output:
            spool.close()
            os.replace(spool.name, self.output)
        else:
            spool.seek(0)
            shutil.copyfileobj(spool, sys.stdout.buffer)
            sys.stdout.flush()
            spool.close()

    def _names(self, source: CsvSource | LineSource | ParquetSource) -> list[str]:
        names = list(source.names)
        if isinstance(source, CsvSource) and not self.job.header:
            names = [f"f{i}" for i in range(len(names))]
        new = [c.name or f"{c.label}_{c.to}" for c in self.job.columns]
        return [*names, *new]

    def _convert(self, pa: Any, source: CsvSource | LineSource | ParquetSource, spool: IO[bytes],
                 progress: Progress | None, counter: CountingReader | None) -> None:
        sink: CsvSink | ParquetSink
        workers = os.process_cpu_count() or 1
        pool = ThreadPoolExecutor(workers)
        if self.output_format == "parquet":
            sink = ParquetSink(pa, spool)
        else:
            line_end = source.line_end if isinstance(source, CsvSource) else b"\n"
            sink = CsvSink(pa, spool, self.job.delimiter, self.job.nan_text, pool, workers, line_end)
        names = self._names(source)
        if self.output_format == "parquet" or self.job.header:
            line = source.header_text if isinstance(source, CsvSource) and self.output_format == "csv" else None
            sink.header(names, line, len(self.job.columns))
        mode = MODES[self.job.errors] if not self.report else (MODES["clamp"] if self.job.errors == "clamp" else MODES["nan"])
        try:
            self._batches(pa, source, sink, progress, counter, mode)
        finally:
            sink.close()
            pool.shutdown()
            if progress is not None:
                progress.close()

    def _batches(self, pa: Any, source: CsvSource | LineSource | ParquetSource, sink: CsvSink | ParquetSink,
                 progress: Progress | None, counter: CountingReader | None, mode: int) -> None:
        calls = [c.call(mode, self.job.require_unit, self.job.reading) for c in self.job.columns]
        for batch in _ahead(source.batches()):
            columns = batch.table.columns
            converted, failures = [], []
            for number, (c, call) in enumerate(zip(self.job.columns, calls)):
                texts = columns[c.index]
                try:
                    summary = findings = None
                    if self.report and call.mode != 0:
                        data, codes, summary, findings = call.run_summarised(texts)
                    else:
                        data, codes = call.run(texts, reasons=self.report)
                    tag = call.finish(data, codes, lambda i: texts[i].as_py())
                    if tag is not None:
                        raise ValueError(tag)
                except ValueError as error:
                    failures.append(self._failed(str(error), number, texts))
                    continue
                if self.report:
                    assert codes is not None
                    self.tallies[number].add(texts, data, codes, summary, findings)
                    if self.job.errors == "raise":
                        failure = self._first_failure(codes, number, texts, call)
                        if failure is not None:
                            failures.append(failure)
                converted.append(pa.Array.from_buffers(pa.float64(), len(texts), [None, pa.py_buffer(data)]))
            if failures:
                row, number, bad = min(failures, key=lambda f: (f[0], f[1]))
                raise InputError(self._where(batch, row, self.job.columns[number]) + f": {quote(bad.text)}: {bad.reason}")
            sink.write(batch, columns, converted)
            if progress is not None:
                progress.update(counter.count if counter is not None else self._parquet_bytes(source))

    def _parquet_bytes(self, source: CsvSource | LineSource | ParquetSource) -> int:
        if isinstance(source, ParquetSource) and source.rows:
            return int(_size(self.input_path) or 0) * source.done // source.rows
        return 0

    def _failed(self, tag: str, number: int, texts: Any) -> tuple[int, int, NormalizeError]:
        try:
            fields = parse_tag(tag)
        except ValueError:
            raise InputError(f"column {quote(self.job.columns[number].label)}: {tag}") from None
        return fields.index, number, NormalizeError(tag, texts[fields.index].as_py())

    def _first_failure(self, codes: Any, number: int, texts: Any, call: Call) -> tuple[int, int, NormalizeError] | None:
        """Under --errors raise with --report: the first row that would have stopped the run."""
        row = first_raising(memoryview(codes))
        if row is None:
            return None
        text = texts[row].as_py()
        return row, number, NormalizeError(call.row_tag(text, row), text)

    def _where(self, batch: Batch, row: int, c: ColumnJob) -> str:
        if self.input_format == "parquet":
            return f"row {batch.first_line + row}, column {quote(c.label)}"
        line = f"line {batch.line(row)}"
        return line if self.job.line_mode else f"{line}, column {quote(c.label)}"


def _ahead(batches: Iterator[Batch]) -> Iterator[Batch]:
    """The batches, each read and parsed on a thread of its own while the one before is converted."""
    with ThreadPoolExecutor(1, thread_name_prefix="kestrel-read") as reader:
        upcoming = reader.submit(next, batches, None)
        while True:
            batch = upcoming.result()
            if batch is None:
                return
            upcoming = reader.submit(next, batches, None)
            yield batch


def _size(path: str) -> int | None:
    try:
        status = os.stat(path)
    except OSError:
        raise UsageError(f"cannot open {path}: no such file") from None
    return status.st_size if stat.S_ISREG(status.st_mode) and status.st_size > 0 else None


def open_input(path: str) -> tuple[BinaryIO, int | None]:
    """The input as a binary stream and its size when known."""
    if path == "-":
        stream = sys.stdin.buffer
    else:
        try:
            stream = open(path, "rb")
        except OSError as error:
            raise UsageError(f"cannot open {path}: {error.strerror}") from None
    try:
        status = os.fstat(stream.fileno())
        total = status.st_size if stat.S_ISREG(status.st_mode) and status.st_size > 0 else None
    except (OSError, ValueError, io.UnsupportedOperation):
        total = None
    return stream, total


def list_units(dimension: str) -> str:
    table = CATALOGUE.dimension(dimension) if dimension else CATALOGUE
    lines = []
    for name in table.dimensions:
        lines.append(f"{name}:")
        for unit in table.dimension(name).units():
            others = ", ".join(unit.keys[1:])
            lines.append(f"  {unit.symbol:<10} {others}".rstrip())
    return "\n".join(lines) + "\n"


def _write_reports(run: Run, text: bool, json_path: str | None) -> None:
    if not run.tallies:
        return
    reports = [(c.label, t.report()) for c, t in zip(run.job.columns, run.tallies)]
    if text:
        for label, report in reports:
            sys.stderr.write(f"column {quote(label)}: {report}\n\n")
    if json_path:
        document = {"input": run.input_path, "columns": [{"column": label, **r.to_dict()} for label, r in reports]}
        target = Path(json_path)
        with tempfile.NamedTemporaryFile("w", dir=target.resolve().parent, prefix=".kestrel-", suffix=".json",
                                         encoding="utf-8", delete=False) as spool:
            json.dump(document, spool, indent=1, ensure_ascii=False, allow_nan=False)
            spool.write("\n")
        os.replace(spool.name, target)


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        if args.list_units is not None:
            try:
                sys.stdout.write(list_units(args.list_units))
            except ValueError as error:
                raise UsageError(str(error)) from None
            return 0
        job = make_job(args)
        if args.report_json and not Path(args.report_json).resolve().parent.is_dir():
            raise UsageError(f"cannot write {args.report_json}: no such directory")
        show = args.progress == "always" or (args.progress == "auto" and sys.stderr.isatty())
        input_format = _format_of(args.input, args.input_format)
        output_format = _format_of(args.output, args.format)
        run = Run(job, args.input, args.output, input_format, output_format, show,
                  report=bool(args.report or args.report_json))
        try:
            run.execute()
        except InputError:
            _write_reports(run, args.report, args.report_json)  # what was read up to the failure
            raise
        _write_reports(run, args.report, args.report_json)
        return 0
    except UsageError as error:
        print(f"kestrel: {error} (see kestrel --help)", file=sys.stderr)
        return 2
    except InputError as error:
        print(f"kestrel: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        if isinstance(error, BrokenPipeError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        else:
            print(f"kestrel: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
