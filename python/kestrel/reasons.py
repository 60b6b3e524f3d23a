"""`Reason`: why an item of a column came out as it did, one small code per item.

The column module can return one code per row beside the values, computed in
the same pass (``reasons=True``); `kestrel.normalize` uses them to tell
failed and null rows apart from converted ones.

`Reason` is built from the column module's reason table
(``_kestrel_columns.REASONS``, written once in ``kestrel_src/engine/reasons.hpp``):
each member has its `tag` (the tag of its failure message, None when it has
none), whether ``errors="raise"`` `raises` it, the `fields` its message
carries and what it means. A reason added there is a member here with no
change; the list of members under TYPE_CHECKING only names them for type
checkers (a test checks that it matches the table).
"""

from __future__ import annotations

import functools
from enum import IntEnum
from typing import TYPE_CHECKING

from kestrel._engine import columns as _kestrel_columns

#: The first rows of each reason and the unknown unit tags (and bounds) that
#: the column module's findings hold at most.
FINDING_ROWS: int = _kestrel_columns.FINDING_ROWS
FINDING_GROUPS: int = _kestrel_columns.FINDING_GROUPS

#: code -> (tag, raises, fields, meaning), from the column module.
_ROWS: dict[int, tuple[str | None, bool, tuple[str, ...], str]] = {
    code: (tag, raises, fields, meaning) for code, _, tag, raises, fields, meaning in _kestrel_columns.REASONS
}


class _ReasonBase(IntEnum):
    @property
    def tag(self) -> str | None:
        """The tag of the reason's failure message ("UNIT_ERROR", ...), or None when it has none."""
        return _ROWS[self][0]

    @property
    def raises(self) -> bool:
        """Whether ``errors="raise"`` raises for a row of this reason."""
        return _ROWS[self][1]

    @property
    def fields(self) -> tuple[str, ...]:
        """The fields of the failure message after its tag ("index", "unit", "value", "bound")."""
        return _ROWS[self][2]

    @property
    def meaning(self) -> str:
        """What the reason means, in a few words."""
        return _ROWS[self][3]

    @property
    def has_value(self) -> bool:
        """Whether the row holds a number (converted or clamped) rather than a failure or a null."""
        return self.name in ("CONVERTED", "CLAMPED")


if TYPE_CHECKING:
    import re

    class Reason(_ReasonBase):
        """The outcome of one item; the values are the column module's codes."""

        CONVERTED = 0
        NULL = 1
        UNREADABLE = 2
        MISSING_UNIT = 3
        UNKNOWN_UNIT = 4
        BELOW_MIN = 5
        ABOVE_MAX = 6
        CLAMPED = 7
        INVALID_TEXT = 8
        WRONG_DIMENSION = 9
        NOT_TEXT = 10
        BOUND_TEXT = 11

else:
    Reason = _ReasonBase("Reason", [(name.upper(), code) for code, name, *_ in _kestrel_columns.REASONS],
                         module=__name__, qualname="Reason")
    Reason.__doc__ = "The outcome of one item; the values are the column module's codes."

#: The reasons ``errors="raise"`` raises.
RAISING: frozenset[Reason] = frozenset(r for r in Reason if r.raises)


def first_raising(codes: memoryview) -> int | None:
    """The first row of `codes` (one uint8 reason code per row) that ``errors="raise"`` raises for, or None."""
    if codes.format != "B":
        codes = codes.cast("B")
    found = _raising_pattern().search(codes)
    return None if found is None else found.start()


@functools.cache
def _raising_pattern() -> re.Pattern[bytes]:
    import re

    return re.compile(b"[" + b"".join(re.escape(bytes([r])) for r in sorted(RAISING)) + b"]")
