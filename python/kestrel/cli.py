"""The `kestrel` command: normalise one column of a CSV file (or one value per line).

Reads the input in chunks, converts each chunk's texts with `kestrel.normalize`
and writes the rows back with the converted column added at the end. The output
is written to a temporary file first and only then to standard output or moved
to the output path, so a failed run leaves no half-written result.
Exit status: 0 success, 1 a bad item under --errors raise or unreadable input,
2 a usage error (bad option, unknown unit or column, missing file).
"""

from __future__ import annotations

import argparse
import csv
import io
import os
import shutil
import stat
import sys
import tempfile
from collections.abc import Buffer, Sequence
from dataclasses import dataclass
from itertools import islice
from pathlib import Path
from typing import IO, BinaryIO, TextIO

from kestrel import __version__
from kestrel.catalogue import CATALOGUE
from kestrel.errors import NormalizeError, quote
from kestrel.core import MODES, Policy, normalize, resolve
from kestrel.progress import Progress
from kestrel.unitfile import UnitsFileError, load_units
from kestrel.units import CoreEntry, UnitTable

CHUNK = 20_000

EPILOG = """\
input:
  With --column, INPUT is a CSV file whose first row names the columns (use
  --no-header when it does not, and give the column by its number from 1).
  Without --column, every line of INPUT is one value, and the output has the
  columns value and value_<unit>. INPUT "-" or no INPUT reads standard input.

output:
  The rows as they came, plus one column at the end holding the value in the
  target unit (named <column>_<unit>, or --name). A value that could not be
  converted under --errors nan or clamp is left empty (or --nan-text). The
  output is only written once the whole input has been converted.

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

examples:
  kestrel examples/measurements.csv --column weight --to kg --errors nan
  kestrel parcels.csv -c weight -t lb --errors clamp -o parcels_lb.csv
  printf '12 lb\\n3.5kg\\n' | kestrel --to g
  kestrel readings.csv -c temp -t degF --units my_units.json

exit status: 0 success, 1 a bad item under --errors raise or unreadable
input, 2 a usage error (bad option, unknown unit or column, missing file)."""


class UsageError(Exception):
    """A problem with the command line or the files it names (exit status 2)."""


class InputError(Exception):
    """Input that cannot be read as text or CSV (exit status 1)."""


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kestrel",
        description="Normalise free-text measurements (\"12.5 kg\", \"3e-2m\", \"40%\", \"212F\") "
        "in one CSV column, or one value per line, into a single target unit.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    add = parser.add_argument
    add("input", nargs="?", default="-", metavar="INPUT", help="CSV file, or - for standard input (default)")
    add("-t", "--to", metavar="UNIT", help="target unit, any spelling: kg, lb, degC, %%, MiB, …")
    add("-c", "--column", metavar="COLUMN", help="column to convert, by name (or number from 1)")
    group = parser.add_mutually_exclusive_group()
    group.add_argument("-d", "--dimension", metavar="DIM", help="insist that the target is a unit of this catalogue dimension")
    group.add_argument("-u", "--units", metavar="FILE", help="units file (JSON) to use instead of the catalogue")
    add("-e", "--errors", choices=list(MODES), default="raise", help="what to do with a bad item (default: raise)")
    add("--require-unit", action="store_true", help="a number without a unit is a bad item")
    add("--default-unit", metavar="UNIT", help="unit of numbers written without one (default: the target)")
    add("-o", "--output", metavar="FILE", help="write here instead of standard output")
    add("-n", "--name", metavar="NAME", help="header of the added column (default: <column>_<unit>)")
    add("--delimiter", default=",", metavar="CHAR", help="CSV field delimiter (default: ,)")
    add("--no-header", action="store_true", help="the input has no header row (nor will the output)")
    add("--nan-text", default="", metavar="TEXT", help="text written for a value that is NaN (default: empty)")
    add("--progress", choices=["auto", "always", "never"], default="auto",
        help="progress bar on standard error: auto shows it on a terminal for runs over a second")
    add("--list-units", nargs="?", const="", metavar="DIM", help="list the catalogue (or one dimension) and exit")
    add("--version", action="version", version=f"kestrel {__version__}")
    return parser


@dataclass
class Job:
    """Everything a run needs, checked before any input is read."""

    to: str
    unit_map: dict[str, CoreEntry]
    errors: Policy
    require_unit: bool
    default_unit: str | None
    column: str | None
    header: bool
    delimiter: str
    name: str | None
    nan_text: str


def make_job(args: argparse.Namespace) -> Job:
    if not args.to:
        raise UsageError("the target unit is missing: give --to UNIT")
    if len(args.delimiter) != 1:
        raise UsageError("--delimiter must be a single character")
    units: UnitTable | dict[str, CoreEntry] = CATALOGUE
    if args.units:
        try:
            units = load_units(args.units)
        except UnitsFileError as error:
            raise UsageError(str(error)) from None
    elif args.dimension:
        try:
            units = CATALOGUE.dimension(args.dimension)
        except ValueError as error:
            raise UsageError(str(error)) from None
    try:
        unit_map = resolve(units, args.to).unit_map
    except ValueError:
        where = "the units file" if args.units else "the catalogue" if not args.dimension else f"the {args.dimension} units"
        raise UsageError(f"unknown target unit {args.to!r} (not in {where}; see --list-units)") from None
    if args.default_unit is not None and args.default_unit not in unit_map:
        raise UsageError(f"the default unit {args.default_unit!r} is not a unit of the same kind as {args.to!r}")
    return Job(
        to=args.to,
        unit_map=dict(unit_map),
        errors=args.errors,
        require_unit=args.require_unit,
        default_unit=args.default_unit,
        column=args.column,
        header=not args.no_header,
        delimiter=args.delimiter,
        name=args.name,
        nan_text=args.nan_text,
    )


class CountingReader(io.RawIOBase):
    """A binary reader that counts the bytes read through it (for the progress bar)."""

    def __init__(self, raw: BinaryIO) -> None:
        self._raw = raw
        self.count = 0

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Buffer) -> int:
        view = memoryview(buffer).cast("B")
        data = self._raw.read(len(view))
        view[: len(data)] = data
        self.count += len(data)
        return len(data)


class Records:
    """The input's records, read in chunks: CSV rows, or one-field rows of single lines."""

    def __init__(self, text: TextIO, csv_mode: bool, delimiter: str) -> None:
        self._text = text
        self._reader = csv.reader(text, delimiter=delimiter) if csv_mode else None
        self._lines_read = 0  # in line mode

    @property
    def line(self) -> int:
        """The number of input lines consumed so far."""
        return self._reader.line_num if self._reader is not None else self._lines_read

    def chunk(self, size: int) -> list[list[str]]:
        """Up to `size` more records; empty at the end of the input."""
        if self._reader is None:
            rows = [[line.rstrip("\r\n")] for line in islice(self._text, size)]
            self._lines_read += len(rows)
            return rows
        try:
            return list(islice(self._reader, size))
        except csv.Error as error:
            raise InputError(f"line {self.line}: malformed CSV: {error}") from None


def line_breaks(row: list[str]) -> int:
    """Line breaks inside the fields of a record (quoted CSV fields may hold them)."""
    return sum(f.count("\n") + f.count("\r") - f.count("\r\n") for f in row)


def column_index(header: list[str] | None, column: str) -> int:
    if header is not None and column in header:
        return header.index(column)
    if column.isdigit() and int(column) >= 1:
        return int(column) - 1
    if header is None:
        raise UsageError(f"--column must be a number from 1 when the input has no header, not {column!r}")
    names = ", ".join(quote(h) for h in header)
    raise UsageError(f"no column {quote(column)} in the header (columns: {names})")


def write_rows(out: IO[str], rows: list[list[str]], delimiter: str) -> None:
    buffer = io.StringIO()
    csv.writer(buffer, delimiter=delimiter, lineterminator="\n").writerows(rows)
    out.write(buffer.getvalue())


def convert(job: Job, records: Records, out: IO[str], progress: Progress | None, counter: CountingReader) -> None:
    """Convert every record and write the result to `out`."""
    index, width, column = 0, 1, "value"
    header = records.chunk(1) if job.header and job.column is not None else None
    if header == []:
        raise InputError("the input is empty: no header row")
    if job.column is not None:
        index = column_index(header[0] if header else None, job.column)
        width = len(header[0]) if header else index + 1
        column = header[0][index] if header and index < width else job.column
    if job.header:
        names = header[0] if header else [column]
        write_rows(out, [[*names, job.name or f"{column}_{job.to}"]], job.delimiter)
    while True:
        first_line = records.line + 1
        rows = records.chunk(CHUNK)
        if not rows:
            return
        texts = [row[index] if index < len(row) else "" for row in rows]
        try:
            values = normalize(
                texts, job.to, units=job.unit_map, errors=job.errors,
                require_unit=job.require_unit, default_unit=job.default_unit,
            )
        except NormalizeError as error:
            line = first_line + sum(1 + line_breaks(row) for row in rows[: error.index])
            where = f"line {line}" if job.column is None else f"line {line}, column {quote(column)}"
            raise InputError(f"{where}: {quote(error.text)}: {error.reason}") from None
        nan_text = job.nan_text
        for row, shown in zip(rows, map(repr, values)):
            if len(row) < width:
                row.extend([""] * (width - len(row)))
            row.append(nan_text if shown == "nan" else shown)
        write_rows(out, rows, job.delimiter)
        if progress is not None:
            progress.update(counter.count)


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


def run(job: Job, input_path: str, output: str | None, show_progress: bool) -> None:
    target_dir = Path(output).resolve().parent if output else None
    if target_dir is not None and not target_dir.is_dir():
        raise UsageError(f"cannot write {output}: no such directory")
    raw, total = open_input(input_path)
    counter = CountingReader(raw)
    text = io.TextIOWrapper(io.BufferedReader(counter), encoding="utf-8-sig", newline="")
    progress = Progress(sys.stderr, total) if show_progress else None
    records = Records(text, job.column is not None, job.delimiter)
    spool: IO[str]
    if output:
        spool = tempfile.NamedTemporaryFile("w", dir=target_dir, prefix=".kestrel-", suffix=".csv",
                                            encoding="utf-8", newline="", delete=False)
    else:
        spool = tempfile.SpooledTemporaryFile(max_size=1 << 24, mode="w+", encoding="utf-8", newline="")
    try:
        try:
            convert(job, records, spool, progress, counter)
        except UnicodeDecodeError as error:
            raise InputError(f"the input is not UTF-8 text ({error.reason}), at or after line {records.line + 1}") from None
        finally:
            if progress is not None:
                progress.close()
            if input_path != "-":
                raw.close()
        if output:
            spool.close()
            os.replace(spool.name, output)
        else:
            spool.seek(0)
            shutil.copyfileobj(spool, sys.stdout)
            sys.stdout.flush()
    except BaseException:
        spool.close()
        if output:
            Path(spool.name).unlink(missing_ok=True)
        raise


def list_units(dimension: str) -> str:
    table = CATALOGUE.dimension(dimension) if dimension else CATALOGUE
    lines = []
    for name in table.dimensions:
        lines.append(f"{name}:")
        for unit in table.dimension(name).units():
            others = ", ".join(unit.keys[1:])
            lines.append(f"  {unit.symbol:<10} {others}".rstrip())
    return "\n".join(lines) + "\n"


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
        show = args.progress == "always" or (args.progress == "auto" and sys.stderr.isatty())
        run(job, args.input, args.output, show)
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
