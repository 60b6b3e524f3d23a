"""Types of the compiled module `_kestrel_core`.

The module takes exactly a list (or list subclass) of items and a dict (or dict
subclass) of units; numbers may be anything that converts to float. Items that
are not str are accepted and become NaN, so the list's item type is free.
"""

from typing import Final, SupportsFloat, SupportsIndex, TypeAlias, TypeVar

__all__ = ["fast_fused_normalize"]

# A number the module reads with the interpreter's float conversion.
_Float: TypeAlias = SupportsFloat | SupportsIndex

# One unit entry: (mult, offset, min or None, max or None).
_Entry = TypeVar("_Entry", bound=tuple[_Float, _Float, _Float | None, _Float | None])
_Key = TypeVar("_Key", bound=str)
_Item = TypeVar("_Item")

__doc__: Final[str]

def fast_fused_normalize(
    strings: list[_Item],
    unit_map: dict[_Key, _Entry],
    target_mult: _Float,
    target_offset: _Float,
    on_error_mode: SupportsIndex,
    require_tag: bool,
    fallback_unit_key: str,
) -> list[float]:
    """Each item ((value + offset) * mult) / target_mult - target_offset, in order.

    on_error_mode 0 raises ValueError("PARSE_ERROR|i"), ("MISSING_UNIT_TAG|i"),
    ("UNIT_ERROR|i|key"), ("AXIOM_MIN|i|value|min") or ("AXIOM_MAX|i|value|max")
    at the first bad item; 2 clamps values outside their bounds and makes other
    bad items NaN; any other mode up to 255 makes every bad item NaN.
    """
