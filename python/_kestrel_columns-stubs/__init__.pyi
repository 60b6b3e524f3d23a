"""Types of the compiled module `_kestrel_columns`.

`normalize` reads a column of texts in place: an object with the Arrow
PyCapsule interface (string, large_string, string_view or a dictionary of
them, chunked, sliced, with nulls), a 1-D numpy array of StringDType, "U" or
object, or a list. The unit arguments are those of
`_kestrel_core.fast_fused_normalize`. It returns a float64 buffer (format "d",
one value per row over all chunks) and, with reasons=True, a buffer of one
reason code per row (format "B"), else None; with summary=True also the
rows per reason and the range of the values, counted in the same pass.
"""

from collections.abc import Buffer
from typing import Any, Final, Literal, Protocol, SupportsFloat, SupportsIndex, TypeAlias, TypeVar, overload

__all__ = ["live_workers", "normalize"]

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

@overload
def normalize(
    column: _Column,
    unit_map: dict[_Key, _Entry],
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
) -> tuple[Buffer, Buffer | None]:
    """Each row ((value + offset) * mult) / target_mult - target_offset, as float64.

    Reason codes: 0 converted, 1 null, 2 unreadable, 3 missing unit, 4 unknown
    unit, 5 below min, 6 above max, 7 clamped, 8 invalid text. Mode 0 raises
    ValueError with the tag of `_kestrel_core` for the first failing row, its
    0-based position counted over all chunks.
    """

@overload
def normalize(
    column: _Column,
    unit_map: dict[_Key, _Entry],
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
) -> tuple[Buffer, Buffer, tuple[tuple[int, ...], float, float]]:
    """As above, with the codes always, and a summary made in the same pass:
    (rows per reason code, the smallest and the largest value that is not
    NaN, -0 below +0; inf and -inf when there is none)."""

def live_workers() -> int:
    """How many worker threads of the pool are alive."""
