"""`kestrel.spark`: normalise columns of a Spark DataFrame, audit one, and call kestrel from Spark SQL.

    >>> import kestrel.spark
    >>> frame = spark.read.parquet("measurements/")
    >>> out = kestrel.spark.normalize(frame, {"weight": "kg", "height": "m"}, errors="nan")
    >>> kestrel.spark.register(spark)   # then: SELECT normalize_unit(weight, 'kg') FROM t

`normalize` runs through `DataFrame.mapInArrow`: each Spark task gets Arrow
record batches, and `kestrel.normalize` converts each batch's text columns
in place (no pandas). What the tasks need (the columns, their target units,
the units of each target's dimension and the options) is checked on the
driver and sent to the executors once, as a broadcast variable. Inside a
task the column module uses `threads` threads, 1 by default: Spark already
runs one task per core. Give `threads=k` with `spark.task.cpus=k`.

A Spark null stays a null (no text, no reading); every other row is what
`kestrel.normalize` makes of its text, bit for bit, with NaN or (with
missing="null") a null for an item that was not converted.

Under errors="raise" a bad item fails the job with a `SparkNormalizeError`,
a `NormalizeError` that names the column, the partition and the row's
position within its partition (Spark keeps no global row order); the
driver's traceback shows it in the Python worker's part.

The workers must run the same Python minor version as the driver, with
kestrel installed: set `PYSPARK_PYTHON` (docs/spark.md).
"""

from __future__ import annotations

import functools
import pickle
from collections.abc import Iterator, Mapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Unpack

try:
    import pyspark  # noqa: F401  # only to say which extra is missing
except ImportError:
    raise ImportError("kestrel.spark needs pyspark; install it with: pip install 'kestrel[spark]'") from None

from kestrel.tally import Report, Tally
from kestrel.catalogue import CATALOGUE
from kestrel.normalize import Missing, normalize as normalize_column
from kestrel.core import MODES, Policy, RawUnits, Rounding, check_rounding, prepare
from kestrel.dask import _narrowed
from kestrel.errors import NormalizeError, shifted_tag
from kestrel.options import TextOptionArguments, TextOptions
from kestrel.units import UnitTable

if TYPE_CHECKING:
    import pyarrow as pa
    from pyspark.sql import Column, DataFrame, SparkSession

__all__ = ["ColumnArguments", "SparkNormalizeError", "audit", "normalize", "register"]


class ColumnArguments(TextOptionArguments, total=False):
    """The arguments of one column of `normalize`: `to`, and any option to give it alone."""

    to: str
    units: UnitTable | RawUnits
    errors: Policy
    require_unit: bool
    default_unit: str | None
    missing: Missing
    rounding: Rounding


class SparkNormalizeError(NormalizeError):
    """A `NormalizeError` in column `column` of partition `partition`; `index` counts rows within the partition."""

    def __init__(self, tag: str, text: object = None, column: str = "", partition: int = -1) -> None:
        super().__init__(tag, text)
        self.column = column
        self.partition = partition
        where = f"column {column!r}, " if column else ""
        self.args = (f"{where}partition {partition}, {self.args[0]}",)

    def __reduce__(self) -> tuple[type[SparkNormalizeError], tuple[str, object, str, int]]:  # type: ignore[override]
        return (type(self), (self.tag, self.text, self.column, self.partition))


@dataclass(frozen=True)
class _Job:
    """One column to convert, as a task does it: the arguments of `kestrel.normalize` for it."""

    source: str
    result: str
    to: str
    units: UnitTable | dict[str, Any]
    errors: Policy
    require_unit: bool
    default_unit: str | None
    missing: Missing
    rounding: Rounding = "exact"
    texts: dict[str, Any] = field(default_factory=dict)


@dataclass(frozen=True)
class _Plan:
    """What every task of one `normalize` needs, sent to the executors once."""

    jobs: tuple[_Job, ...]
    #: The names of the output's columns, in order; a job's result replaces its source or comes last.
    names: tuple[str, ...]
    threads: int | None


def _column_arguments(name: str, given: str | ColumnArguments, defaults: dict[str, Any]) -> dict[str, Any]:
    if isinstance(given, str):
        return {**defaults, "to": given}
    if not isinstance(given, Mapping) or "to" not in given:
        raise TypeError(f"column {name!r}: give its target unit, or a dict of arguments with 'to', not {given!r}")
    return {**defaults, **given}


def _job(name: str, result: str, arguments: dict[str, Any]) -> _Job:
    """One column's arguments, checked as `kestrel.normalize` checks them, before anything runs."""
    known = set(ColumnArguments.__annotations__) | set(TextOptionArguments.__annotations__)
    unknown = sorted(set(arguments) - known)
    if unknown:
        raise TypeError(f"column {name!r}: unknown arguments {', '.join(unknown)}")
    to, units, errors = arguments["to"], arguments.get("units", CATALOGUE), arguments.get("errors", "raise")
    default_unit, missing = arguments.get("default_unit"), arguments.get("missing", "nan")
    given = {k: v for k, v in arguments.items() if k in TextOptionArguments.__annotations__}
    options = TextOptions.of(given)  # type: ignore[arg-type]  # refuses bad marks here, on the driver
    # The options as read (an iterable of na_values becomes a set), which every task can read again.
    texts = {k: getattr(options, k) for k in given}
    prepared, _ = prepare(to, units, errors, default_unit)
    if missing not in ("nan", "null"):
        raise ValueError(f"missing must be 'nan' or 'null', not {missing!r}")
    rounding = arguments.get("rounding", "exact")
    check_rounding(rounding)
    narrowed = _narrowed(units, to) if isinstance(units, UnitTable) else dict(prepared.unit_map)
    return _Job(name, result, to, narrowed, errors, bool(arguments.get("require_unit", False)), default_unit,
                missing, rounding, texts)


def _is_text(data_type: Any) -> bool:
    from pyspark.sql.types import CharType, StringType, VarcharType

    return isinstance(data_type, (StringType, VarcharType, CharType))


@dataclass(frozen=True)
class _Sent:
    """A value the tasks read: through a broadcast variable, or carried by each task where the session
    has none (Spark Connect)."""

    broadcast: Any = None
    value: Any = None

    def get(self) -> Any:
        return self.broadcast.value if self.broadcast is not None else self.value


def _share(session: SparkSession, value: object) -> _Sent:
    """`value` sent to the executors once, as a broadcast variable, where the session can."""
    try:
        context = session.sparkContext
    except Exception:  # Spark Connect has no SparkContext; the value then goes with each task
        return _Sent(value=value)
    return _Sent(broadcast=context.broadcast(value))


def _partition_id() -> int:
    from pyspark import TaskContext

    context = TaskContext.get()
    return context.partitionId() if context is not None else -1


def _convert(job: _Job, texts: pa.Array[Any], start: int, threads: int | None) -> pa.Array[Any]:
    """One batch's column converted; a Spark null stays null; a bad item raises naming where it is."""
    import pyarrow as pa
    import pyarrow.compute as pc

    try:
        values: pa.Array[Any] = normalize_column(
            texts, job.to, units=job.units, errors=job.errors, require_unit=job.require_unit,
            default_unit=job.default_unit, missing=job.missing, threads=threads, rounding=job.rounding, **job.texts,
        )
    except NormalizeError as error:
        raise SparkNormalizeError(shifted_tag(error.tag, start), error.text, job.source, _partition_id()) from None
    if job.missing == "nan" and texts.null_count:
        if texts.offset == 0:  # the texts' own validity bitmap, without a copy
            shared: pa.Array[Any] = pa.Array.from_buffers(
                pa.float64(), len(texts), [texts.buffers()[0], values.buffers()[1]], null_count=texts.null_count)
            return shared
        kept: pa.Array[Any] = pc.if_else(texts.is_valid(), values, pa.scalar(None, pa.float64()))
        return kept
    return values


def _convert_batches(shared: _Sent, batches: Iterator[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
    """The task of `normalize`: each record batch with its converted columns."""
    import pyarrow as pa

    plan: _Plan = shared.get()
    start = 0
    for batch in batches:
        arrays = {name: batch.column(name) for name in batch.schema.names}
        for job in plan.jobs:
            arrays[job.result] = _convert(job, batch.column(job.source), start, plan.threads)
        yield pa.RecordBatch.from_arrays([arrays[name] for name in plan.names], names=list(plan.names))
        start += batch.num_rows


def normalize(
    df: DataFrame,
    columns: Mapping[str, str | ColumnArguments],
    *,
    units: UnitTable | RawUnits = CATALOGUE,
    errors: Policy = "raise",
    require_unit: bool = False,
    default_unit: str | None = None,
    missing: Missing = "nan",
    rounding: Rounding = "exact",
    suffix: str = "_{to}",
    replace: bool = False,
    threads: int | None = 1,
    **texts: Unpack[TextOptionArguments],
) -> DataFrame:
    """`df` with each text column of `columns` converted into its target unit, as a `double` column.

    `columns` maps a column name to its target unit ("kg"), or to a dict of
    arguments with "to" and any of the keyword options for that column alone
    ({"to": "kg", "errors": "nan", "default_unit": "g"}). The options are
    those of `kestrel.normalize`. Each result is added as the column
    `name + suffix`, where "{to}" in `suffix` stands for the target unit
    ("weight" -> "weight_kg"); with `replace=True` it takes the text column's
    place and name instead. Everything is checked here, on the driver; the
    result is lazy, like any DataFrame.
    """
    from pyspark.sql.types import DoubleType, StructField, StructType

    if not columns:
        raise ValueError("columns must name at least one column")
    if threads is not None and (isinstance(threads, bool) or not isinstance(threads, int) or threads < 1):
        raise ValueError(f"threads must be a positive int or None, not {threads!r}")
    defaults: dict[str, Any] = {"units": units, "errors": errors, "require_unit": require_unit,
                                "default_unit": default_unit, "missing": missing, "rounding": rounding, **texts}
    schema = df.schema
    fields = {f.name: f for f in schema.fields}
    names = [f.name for f in schema.fields]
    if len(fields) != len(names):
        twice = sorted({n for n in names if names.count(n) > 1})
        raise ValueError(f"the DataFrame has several columns named {', '.join(map(repr, twice))}; rename them first")
    jobs = []
    for name, given in columns.items():
        if name not in fields:
            raise ValueError(f"no column {name!r} in the DataFrame (it has {', '.join(map(repr, names))})")
        if not _is_text(fields[name].dataType):
            raise TypeError(f"column {name!r} holds {fields[name].dataType.simpleString()}, not text; "
                            f"cast it to string first")
        arguments = _column_arguments(name, given, defaults)
        result = name if replace else name + suffix.replace("{to}", str(arguments["to"]))
        if not replace:
            if result in fields or result in names:
                raise ValueError(f"column {name!r}: the result column {result!r} is already there; "
                                 f"give another suffix, or replace=True")
            names.append(result)
        jobs.append(_job(name, result, arguments))
    out = StructType([
        StructField(n, DoubleType(), True) if n in {j.result for j in jobs} else fields[n] for n in names
    ])
    plan = _Plan(tuple(jobs), tuple(names), threads)
    return df.mapInArrow(functools.partial(_convert_batches, _share(df.sparkSession, plan)), out)


# ---------------------------------------------------------------------------
# Spark SQL


@dataclass(frozen=True)
class _Function:
    """What the SQL function converts with: one units table and the options, for any target."""

    units: UnitTable | dict[str, Any]
    errors: Policy
    require_unit: bool
    default_unit: str | None
    missing: Missing
    rounding: Rounding
    threads: int | None
    texts: dict[str, Any]


def _convert_targets(function: _Function, texts: pa.Array[Any], targets: pa.Array[Any], start: int) -> pa.Array[Any]:
    """The SQL function on one batch (row `start` of its partition on): each run of rows with the same
    target converted at once."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if isinstance(texts, pa.ChunkedArray):
        texts = texts.combine_chunks()
    if isinstance(targets, pa.ChunkedArray):
        targets = targets.combine_chunks()
    n = len(texts)
    # A literal target ('kg') is the same on every row: one run, one call.
    starts = [0]
    if n > 1 and (targets.null_count or pc.count_distinct(targets).as_py() > 1):
        differs: Any = pc.not_equal(targets.slice(1), targets.slice(0, n - 1))
        changed: Any = pc.fill_null(differs, pa.scalar(True))
        starts += [i + 1 for i in pc.indices_nonzero(changed).to_pylist()]
    pieces: list[pa.Array[Any]] = []
    for first, stop in zip(starts, starts[1:] + [n]):
        run, to = texts.slice(first, stop - first), targets[first].as_py() if n else None
        if to is None:
            pieces.append(pa.nulls(len(run), pa.float64()))
            continue
        job = _Job("", "", to, function.units, function.errors, function.require_unit, function.default_unit,
                   function.missing, function.rounding, function.texts)
        pieces.append(_convert(job, run, start + first, function.threads))
    return pieces[0] if len(pieces) == 1 else pa.concat_arrays(pieces)


def register(
    spark: SparkSession,
    name: str = "normalize_unit",
    *,
    units: UnitTable | RawUnits = CATALOGUE,
    errors: Policy = "raise",
    require_unit: bool = False,
    default_unit: str | None = None,
    missing: Missing = "nan",
    rounding: Rounding = "exact",
    threads: int | None = 1,
    **texts: Unpack[TextOptionArguments],
) -> Any:
    """Register the SQL function `name(text, unit)`: the text converted into the unit, a double.

    After it, ``SELECT normalize_unit(weight, 'kg') FROM t`` works. The options
    are fixed here, at registration (register another name for other ones);
    the target is the function's second argument, usually a literal, and a
    null target gives nulls. The function is an Arrow UDF: Spark hands it
    Arrow batches. Returns the function, to use in DataFrame code as well.
    """
    import pyarrow as pa
    from pyspark.sql.pandas.functions import arrow_udf

    options = TextOptions.of(texts)
    if errors not in MODES:
        raise ValueError(f"errors must be 'raise', 'nan' or 'clamp', not {errors!r}")
    if missing not in ("nan", "null"):
        raise ValueError(f"missing must be 'nan' or 'null', not {missing!r}")
    check_rounding(rounding)
    if default_unit is not None and default_unit not in units:
        raise ValueError(f"unknown default unit {default_unit!r}")
    table = units if isinstance(units, UnitTable) else dict(units)
    read = {k: getattr(options, k) for k in texts}  # as read: an iterable of na_values becomes a set
    function = _Function(table, errors, bool(require_unit), default_unit, missing, rounding, threads, read)
    shared = _share(spark, function)

    def convert(batches: Iterator[tuple[pa.Array[Any], pa.Array[Any]]]) -> Iterator[pa.Array[Any]]:
        function, start = shared.get(), 0
        for texts, targets in batches:
            yield _convert_targets(function, texts, targets, start)
            start += len(texts)

    # Spark reads the kind of UDF from the hints, which must be the types themselves here.
    convert.__annotations__ = {"batches": Iterator[tuple[pa.Array, pa.Array]],  # type: ignore[type-arg]
                               "return": Iterator[pa.Array]}  # type: ignore[type-arg]
    # (pyspark's stub has the iterator form take a tuple rather than an iterator of tuples)
    return spark.udf.register(name, arrow_udf(convert, "double"))  # type: ignore[call-overload]


# ---------------------------------------------------------------------------
# Audit


def _tally_batches(shared: _Sent, batches: Iterator[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
    """The task of `audit`: one row with the partition's tally, pickled."""
    import pyarrow as pa

    tally: Tally = pickle.loads(shared.get())
    for batch in batches:
        tally.add_column(batch.column(0))
    yield pa.RecordBatch.from_arrays([pa.array([_partition_id()], pa.int32()), pa.array([pickle.dumps(tally)], pa.binary())],
                                     names=["partition", "tally"])


def audit(
    df: DataFrame,
    column: str | Column,
    to: str,
    *,
    units: UnitTable | RawUnits = CATALOGUE,
    errors: Policy = "raise",
    require_unit: bool = False,
    default_unit: str | None = None,
    threads: int | None = 1,
    top: int = 10,
    examples: int = 3,
    **texts: Unpack[TextOptionArguments],
) -> Report:
    """The `kestrel.audit` report of one text column of `df`, counted partition by partition.

    Each task adds up its partition's batches; the driver merges the
    partitions' tallies in partition order. A row's position in the report
    counts over the partitions in that order, as `df.collect()` lists the
    rows. Runs a Spark job; never raises for a bad item.
    """
    from pyspark.sql.types import BinaryType, IntegerType, StructField, StructType

    reading = TextOptions.of(texts)
    arguments, fallback = prepare(to, units, errors, default_unit)
    selected = df.select(column)
    if not _is_text(selected.schema.fields[0].dataType):
        raise TypeError(f"the column holds {selected.schema.fields[0].dataType.simpleString()}, not text; "
                        f"cast it to string first")
    narrowed = _narrowed(units, to) if isinstance(units, UnitTable) else dict(arguments.unit_map)
    mode = MODES["clamp"] if errors == "clamp" else MODES["nan"]
    empty = Tally(to, errors, arguments, fallback, bool(require_unit), mode=mode, reading=reading, units=narrowed,
                  top=top, examples=examples, threads=threads)
    out = StructType([StructField("partition", IntegerType()), StructField("tally", BinaryType())])
    task = functools.partial(_tally_batches, _share(df.sparkSession, pickle.dumps(empty)))
    rows = sorted(selected.mapInArrow(task, out).collect(), key=lambda row: row["partition"])
    for row in rows:
        empty.merge(pickle.loads(row["tally"]))
    return empty.report()
