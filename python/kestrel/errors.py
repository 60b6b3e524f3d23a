"""`NormalizeError`: a failing item, as fields, from the column module or from the core's tag.

The column module raises a failing row's ValueError with its fields as
attributes (``row``, ``reason``, ``unit``, ``value``, ``bound``); `failure_fields`
takes them as they are. The core raises only a machine-readable tag,
``ValueError("UNIT_ERROR|3|sacks")`` and the like, its contract; `parse_tag`
is the one function that reads such a text. `NormalizeError` is built from
the fields and adds the item's text and a sentence a person can read:
``item 3 ("12 sacks"): unknown unit 'sacks'``.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Literal, TypeAlias, cast, get_args

if TYPE_CHECKING:
    from kestrel.reasons import Reason

#: The tags of the failure messages, one per raising reason (kestrel.Reason's `tag`;
#: a test checks that they agree). The last three are the column module's and the package's own.
Kind: TypeAlias = Literal["PARSE_ERROR", "MISSING_UNIT_TAG", "UNIT_ERROR", "AXIOM_MIN", "AXIOM_MAX",
                          "DIMENSION_ERROR", "NOT_TEXT", "BOUND_TEXT"]
KINDS: tuple[Kind, ...] = get_args(Kind)


@dataclass(frozen=True)
class TagFields:
    """The fields of one failing item; those its reason does not carry are None.

    `tag` is the failure's message ("UNIT_ERROR|3|sacks"), built from the fields when not given.
    """

    kind: Kind
    index: int
    unit: str | None = None
    value: float | None = None
    bound: float | None = None
    tag: str = field(default="", compare=False)

    def __post_init__(self) -> None:
        if not self.tag:
            object.__setattr__(self, "tag", _tag_of(self))

    @property
    def reason(self) -> Reason:
        """The item's reason code (kestrel.Reason)."""
        from kestrel.reasons import Reason

        return next(r for r in Reason if r.tag == self.kind)

    def at(self, index: int) -> TagFields:
        """The same failure at item `index` (a one-row call's failure as that of a row of the column)."""
        _, _, rest = self.tag.partition("|")
        _, sep, tail = rest.partition("|")
        return dataclasses.replace(self, index=index, tag=f"{self.kind}|{index}{sep}{tail}")

    def because(self, reason: Reason) -> TagFields:
        """The same failure under another reason of the same fields (an unknown unit refused as a wrong dimension)."""
        assert reason.tag is not None and reason.fields == self.reason.fields
        return dataclasses.replace(self, kind=cast("Kind", reason.tag), tag="")


def _tag_of(fields: TagFields) -> str:
    """The message of a failure, as the engine writes it (numbers as repr gives them)."""
    parts = [fields.kind, str(fields.index)]
    if fields.unit is not None:
        parts.append(fields.unit)
    if fields.value is not None and fields.bound is not None:
        parts += [_field_number(fields.value), _field_number(fields.bound)]
    return "|".join(parts)


def _field_number(x: float) -> str:
    return "NaN" if x != x else str(int(x)) if x.is_integer() and abs(x) < 1e16 else repr(x)


def _index(text: str) -> int:
    if not text.isascii() or not text.isdigit():
        raise ValueError(f"not an item index: {text!r}")
    return int(text)


def _number(text: str) -> float:
    # The engine writes numbers positionally ("0.5", "-0", "inf", "NaN"); all read with float().
    if text not in ("inf", "-inf", "NaN") and not text.lstrip("-").replace(".", "", 1).isdigit():
        raise ValueError(f"not a number field: {text!r}")
    return float(text)


def parse_tag(tag: str) -> TagFields:
    """Split a failure tag (the core's message) into its fields; ValueError if `tag` is not one.

    The one reader of the tag text in the package. A unit key may itself hold "|", so a tag with a
    unit is split at most twice.
    """
    kind, sep, rest = tag.partition("|")
    if not sep or kind not in KINDS:
        raise ValueError(f"not an error tag: {tag!r}")
    if kind in ("PARSE_ERROR", "MISSING_UNIT_TAG", "NOT_TEXT", "BOUND_TEXT"):
        return TagFields(kind, _index(rest), tag=tag)
    if kind in ("UNIT_ERROR", "DIMENSION_ERROR"):
        index, sep, unit = rest.partition("|")
        if not sep:
            raise ValueError(f"not an error tag: {tag!r}")
        return TagFields(kind, _index(index), unit=unit, tag=tag)
    fields = rest.split("|")
    if len(fields) != 3:
        raise ValueError(f"not an error tag: {tag!r}")
    return TagFields(kind, _index(fields[0]), value=_number(fields[1]), bound=_number(fields[2]), tag=tag)


def failure_fields(error: BaseException) -> TagFields | None:
    """The fields of a failing row that the column module raised (its ValueError's attributes); None for
    any other exception."""
    from kestrel.reasons import Reason

    code = getattr(error, "reason", None)
    row = getattr(error, "row", None)
    if not isinstance(error, ValueError) or type(code) is not int or type(row) is not int:
        return None
    try:
        kind = Reason(code).tag
    except ValueError:
        return None
    if kind not in KINDS:
        return None
    return TagFields(kind, row, unit=getattr(error, "unit", None), value=getattr(error, "value", None),
                     bound=getattr(error, "bound", None), tag=str(error))


def failure_of(error: BaseException) -> TagFields | None:
    """The fields of a failing row's ValueError: a NormalizeError's, the column module's attributes, else
    the tag that is its message (the core's); None for any other exception."""
    if isinstance(error, NormalizeError):
        return error.fields
    fields = failure_fields(error)
    if fields is not None or not isinstance(error, ValueError):
        return fields
    try:
        return parse_tag(str(error))
    except ValueError:
        return None


def shifted_tag(tag: str, by: int) -> str:
    """The tag with its item index moved on by `by`: a batch's tag counted from where the batch starts."""
    fields = parse_tag(tag)  # refuses what is not a tag
    return fields.at(fields.index + by).tag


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
        case "DIMENSION_ERROR":
            return f"{fields.unit!r} is a unit of another dimension than the target's"
        case "NOT_TEXT":
            return "not a text, a number or None"
        case "BOUND_TEXT":
            return "a bound, not a value (a text such as \"<5 kg\" or \"at least 5 kg\" is refused)"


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

    Attributes: `tag` (the failure's message, as the core or the column module
    wrote it), `kind` (its tag name), `code` (its kestrel.Reason), `index`
    (0-based position in the values, over all chunks of a column), `unit`
    (UNIT_ERROR and DIMENSION_ERROR only), `value` and `bound` (AXIOM_MIN and
    AXIOM_MAX only), `text` (the item itself), `label` (the index label of the
    row for a pandas Series, else None) and `reason`. `why`, when given, is the
    reason in words that the unit tables found (a wrong dimension, a
    suggestion) in place of the fields' own.

    `failure` is the item's fields (TagFields, from `failure_fields` or
    `parse_tag`), or a tag text, which `parse_tag` reads.
    """

    def __init__(self, failure: TagFields | str, text: object = None, label: object = None,
                 why: str | None = None) -> None:
        fields = parse_tag(failure) if isinstance(failure, str) else failure
        self.fields = fields
        self.tag = fields.tag
        self.kind: Kind = fields.kind
        self.index = fields.index
        self.unit = fields.unit
        self.value = fields.value
        self.bound = fields.bound
        self.text = text
        self.label = label
        self.reason = why if why is not None else _reason_of(fields, text)
        where = f"item {self.index}" if label is None else f"item {self.index} (label {label!r})"
        super().__init__(f"{where} ({quote(text)}): {self.reason}")

    @property
    def code(self) -> Reason:
        """The item's reason code (kestrel.Reason)."""
        return self.fields.reason

    def __reduce__(self) -> tuple[type[NormalizeError], tuple[TagFields, object, object, str | None]]:
        why = None if self.reason == _reason_of(self.fields, self.text) else self.reason
        return (type(self), (self.fields, self.text, self.label, why))


def _reason_of(fields: TagFields, text: object) -> str:
    """The fields' reason in words; an item that is not a text names its type."""
    if fields.kind == "NOT_TEXT" and text is not None:
        return f"not a text, a number or None but {type(text).__name__!r}"
    return reason(fields)
