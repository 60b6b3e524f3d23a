"""Accepted argument values and what they convert to, seen through the results.

Covers the list and dict types accepted, the unit-table tuple members
(None is the only absent bound), duplicate-text keys (the later entry wins),
the float rule for factors and offsets, the byte conversion of
on_error_mode, the boolean conversion of require_tag (numpy booleans
included), fallback_unit_key texts, and the result list itself.

Where the exact effect of a value belongs to the normalisation itself
(modes, require_tag), a converted value is checked by giving the same
outcome as the plain Python value it stands for.
"""

from __future__ import annotations

import collections
import decimal
import fractions
import math
from typing import Any, NamedTuple

import numpy
import pytest

from _kestrel_core import fast_fused_normalize
from signature import PARAMETERS

KG = (1000.0, 0.0, None, None)
BASE: dict[str, Any] = {
    "strings": ["2 kg"],
    "unit_map": {"kg": KG},
    "target_mult": 1.0,
    "target_offset": 0.0,
    "on_error_mode": 0,
    "require_tag": False,
    "fallback_unit_key": "kg",
}


def call(**overrides: Any) -> Any:
    """Call with the valid BASE arguments, some replaced, all passed positionally."""
    values = {**BASE, **overrides}
    return fast_fused_normalize(*(values[name] for name in PARAMETERS))


def outcome(**overrides: Any) -> tuple[Any, ...]:
    """What a call gives, in a form that compares equal for equal outcomes (NaN included)."""
    try:
        result = call(**overrides)
    except Exception as exc:  # noqa: BLE001 - the outcome is the point
        return ("raises", type(exc), str(exc))
    return ("returns", type(result), [repr(value) for value in result])


def expected(value: float, mult: float, offset: float, target_mult: float = 1.0, target_offset: float = 0.0) -> float:
    return ((value + offset) * mult) / target_mult - target_offset


class FloatHook:
    def __init__(self, value: float) -> None:
        self.value = value

    def __float__(self) -> float:
        return self.value


class IndexHook:
    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


class MyFloat(float):
    pass


class StoredValueWins(float):
    """A float subclass: its stored value is used, its __float__ is not called."""

    def __float__(self) -> float:
        raise AssertionError("__float__ of a float subclass must not be called")


def numpy_like(name: str, truth: bool) -> Any:
    """An object posing as a numpy boolean scalar."""
    cls = type(name, (), {"__module__": "numpy", "__bool__": lambda self: truth})
    return cls()


# ---------------------------------------------------------------- strings


class MyList(list):  # type: ignore[type-arg]
    pass


def test_list_subclass_is_accepted_and_result_is_a_plain_list() -> None:
    result = call(strings=MyList(["2 kg", "3 kg"]))
    assert type(result) is list
    assert result == [2000.0, 3000.0]


# ---------------------------------------------------------------- unit_map


class Spec(NamedTuple):
    mult: Any
    offset: Any
    min: Any
    max: Any


class MyTuple(tuple):  # type: ignore[type-arg]
    pass


class DictWithBrokenMethods(dict):  # type: ignore[type-arg]
    """The dictionary is read as stored: none of these overrides may be called."""

    def _broken(self, *args: Any, **kwargs: Any) -> Any:
        raise AssertionError("dict subclass method called")

    __iter__ = __getitem__ = __len__ = keys = items = values = get = _broken  # type: ignore[assignment]


@pytest.mark.parametrize(
    "unit_map",
    [
        pytest.param({"kg": KG}, id="dict"),
        pytest.param(collections.OrderedDict(kg=KG), id="ordered_dict"),
        pytest.param(collections.defaultdict(lambda: KG, kg=KG), id="defaultdict"),
        pytest.param(DictWithBrokenMethods(kg=KG), id="dict_subclass_methods_not_called"),
        pytest.param({"kg": Spec(1000.0, 0.0, None, None)}, id="named_tuple_value"),
        pytest.param({"kg": MyTuple(KG)}, id="tuple_subclass_value"),
        pytest.param({"kg": (1000, 0, None, None)}, id="int_members"),
        pytest.param({"kg": (MyFloat(1000.0), MyFloat(0.0), None, None)}, id="float_subclass_members"),
        pytest.param({"kg": (FloatHook(1000.0), FloatHook(0.0), None, None)}, id="float_hook_members"),
        pytest.param({"kg": (IndexHook(1000), IndexHook(0), None, None)}, id="index_hook_members"),
        pytest.param({"kg": (numpy.float64(1000.0), numpy.int64(0), None, None)}, id="numpy_scalar_members"),
        pytest.param({"kg": (1000.0, 0.0, -1e300, 1e300)}, id="bounds_not_hit"),
        pytest.param({"g": (1.0, 0.0, None, None), "kg": KG}, id="two_entries"),
    ],
)
def test_unit_map_accepted(unit_map: Any) -> None:
    result = call(unit_map=unit_map)
    assert result == [2000.0]
    assert type(result[0]) is float


@pytest.mark.parametrize(
    ("strings", "entry", "result"),
    [
        pytest.param(["-1 kg"], (1000, 0, None, None), [-1000.0], id="none_bounds_are_absent"),
        pytest.param(["2 kg"], (1000.0, -1, None, None), [expected(2.0, 1000.0, -1.0)], id="int_offset"),
        pytest.param(["2 kg"], (FloatHook(-1.0), 0.0, None, None), [-2.0], id="mult_hook_returning_minus_1"),
        pytest.param(["2 kg"], (-1.0, 0.0, None, None), [-2.0], id="mult_exact_minus_1"),
        pytest.param(["2 kg"], (0.0, 0.0, None, None), [0.0], id="zero_mult"),
        pytest.param(["2 kg"], (math.inf, 0.0, None, None), [math.inf], id="infinite_mult"),
    ],
)
def test_unit_map_members_convert_to_their_values(strings: list[str], entry: tuple[Any, ...], result: list[float]) -> None:
    assert call(strings=strings, unit_map={"kg": entry}) == result


def test_nan_mult_is_accepted() -> None:
    (value,) = call(unit_map={"kg": (math.nan, 0.0, None, None)})
    assert math.isnan(value)


def test_min_above_max_is_accepted() -> None:
    result = call(unit_map={"kg": (1.0, 0.0, 5.0, 1.0)}, on_error_mode=1)
    assert type(result) is list and len(result) == 1


@pytest.mark.parametrize(
    ("strings", "entry", "message"),
    [
        pytest.param(["-1 kg"], (1.0, 0.0, 0, None), "AXIOM_MIN|0|-1|0", id="int_min_0_is_a_bound"),
        pytest.param(["-1 kg"], (1.0, 0.0, 0.0, None), "AXIOM_MIN|0|-1|0", id="float_min_0_is_a_bound"),
        pytest.param(["-1 kg"], (1.0, 0.0, False, None), "AXIOM_MIN|0|-1|0", id="false_min_is_0"),
        pytest.param(["-1 kg"], (1.0, 0.0, FloatHook(0.0), None), "AXIOM_MIN|0|-1|0", id="hook_min_0"),
        pytest.param(["1 kg"], (1.0, 0.0, None, 0), "AXIOM_MAX|0|1|0", id="int_max_0_is_a_bound"),
    ],
)
def test_bound_given_as_zero_is_present(strings: list[str], entry: tuple[Any, ...], message: str) -> None:
    with pytest.raises(ValueError) as info:
        call(strings=strings, unit_map={"kg": entry}, on_error_mode=0)
    assert str(info.value) == message


class DistinctKey(str):
    """Equal only to itself, so a dict keeps two keys with the same text."""

    def __eq__(self, other: object) -> bool:
        return self is other

    def __hash__(self) -> int:
        return id(self)


@pytest.mark.parametrize(
    ("first_mult", "second_mult"),
    [pytest.param(1000.0, 1.0, id="kg_then_g_factor"), pytest.param(1.0, 1000.0, id="g_then_kg_factor")],
)
def test_keys_with_same_text_later_entry_wins(first_mult: float, second_mult: float) -> None:
    unit_map = {
        DistinctKey("kg"): (first_mult, 0.0, None, None),
        DistinctKey("kg"): (second_mult, 0.0, None, None),
    }
    assert len(unit_map) == 2
    assert call(unit_map=unit_map) == [2.0 * second_mult]


# ---------------------------------------------------------------- target_mult / target_offset


@pytest.mark.parametrize(
    ("parameter", "value", "result"),
    [
        pytest.param("target_mult", 2, expected(2.0, 1000.0, 0.0, 2.0), id="mult_int_2"),
        pytest.param("target_mult", True, 2000.0, id="mult_true"),
        pytest.param("target_mult", -1.0, -2000.0, id="mult_exact_minus_1"),
        pytest.param("target_mult", FloatHook(-1.0), -2000.0, id="mult_hook_returning_minus_1"),
        pytest.param("target_mult", FloatHook(4.0), 500.0, id="mult_float_hook"),
        pytest.param("target_mult", IndexHook(4), 500.0, id="mult_index_hook"),
        pytest.param("target_mult", IndexHook(-1), -2000.0, id="mult_index_hook_minus_1"),
        pytest.param("target_mult", MyFloat(4.0), 500.0, id="mult_float_subclass"),
        pytest.param("target_mult", StoredValueWins(4.0), 500.0, id="mult_float_subclass_stored_value"),
        pytest.param("target_mult", numpy.float64(4.0), 500.0, id="mult_numpy_float64"),
        pytest.param("target_mult", numpy.int64(4), 500.0, id="mult_numpy_int64"),
        pytest.param("target_mult", fractions.Fraction(1, 2), 4000.0, id="mult_fraction"),
        pytest.param("target_mult", decimal.Decimal("0.5"), 4000.0, id="mult_decimal"),
        pytest.param("target_mult", 2**53, expected(2.0, 1000.0, 0.0, 2.0**53), id="mult_large_int"),
        pytest.param("target_offset", 5, 1995.0, id="offset_int_5"),
        pytest.param("target_offset", FloatHook(-1.0), 2001.0, id="offset_hook_returning_minus_1"),
        pytest.param("target_offset", IndexHook(-1), 2001.0, id="offset_index_hook_minus_1"),
        pytest.param("target_offset", -1.0, 2001.0, id="offset_exact_minus_1"),
    ],
)
def test_float_rule(parameter: str, value: Any, result: float) -> None:
    assert call(**{parameter: value}) == [result]


# ---------------------------------------------------------------- on_error_mode

# An unreadable item and a bound violation: modes 0, 1 and 2 each give a different outcome.
MODE_PROBE: dict[str, Any] = {"strings": ["n/a", "-1 kg"], "unit_map": {"kg": (1.0, 0.0, 0.0, None)}}


def test_mode_probe_tells_modes_0_1_2_apart() -> None:
    outcomes = {mode: outcome(**MODE_PROBE, on_error_mode=mode) for mode in (0, 1, 2)}
    assert len(set(map(repr, outcomes.values()))) == 3


@pytest.mark.parametrize(
    ("mode", "same_as"),
    [
        pytest.param(True, 1, id="true_is_1"),
        pytest.param(False, 0, id="false_is_0"),
        pytest.param(255, 1, id="255_is_accepted"),
        pytest.param(3, 1, id="3_behaves_as_1"),
        pytest.param(IndexHook(2), 2, id="index_hook_2"),
        pytest.param(numpy.int64(2), 2, id="numpy_int64_2"),
        pytest.param(numpy.uint8(255), 255, id="numpy_uint8_255"),
    ],
)
def test_mode_conversion(mode: Any, same_as: int) -> None:
    assert outcome(**MODE_PROBE, on_error_mode=mode) == outcome(**MODE_PROBE, on_error_mode=same_as)


# ---------------------------------------------------------------- require_tag

# An untagged item (the fallback key applies only when no tag is required) and a tagged one.
TAG_PROBE: dict[str, Any] = {"strings": ["5", "2 kg"], "on_error_mode": 0}


def test_tag_probe_tells_true_and_false_apart() -> None:
    assert outcome(**TAG_PROBE, require_tag=True) != outcome(**TAG_PROBE, require_tag=False)
    assert outcome(**TAG_PROBE, require_tag=False) == ("returns", list, [repr(5000.0), repr(2000.0)])


@pytest.mark.parametrize(
    ("flag", "same_as"),
    [
        pytest.param(numpy.True_, True, id="numpy_true"),
        pytest.param(numpy.False_, False, id="numpy_false"),
        pytest.param(numpy.bool_(1), True, id="numpy_bool_of_1"),
        pytest.param(numpy.array([False])[0], False, id="numpy_bool_from_array"),
        pytest.param(numpy_like("bool_", True), True, id="posing_bool_underscore_true"),
        pytest.param(numpy_like("bool_", False), False, id="posing_bool_underscore_false"),
        pytest.param(numpy_like("bool", True), True, id="posing_bool_true"),
        pytest.param(numpy_like("bool", False), False, id="posing_bool_false"),
    ],
)
def test_numpy_boolean_converts_to_its_truth_value(flag: Any, same_as: bool) -> None:
    assert outcome(**TAG_PROBE, require_tag=flag) == outcome(**TAG_PROBE, require_tag=same_as)


# ---------------------------------------------------------------- fallback_unit_key


class OddStr(str):
    """Its text is what counts, not its str(), equality or hash."""

    def __str__(self) -> str:
        return "g"

    def __eq__(self, other: object) -> bool:
        return False

    def __hash__(self) -> int:
        return 0


FALLBACK_MAP = {"kg": (1000.0, 0.0, None, None), "g": (1.0, 0.0, None, None), "µg": (0.001, 0.0, None, None)}


@pytest.mark.parametrize(
    ("fallback", "result"),
    [
        pytest.param("kg", [5000.0], id="plain"),
        pytest.param(OddStr("kg"), [5000.0], id="str_subclass_by_text"),
        pytest.param("µg", [expected(5.0, 0.001, 0.0)], id="non_ascii_matches_non_ascii_key"),
    ],
)
def test_fallback_unit_key_selects_entry_by_text(fallback: str, result: list[float]) -> None:
    assert call(strings=["5"], unit_map=FALLBACK_MAP, fallback_unit_key=fallback) == result


def test_empty_fallback_unit_key_is_accepted() -> None:
    assert call(strings=["2 kg"], fallback_unit_key="") == [2000.0]


# ---------------------------------------------------------------- result list


def test_empty_strings_give_a_new_empty_list() -> None:
    strings: list[str] = []
    result = call(strings=strings, unit_map={})
    assert result == [] and type(result) is list
    assert result is not strings


def test_every_call_returns_a_new_list_and_leaves_the_input_alone() -> None:
    strings = ["2 kg", "3 kg"]
    first = call(strings=strings)
    second = call(strings=strings)
    assert first == second == [2000.0, 3000.0]
    assert first is not second
    assert first is not strings and second is not strings
    assert strings == ["2 kg", "3 kg"]


def test_empty_unit_map_is_accepted() -> None:
    (value,) = call(unit_map={}, on_error_mode=1)
    assert math.isnan(value)
