"""`NormalizeError`: a failing item, read back from the core's machine-readable tag.

The core raises ``ValueError("UNIT_ERROR|3|sacks")`` and the like; `parse_tag`
splits such a tag into its fields and `NormalizeError` adds the item's text and
a sentence a person can read: ``item 3 ("12 sacks"): unknown unit 'sacks'``.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Literal, TypeAlias, get_args

Kind: TypeAlias = Literal["PARSE_ERROR", "MISSING_UNIT_TAG", "UNIT_ERROR", "AXIOM_MIN", "AXIOM_MAX"]
KINDS: tuple[Kind, ...] = get_args(Kind)


@dataclass(frozen=True)
class TagFields:
    """The fields of one error tag; those a kind does not carry are None."""

    kind: Kind
    index: int
    unit: str | None = None
    value: float | None = None
    bound: float | None = None


def _index(text: str) -> int:
    if not text.isascii() or not text.isdigit():
        raise ValueError(f"not an item index: {text!r}")
    return int(text)


def _number(text: str) -> float:
    # The core writes numbers positionally ("0.5", "-0", "inf", "NaN"); all read with float().
    if text not in ("inf", "-inf", "NaN") and not text.lstrip("-").replace(".", "", 1).isdigit():
        raise ValueError(f"not a number field: {text!r}")
    return float(text)


def parse_tag(tag: str) -> TagFields:
    """Split a core error tag into its fields; ValueError if `tag` is not one.

    A unit key may itself hold "|", so UNIT_ERROR is split at most twice.
    """
    kind, sep, rest = tag.partition("|")
    if not sep or kind not in KINDS:
        raise ValueError(f"not an error tag: {tag!r}")
    if kind in ("PARSE_ERROR", "MISSING_UNIT_TAG"):
        return TagFields(kind, _index(rest))
    if kind == "UNIT_ERROR":
        index, sep, unit = rest.partition("|")
        if not sep:
            raise ValueError(f"not an error tag: {tag!r}")
        return TagFields(kind, _index(index), unit=unit)
    fields = rest.split("|")
    if len(fields) != 3:
        raise ValueError(f"not an error tag: {tag!r}")
    return TagFields(kind, _index(fields[0]), value=_number(fields[1]), bound=_number(fields[2]))


def shifted_tag(tag: str, by: int) -> str:
    """The tag with its item index moved on by `by`: a batch's tag counted from where the batch starts."""
    fields = parse_tag(tag)  # refuses what is not a tag
    kind, _, rest = tag.partition("|")
    _, sep, tail = rest.partition("|")
    return f"{kind}|{fields.index + by}{sep}{tail}"


def _show_number(x: float) -> str:
    return str(int(x)) if x.is_integer() and abs(x) < 1e16 else repr(x)


def reason(fields: TagFields) -> str:
    """What went wrong, in words, without the item's position or text."""
    match fields.kind:
        case "PARSE_ERROR":
            return "not a number followed by an optional unit"
        case "MISSING_UNIT_TAG":
            return "no unit given, and a unit is required"
        case "UNIT_ERROR":
            return f"unknown unit {fields.unit!r}"
        case "AXIOM_MIN":
            assert fields.value is not None and fields.bound is not None
            return f"{_show_number(fields.value)} is below the lower bound {_show_number(fields.bound)}"
        case "AXIOM_MAX":
            assert fields.value is not None and fields.bound is not None
            return f"{_show_number(fields.value)} is above the upper bound {_show_number(fields.bound)}"


def wrong_dimension(tag: str, dimension: str, target: str, target_dimension: str) -> str:
    """'kg' is a unit of mass, and the target 'm' is a length."""
    from kestrel.dimensions import with_article

    return f"{tag!r} is a unit of {dimension}, and the target {target!r} is {with_article(target_dimension)}"


def unknown_unit(tag: str, why: str | None, suggestions: list[str]) -> str:
    """unknown unit 'kilogramms' (did you mean 'kilograms', 'kilogram'?), or the reason a tag was refused."""
    if why is not None:
        return why
    if suggestions:
        return f"unknown unit {tag!r} (did you mean {', '.join(repr(s) for s in suggestions)}?)"
    return f"unknown unit {tag!r}"


def quote(text: object) -> str:
    """An item as it appears in messages: a str in double quotes, anything else as repr."""
    if isinstance(text, str):
        import json  # only for a message

        return json.dumps(text, ensure_ascii=False)
    return repr(text)


class NormalizeError(ValueError):
    """An item could not be normalised under ``errors="raise"``.

    Attributes: `tag` (the core's message, unchanged), `kind`, `index` (0-based
    position in the values, over all chunks of a column), `unit` (UNIT_ERROR
    only), `value` and `bound` (AXIOM_MIN and AXIOM_MAX only), `text` (the item
    itself), `label` (the index label of the row for a pandas Series, else
    None) and `reason`. `why`, when given, is the reason in words that the
    unit tables found (a wrong dimension, a suggestion) in place of the tag's own.
    """

    def __init__(self, tag: str, text: object = None, label: object = None, why: str | None = None) -> None:
        fields = parse_tag(tag)
        self.tag = tag
        self.kind: Kind = fields.kind
        self.index = fields.index
        self.unit = fields.unit
        self.value = fields.value
        self.bound = fields.bound
        self.text = text
        self.label = label
        self.reason = reason(fields) if why is None else why
        where = f"item {self.index}" if label is None else f"item {self.index} (label {label!r})"
        super().__init__(f"{where} ({quote(text)}): {self.reason}")

    def __reduce__(self) -> tuple[type[NormalizeError], tuple[str, object, object, str | None]]:
        why = None if self.reason == reason(parse_tag(self.tag)) else self.reason
        return (type(self), (self.tag, self.text, self.label, why))
