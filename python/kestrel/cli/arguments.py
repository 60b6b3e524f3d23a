"""The command line's options: the parser, its help, and the job they describe.

Everything here is checked before any input is read: a bad option, unit,
units file or column syntax is a usage error (exit status 2).
"""

from __future__ import annotations

import argparse
import dataclasses
from dataclasses import dataclass, field
from typing import cast

from kestrel import __version__
from kestrel.call import Call
from kestrel.catalogue import CATALOGUE
from kestrel.cli.failures import EXIT_CODES, UsageError
from kestrel.core import MODES, Policy, resolve
from kestrel.options import PLAIN, TextOptionArguments, TextOptions, thousands_mark
from kestrel.unitfile import UnitsFileError, load_units
from kestrel.units import CoreEntry, UnitTable

_EXIT_TABLE = "\n".join(f"  {code:<4} {text}" for code, text in EXIT_CODES)

EPILOG = f"""\
input:
  With --column, INPUT is a CSV or Parquet file (by its extension, .parquet
  or .pq for Parquet, or --input-format). A CSV file's first row names the
  columns (use --no-header when it does not, and give columns by number from
  1); every row must have as many fields as the header. CSV is read by
  pyarrow's CSV reader: fields may be quoted with ", a quote inside a quoted
  field is doubled, a quote that does not open a field is an ordinary
  character, lines may end in LF, CR LF or CR, and blank lines hold no row.
  Files compressed with gzip, bzip2 or zstd are read as they are (by their
  first bytes). The text is UTF-8 unless --encoding says otherwise (a file
  that starts with a UTF-16 byte order mark is read as UTF-16). Without
  --column, every line of INPUT is one value, and the output has the columns
  value and value_<unit>. INPUT "-" or no INPUT reads standard input.

columns:
  -c COLUMN[:UNIT][:KEY=VALUE]...   one column to convert, given as often as needed
    UNIT           the target unit of this column (default: --to)
    units=FILE     a units file for this column (default: --units)
    dimension=DIM  insist that this column's target is a unit of DIM (default: --dimension)
    name=NAME      the header of its new column (default: <column>_<unit>, or <column><suffix>)
  for example: -c weight:kg -c temperature:degC -c size:st:units=parcels.units.json
  A column whose name holds ":", or whose name more than one column has,
  is given by its number. A new column's name that the input already has is
  refused: give another with name=, --name or --suffix.

output:
  The rows as they came, plus one column at the end for each converted
  column, holding its value in the target unit as Python's repr writes it
  (12500.0, 1e-05). A value that could not be converted under --errors nan
  or clamp is left empty (or --nan-text); in Parquet it is null. CSV fields
  are written back as the text they held, quoted only when they hold the
  delimiter, a quote or a line break; lines end in LF. In Parquet, columns
  that are not converted are typed as the text allows (int64, float64, else
  string). The format follows the output's extension (.csv or .parquet), or
  --format; -o - and no -o write CSV to standard output. A file is written
  under no name until the whole input has converted, then put in place
  (the --report-json file first); a failed or interrupted run leaves
  neither. -o may not name the input.

units:
  By default the built-in catalogue is used (see --list-units): mass, length,
  area, volume, time, temperature, ratio and data size, each unit under its
  usual spellings. Only units of the target's dimension are accepted, and a
  number without a unit is read in --default-unit, or else in the target unit.
  A units file (JSON, --units) is used instead of the catalogue; it may start
  from catalogue dimensions and add units and bounds, for example:
    {{"extends": "mass",
     "units": {{"sack": {{"factor": 55, "of": "lb", "spellings": ["sacks"]}}}},
     "bounds": {{"min": 0, "max": 650, "unit": "kg"}}}}
  or map each spelling straight to [factor, offset, min, max], factors and
  offsets relative to a base of your choice: {{"kg": [1, 0, 0, null],
  "g": [0.001, 0, 0, null]}} (base = (value + offset) * factor).

errors:
  raise  stop at the first bad item, name its file, line, column and the reason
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

exit status:
{_EXIT_TABLE}"""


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
    # The reading options (kestrel.options), taken through READING_OPTIONS; None when not given.
    add("--decimal", choices=[".", ","], help="decimal mark of the numbers: . (default) or ,")
    add("--thousands", type=thousands_mark, metavar="MARK",
        help="digit-group mark: , . ' _ or space, nbsp, nnbsp (default: none)")
    add("--compound", action="store_const", const=True, help='read "5 ft 3 in", "1 lb 4 oz" as the sum of their parts')
    add("--fractions", action="store_const", const=True, help='read "1/2 lb", "1 1/2 lb", "½ lb"')
    add("--na-values", metavar="TEXT", action="append",
        help="a text that stands for a missing value (empty, never an error), as often as needed")
    add("-o", "--output", metavar="FILE", help="write here (- for standard output, the default)")
    add("-n", "--name", metavar="NAME", help="header of the added column, with one column (default: <column>_<unit>)")
    add("--suffix", metavar="TEXT", help="name each new column <column><TEXT> (default: _<unit>)")
    add("-f", "--format", choices=["csv", "parquet"], help="output format (default: by the output's extension, else csv)")
    add("--input-format", choices=["csv", "parquet"], help="input format (default: by the input's extension, else csv)")
    add("--encoding", default=None, metavar="NAME",
        help="text encoding of a CSV input, any that Python knows: utf-8 (default), latin-1, cp1252, utf-16, …")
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


#: The reading options of `kestrel.normalize` (kestrel.options) that the command line may set.
READING_OPTIONS = ("decimal", "thousands", "compound", "fractions", "na_values")


def conversion_options(args: argparse.Namespace) -> TextOptions:
    """The reading options for every column, from those of the parsed options that name one.

    An option whose destination is one of `READING_OPTIONS` (and that is not
    None) is taken as that keyword of `kestrel.normalize`.
    """
    given = {name: getattr(args, name) for name in READING_OPTIONS if getattr(args, name, None) is not None}
    known = {f.name for f in dataclasses.fields(TextOptions)}
    if "na_values" in given:
        if "na_values" not in known:
            raise UsageError("--na-values is not supported by this build of kestrel")
        given["na_values"] = tuple(given["na_values"])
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
    encoding: str | None = None
    suffix: str | None = None
    names: list[str] = field(default_factory=list)


_COLUMN_KEYS = ("units", "dimension", "name")


def parse_column(text: str) -> tuple[str, str | None, dict[str, str]]:
    """COLUMN[:UNIT][:KEY=VALUE]... -> (column, unit or None, {key: value})."""
    column, *parts = text.split(":")
    if not column:
        raise UsageError(f"--column {text!r}: the column is missing")
    unit: str | None = None
    settings: dict[str, str] = {}
    for part in parts:
        key, sep, value = part.partition("=")
        if sep:
            if key not in _COLUMN_KEYS:
                raise UsageError(f"--column {text!r}: unknown setting {key!r} (known: {', '.join(_COLUMN_KEYS)})")
            settings[key] = value
        elif unit is None and part:
            unit = part
        else:
            raise UsageError(f"--column {text!r}: expected COLUMN[:UNIT][:KEY=VALUE]...")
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
    except ValueError as error:
        where = "the units file" if units_file else f"the {dimension} units" if dimension else "the catalogue"
        said, unknown = str(error), f"unknown unit {to!r}"
        if not said.startswith(unknown):  # read and refused: fuel economy, an ambiguous product
            raise UsageError(said) from None
        near = said[len(unknown):].strip(" ()")  # "did you mean 'km/h', 'kmh'?"
        raise UsageError(f"unknown target unit {to!r} (not in {where}; {near + ' ' if near else ''}"
                         "see --list-units)") from None
    if default_unit is not None and default_unit not in arguments.unit_map:
        raise UsageError(f"the default unit {default_unit!r} is not a unit of the same kind as {to!r}")
    # A table's own dictionary for the target, never changed, is the one whose prepared tables the column
    # module reuses from batch to batch (kestrel.tag_pass.own_arguments); a copy would be read anew per batch.
    unit_map = arguments.unit_map if isinstance(units, UnitTable) else dict(arguments.unit_map)
    return ColumnJob(column, to, units, unit_map, arguments.target_mult, arguments.target_offset,
                     to if default_unit is None else default_unit, name)


def make_job(args: argparse.Namespace) -> Job:
    if len(args.delimiter) != 1 or args.delimiter in "\"\r\n":
        raise UsageError("--delimiter must be a single character, not a quote or a line break")
    try:
        if args.encoding is not None:
            "".encode(args.encoding)
    except LookupError:
        raise UsageError(f"unknown encoding {args.encoding!r}") from None
    parsed = [parse_column(text) for text in args.column or []]
    if args.name and len(parsed) > 1:
        raise UsageError("--name names one column; give each column its name with -c COLUMN:UNIT:name=NAME")
    if not parsed:
        columns = [make_column("value", args.to, args.units, args.dimension, args.name, args.default_unit)]
        columns[0].column = ""
    else:
        columns = []
        for column, unit, settings in parsed:
            own = "units" in settings or "dimension" in settings
            columns.append(make_column(
                column, unit or args.to,
                settings.get("units") if own else args.units,
                settings.get("dimension") if own else args.dimension,
                settings.get("name", args.name), args.default_unit,
            ))
    return Job(columns, args.errors, args.require_unit, not args.no_header, args.delimiter, args.nan_text,
               conversion_options(args), line_mode=not parsed, encoding=args.encoding, suffix=args.suffix)


def list_units(dimension: str) -> str:
    table = CATALOGUE.dimension(dimension) if dimension else CATALOGUE
    lines = []
    for name in table.dimensions:
        lines.append(f"{name}:")
        for unit in table.dimension(name).units():
            others = ", ".join(unit.keys[1:])
            lines.append(f"  {unit.symbol:<10} {others}".rstrip())
    lines.append("SI prefixes, powers, products and one quotient of these are read as well,")
    lines.append("as units and as targets: mm/s, kN·m, g/cm3, µg/dL (see docs/units.md).")
    return "\n".join(lines) + "\n"
