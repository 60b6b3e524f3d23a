"""The reason code of each item, from the pure-Python model in reference.py.

A small helper beside the model rather than a second model: each item is run
through `reference.normalize_items` alone in mode 0, and the tag it stops with
(or none) names its reason. Clamping is the one outcome a mode changes: a
bound broken in mode 2 is CLAMPED, in the other modes BELOW_MIN or ABOVE_MAX.

This is a helper module, not a test file.
"""

from __future__ import annotations

import re

import reference as ref

from kestrel import Reason

_BY_TAG = {
    "PARSE_ERROR": Reason.UNREADABLE,
    "MISSING_UNIT_TAG": Reason.MISSING_UNIT,
    "UNIT_ERROR": Reason.UNKNOWN_UNIT,
    "AXIOM_MIN": Reason.BELOW_MIN,
    "AXIOM_MAX": Reason.ABOVE_MAX,
}


#: The bounds in front of a quantity that the column module refuses as BOUND_TEXT.
_BOUND = re.compile(
    r"[ \t]*(?:<=|>=|=<|=>|[<>≤≥≦≧⩽⩾]|(?:(?:at|no|not)[ \t]+(?:least|most|more[ \t]+than|less[ \t]+than)"
    r"|(?:less|more|greater|fewer)[ \t]+than|up[ \t]+to|under|over|below|above|min\.?|max\.?|minimum|maximum)"
    r"(?=[ \t]))[ \t]*",
    re.IGNORECASE,
)


def is_number(item: object) -> bool:
    """An item the column module takes for a number (the package reads it): an int or a float, not a bool."""
    return isinstance(item, (int, float)) and not isinstance(item, bool)


def reason_of(item: object, unit_map: dict, target_mult: float, target_offset: float, mode: int,
              require_tag: bool, fallback: str, *, columns: bool = True) -> Reason:
    """Why `item` comes out as it does under these arguments: in the column module, or with `columns`
    false in the list module, which has none of its own reasons (a bound, an item that is not a text)."""
    if not isinstance(item, str):
        return Reason.NOT_TEXT if columns and item is not None and not is_number(item) else Reason.NULL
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
        if columns and reason in (Reason.UNREADABLE, Reason.UNKNOWN_UNIT) and _is_bound(str.__str__(item)):
            return Reason.BOUND_TEXT
        return reason
    return Reason.CONVERTED


#: The bounds after a quantity: "5 kg or more", "5 kg+".
_BOUND_AFTER = re.compile(
    r"(?:[ \t]+(?:or[ \t]+(?:more|less|greater|fewer|larger|smaller|above|below|over|under|higher|lower)"
    r"|and[ \t]+(?:above|below|over|under|up))|[ \t]*\+)[ \t]*\Z",
    re.IGNORECASE,
)
#: The bounds between a number and its unit: "5 or more kg".
_BOUND_BETWEEN = re.compile(r"(?<=[0-9])[ \t]+or[ \t]+(?:more|less|fewer)[ \t]+(?=[^ \t])", re.IGNORECASE)
#: A plus right after a number's last digit, before the end or a unit's first character ("5+ kg").
_PLUS = re.compile(r"(?<=[0-9])\+(?=[ \t]*(?:\Z|[A-Za-z\x80-\U0010ffff]))")


def _is_bound(text: str) -> bool:
    """A bound before or after a quantity or between its number and unit, or a plus right after its number,
    and a rest that the reference reads as a quantity (of any unit) without it."""
    rests = []
    found = _BOUND.match(text)
    if found is not None and found.end() < len(text):
        rests.append(text[found.end():])
    after = _BOUND_AFTER.search(text)
    if after is not None and after.start() > 0:
        rests.append(text[:after.start()])
    between = _BOUND_BETWEEN.search(text)
    if between is not None:
        rests.append(f"{text[:between.start()]} {text[between.end():]}")
    plus = text.find("+")
    if plus > 0 and _PLUS.match(text, plus):
        rests.append(text[:plus] + text[plus + 1:])
    return any(_reads(rest) for rest in rests)


def _reads(rest: str) -> bool:
    token = ref.read_token(rest)
    return not isinstance(token, ref.Null) and not isinstance(token, ref.Unreadable)


def column_failure(items: list, unit_map: dict, target_mult: float, target_offset: float, require_tag: bool,
                   fallback: str) -> tuple[int, str] | None:
    """The first item that fails in the column module's mode 0 for a reason the list module lacks, with
    its message; None when there is none."""
    for i, item in enumerate(items):
        why = reason_of(item, unit_map, target_mult, target_offset, 0, require_tag, fallback)
        if why in (Reason.NOT_TEXT, Reason.BOUND_TEXT):
            return i, f"{why.tag}|{i}"
    return None


def reason_codes(items: list, unit_map: dict, target_mult: float, target_offset: float, mode: int,
                 require_tag: bool, fallback: str) -> list[int]:
    """The reason code of each item, in order."""
    return [int(reason_of(item, unit_map, target_mult, target_offset, mode, require_tag, fallback))
            for item in items]
