"""One run of the command line: the source, the conversion of each batch, the sink, and `main`.

The input is read in batches, each batch's columns are converted by the
column module and written out, the reading, the conversion and the writes
overlapping on threads of their own with a few batches between them
(kestrel.cli.pipeline), so memory stays bounded by a few batches whatever
the size of the file. Nothing is put in place until
the whole input has converted (kestrel.cli.output). When the reader needs
a larger block, or a Parquet column typed from the first batch turns out
to hold text, the run starts again from the first byte (sources.Retry).
"""

from __future__ import annotations

import os
import resource
import sys
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Literal

from kestrel.cli.arguments import ColumnJob, Job, build_parser, list_units, make_job
from kestrel.cli.failures import (
    BAD_DATA,
    BAD_USAGE,
    INSTALL_HINT,
    InputError,
    Interrupted,
    UsageError,
    ambiguous_column,
    cannot_write,
    name_taken,
    out_of_memory,
    where,
)
from kestrel.cli.output import Output, check_target, signals_end_the_run
from kestrel.cli.pipeline import Writer, read_ahead
from kestrel.cli.report import print_reports, tally_for, write_report_json
from kestrel.cli.sinks import CsvSink, ParquetSink, Sink
from kestrel.cli.sources import CsvSource, LineSource, ParquetSource, Retry, Source, blocks, spool_stdin
from kestrel.cli.sources import csv as csv_source
from kestrel.core import MODES
from kestrel.errors import NormalizeError, failure_of, quote
from kestrel.progress import Progress
from kestrel.reasons import first_raising
from kestrel.tag_pass import tags_unnamed, with_read_tags
from kestrel.tally import Tally

Format = Literal["csv", "parquet"]


def memory_limit() -> int | None:
    """The address-space limit the process runs under (ulimit -v, prlimit --as), or None."""
    try:
        soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    except (OSError, ValueError):
        return None
    return None if soft == resource.RLIM_INFINITY else int(soft)


def _address_space() -> int:
    """The bytes of address space the process holds now (VmSize), 0 where that cannot be read."""
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    return 0


def import_arrow() -> Any:
    try:
        import numpy  # noqa: F401
        import pyarrow as pa
        import pyarrow.compute  # noqa: F401
        import pyarrow.csv  # noqa: F401
    except ImportError:
        raise InputError(INSTALL_HINT) from None
    limit = memory_limit()
    if limit is not None:
        # Under a limit: the system's allocator (jemalloc reserves address space ahead), fewer
        # threads, each of which holds blocks of its own, and no block of the reader larger
        # than a sixteenth of the room the limit leaves (pyarrow ends the process when a block cannot be had).
        pa.set_memory_pool(pa.system_memory_pool())
        pa.set_cpu_count(min(2, pa.cpu_count()))
        pa.set_io_thread_count(2)
        blocks.MAX_BLOCK = min(blocks.MAX_BLOCK, max(1 << 20, (limit - _address_space()) // 16))
        blocks.CHECK_ROOM = True
    else:
        try:
            # jemalloc hands freed batches back to the system sooner than the default pool, and at
            # once with no decay time: batches come and go at hundreds of MB a second, and pages
            # kept for a second would double the run's memory (bench/cli.py).
            pa.set_memory_pool(pa.jemalloc_memory_pool())
            pa.jemalloc_set_decay_ms(0)
        except (NotImplementedError, AttributeError, pa.ArrowException):
            pass
    return pa


def column_index(names: list[str] | None, column: str) -> int:
    """The position of a column given by name (refused when several have it) or by number from 1."""
    if names is not None and column in names:
        numbers = [i + 1 for i, name in enumerate(names) if name == column]
        if len(numbers) > 1:
            raise ambiguous_column(column, numbers)
        return numbers[0] - 1
    if column.isdigit() and int(column) >= 1:
        return int(column) - 1
    if names is None:
        raise UsageError(f"--column must be a number from 1 when the input has no header, not {column!r}")
    shown = ", ".join(quote(h) for h in names)
    raise UsageError(f"no column {quote(column)} in the header (columns: {shown})")


def format_of(path: str | None, given: str | None) -> Format:
    if given is not None:
        return "parquet" if given == "parquet" else "csv"
    if path and path != "-" and Path(path).suffix.lower() in (".parquet", ".pq"):
        return "parquet"
    return "csv"


@dataclass
class Run:
    """One conversion: the job, its input and output, and the tallies of --report."""

    job: Job
    input_path: str
    output: str | None
    input_format: Format
    output_format: Format
    show_progress: bool
    report: bool
    report_json: str | None = None
    print_report: bool = False
    tallies: list[Tally] = field(default_factory=list)

    @property
    def input_label(self) -> str:
        return "standard input" if self.input_path == "-" else self.input_path

    def execute(self) -> None:
        pa = import_arrow()
        self._check_paths()
        out = Output(None if self.output in (None, "-") else self.output)
        report_out = Output(self.report_json) if self.report_json else None
        try:
            path = self._input_file()
            block, as_text, as_bytes = csv_source.CHUNK_BYTES, frozenset[int](), False
            while True:
                try:
                    self._run_once(pa, path, out, block, as_text, as_bytes)
                    break
                except Retry as retry:
                    out.reset()
                    block = retry.block or block
                    as_text = as_text | {retry.as_text} if retry.as_text is not None else as_text
                    as_bytes = as_bytes or retry.as_bytes
                except InputError:
                    self._reports(report_out)  # what was read up to the failure
                    raise
            self._reports(report_out)
            try:
                out.place()
            except BaseException:
                if report_out is not None:
                    report_out.unplace()
                raise
        except OSError as error:
            if isinstance(error, BrokenPipeError):
                raise
            raise cannot_write(out.label, error) from None
        finally:
            out.discard()
            if report_out is not None:
                report_out.discard()

    def _reports(self, report_out: Output | None) -> None:
        if not self.tallies:
            return
        if self.print_report:
            print_reports(self.job.columns, self.tallies)
        if report_out is not None:
            write_report_json(report_out.file, self.input_path, self.job.columns, self.tallies)
            report_out.place()

    def _check_paths(self) -> None:
        if self.report_json:
            check_target(self.report_json)
        if not self.output or self.output == "-":
            return
        target = Path(self.output)
        check_target(self.output)
        if self.input_path != "-":
            try:
                same = target.exists() and os.path.samefile(self.input_path, target)
            except OSError:
                same = False
            if same or Path(self.input_path).resolve() == target.resolve():
                raise UsageError(f"the output {self.output} is the input; write to another file")

    def _input_file(self) -> str:
        if self.input_path == "-":
            return "-" if self.input_format == "parquet" else spool_stdin()
        if not os.path.exists(self.input_path):
            raise UsageError(f"cannot open {self.input_path}: no such file")
        if os.path.isdir(self.input_path):
            raise UsageError(f"cannot open {self.input_path}: a directory")
        return self.input_path

    def _source(self, pa: Any, path: str, block: int, as_text: frozenset[int], as_bytes: bool) -> Source:
        label = self.input_label
        if self.input_format == "parquet":
            parquet = ParquetSource(pa, path, label)
            if self.output_format == "csv":
                parquet.check_for_csv()
            return parquet
        if self.job.line_mode:
            return LineSource(pa, path, label, self.job.encoding)
        limited = memory_limit() is not None
        return CsvSource(pa, path, label, self.job.delimiter, self.job.header, self.job.encoding,
                         block=min(block, blocks.MAX_BLOCK), as_text=as_text, threads=not limited,
                         as_bytes=as_bytes)

    def _place(self, source: Source) -> list[str]:
        """Finds each column of the job in the input; returns the output's column names."""
        header = self.job.header or isinstance(source, ParquetSource)
        names = list(source.names) if header else None
        for c in self.job.columns:
            if self.job.line_mode:
                c.index, c.label = 0, "value"
                continue
            c.index = column_index(names, c.column)
            if c.index >= len(source.names):
                raise UsageError(f"no column {c.column} in the input: its rows have {len(source.names)} fields")
            c.label = names[c.index] if names is not None else c.column
            if isinstance(source, ParquetSource):
                self._check_text(source, c)
        given = list(source.names) if header else [f"f{i}" for i in range(len(source.names))]
        suffix = self.job.suffix
        new = [c.name or (f"{c.label}{suffix}" if suffix is not None else f"{c.label}_{c.to}") for c in self.job.columns]
        taken = set(given) if header or self.output_format == "parquet" else set()
        for k, name in enumerate(new):
            if name in taken or name in new[:k]:
                raise name_taken(name)
        return [*given, *new]

    @staticmethod
    def _check_text(source: ParquetSource, c: ColumnJob) -> None:
        import pyarrow as pa

        kind = source.schema.field(c.index).type
        value = kind.value_type if pa.types.is_dictionary(kind) else kind
        if not (pa.types.is_string(value) or pa.types.is_large_string(value) or pa.types.is_string_view(value)
                or pa.types.is_binary(value) or pa.types.is_large_binary(value)):
            raise UsageError(f"column {quote(c.label)} holds {kind}, not text")

    def _run_once(self, pa: Any, path: str, out: Output, block: int, as_text: frozenset[int], as_bytes: bool) -> None:
        source = self._source(pa, path, block, as_text, as_bytes)
        try:
            self._convert(pa, source, out)
        finally:
            source.close()

    def _convert(self, pa: Any, source: Source, out: Output) -> None:
        names = self._place(source)
        if self.report:
            self.tallies = [tally_for(self.job, c) for c in self.job.columns]
        # Under a memory limit, no thread of the run's own (each holds a stack and blocks of its own).
        serial = memory_limit() is not None
        sink: Sink
        if self.output_format == "parquet":
            sink = ParquetSink(pa, out.file, Writer(serial))
        else:
            sink = CsvSink(pa, out.file, self.job.delimiter, self.job.nan_text, self.job.header or self.job.line_mode,
                           Writer(serial))
        progress = Progress(sys.stderr, source.progress()[1]) if self.show_progress else None
        try:
            sink.begin(names)
            self._batches(source, sink, progress, serial)
            sink.finish()
        finally:
            sink.close()
            if progress is not None:
                progress.close()

    def _batches(self, source: Source, sink: Sink, progress: Progress | None, serial: bool) -> None:
        job = self.job
        errors_mode = MODES[job.errors]
        mode = errors_mode if not self.report else (MODES["clamp"] if job.errors == "clamp" else MODES["nan"])
        calls = [c.call(mode, job.require_unit, job.reading) for c in job.columns]
        kept = [(i, name) for i, name in enumerate(source.names)] if not job.line_mode else [(0, "value")]
        # Closed as soon as the loop ends, however it ends, so that the reader's thread is stopped and
        # joined before the run goes on (a run that starts again opens the input anew).
        batches = read_ahead(source.batches(), source.stop, serial)
        try:
            for batch in batches:
                converted, failures = [], []
                for number, (c, call) in enumerate(zip(job.columns, calls)):
                    texts = source.text(batch, c.index, c.label)
                    try:
                        summary = findings = None
                        if self.report and call.mode != 0:  # the slow reader too, with its findings
                            item_at = lambda i: texts[i].as_py()  # noqa: E731
                            data, codes, summary, findings = call.run_summarised(texts, item_at=item_at)
                            # Tags the table's reader reads (kestrel.tag_pass), counted as normalize reads them.
                            tally = self.tallies[number]
                            extended = with_read_tags(c.units, c.to, tally.arguments, summary, findings)
                            if extended is not None:
                                tally.arguments, refused = extended
                                refused = {**(call.refused or {}), **refused}  # and those of earlier batches
                                calls[number] = call = call._replace(unit_map=tally.arguments.unit_map,
                                                                     refused=refused)
                                data, codes, summary, findings = call.run_summarised(texts, item_at=item_at)
                            elif tags_unnamed(c.units, summary, findings):
                                data, codes, summary, findings = call.run_found(texts, item_at=item_at)
                            slow = None
                        else:
                            data, codes = call.run(texts, reasons=self.report)
                            slow = call.finish(data, codes, lambda i: texts[i].as_py())
                        if slow is not None:
                            failures.append((slow.index, number, NormalizeError(slow, texts[slow.index].as_py(), None, call.why(slow))))
                            continue
                    except MemoryError:
                        raise out_of_memory(f"to convert column {quote(c.label)}") from None
                    except ValueError as error:
                        failures.append(self._failed(error, number, texts, call))
                        continue
                    if self.report:
                        assert codes is not None
                        self.tallies[number].add(texts, data, codes, summary, findings)
                        if job.errors == "raise":
                            failure = _first_failure(codes, number, texts, call)
                            if failure is not None:
                                failures.append(failure)
                    converted.append(data)
                if failures:
                    row, number, bad = min(failures, key=lambda f: (f[0], f[1]))
                    c = job.columns[number]
                    place = source.place(batch.first + row)
                    shown = place if job.line_mode else where(place, column=c.label)
                    raise InputError(f"{shown}: {quote(bad.text)}: {bad.reason}")
                sink.write(source, batch, kept, converted)
                if progress is not None:
                    progress.update(source.progress()[0])
        finally:
            batches.close()

    def _failed(self, error: ValueError, number: int, texts: Any, call: Any) -> tuple[int, int, NormalizeError]:
        fields = failure_of(error)
        if fields is None:
            raise InputError(f"column {quote(self.job.columns[number].label)}: {error}") from None
        # call.why: a tag of another dimension says so, an unknown one names the nearest spellings.
        return fields.index, number, NormalizeError(fields, texts[fields.index].as_py(), None, call.why(fields))


def _first_failure(codes: Any, number: int, texts: Any, call: Any) -> tuple[int, int, NormalizeError] | None:
    """Under --errors raise with --report: the first row that would have stopped the run."""
    row = first_raising(memoryview(codes))
    if row is None:
        return None
    text = texts[row].as_py()
    failure = call.row_failure(text, row)
    return row, number, NormalizeError(failure, text, None, call.why(failure))


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        with signals_end_the_run():
            if args.list_units is not None:
                try:
                    sys.stdout.write(list_units(args.list_units))
                except ValueError as error:
                    raise UsageError(str(error)) from None
                return 0
            job = make_job(args)
            show = args.progress == "always" or (args.progress == "auto" and sys.stderr.isatty())
            run = Run(job, args.input, args.output, format_of(args.input, args.input_format),
                      format_of(args.output, args.format), show, report=bool(args.report or args.report_json),
                      report_json=args.report_json, print_report=args.report)
            run.execute()
        return 0
    except UsageError as error:
        print(f"kestrel: {error} (see kestrel --help)", file=sys.stderr)
        return BAD_USAGE
    except InputError as error:
        print(f"kestrel: {error}", file=sys.stderr)
        return BAD_DATA
    except MemoryError:
        print(f"kestrel: {out_of_memory('for this run')}", file=sys.stderr)
        return BAD_DATA
    except (RuntimeError, ImportError) as error:
        # A thread's stack or a library's pages that a memory limit leaves no room for.
        if not isinstance(error, ImportError) and "thread" not in str(error):
            raise
        if isinstance(error, ImportError) and "map segment" not in str(error):
            raise
        print(f"kestrel: {out_of_memory('to start')}", file=sys.stderr)
        return BAD_DATA
    except OSError as error:
        if isinstance(error, BrokenPipeError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        else:
            print(f"kestrel: {error}", file=sys.stderr)
        return BAD_DATA
    except KeyboardInterrupt:
        return 130
    except Interrupted as stop:
        return 128 + stop.signum
