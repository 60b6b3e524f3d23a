"""Decimal commas and digit groups: the column module's number marks and kestrel.normalize's options.

The marks only rewrite the number into its plain form, so every result is
checked against the plain reading of the plain text by `_kestrel_core`, bit
for bit: with decimal=",", any text reads as the text with its commas and
points swapped (the unit keys swapped too); with a group mark, a numeral
reads the same with its integer digits grouped. Tables show each rule's
refusals, and every column layout the kernel reads takes the marked route.

The number of examples per property is KESTREL_FUZZ_EXAMPLES (default 200).
"""

from __future__ import annotations

import math
import struct
from collections.abc import Callable
from typing import Any

import pytest
from hypothesis import given
from hypothesis import strategies as st

import generators as gen  # noqa: E402  (the generators)
from reasons_model import column_failure  # noqa: E402

import _kestrel_columns  # noqa: E402
import _kestrel_core  # noqa: E402
import kestrel  # noqa: E402

core: Callable[..., Any] = _kestrel_core.fast_fused_normalize
columns: Callable[..., Any] = _kestrel_columns.normalize

MASS = {"kg": (1000.0, 0.0, 0.0, None), "g": (1.0, 0.0, None, None), "lb": (453.59237, 0.0, None, None)}


def bits(x: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def marked(items: list[Any], table: dict[str, Any] = MASS, mode: int = 1, **marks: Any) -> tuple[list[float], list[int]]:
    values, codes = columns(items, table, 1000.0, 0.0, mode, False, "kg", reasons=True, **marks)
    return memoryview(values).tolist(), memoryview(codes).tolist()


def outcome(fn: Callable[..., Any], *args: Any, **kwargs: Any) -> tuple[str, object]:
    """("ok", bit patterns) or ("error", message) of one call."""
    try:
        result = fn(*args, **kwargs)
    except ValueError as error:
        return "error", str(error)
    values = result if isinstance(result, list) else memoryview(result[0]).tolist()
    return "ok", [bits(v) for v in values]


# ---------------------------------------------------------------------------
# The rules, by example


@pytest.mark.parametrize(
    ("text", "marks", "value"),
    [
        ("12,5 kg", {"decimal": ","}, 12.5),
        ("12,5kg", {"decimal": ","}, 12.5),
        (" -1,5e3 g ", {"decimal": ","}, -1.5),
        (",5 kg", {"decimal": ","}, 0.5),
        ("5, kg", {"decimal": ","}, 5.0),
        ("1,234.5 kg", {"thousands": ","}, 1234.5),
        ("1,234,567 g", {"thousands": ","}, 1234.567),
        ("0,123 kg", {"thousands": ","}, 123.0),
        ("1.234.567,89 kg", {"decimal": ",", "thousands": "."}, 1234567.89),
        ("1 234,5 kg", {"decimal": ",", "thousands": " "}, 1234.5),
        ("12 345", {"decimal": ",", "thousands": " "}, 12345.0),
        ("1 234kg", {"decimal": ",", "thousands": " "}, 1234.0),
        ("1\u00a0234,5\u00a0kg", {"decimal": ",", "thousands": "\u00a0"}, 1234.5),
        ("1\u202f234\u202f567 g", {"thousands": "\u202f"}, 1234.567),
        ("1'234.5 kg", {"thousands": "'"}, 1234.5),
        ("1_234.5 kg", {"thousands": "_"}, 1234.5),
        ("12 kg", {"decimal": ",", "thousands": " "}, 12.0),  # the space before a tag stays a separator
        ("1,5 kg,net", {"decimal": ",", "thousands": " "}, 1.5),  # the tag is left as written
        ("1,5kg.net", {"decimal": ","}, 1.5),
        # Past sixteen bytes: the last group runs beyond the first sixteen, or the tail does.
        ("0 000 000 000 000", {"thousands": " "}, 0.0),
        ("1 234 567 890 123", {"thousands": " "}, 1234567890123.0),
        ("999 999 999,12 kg", {"decimal": ",", "thousands": " "}, 999999999.12),
        ("12,345,678.9012 kg", {"thousands": ","}, 12345678.9012),
        ("123,456,789,012,345 g", {"thousands": ","}, 123456789012.345),
    ],
)
def test_marked_numbers_read(text: str, marks: dict[str, Any], value: float) -> None:
    table = {**MASS, "kg,net": (1000.0, 0.0, None, None), "kg.net": (1000.0, 0.0, None, None)}
    values, codes = marked([text], table, **marks)
    assert (values, codes) == ([value], [0])


def test_one_text_three_readings() -> None:
    with pytest.raises(kestrel.NormalizeError) as caught:
        kestrel.normalize(["1,234 kg"], "kg")
    assert caught.value.kind == "PARSE_ERROR"
    assert kestrel.normalize(["1,234 kg"], "kg", decimal=",") == [1.234]
    assert kestrel.normalize(["1,234 kg"], "kg", thousands=",") == [1234.0]


# Texts each rule refuses: they stay unreadable (code 2), whatever the plain
# reading of the same text would be.
@pytest.mark.parametrize(
    ("text", "marks"),
    [
        ("12.5 kg", {"decimal": ","}),  # a point where the comma is the decimal mark
        ("1,2,3 kg", {"decimal": ","}),  # two decimal marks
        ("1,5.5 kg", {"decimal": ","}),
        ("1.5,5 kg", {"decimal": ","}),
        (",", {"decimal": ","}),
        ("5.kg", {"decimal": ","}),
        ("1,23,4 kg", {"thousands": ","}),  # groups not of three
        ("1,2345 kg", {"thousands": ","}),
        ("1234,567 kg", {"thousands": ","}),  # more than three leading digits
        (",234 kg", {"thousands": ","}),  # no leading digit
        ("1,234,5 kg", {"thousands": ","}),
        ("1.234,567 kg", {"thousands": ","}),  # a group in the fraction
        ("1,234.5.6 kg", {"thousands": ","}),
        ("1.5 kg", {"decimal": ",", "thousands": "."}),  # a point that is a misplaced group mark
        ("1.234.5 kg", {"decimal": ",", "thousands": "."}),
        ("1234 567 kg", {"decimal": ",", "thousands": " "}),
        ("1'23 kg", {"thousands": "'"}),
        ("5' kg", {"thousands": "'"}),
        ("1__234 kg", {"thousands": "_"}),
    ],
)
def test_misplaced_marks_are_unreadable(text: str, marks: dict[str, Any]) -> None:
    values, codes = marked([text], **marks)
    assert codes == [2] and math.isnan(values[0])
    with pytest.raises(kestrel.NormalizeError) as caught:
        kestrel.normalize([text], "kg", **marks)
    assert caught.value.kind == "PARSE_ERROR"


@pytest.mark.parametrize(
    ("text", "code"),
    [
        ("1 2345 kg", 4),  # "1", then the tag "2345 kg": a space not before a group of three splits
        ("1 23 kg", 4),
        ("12 345 678 kg", 0),
        ("1 234 5678", 4),  # 1234, then the tag "5678"
        ("-1 234 g", 0),
        ("- 1 234 kg", 2),  # no digit before the mark: the sign stands alone
        ("1,5 234", 4),  # a fraction is never grouped: "234" is the tag
    ],
)
def test_space_group_mark_or_separator(text: str, code: int) -> None:
    _, codes = marked([text], decimal=",", thousands=" ")
    assert codes == [code]


@pytest.mark.parametrize(
    ("marks", "error"),
    [
        ({"decimal": ";"}, "decimal must be"),
        ({"decimal": ""}, "decimal must be"),
        ({"decimal": b","}, "decimal must be"),
        ({"thousands": "-"}, "thousands must be"),
        ({"thousands": ""}, "thousands must be"),
        ({"thousands": ",,"}, "thousands must be"),
        ({"thousands": "\u2009"}, "thousands must be"),  # thin space: not one of the marks
        ({"thousands": "."}, "cannot both be '.'"),
        ({"decimal": ",", "thousands": ","}, "cannot both be ','"),
    ],
)
def test_bad_marks_are_refused(marks: dict[str, Any], error: str) -> None:
    with pytest.raises(ValueError, match=error):
        kestrel.normalize(["1 kg"], "kg", **marks)


@pytest.mark.parametrize(
    "marks",
    [{"decimal": ";"}, {"thousands": "."}, {"decimal": ",", "thousands": ","}, {"thousands": 5}, {"thousands": "ab"}],
)
def test_column_module_refuses_bad_marks(marks: dict[str, Any]) -> None:
    with pytest.raises(ValueError, match="unsupported"):
        columns(["1"], MASS, 1.0, 0.0, 1, False, "kg", **marks)


def test_mode_0_tags_read_the_marked_text() -> None:
    # The first failing row decides; its message comes from the rewritten text.
    table = {"kg": (1.0, 0.0, 0.0, None)}
    cases = [
        (["1,5 kg", "-1,5 kg"], "AXIOM_MIN|1|-1.5|0"),
        (["1,5 kg", "2.5 kg", "x"], "PARSE_ERROR|1"),
        (["1,5 kg", "1,5 t"], "UNIT_ERROR|1|t"),
    ]
    for items, tag in cases:
        with pytest.raises(ValueError) as caught:
            columns(items, table, 1.0, 0.0, 0, False, "kg", decimal=",")
        assert str(caught.value) == tag


# ---------------------------------------------------------------------------
# Defaults change nothing


def test_defaults_keep_the_list_route(monkeypatch: pytest.MonkeyPatch) -> None:
    def refuse(*args: object, **kwargs: object) -> object:
        raise AssertionError("the list went to the column module")

    monkeypatch.setattr("kestrel.routes.normalize_list", refuse)
    items = ["12.5 kg", "1,5 kg", "none", "3 lb"]
    plain = kestrel.normalize(items, "g", errors="nan", rounding="steps")
    spelled_out = kestrel.normalize(items, "g", errors="nan", decimal=".", thousands=None, compound=False, fractions=False,
                                    rounding="steps")
    assert [bits(v) for v in spelled_out] == [bits(v) for v in plain]


# ---------------------------------------------------------------------------
# Differential: swapped marks and grouped digits read as the plain text


def swap(text: str) -> str:
    return text.translate({ord(","): ".", ord("."): ","})


def swap_message(message: str) -> str:
    # Only a unit key can hold a comma or a point that came from the text.
    if message.startswith("UNIT_ERROR|"):
        head, _, key = message.partition("|")[2].partition("|")
        return f"UNIT_ERROR|{head}|{swap(key)}"
    return message


@gen.FUZZ
@given(st.lists(gen.items, max_size=8), gen.tables, gen.modes, st.booleans())
def test_decimal_comma_reads_as_the_swapped_text(items: list[Any], table: dict[str, Any], mode: int,
                                                 require: bool) -> None:
    items = [swap(t) if isinstance(t, str) else t for t in items]
    swapped_table = {swap(k): v for k, v in table.items()}
    fallback = next(iter(table), "kg")
    got = outcome(columns, items, table, 1.0, 0.0, mode, require, fallback, decimal=",")
    plain = [swap(t) if isinstance(t, str) else t for t in items]
    want = outcome(core, plain, swapped_table, 1.0, 0.0, mode, require, swap(fallback))
    if want[0] == "error":
        want = ("error", swap_message(str(want[1])))
    # The column module's own reasons (an item that is not a text, a bound) stop it first in mode 0.
    own = column_failure(plain, swapped_table, 1.0, 0.0, require, swap(fallback)) if mode == 0 else None
    if own is not None and not (want[0] == "error" and int(str(want[1]).split("|")[1]) < own[0]):
        want = ("error", own[1])
    assert got == want


GROUP_MARKS = [",", " ", "'", "_", "\u00a0", "\u202f", "."]


def group(digits: str, mark: str) -> str:
    head = len(digits) % 3 or 3
    return mark.join([digits[:head]] + [digits[i:i + 3] for i in range(head, len(digits), 3)])


@st.composite
def grouped_cases(draw: st.DrawFn, short: bool = False) -> tuple[str, str, dict[str, Any]]:
    """A plain text with a numeral and its grouped twin under marks that read it; with `short`,
    numerals of at most nine digits, as most texts of up to sixteen bytes hold."""
    mark = draw(st.sampled_from(GROUP_MARKS))
    decimal = "," if mark == "." or draw(st.booleans()) else "."
    if decimal == mark:
        decimal = "."
    sign = draw(st.sampled_from(["", "-", "+"]))
    digits = draw(st.text(alphabet="0123456789", min_size=1, max_size=9 if short else 40))
    frac = draw(st.one_of(st.none(), st.text(alphabet="0123456789", max_size=3 if short else 20)))
    exponent = draw(st.sampled_from(["", "e5", "E-3", "e+12", "e400"]))
    tail = draw(st.sampled_from(["", " kg", "kg", "\u00a0g", " lb", "  kg ", " x.y", "%"]))
    lead = draw(st.sampled_from(["", " ", "\t"]))
    number = digits + ("" if frac is None else "." + frac)
    plain = f"{lead}{sign}{number}{exponent}{tail}"
    marked_number = group(digits, mark) + ("" if frac is None else decimal + frac)
    text = f"{lead}{sign}{marked_number}{exponent}{tail}"
    return plain, text, {"decimal": decimal, "thousands": mark}


@gen.FUZZ
@given(st.lists(grouped_cases() | grouped_cases(short=True), min_size=1, max_size=6), st.sampled_from([0, 1, 2]))
def test_grouped_numbers_read_as_plain(cases: list[tuple[str, str, dict[str, Any]]], mode: int) -> None:
    table = {**MASS, "%": (10.0, 0.0, None, None), "x.y": (3.0, 0.0, None, None)}
    for plain, text, marks in cases:
        want = outcome(core, [plain], table, 1000.0, 0.0, mode, False, "kg")
        got = outcome(columns, [text], table, 1000.0, 0.0, mode, False, "kg", **marks)
        assert got == want, (plain, text, marks)


# ---------------------------------------------------------------------------
# Every layout of the kernel takes the marked route


np = pytest.importorskip("numpy")
pa = pytest.importorskip("pyarrow")

SAMPLE = ["12,5 kg", "1 234,5 g", "12.5 kg", None, "1,23,4 kg", "7 lb", "none", "2,5\u00a0kg",
          "1 234 567,125 g", "," + "5" * 300 + " g", "1 " * 3 + "kg"]


def layouts() -> list[tuple[str, Callable[[list[Any]], object]]]:
    kinds: list[tuple[str, Callable[[list[Any]], object]]] = [
        ("list", lambda xs: xs),
        ("arrow string", lambda xs: pa.array(xs, pa.string())),
        ("arrow large_string", lambda xs: pa.array(xs, pa.large_string())),
        ("arrow dictionary", lambda xs: pa.array(xs, pa.string()).dictionary_encode()),
        ("numpy U", lambda xs: np.array([x if x is not None else "" for x in xs], dtype="U")),
        ("numpy object", lambda xs: np.array(xs, dtype=object)),
    ]
    if hasattr(pa, "string_view"):
        kinds.append(("arrow string_view", lambda xs: pa.array(xs, pa.string_view())))
    return kinds


@pytest.mark.parametrize(("name", "make"), layouts(), ids=[k for k, _ in layouts()])
@pytest.mark.parametrize("rows", [len(SAMPLE), 40_000])
def test_every_layout_reads_the_marks(name: str, make: Callable[[list[Any]], object], rows: int) -> None:
    items = (SAMPLE * (rows // len(SAMPLE) + 1))[:rows]
    if name == "numpy U":
        items = [x if x is not None else "" for x in items]
    plain = [_plain_twin(x) for x in items]
    want = memoryview(columns(plain, MASS, 1.0, 0.0, 1, False, "g", reasons=True)[0]).tolist()
    values, _ = columns(make(items), MASS, 1.0, 0.0, 1, False, "g", threads=4, reasons=True,
                        decimal=",", thousands=" ")
    assert [bits(v) for v in memoryview(values).tolist()] == [bits(v) for v in want]


def _plain_twin(x: object) -> object:
    """The plain text of a SAMPLE item, written out by hand; "?" where the marks refuse it."""
    twins = {
        "12,5 kg": "12.5 kg", "1 234,5 g": "1234.5 g", "12.5 kg": "?", "1,23,4 kg": "?", "7 lb": "7 lb",
        "none": "none", "2,5\u00a0kg": "2.5\u00a0kg", "1 234 567,125 g": "1234567.125 g",
        "," + "5" * 300 + " g": "." + "5" * 300 + " g", "1 " * 3 + "kg": "?", "": "",
    }
    return x if x is None else twins[str(x)]
