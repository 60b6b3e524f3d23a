"""`Reason`: why an item of a column came out as it did, one small code per item.

The column module can return one code per row beside the values, computed in
the same pass (``reasons=True``); `kestrel.normalize` uses them to tell
failed and null rows apart from converted ones.
"""

from __future__ import annotations

from enum import IntEnum


class Reason(IntEnum):
    """The outcome of one item; the values are the column module's codes."""

    #: Read and converted; the value is the result.
    CONVERTED = 0
    #: Blank, "none", "nan" (any case), a null slot or an item that is not a str.
    NULL = 1
    #: Not a number followed by an optional unit.
    UNREADABLE = 2
    #: No unit given while one is required.
    MISSING_UNIT = 3
    #: A unit that is not in the table (or of another dimension).
    UNKNOWN_UNIT = 4
    #: Below the unit's minimum; NaN.
    BELOW_MIN = 5
    #: Above the unit's maximum; NaN.
    ABOVE_MAX = 6
    #: Outside the unit's bounds and brought to the bound (errors="clamp").
    CLAMPED = 7
    #: Bytes that are not UTF-8, or a lone surrogate; NaN in every mode.
    INVALID_TEXT = 8

    @property
    def has_value(self) -> bool:
        """Whether the row holds a number (converted or clamped) rather than a failure or a null."""
        return self in (Reason.CONVERTED, Reason.CLAMPED)
