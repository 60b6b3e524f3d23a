"""Types of the compiled module `_kestrel_columns`.

`normalize` reads a column of texts in place: an object with the Arrow
PyCapsule interface (string, large_string, string_view or a dictionary of
them, chunked, sliced, with nulls), a 1-D numpy array of StringDType, "U" or
object, or a list. The unit arguments are those of
`_kestrel_core.fast_fused_normalize`. It returns a float64 buffer (format "d",
one value per row over all chunks) and, with reasons=True, a buffer of one
reason code per row (format "B"), else None; with summary=True also the
rows per reason and the range of the values, counted in the same pass;
with findings=True also the first rows of each reason, the unknown unit tags
and the bounds crossed; with untagged=True, last, one byte per row telling
the rows read as a number without a unit. With converted= it converts
nothing and gives the summary and findings of values and codes already made
(and with counted= the rows of the tags named). With listed=True it gives
the values as a list of floats when every row converted, else what
summary=True gives. rounding="exact" converts
each value correctly rounded from the text's exact decimal (docs/exact.md).
unit_marks=(first, second, ratio, below, words) reads foot and inch marks
("5'7\"", "6'", "69\"") as the units of two keys, under the plain number
marks, rounding="exact" and on_error_mode 1 or 2; bare=False leaves the
findings' bare rows out (and their cost).
"""

from collections.abc import Buffer, Sequence
from typing import Any, Final, Literal, Protocol, SupportsFloat, SupportsIndex, TypeAlias, TypeVar, final, overload

__all__ = ["Prepared", "live_workers", "normalize", "prepare"]

_Float: TypeAlias = SupportsFloat | SupportsIndex
_Entry = TypeVar("_Entry", bound=tuple[_Float, _Float, _Float | None, _Float | None])
_Key = TypeVar("_Key", bound=str)

class _ArrowStream(Protocol):
    def __arrow_c_stream__(self, requested_schema: Any = None, /) -> object: ...

class _ArrowArray(Protocol):
    def __arrow_c_array__(self, requested_schema: Any = None, /) -> tuple[object, object]: ...

# numpy arrays are typed through the buffer protocol they declare, so that
# the stub needs no numpy.
_Column: TypeAlias = _ArrowStream | _ArrowArray | list[Any] | Buffer

__doc__: Final[str]

#: The reason table, one row per code: (code, name, tag or None, raises under
#: mode 0, the fields of the failure message after its tag, meaning).
REASONS: Final[tuple[tuple[int, str, str | None, bool, tuple[str, ...], str], ...]]
#: The first rows of each reason that findings=True gives at most.
FINDING_ROWS: Final[int]
#: The unknown unit tags (and bounds) a task of findings=True counts at most.
FINDING_GROUPS: Final[int]

@final
class Prepared:
    """The unit tables of one unit dictionary, target and rounding, made once by `prepare`.

    Passed to `normalize` as its `unit_map`, with the same target_mult and
    target_offset, rounding omitted or the same, and exact_units None.
    Immutable; it pickles as the `prepare` call that makes it again.
    """

    @property
    def target_mult(self) -> float: ...
    @property
    def target_offset(self) -> float: ...
    @property
    def rounding(self) -> Literal["exact", "steps"]: ...
    @property
    def unit_map(self) -> dict[str, tuple[float, float, float | None, float | None]]:
        """A copy of the dictionary the tables were made from."""

def prepare(
    unit_map: dict[_Key, _Entry],
    target_mult: _Float,
    target_offset: _Float,
    rounding: Literal["exact", "steps"] = "steps",
    exact_units: dict[str, tuple[int, int, int, int]] | None = None,
) -> Prepared:
    """The tables `normalize` would build from these arguments, built once."""

#: (rows per reason code, the smallest and the largest value that is not NaN).
_Summary: TypeAlias = tuple[tuple[int, ...], float, float]
#: The findings on the failed rows: (the first 64 rows of each reason code; the
#: first 64 unknown unit tags met, as (tag, rows, first row); every bound
#: crossed, as (side code, bound, rows, first row, most extreme unbounded
#: value), in the target unit; the rows of an unknown unit whose tag is not
#: among the tags; crowded: whether a task of 16,384 rows met more than 64
#: tags, or the texts were read under number marks or from UCS-4, so that the
#: tags are those of the first rows; bare: (rows converted without a unit tag,
#: their smallest and largest value, the decades of their values and those of
#: the other converted rows, each as (decade, rows))).
_Findings: TypeAlias = tuple[
    tuple[tuple[int, ...], ...],
    tuple[tuple[str, int, int], ...],
    tuple[tuple[int, float, int, int, float], ...],
    int,
    bool,
    tuple[int, float, float, tuple[tuple[int, int], ...], tuple[tuple[int, int], ...]],
]
#: normalize's converted=: (values "d", codes "B", leave_out "B" or None[, untagged "B" or None]),
#: each one item per row.
_Converted: TypeAlias = tuple[Buffer, Buffer, Buffer | None] | tuple[Buffer, Buffer, Buffer | None, Buffer | None]

@overload
def normalize(
    column: _Column,
    unit_map: dict[_Key, _Entry] | Prepared,
    target_mult: _Float,
    target_offset: _Float,
    on_error_mode: SupportsIndex,
    require_tag: bool,
    fallback_unit_key: str,
    *,
    threads: int | None = None,
    reasons: bool = False,
    decimal: str = ".",
    thousands: str | None = None,
    summary: Literal[False] = False,
    findings: Literal[False] = False,
    rounding: Literal["exact", "steps"] = "steps",
    exact_units: dict[str, tuple[int, int, int, int]] | None = None,
    validate: bool = False,
    refused: dict[str, int] | None = None,
    converted: None = None,
    untagged: Literal[False] = False,
    counted: None = None,
    listed: Literal[False] = False,
    unit_marks: tuple[str, str, int, int, bool] | None = None,
    bare: bool = True,
) -> tuple[Buffer, Buffer | None]:
    """Each row ((value + offset) * mult) / target_mult - target_offset, as float64.

    rounding="steps" rounds each step of that formula; rounding="exact" gives
    the float nearest to the text's exact decimal times the exact factor plus
    the exact offset: those of `exact_units` (key -> (factor numerator, factor
    denominator, offset numerator, offset denominator), towards the target),
    and for every other key those of its floats' own values.

    Reason codes (REASONS): 0 converted, 1 null, 2 unreadable, 3 missing unit,
    4 unknown unit, 5 below min, 6 above max, 7 clamped, 8 invalid text,
    9 wrong dimension, 10 not text, 11 bound text. Mode 0 raises ValueError
    with the tag of `_kestrel_core` for the first failing row, its 0-based
    position counted over all chunks. `refused` maps unit tags the unit map
    does not hold to a raising code of their own (9, a unit of another
    dimension), given to their rows instead of 4.
    """

@overload
def normalize(
    column: _Column,
    unit_map: dict[_Key, _Entry] | Prepared,
    target_mult: _Float,
    target_offset: _Float,
    on_error_mode: SupportsIndex,
    require_tag: bool,
    fallback_unit_key: str,
    *,
    threads: int | None = None,
    reasons: bool = False,
    decimal: str = ".",
    thousands: str | None = None,
    summary: Literal[False] = False,
    findings: Literal[False] = False,
    rounding: Literal["exact", "steps"] = "steps",
    exact_units: dict[str, tuple[int, int, int, int]] | None = None,
    validate: bool = False,
    refused: dict[str, int] | None = None,
    converted: None = None,
    untagged: Literal[True],
    counted: None = None,
    listed: Literal[False] = False,
    unit_marks: tuple[str, str, int, int, bool] | None = None,
    bare: bool = True,
) -> tuple[Buffer, Buffer, Buffer]:
    """As above, with the codes always, and last the untagged bytes: one per
    row, 1 where the row was read as a number without a unit tag (all 0 in
    mode 0)."""

@overload
def normalize(
    column: _Column,
    unit_map: dict[_Key, _Entry] | Prepared,
    target_mult: _Float,
    target_offset: _Float,
    on_error_mode: SupportsIndex,
    require_tag: bool,
    fallback_unit_key: str,
    *,
    threads: int | None = None,
    reasons: bool = False,
    decimal: str = ".",
    thousands: str | None = None,
    summary: Literal[True],
    findings: Literal[False] = False,
    rounding: Literal["exact", "steps"] = "steps",
    exact_units: dict[str, tuple[int, int, int, int]] | None = None,
    validate: bool = False,
    refused: dict[str, int] | None = None,
    converted: None = None,
    untagged: Literal[False] = False,
    counted: None = None,
    listed: Literal[False] = False,
    unit_marks: tuple[str, str, int, int, bool] | None = None,
    bare: bool = True,
) -> tuple[Buffer, Buffer, _Summary]:
    """As above, with the codes always, and a summary made in the same pass:
    (rows per reason code, the smallest and the largest value that is not
    NaN, -0 below +0; inf and -inf when there is none)."""

@overload
def normalize(
    column: _Column,
    unit_map: dict[_Key, _Entry] | Prepared,
    target_mult: _Float,
    target_offset: _Float,
    on_error_mode: SupportsIndex,
    require_tag: bool,
    fallback_unit_key: str,
    *,
    threads: int | None = None,
    reasons: bool = False,
    decimal: str = ".",
    thousands: str | None = None,
    summary: bool = False,
    findings: Literal[False] = False,
    rounding: Literal["exact", "steps"] = "steps",
    exact_units: dict[str, tuple[int, int, int, int]] | None = None,
    validate: bool = False,
    refused: dict[str, int] | None = None,
    converted: None = None,
    untagged: Literal[False] = False,
    counted: None = None,
    listed: Literal[True],
    unit_marks: tuple[str, str, int, int, bool] | None = None,
    bare: bool = True,
) -> list[float] | tuple[Buffer, Buffer, _Summary]:
    """The values as a list of floats when every row converted (a call of a
    few items wants no more), else what summary=True gives."""

@overload
def normalize(
    column: _Column,
    unit_map: dict[_Key, _Entry] | Prepared,
    target_mult: _Float,
    target_offset: _Float,
    on_error_mode: SupportsIndex,
    require_tag: bool,
    fallback_unit_key: str,
    *,
    threads: int | None = None,
    reasons: bool = False,
    decimal: str = ".",
    thousands: str | None = None,
    summary: Literal[True],
    findings: Literal[False] = False,
    rounding: Literal["exact", "steps"] = "steps",
    exact_units: dict[str, tuple[int, int, int, int]] | None = None,
    validate: bool = False,
    refused: dict[str, int] | None = None,
    converted: None = None,
    untagged: Literal[True],
    counted: None = None,
    listed: Literal[False] = False,
    unit_marks: tuple[str, str, int, int, bool] | None = None,
    bare: bool = True,
) -> tuple[Buffer, Buffer, _Summary, Buffer]:
    """The summary, and last the untagged bytes."""

@overload
def normalize(
    column: _Column,
    unit_map: dict[_Key, _Entry] | Prepared,
    target_mult: _Float,
    target_offset: _Float,
    on_error_mode: SupportsIndex,
    require_tag: bool,
    fallback_unit_key: str,
    *,
    threads: int | None = None,
    reasons: bool = False,
    decimal: str = ".",
    thousands: str | None = None,
    summary: bool = False,
    findings: Literal[True],
    rounding: Literal["exact", "steps"] = "steps",
    exact_units: dict[str, tuple[int, int, int, int]] | None = None,
    validate: bool = False,
    refused: dict[str, int] | None = None,
    converted: None = None,
    untagged: Literal[False] = False,
    counted: None = None,
    listed: Literal[False] = False,
    unit_marks: tuple[str, str, int, int, bool] | None = None,
    bare: bool = True,
) -> tuple[Buffer, Buffer, _Summary, _Findings]:
    """As with summary=True, and the findings on the failed rows made in the
    same pass (_Findings)."""

@overload
def normalize(
    column: _Column,
    unit_map: dict[_Key, _Entry] | Prepared,
    target_mult: _Float,
    target_offset: _Float,
    on_error_mode: SupportsIndex,
    require_tag: bool,
    fallback_unit_key: str,
    *,
    threads: int | None = None,
    reasons: bool = False,
    decimal: str = ".",
    thousands: str | None = None,
    summary: bool = False,
    findings: Literal[True],
    rounding: Literal["exact", "steps"] = "steps",
    exact_units: dict[str, tuple[int, int, int, int]] | None = None,
    validate: bool = False,
    refused: dict[str, int] | None = None,
    converted: None = None,
    untagged: Literal[True],
    counted: None = None,
    listed: Literal[False] = False,
    unit_marks: tuple[str, str, int, int, bool] | None = None,
    bare: bool = True,
) -> tuple[Buffer, Buffer, _Summary, _Findings, Buffer]:
    """The summary and the findings, and last the untagged bytes."""

@overload
def normalize(
    column: _Column,
    unit_map: dict[_Key, _Entry] | Prepared,
    target_mult: _Float,
    target_offset: _Float,
    on_error_mode: SupportsIndex,
    require_tag: bool,
    fallback_unit_key: str,
    *,
    threads: int | None = None,
    reasons: bool = False,
    decimal: str = ".",
    thousands: str | None = None,
    summary: bool = False,
    findings: bool = False,
    rounding: Literal["exact", "steps"] = "steps",
    exact_units: dict[str, tuple[int, int, int, int]] | None = None,
    validate: bool = False,
    refused: dict[str, int] | None = None,
    converted: _Converted,
    untagged: bool = False,
    counted: None = None,
    listed: Literal[False] = False,
    unit_marks: tuple[str, str, int, int, bool] | None = None,
    bare: bool = True,
) -> tuple[_Summary, _Findings]:
    """No conversion: (summary, findings) of the values and codes the column
    was converted into under the same arguments (and perhaps changed after),
    its failed rows read again. Rows whose byte of leave_out (None, or one
    uint8 per row) is not zero are in the summary and the first rows, not in
    the tags, bounds or unnamed. A fourth item, the untagged bytes of the
    conversion, spares reading the converted rows again for the bare ones."""

@overload
def normalize(
    column: _Column,
    unit_map: dict[_Key, _Entry] | Prepared,
    target_mult: _Float,
    target_offset: _Float,
    on_error_mode: SupportsIndex,
    require_tag: bool,
    fallback_unit_key: str,
    *,
    threads: int | None = None,
    reasons: bool = False,
    decimal: str = ".",
    thousands: str | None = None,
    summary: bool = False,
    findings: bool = False,
    rounding: Literal["exact", "steps"] = "steps",
    exact_units: dict[str, tuple[int, int, int, int]] | None = None,
    validate: bool = False,
    refused: dict[str, int] | None = None,
    converted: _Converted,
    untagged: bool = False,
    counted: list[str] | tuple[str, ...],
    listed: Literal[False] = False,
    unit_marks: tuple[str, str, int, int, bool] | None = None,
    bare: bool = True,
) -> tuple[_Summary, _Findings, tuple[tuple[str, int, int], ...]]:
    """As above, and the (tag, rows, first row) of each tag of `counted` that
    has rows (those left out aside), whether the findings name it or not."""

@overload
def normalize(
    column: _Column,
    unit_map: dict[_Key, _Entry] | Prepared,
    target_mult: _Float,
    target_offset: _Float,
    on_error_mode: SupportsIndex,
    require_tag: bool,
    fallback_unit_key: str,
    *,
    threads: int | None = None,
    reasons: bool = False,
    decimal: str = ".",
    thousands: str | None = None,
    summary: bool = False,
    findings: bool = False,
    rounding: Literal["exact", "steps"] = "steps",
    exact_units: dict[str, tuple[int, int, int, int]] | None = None,
    validate: bool = False,
    refused: dict[str, int] | None = None,
    converted: None = None,
    untagged: bool = False,
    counted: None = None,
    listed: Literal[False] = False,
    unit_marks: tuple[str, str, int, int, bool] | None = None,
    bare: bool = True,
) -> tuple[Any, ...]:
    """With summary, findings or untagged not known to be True or False where the
    call is written: one of the tuples above."""

def validate(column: _Column, /) -> None:
    """pyarrow's full validation of a pyarrow Array or ChunkedArray, its
    failure raised as the ValueError of a malformed Arrow column; nothing for
    other columns."""

def live_workers() -> int:
    """How many worker threads of the pool are alive."""

def format_floats(values: Buffer | Any, nan_text: str = "", *, threads: int | None = None) -> tuple[Buffer, Buffer]:
    """Every float64 of `values` (a contiguous buffer of format 'd') as repr() writes it, NaN as
    nan_text: (offsets, data), the buffers of an Arrow string array of len(values) rows (int32
    offsets, or int64 when the data passes 2**31 - 1 bytes)."""

_CsvColumns: TypeAlias = Sequence[tuple[Any, Any, int, bool] | tuple[Buffer | Any, str, bool] | _ArrowArray]

@overload
def csv_rows(columns: _CsvColumns, rows: int, delimiter: str, *, threads: int | None = None,
             parts: Literal[False] = False) -> Buffer:
    """The text of `rows` CSV rows: each column (offsets, data, start, check) of an Arrow string
    array, or (values, nan_text, check) of float64 values written as repr() writes them, NaN as
    nan_text, or a record batch of string columns without nulls (all its columns, in order); a
    field is quoted only when it holds the delimiter, a quote or a line break."""
@overload
def csv_rows(columns: _CsvColumns, rows: int, delimiter: str, *, threads: int | None = None,
             parts: Literal[True]) -> tuple[Buffer, Buffer]:
    """The same text as (block, bounds): the pieces block[bounds[2k]:bounds[2k + 1]] in order (uint64
    bounds), where the rows were written, with no copy into one Buffer."""

def csv_whole_rows(data: Any, delimiter: str) -> int:
    """The bytes at the start of `data` (CSV text from the start of a row) that hold whole rows:
    just past the last row end (LF, CR LF or CR outside a quoted field), 0 when there is none."""
