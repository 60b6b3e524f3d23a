"""Reading the core's error tags back into NormalizeError fields and messages."""

from __future__ import annotations

import math
import pickle

import pytest

import kestrel
from kestrel import NormalizeError, parse_tag
from kestrel.errors import TagFields

TAGS = [
    ("PARSE_ERROR|3", TagFields("PARSE_ERROR", 3)),
    ("MISSING_UNIT_TAG|0", TagFields("MISSING_UNIT_TAG", 0)),
    ("UNIT_ERROR|12|sacks", TagFields("UNIT_ERROR", 12, unit="sacks")),
    ("UNIT_ERROR|1|", TagFields("UNIT_ERROR", 1, unit="")),
    ("UNIT_ERROR|2|a|b||c", TagFields("UNIT_ERROR", 2, unit="a|b||c")),
    ("UNIT_ERROR|4|sq m", TagFields("UNIT_ERROR", 4, unit="sq m")),
    ("AXIOM_MIN|5|-5|0", TagFields("AXIOM_MIN", 5, value=-5.0, bound=0.0)),
    ("AXIOM_MAX|0|150|100", TagFields("AXIOM_MAX", 0, value=150.0, bound=100.0)),
    ("AXIOM_MAX|7|inf|0.5", TagFields("AXIOM_MAX", 7, value=math.inf, bound=0.5)),
    ("AXIOM_MIN|7|-inf|-0", TagFields("AXIOM_MIN", 7, value=-math.inf, bound=-0.0)),
    ("AXIOM_MAX|1|100000000000000000000000|0.0000001",
     TagFields("AXIOM_MAX", 1, value=1e23, bound=1e-7)),
]


@pytest.mark.parametrize(("tag", "fields"), TAGS, ids=[t[0] for t in TAGS])
def test_parse_tag(tag: str, fields: TagFields) -> None:
    assert parse_tag(tag) == fields


@pytest.mark.parametrize(
    "message",
    ["", "PARSE_ERROR", "PARSE_ERROR|", "PARSE_ERROR|x", "PARSE_ERROR|-1", "PARSE_ERROR|1|2",
     "UNIT_ERROR|3", "AXIOM_MIN|1|2", "AXIOM_MAX|1|2|3|4", "AXIOM_MIN|1|1e5|0", "AXIOM_MIN|1|x|0",
     "parse_error|1", "OTHER|1", "fast_fused_normalize() argument 'on_error_mode' must be between 0 and 255"],
)
def test_other_messages_are_not_tags(message: str) -> None:
    with pytest.raises(ValueError, match="not"):
        parse_tag(message)


MESSAGES = [
    ("PARSE_ERROR|3", "12,5 kg", 'item 3 ("12,5 kg"): not a number followed by an optional unit'),
    ("MISSING_UNIT_TAG|0", "12", 'item 0 ("12"): no unit given, and a unit is required'),
    ("UNIT_ERROR|3|sacks", "12 sacks", "item 3 (\"12 sacks\"): unknown unit 'sacks'"),
    ("AXIOM_MIN|1|-5|0", "-5 kg", 'item 1 ("-5 kg"): -5 is below the lower bound 0'),
    ("AXIOM_MAX|2|150.5|100", "150.5kg", 'item 2 ("150.5kg"): 150.5 is above the upper bound 100'),
    ("UNIT_ERROR|0|\"x\"", '5 "x"', 'item 0 ("5 \\"x\\""): unknown unit \'"x"\''),
]


@pytest.mark.parametrize(("tag", "text", "message"), MESSAGES, ids=[m[0] for m in MESSAGES])
def test_message(tag: str, text: str, message: str) -> None:
    error = NormalizeError(tag, text)
    assert str(error) == message
    assert error.tag == tag and error.text == text
    assert isinstance(error, ValueError)


def test_error_survives_pickling() -> None:
    error = NormalizeError("AXIOM_MAX|2|150|100", "150 kg")
    copy = pickle.loads(pickle.dumps(error))
    assert (copy.tag, copy.text, copy.value, copy.bound, str(copy)) == (
        error.tag, error.text, 150.0, 100.0, str(error)
    )


# Each failure as the core reports it, through normalize: (texts, options, fields).
RAISED = [
    (["1 kg", "x"], {}, ("PARSE_ERROR", 1, None, None, None)),
    (["1 kg", "2"], {"require_unit": True}, ("MISSING_UNIT_TAG", 1, None, None, None)),
    (["1 kg", "2 kg", "3 kg", "12 sacks"], {}, ("UNIT_ERROR", 3, "sacks", None, None)),
    (["1 kg", "5 a|b"], {}, ("UNIT_ERROR", 1, "a|b", None, None)),
    (["-300 °C"], {"to": "°C"}, ("AXIOM_MIN", 0, None, -300.0, -273.15)),
    (["5 kg", "150 kg"], {"units": {"kg": (1.0, 0.0, 0.0, 100.0)}}, ("AXIOM_MAX", 1, None, 150.0, 100.0)),
]


@pytest.mark.parametrize(("texts", "options", "fields"), RAISED, ids=[r[2][0] + str(i) for i, r in enumerate(RAISED)])
def test_raised_by_normalize(texts: list[str], options: dict[str, object], fields: tuple[object, ...]) -> None:
    options = dict(options)
    to = options.pop("to", "kg")
    with pytest.raises(NormalizeError) as caught:
        kestrel.normalize(texts, str(to), **options)  # type: ignore[arg-type]
    error = caught.value
    assert (error.kind, error.index, error.unit, error.value, error.bound) == fields
    assert error.text == texts[error.index]
    assert str(error).startswith(f"item {error.index} (")


@pytest.mark.parametrize(
    ("label", "message"),
    [
        (None, 'item 3 ("12 sacks"): unknown unit \'sacks\''),
        ("parcel-9", 'item 3 (label \'parcel-9\') ("12 sacks"): unknown unit \'sacks\''),
        (("2024", 7), 'item 3 (label (\'2024\', 7)) ("12 sacks"): unknown unit \'sacks\''),
    ],
    ids=["no label", "str label", "tuple label"],
)
def test_label_of_a_column_row_shows_and_survives_pickling(label: object, message: str) -> None:
    error = NormalizeError("UNIT_ERROR|3|sacks", "12 sacks", label)
    copy = pickle.loads(pickle.dumps(error))
    assert (str(error), error.label) == (message, label)
    assert (str(copy), copy.label, copy.index, copy.text) == (message, label, 3, "12 sacks")
