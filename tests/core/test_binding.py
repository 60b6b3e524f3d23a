"""Binding of call arguments to the seven parameters of `fast_fused_normalize`.

Accepted binding styles (positional, keywords in any order, mixed) and every
binding error: too many positional arguments, unexpected keywords, multiple
values, missing parameters, with their exact messages and the order in which
the checks are made. Binding happens before any argument is converted, so
several error rows pass values that would fail conversion.
"""

from __future__ import annotations

from typing import Any

import pytest

from _kestrel_core import fast_fused_normalize
from signature import PARAMETERS


# Every value matters for the result, so a value bound to the wrong slot
# changes the outcome: "2 kg" -> (2 * 1000) / 2 - 1, "5" (fallback "g") -> 5 / 2 - 1.
VALUES: tuple[Any, ...] = (
    ["2 kg", "5"],
    {"kg": (1000.0, 0.0, None, None), "g": (1.0, 0.0, None, None)},
    2.0,
    1.0,
    1,
    False,
    "g",
)
EXPECTED = [999.0, 1.5]
BY_NAME = dict(zip(PARAMETERS, VALUES))

F = "fast_fused_normalize()"


def keywords(*names: str) -> dict[str, Any]:
    """The valid values of the named parameters, as keywords in the given order."""
    return {name: BY_NAME[name] for name in names}


def all_but(*names: str) -> dict[str, Any]:
    """The valid values of every parameter except the named ones, as keywords."""
    return {name: BY_NAME[name] for name in PARAMETERS if name not in names}


class ShownAs(str):
    """A keyword name whose str() differs from its text."""

    def __str__(self) -> str:
        return "shown"


class Unprintable(str):
    """A keyword name whose str() raises."""

    def __str__(self) -> str:
        raise RuntimeError("no str for this name")


# ---------------------------------------------------------------- accepted


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        pytest.param(VALUES, {}, id="all_positional"),
        pytest.param((), keywords(*PARAMETERS), id="all_keywords_declaration_order"),
        pytest.param((), keywords(*reversed(PARAMETERS)), id="all_keywords_reversed"),
        pytest.param(
            (),
            keywords(
                "require_tag",
                "strings",
                "target_offset",
                "fallback_unit_key",
                "unit_map",
                "on_error_mode",
                "target_mult",
            ),
            id="all_keywords_shuffled",
        ),
        pytest.param(
            VALUES[:3],
            keywords("fallback_unit_key", "target_offset", "require_tag", "on_error_mode"),
            id="three_positional_four_keywords_shuffled",
        ),
        pytest.param(VALUES[:6], keywords("fallback_unit_key"), id="six_positional_one_keyword"),
        pytest.param(VALUES[:1], all_but("strings"), id="one_positional_six_keywords"),
        pytest.param((), {ShownAs("strings"): VALUES[0], **all_but("strings")}, id="str_subclass_keyword_name"),
        pytest.param(
            (), {Unprintable("strings"): VALUES[0], **all_but("strings")}, id="keyword_name_str_never_called"
        ),
    ],
)
def test_binding_styles_give_the_same_result(args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
    assert fast_fused_normalize(*args, **kwargs) == EXPECTED


# ---------------------------------------------------------------- errors

BINDING_ERRORS = [
    # Positional count, checked before anything else.
    pytest.param(VALUES + (None,), {}, f"{F} takes 7 positional arguments but 8 were given", id="eight_positional"),
    pytest.param((None,) * 9, {}, f"{F} takes 7 positional arguments but 9 were given", id="nine_positional_bad_values"),
    pytest.param(
        VALUES + (None,),
        {"bogus": 1},
        f"{F} takes 7 positional arguments but 8 were given",
        id="eight_positional_beats_unexpected_keyword",
    ),
    pytest.param(
        VALUES + (None,),
        keywords("strings"),
        f"{F} takes 7 positional arguments but 8 were given",
        id="eight_positional_beats_multiple_values",
    ),
    # Unexpected keywords: exact, case-sensitive, length-first comparison.
    pytest.param(VALUES, {"bogus": 1}, f"{F} got an unexpected keyword argument 'bogus'", id="unexpected_keyword"),
    pytest.param(
        VALUES[:6],
        {"Fallback_unit_key": "g"},
        f"{F} got an unexpected keyword argument 'Fallback_unit_key'",
        id="unexpected_capitalised_name",
    ),
    pytest.param(
        (),
        {"Strings": VALUES[0], **all_but("strings")},
        f"{F} got an unexpected keyword argument 'Strings'",
        id="unexpected_Strings_capital_S",
    ),
    pytest.param(
        (),
        {"STRINGS": VALUES[0], **all_but("strings")},
        f"{F} got an unexpected keyword argument 'STRINGS'",
        id="unexpected_upper_case",
    ),
    pytest.param(
        (), {"string": 1}, f"{F} got an unexpected keyword argument 'string'", id="unexpected_prefix_of_a_name"
    ),
    pytest.param(
        (), {"stringss": 1}, f"{F} got an unexpected keyword argument 'stringss'", id="unexpected_name_plus_one_char"
    ),
    pytest.param(
        (),
        {"strings\x00": 1},
        f"{F} got an unexpected keyword argument 'strings\x00'",
        id="unexpected_name_plus_nul",
    ),
    pytest.param(
        (), {"strïngs": 1}, f"{F} got an unexpected keyword argument 'strïngs'", id="unexpected_non_ascii"
    ),
    pytest.param(
        VALUES,
        {"\ud800": 1},
        f"{F} got an unexpected keyword argument '\ufffd\ufffd\ufffd'",
        id="unexpected_lone_surrogate_shown_as_three_replacements",
    ),
    pytest.param(
        VALUES,
        {"str\udc80ings": 1},
        f"{F} got an unexpected keyword argument 'str\ufffd\ufffd\ufffdings'",
        id="unexpected_surrogate_inside_a_parameter_name",
    ),
    pytest.param(
        VALUES,
        {ShownAs("bogus"): 1},
        f"{F} got an unexpected keyword argument 'shown'",
        id="unexpected_keyword_shown_by_its_str",
    ),
    pytest.param(
        (), {"bogus": 1}, f"{F} got an unexpected keyword argument 'bogus'", id="unexpected_beats_missing"
    ),
    pytest.param(
        VALUES[:2],
        {"target_mult": 2.0, "bogus": 1},
        f"{F} got an unexpected keyword argument 'bogus'",
        id="unexpected_after_a_valid_keyword_beats_missing",
    ),
    pytest.param(
        (), {"zeta": 1, "alpha": 1}, f"{F} got an unexpected keyword argument 'zeta'", id="first_of_two_unexpected"
    ),
    # Multiple values.
    pytest.param(
        VALUES, keywords("strings"), f"{F} got multiple values for argument 'strings'", id="seven_positional_plus_strings"
    ),
    pytest.param(
        VALUES,
        keywords("fallback_unit_key"),
        f"{F} got multiple values for argument 'fallback_unit_key'",
        id="seven_positional_plus_last_parameter",
    ),
    pytest.param(
        VALUES[:1],
        keywords("strings"),
        f"{F} got multiple values for argument 'strings'",
        id="multiple_values_beats_missing",
    ),
    pytest.param(
        VALUES[:3],
        {"on_error_mode": 1, "target_mult": 2.0},
        f"{F} got multiple values for argument 'target_mult'",
        id="multiple_values_after_a_valid_keyword",
    ),
    pytest.param(
        VALUES,
        {ShownAs("strings"): 1},
        f"{F} got multiple values for argument 'strings'",
        id="multiple_values_names_the_text_not_the_str",
    ),
    # The first offending keyword decides.
    pytest.param(
        VALUES,
        {"bogus": 1, "strings": 1},
        f"{F} got an unexpected keyword argument 'bogus'",
        id="unexpected_before_duplicate",
    ),
    pytest.param(
        VALUES,
        {"strings": 1, "bogus": 1},
        f"{F} got multiple values for argument 'strings'",
        id="duplicate_before_unexpected",
    ),
    # Missing parameters: count, singular/plural, and the joining of names.
    pytest.param(
        (),
        {},
        f"{F} missing 7 required positional arguments: 'strings', 'unit_map', 'target_mult', 'target_offset', "
        "'on_error_mode', 'require_tag', and 'fallback_unit_key'",
        id="no_arguments",
    ),
    pytest.param(
        VALUES[:6],
        {},
        f"{F} missing 1 required positional argument: 'fallback_unit_key'",
        id="six_positional",
    ),
    pytest.param(
        (None,) * 6,
        {},
        f"{F} missing 1 required positional argument: 'fallback_unit_key'",
        id="six_positional_bad_values_binding_before_conversion",
    ),
    pytest.param(
        VALUES[:5],
        {},
        f"{F} missing 2 required positional arguments: 'require_tag' and 'fallback_unit_key'",
        id="five_positional",
    ),
    pytest.param(
        VALUES[:4],
        {},
        f"{F} missing 3 required positional arguments: 'on_error_mode', 'require_tag', and 'fallback_unit_key'",
        id="four_positional",
    ),
    pytest.param(
        VALUES[:2],
        keywords("target_mult"),
        f"{F} missing 4 required positional arguments: 'target_offset', 'on_error_mode', 'require_tag', "
        "and 'fallback_unit_key'",
        id="two_positional_plus_target_mult_keyword",
    ),
    pytest.param(
        (),
        all_but("strings"),
        f"{F} missing 1 required positional argument: 'strings'",
        id="keywords_missing_strings",
    ),
    pytest.param(
        (),
        all_but("unit_map", "require_tag"),
        f"{F} missing 2 required positional arguments: 'unit_map' and 'require_tag'",
        id="keywords_missing_two_apart",
    ),
    pytest.param(
        (),
        all_but("fallback_unit_key", "strings", "target_offset"),
        f"{F} missing 3 required positional arguments: 'strings', 'target_offset', and 'fallback_unit_key'",
        id="keywords_missing_three_in_declaration_order",
    ),
]


@pytest.mark.parametrize(("args", "kwargs", "message"), BINDING_ERRORS)
def test_binding_error(args: tuple[Any, ...], kwargs: dict[str, Any], message: str) -> None:
    with pytest.raises(TypeError) as info:
        fast_fused_normalize(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_unexpected_keyword_whose_str_raises_is_shown_as_unprintable(unraisable: list[Any]) -> None:
    name = Unprintable("bogus")
    with pytest.raises(TypeError) as info:
        fast_fused_normalize(*VALUES, **{name: 1})
    assert type(info.value) is TypeError
    assert str(info.value) == f"{F} got an unexpected keyword argument '<unprintable Unprintable object>'"
    assert len(unraisable) == 1
    assert unraisable[0].exc_type is RuntimeError
    assert unraisable[0].object is name


def test_multiple_values_uses_the_keyword_text_without_calling_str(unraisable: list[Any]) -> None:
    with pytest.raises(TypeError) as info:
        fast_fused_normalize(*VALUES, **{Unprintable("strings"): 1})
    assert str(info.value) == f"{F} got multiple values for argument 'strings'"
    assert unraisable == []
