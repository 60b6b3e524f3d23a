"""The normalisation pass: error modes, tag messages, unit lookup, bounds and conversion.

Everything is observed through `fast_fused_normalize`. Floats are compared bit for bit;
NaN written for a failed item must be the quiet NaN 0x7FF8000000000000.
"""

from __future__ import annotations

import math
import struct
from collections.abc import Sequence
from typing import Any

import pytest

from _kestrel_core import fast_fused_normalize

QUIET_NAN = 0x7FF8000000000000
NAN = math.nan
INF = math.inf

Spec = tuple[float, float, float | None, float | None]


def bits(x: float) -> int:
    value: int = struct.unpack("<Q", struct.pack("<d", x))[0]
    return value


def from_bits(b: int) -> float:
    value: float = struct.unpack("<d", struct.pack("<Q", b))[0]
    return value


def normalize(
    strings: list[Any],
    unit_map: dict[str, Spec],
    mode: int,
    *,
    target_mult: float = 1.0,
    target_offset: float = 0.0,
    require_tag: bool = False,
    fallback: str = "",
) -> list[float]:
    result: list[float] = fast_fused_normalize(
        strings, unit_map, target_mult, target_offset, mode, require_tag, fallback
    )
    return result


def raised_message(
    strings: list[Any], unit_map: dict[str, Spec], mode: int = 0, **kwargs: Any
) -> str:
    """Run a call that must fail and return its message; the type must be exactly ValueError."""
    with pytest.raises(ValueError) as info:
        normalize(strings, unit_map, mode, **kwargs)
    assert info.type is ValueError
    assert len(info.value.args) == 1
    message = info.value.args[0]
    assert isinstance(message, str)
    return message


def assert_same_floats(got: Sequence[float], expected: Sequence[float]) -> None:
    """Bit-exact comparison; an expected NaN means exactly the module's quiet NaN."""
    assert isinstance(got, list)
    assert all(type(x) is float for x in got)
    want = [QUIET_NAN if math.isnan(x) else bits(x) for x in expected]
    assert [hex(bits(x)) for x in got] == [hex(b) for b in want], (got, expected)


# ---------------------------------------------------------------------------
# The example call from the module documentation


def test_documented_example() -> None:
    got = fast_fused_normalize(
        ["12.5 kg", "n/a"], {"kg": (1000.0, 0.0, 0.0, None)}, 1.0, 0.0, 1, False, "kg"
    )
    assert_same_floats(got, [12500.0, NAN])


def test_documented_example_in_mode_0_raises_parse_error() -> None:
    message = raised_message(
        ["12.5 kg", "n/a"], {"kg": (1000.0, 0.0, 0.0, None)}, 0, fallback="kg"
    )
    assert message == "PARSE_ERROR|1"


# ---------------------------------------------------------------------------
# Error modes: each failure kind placed at index 2, after two good items.

KG2: dict[str, Spec] = {"kg": (2.0, 0.0, None, None)}
GOOD = ["1 kg", "2 kg"]
GOOD_OUT = [2.0, 4.0]

# id -> (last item, unit table, require_tag, fallback, mode-0 message, mode-2 last value)
FAILURES: dict[str, tuple[str, dict[str, Spec], bool, str, str, float]] = {
    "parse": ("1..5 kg", KG2, False, "kg", "PARSE_ERROR|2", NAN),
    "nan-number": ("nan kg", KG2, False, "kg", "PARSE_ERROR|2", NAN),
    "missing-tag": ("5", KG2, True, "kg", "MISSING_UNIT_TAG|2", NAN),
    "unknown-tag": ("5 lb", KG2, False, "kg", "UNIT_ERROR|2|lb", NAN),
    "unknown-fallback": ("5", KG2, False, "g", "UNIT_ERROR|2|g", NAN),
    "below-min": (
        "-5 kg", {"kg": (2.0, 0.0, 0.0, None)}, False, "", "AXIOM_MIN|2|-5|0", 0.0,
    ),
    "above-max": (
        "150 kg", {"kg": (2.0, 0.0, None, 100.0)}, False, "", "AXIOM_MAX|2|150|100", 200.0,
    ),
}
MODES = [0, 1, 2, 3, 7, 255]


@pytest.mark.parametrize("mode", MODES, ids=lambda m: f"mode{m}")
@pytest.mark.parametrize("kind", list(FAILURES))
def test_failure_handling_by_mode(kind: str, mode: int) -> None:
    last, table, require_tag, fallback, message, clamped = FAILURES[kind]
    items = [*GOOD, last]
    if mode == 0:
        assert (
            raised_message(items, table, 0, require_tag=require_tag, fallback=fallback)
            == message
        )
        return
    got = normalize(items, table, mode, require_tag=require_tag, fallback=fallback)
    expected_last = clamped if mode == 2 else NAN
    assert_same_floats(got, [*GOOD_OUT, expected_last])


def test_mode_0_stops_at_the_first_failure() -> None:
    items = ["1 kg", "x", "5 lb", "-1 kg"]
    assert raised_message(items, {"kg": (1.0, 0.0, 0.0, None)}) == "PARSE_ERROR|1"


def test_mode_7_behaves_like_mode_1() -> None:
    items = ["1 kg", "x", "5 lb", "-1 kg", "500 kg", "", None, "3"]
    table: dict[str, Spec] = {"kg": (3.0, 1.0, 0.0, 100.0)}
    one = normalize(items, table, 1, require_tag=True, fallback="kg")
    seven = normalize(items, table, 7, require_tag=True, fallback="kg")
    assert [bits(x) for x in one] == [bits(x) for x in seven]
    assert_same_floats(one, [6.0, NAN, NAN, NAN, NAN, NAN, NAN, NAN])


# ---------------------------------------------------------------------------
# Items that are never errors: null tokens, non-str items, strings without UTF-8.

NULL_ITEMS = ["", "   ", "none", "  none ", "NaN", "NONE", "nAn", "\u3000nan\t"]


class Text(str):
    pass


NOT_TEXT: list[Any] = [None, 5, 5.0, b"5 kg", bytearray(b"5 kg"), ["5 kg"], object()]
LONE_SURROGATES = ["\ud800", "5 \udfff", "\udc80 kg", "5 k\ud83dg"]


@pytest.mark.parametrize("mode", [0, 1, 2, 255], ids=lambda m: f"mode{m}")
@pytest.mark.parametrize(
    "items",
    [NULL_ITEMS, NOT_TEXT, LONE_SURROGATES],
    ids=["null-tokens", "not-str", "lone-surrogates"],
)
def test_items_that_become_nan_in_every_mode(items: list[Any], mode: int) -> None:
    # An empty table and require_tag make any reading fail: these items must not get that far.
    got = normalize(items, {}, mode, require_tag=True, fallback="kg")
    assert_same_floats(got, [NAN] * len(items))


def test_lone_surrogate_leaves_no_exception_behind() -> None:
    # A pending exception after a successful return would surface as SystemError here.
    got = normalize(["\ud800 kg", "2 kg"], {"kg": (1.0, 0.0, None, None)}, 0)
    assert_same_floats(got, [NAN, 2.0])
    assert normalize(["3 kg"], {"kg": (1.0, 0.0, None, None)}, 0) == [3.0]


def test_str_subclass_is_read() -> None:
    got = normalize([Text("5 kg"), Text("7")], {"kg": (2.0, 0.0, None, None)}, 0, fallback="kg")
    assert_same_floats(got, [10.0, 14.0])


def test_str_subclass_failure_is_reported() -> None:
    assert raised_message(["1 kg", Text("5 lb")], {"kg": (1.0, 0.0, None, None)}) == (
        "UNIT_ERROR|1|lb"
    )


# ---------------------------------------------------------------------------
# Empty inputs


@pytest.mark.parametrize(
    ("unit_map", "mode", "require_tag", "fallback", "target_mult"),
    [
        ({}, 0, True, "", 0.0),
        ({}, 255, False, "kg", 1.0),
        ({"kg": (NAN, NAN, NAN, NAN)}, 2, True, "x", NAN),
    ],
    ids=["empty-table-mode0", "empty-table-mode255", "nan-everything-mode2"],
)
def test_empty_list_gives_empty_result(
    unit_map: dict[str, Spec], mode: int, require_tag: bool, fallback: str, target_mult: float
) -> None:
    strings: list[Any] = []
    got = normalize(
        strings, unit_map, mode, target_mult=target_mult, require_tag=require_tag, fallback=fallback
    )
    assert got == []
    assert got is not strings


@pytest.mark.parametrize("mode", [0, 1], ids=lambda m: f"mode{m}")
def test_empty_table_fails_every_reading(mode: int) -> None:
    if mode == 0:
        assert raised_message(["5 kg"], {}, 0) == "UNIT_ERROR|0|kg"
    else:
        assert_same_floats(normalize(["5 kg", "5"], {}, mode, fallback="kg"), [NAN, NAN])


# ---------------------------------------------------------------------------
# Unit key resolution: tag, fallback, require_tag


G: dict[str, Spec] = {"g": (0.001, 0.0, None, None)}


def test_untagged_reading_uses_fallback_key() -> None:
    got = normalize(["3", "4 g"], {"g": (2.0, 0.0, None, None)}, 0, fallback="g")
    assert_same_floats(got, [6.0, 8.0])


def test_tagged_reading_ignores_fallback_key() -> None:
    table: dict[str, Spec] = {"g": (1.0, 0.0, None, None), "kg": (1000.0, 0.0, None, None)}
    assert_same_floats(normalize(["3 kg"], table, 0, fallback="g"), [3000.0])
    assert raised_message(["3 lb"], table, fallback="g") == "UNIT_ERROR|0|lb"


@pytest.mark.parametrize("mode", [0, 1, 2], ids=lambda m: f"mode{m}")
def test_require_tag_is_checked_before_lookup(mode: int) -> None:
    # The fallback key exists, yet an untagged reading must still fail.
    items = ["4 g", "3"]
    if mode == 0:
        assert raised_message(items, G, 0, require_tag=True, fallback="g") == "MISSING_UNIT_TAG|1"
    else:
        got = normalize(items, G, mode, require_tag=True, fallback="g")
        assert_same_floats(got, [4.0 * 0.001, NAN])


def test_require_tag_passes_tagged_readings() -> None:
    got = normalize(["4 g", "5g"], G, 0, require_tag=True, fallback="g")
    assert_same_floats(got, [4.0 * 0.001, 5.0 * 0.001])


def test_empty_fallback_key_in_message() -> None:
    assert raised_message(["5"], {"kg": (1.0, 0.0, None, None)}, fallback="") == "UNIT_ERROR|0|"


@pytest.mark.parametrize(
    ("item", "key", "message"),
    [
        ("5 KG", "kg", "UNIT_ERROR|0|KG"),
        ("5 Kg", "kg", "UNIT_ERROR|0|Kg"),
        ("5 kg", "KG", "UNIT_ERROR|0|kg"),
        ("5 sq  m", "sq m", "UNIT_ERROR|0|sq  m"),
        ("5 sq\u00a0m", "sq m", "UNIT_ERROR|0|sq\u00a0m"),
        ("5 \u00b5m", "\u03bcm", "UNIT_ERROR|0|\u00b5m"),
        ("5 e\u0301", "\u00e9", "UNIT_ERROR|0|e\u0301"),
    ],
    ids=["upper", "mixed", "upper-key", "double-space", "nbsp", "micro-vs-mu", "nfd-vs-nfc"],
)
def test_keys_match_byte_for_byte(item: str, key: str, message: str) -> None:
    assert raised_message([item], {key: (1.0, 0.0, None, None)}) == message


@pytest.mark.parametrize(
    ("item", "key"),
    [("5 sq m", "sq m"), ("5 \u00b5m", "\u00b5m"), ("5\u00b0C", "\u00b0C"), ("5 a|b", "a|b")],
    ids=["inner-space", "micro", "degree", "pipe"],
)
def test_exact_key_matches(item: str, key: str) -> None:
    assert_same_floats(normalize([item], {key: (3.0, 0.0, None, None)}, 0), [15.0])


# ---------------------------------------------------------------------------
# Bounds: min before max, the value in its own unit, clamping in mode 2


def bounded(
    lo: float | None, hi: float | None, mult: float = 1.0, offset: float = 0.0
) -> dict[str, Spec]:
    return {"kg": (mult, offset, lo, hi)}


@pytest.mark.parametrize(
    ("item", "table", "message"),
    [
        ("-5 kg", bounded(0.0, None), "AXIOM_MIN|0|-5|0"),
        ("150 kg", bounded(None, 100.0), "AXIOM_MAX|0|150|100"),
        # The value and bound are those of the unit, before any conversion.
        ("150 kg", bounded(None, 100.0, 1000.0, 7.0), "AXIOM_MAX|0|150|100"),
        ("0.25 kg", bounded(0.5, None, 1000.0, 7.0), "AXIOM_MIN|0|0.25|0.5"),
        # Both violated (min > max): the lower bound is checked first.
        ("7 kg", bounded(10.0, 5.0), "AXIOM_MIN|0|7|10"),
        ("1 kg", bounded(10.0, 5.0), "AXIOM_MIN|0|1|10"),
        ("12 kg", bounded(10.0, 5.0), "AXIOM_MAX|0|12|5"),
        ("inf kg", bounded(None, 100.0), "AXIOM_MAX|0|inf|100"),
        ("-inf kg", bounded(-5.0, None), "AXIOM_MIN|0|-inf|-5"),
        ("1e999 kg", bounded(None, 1e308), "AXIOM_MAX|0|inf|1" + "0" * 308),
        ("-0 kg", bounded(1.0, None), "AXIOM_MIN|0|-0|1"),
        ("0.1 kg", bounded(None, -0.0), "AXIOM_MAX|0|0.1|-0"),
        ("inf kg", bounded(None, -INF), "AXIOM_MAX|0|inf|-inf"),
        ("-inf kg", bounded(INF, None), "AXIOM_MIN|0|-inf|inf"),
    ],
    ids=[
        "min",
        "max",
        "max-before-conversion",
        "min-before-conversion",
        "min-first-both-violated",
        "min-below-both",
        "max-only-when-above-min",
        "inf-above-max",
        "neg-inf-below-min",
        "overflow-reads-inf",
        "neg-zero-value",
        "neg-zero-bound",
        "neg-inf-bound",
        "inf-bound",
    ],
)
def test_bound_violation_messages(item: str, table: dict[str, Spec], message: str) -> None:
    assert raised_message([item], table) == message


@pytest.mark.parametrize(
    ("item", "table", "expected"),
    [
        ("0 kg", bounded(0.0, None), 0.0),
        ("100 kg", bounded(None, 100.0), 100.0),
        ("-0 kg", bounded(0.0, 0.0, 1.0, -0.0), -0.0),
        ("5 kg", bounded(5.0, 5.0), 5.0),
        ("inf kg", bounded(None, INF), INF),
        ("-inf kg", bounded(-INF, None), -INF),
        ("-1e300 kg", bounded(NAN, None), -1e300),
        ("inf kg", bounded(None, NAN), INF),
        ("-inf kg", bounded(NAN, NAN), -INF),
        ("-inf kg", bounded(from_bits(0xFFF8000000000000), from_bits(0x7FF0000000000001)), -INF),
    ],
    ids=[
        "equal-min",
        "equal-max",
        "neg-zero-equals-zero-bounds",
        "min-equals-max",
        "inf-at-inf-max",
        "neg-inf-at-neg-inf-min",
        "nan-min",
        "nan-max",
        "nan-both",
        "nan-signed-and-signalling",
    ],
)
@pytest.mark.parametrize("mode", [0, 1, 2], ids=lambda m: f"mode{m}")
def test_values_within_bounds_pass(item: str, table: dict[str, Spec], expected: float, mode: int) -> None:
    assert_same_floats(normalize([item], table, mode), [expected])


@pytest.mark.parametrize(
    ("item", "table", "target", "expected"),
    [
        ("-5 kg", bounded(0.0, None), (1.0, 0.0), 0.0),
        ("150 kg", bounded(None, 100.0), (1.0, 0.0), 100.0),
        # The clamped value is converted like any other: ((100 + 7) * 1000) / 4 - 2.
        ("150 kg", bounded(None, 100.0, 1000.0, 7.0), (4.0, 2.0), 26748.0),
        # ((0.5 + 7) * 1000) / 4 - 2
        ("0.25 kg", bounded(0.5, None, 1000.0, 7.0), (4.0, 2.0), 1873.0),
        ("1 kg", bounded(10.0, 5.0), (1.0, 0.0), 5.0),
        ("7 kg", bounded(10.0, 5.0), (1.0, 0.0), 5.0),
        ("12 kg", bounded(10.0, 5.0), (1.0, 0.0), 5.0),
        ("inf kg", bounded(None, 100.0), (1.0, 0.0), 100.0),
        ("-inf kg", bounded(-5.0, 5.0), (1.0, 0.0), -5.0),
        ("-0 kg", bounded(1.0, None), (1.0, 0.0), 1.0),
    ],
    ids=[
        "to-min",
        "to-max",
        "max-then-convert",
        "min-then-convert",
        "min-above-max-from-below",
        "min-above-max-between",
        "min-above-max-from-above",
        "inf-to-max",
        "neg-inf-to-min",
        "neg-zero-to-min",
    ],
)
def test_mode_2_clamps(
    item: str, table: dict[str, Spec], target: tuple[float, float], expected: float
) -> None:
    got = normalize([item], table, 2, target_mult=target[0], target_offset=target[1])
    assert_same_floats(got, [expected])


# ---------------------------------------------------------------------------
# Conversion: ((v + offset) * mult) / target_mult - target_offset, each step rounded


@pytest.mark.parametrize(
    ("item", "spec", "target_mult", "target_offset", "expected"),
    [
        ("12.5 F", (1000.0, 0.0, None, None), 1.0, 0.0, 12500.0),
        ("212F", (5 / 9, -32.0, None, None), 1.0, 0.0, 100.0),
        ("212F", (5 / 9, -32.0, None, None), 1.0, 100.0, 0.0),
        ("32 F", (5 / 9, -32.0, None, None), 1.0, -273.15, 273.15),
        # Found by search: every other order of the four steps, and one exact rounding of the
        # whole expression, give a different double (-1.527559055118111, -1.5275590551181102,
        # -1.5275590551181113).
        ("87.8 F", (1 / 3, -30.86, None, None), 2.54, 9.0, -1.527559055118112),
        ("5 F", (1.0, 0.0, None, None), 0.0, 0.0, INF),
        ("-5 F", (1.0, 0.0, None, None), 0.0, 0.0, -INF),
        ("5 F", (1.0, 0.0, None, None), -0.0, 0.0, -INF),
        ("1e308 F", (10.0, 0.0, None, None), 1.0, 0.0, INF),
        ("1e-300 F", (1e-300, 0.0, None, None), 1.0, 0.0, 0.0),
        ("inf F", (2.0, 1.0, None, None), 3.0, 4.0, INF),
        ("-inf F", (2.0, 1.0, None, None), 3.0, 4.0, -INF),
    ],
    ids=[
        "scale",
        "fahrenheit",
        "target-offset",
        "kelvin-like",
        "step-order",
        "zero-target-mult",
        "zero-target-mult-negative",
        "neg-zero-target-mult",
        "overflow",
        "underflow",
        "inf-input",
        "neg-inf-input",
    ],
)
def test_conversion(
    item: str, spec: Spec, target_mult: float, target_offset: float, expected: float
) -> None:
    got = normalize([item], {"F": spec}, 0, target_mult=target_mult, target_offset=target_offset)
    assert_same_floats(got, [expected])


@pytest.mark.parametrize(
    ("item", "spec", "target_mult", "target_offset"),
    [
        ("0 F", (1.0, 0.0, None, None), 0.0, 0.0),
        ("inf F", (0.0, 0.0, None, None), 1.0, 0.0),
        ("inf F", (1.0, -INF, None, None), 1.0, 0.0),
        ("inf F", (1.0, 0.0, None, None), INF, 0.0),
        ("inf F", (1.0, 0.0, None, None), 1.0, INF),
        ("5 F", (1.0, 0.0, None, None), 1.0, NAN),
    ],
    ids=["zero-over-zero", "inf-times-zero", "inf-minus-inf-offset", "inf-over-inf", "inf-minus-inf", "nan-target"],
)
@pytest.mark.parametrize("mode", [0, 2], ids=lambda m: f"mode{m}")
def test_conversion_nan_is_a_result_not_a_failure(
    item: str, spec: Spec, target_mult: float, target_offset: float, mode: int
) -> None:
    got = normalize([item], {"F": spec}, mode, target_mult=target_mult, target_offset=target_offset)
    assert len(got) == 1 and math.isnan(got[0])


def test_many_items_keep_their_order() -> None:
    items = [f"{i} kg" if i % 3 else f"{i}" for i in range(1000)]
    got = normalize(items, {"kg": (2.0, 1.0, None, None), "g": (1.0, 0.0, None, None)}, 0, fallback="g")
    assert_same_floats(got, [(i + 1.0) * 2.0 if i % 3 else float(i) for i in range(1000)])
