"""The reason code of each item, from the pure-Python model in reference.py.

A small helper beside the model rather than a second model: each item is run
through `reference.normalize_items` alone in mode 0, and the tag it stops with
(or none) names its reason. Clamping is the one outcome a mode changes: a
bound broken in mode 2 is CLAMPED, in the other modes BELOW_MIN or ABOVE_MAX.

This is a helper module, not a test file.
"""

from __future__ import annotations

import reference as ref

from kestrel import Reason

_BY_TAG = {
    "PARSE_ERROR": Reason.UNREADABLE,
    "MISSING_UNIT_TAG": Reason.MISSING_UNIT,
    "UNIT_ERROR": Reason.UNKNOWN_UNIT,
    "AXIOM_MIN": Reason.BELOW_MIN,
    "AXIOM_MAX": Reason.ABOVE_MAX,
}


def reason_of(item: object, unit_map: dict, target_mult: float, target_offset: float, mode: int,
              require_tag: bool, fallback: str) -> Reason:
    """Why `item` comes out as it does under these arguments."""
    if not isinstance(item, str):
        return Reason.NULL
    if not ref._has_utf8(item):
        return Reason.INVALID_TEXT
    if isinstance(ref.read_token(str.__str__(item)), ref.Null):
        return Reason.NULL
    try:
        ref.normalize_items([item], unit_map, float(target_mult), float(target_offset), 0, require_tag, fallback)
    except ref.TagError as error:
        reason = _BY_TAG[str(error).partition("|")[0]]
        if mode == 2 and reason in (Reason.BELOW_MIN, Reason.ABOVE_MAX):
            return Reason.CLAMPED
        return reason
    return Reason.CONVERTED


def reason_codes(items: list, unit_map: dict, target_mult: float, target_offset: float, mode: int,
                 require_tag: bool, fallback: str) -> list[int]:
    """The reason code of each item, in order."""
    return [int(reason_of(item, unit_map, target_mult, target_offset, mode, require_tag, fallback))
            for item in items]
