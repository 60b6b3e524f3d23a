"""Rejections of arguments that bind but cannot be converted.

One table gives each bad argument, the exception type and the exact message.
Then the argument prefix rule (only exactly TypeError is reworded, with the
inner exception's cause carried over), and the first-failure rule: arguments
are converted in parameter order, the first failure is reported, and the
conversion hooks of later arguments never run.

Texts that come from the interpreter itself ("must be real number, not str",
"Python int too large to convert to C long", ...) are CPython 3.13's.
"""

from __future__ import annotations

import types
from typing import Any

import numpy
import pytest

from _kestrel_core import fast_fused_normalize
from signature import PARAMETERS

BASE: dict[str, Any] = {
    "strings": ["2 kg"],
    "unit_map": {"kg": (1000.0, 0.0, None, None)},
    "target_mult": 1.0,
    "target_offset": 0.0,
    "on_error_mode": 1,
    "require_tag": False,
    "fallback_unit_key": "kg",
}


def call(**overrides: Any) -> Any:
    """Call with the valid BASE arguments, some replaced, all passed positionally."""
    values = {**BASE, **overrides}
    return fast_fused_normalize(*(values[name] for name in PARAMETERS))


def kg_entry(*members: Any) -> dict[str, Any]:
    """A unit_map whose one entry "kg" has the given value members."""
    return {"kg": members}


# ---------------------------------------------------------------- helper types


class Outer:
    class Inner:
        """Its type-name text is its qualified name, "Outer.Inner"."""


class SurrogateName:
    """A type whose qualified name holds a lone surrogate."""


SurrogateName.__qualname__ = "A\ud800"


class SurrogateKey(str):
    pass


class IntOnly:
    """Has __int__ but neither __float__ nor __index__."""

    def __int__(self) -> int:
        return 1


class FloatReturnsStr:
    def __float__(self) -> Any:
        return "x"


class IndexReturns:
    def __init__(self, value: Any) -> None:
        self.value = value

    def __index__(self) -> Any:
        return self.value


def numpy_like(name: str = "bool_", module: Any = "numpy", **namespace: Any) -> Any:
    """An instance of a class whose type name and module name are as given."""
    cls = type(name, (), {"__module__": module, **namespace})
    return cls()


def bool_returning(value: Any) -> Any:
    def __bool__(self: Any) -> Any:
        return value

    return __bool__


def bool_raising(exc: BaseException) -> Any:
    def __bool__(self: Any) -> bool:
        raise exc

    return __bool__


TOO_BIG_FOR_FLOAT = 10**400
NOT_LIST = "' object is not an instance of 'list'"

CONVERSION_ERRORS = [
    # strings
    pytest.param(
        {"strings": ("2 kg",)}, TypeError, "argument 'strings': 'tuple' object is not an instance of 'list'",
        id="strings_tuple",
    ),
    pytest.param({"strings": None}, TypeError, "argument 'strings': 'None' is not an instance of 'list'", id="strings_none"),
    pytest.param({"strings": "2 kg"}, TypeError, "argument 'strings': 'str" + NOT_LIST, id="strings_str"),
    pytest.param({"strings": iter(["2 kg"])}, TypeError, "argument 'strings': 'list_iterator" + NOT_LIST, id="strings_iterator"),
    pytest.param(
        {"strings": Outer.Inner()}, TypeError, "argument 'strings': 'Outer.Inner" + NOT_LIST, id="strings_nested_class_qualname"
    ),
    pytest.param(
        {"strings": SurrogateName()},
        TypeError,
        "argument 'strings': 'A\ufffd\ufffd\ufffd" + NOT_LIST,
        id="strings_type_name_with_lone_surrogate",
    ),
    # unit_map, the container
    pytest.param({"unit_map": None}, TypeError, "argument 'unit_map': 'None' is not an instance of 'dict'", id="unit_map_none"),
    pytest.param(
        {"unit_map": types.MappingProxyType({"kg": (1000.0, 0.0, None, None)})},
        TypeError,
        "argument 'unit_map': 'mappingproxy' object is not an instance of 'dict'",
        id="unit_map_mappingproxy",
    ),
    pytest.param(
        {"unit_map": [("kg", (1000.0, 0.0, None, None))]},
        TypeError,
        "argument 'unit_map': 'list' object is not an instance of 'dict'",
        id="unit_map_list_of_pairs",
    ),
    # unit_map keys
    pytest.param(
        {"unit_map": {5: (1000.0, 0.0, None, None)}},
        TypeError,
        "argument 'unit_map': 'int' object is not an instance of 'str'",
        id="unit_map_int_key",
    ),
    pytest.param(
        {"unit_map": {None: (1000.0, 0.0, None, None)}},
        TypeError,
        "argument 'unit_map': 'None' is not an instance of 'str'",
        id="unit_map_none_key",
    ),
    pytest.param(
        {"unit_map": {b"kg": (1000.0, 0.0, None, None)}},
        TypeError,
        "argument 'unit_map': 'bytes' object is not an instance of 'str'",
        id="unit_map_bytes_key",
    ),
    pytest.param(
        {"unit_map": {5: [1000.0, 0.0, None, None]}},
        TypeError,
        "argument 'unit_map': 'int' object is not an instance of 'str'",
        id="unit_map_key_checked_before_value",
    ),
    pytest.param(
        {"unit_map": {"\ud800": (1000.0, 0.0, None, None)}},
        UnicodeEncodeError,
        "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed",
        id="unit_map_key_lone_surrogate",
    ),
    pytest.param(
        {"unit_map": {SurrogateKey("kg\udfff"): (1000.0, 0.0, None, None)}},
        UnicodeEncodeError,
        "'utf-8' codec can't encode character '\\udfff' in position 2: surrogates not allowed",
        id="unit_map_str_subclass_key_lone_surrogate",
    ),
    # unit_map values
    pytest.param(
        {"unit_map": {"kg": [1000.0, 0.0, None, None]}},
        TypeError,
        "argument 'unit_map': 'list' object is not an instance of 'tuple'",
        id="unit_map_list_value",
    ),
    pytest.param(
        {"unit_map": {"kg": None}},
        TypeError,
        "argument 'unit_map': 'None' is not an instance of 'tuple'",
        id="unit_map_none_value",
    ),
    pytest.param(
        {"unit_map": kg_entry(1000.0, 0.0, None)},
        ValueError,
        "expected tuple of length 4, but got tuple of length 3",
        id="unit_map_3_tuple",
    ),
    pytest.param(
        {"unit_map": kg_entry(1000.0, 0.0, None, None, None)},
        ValueError,
        "expected tuple of length 4, but got tuple of length 5",
        id="unit_map_5_tuple",
    ),
    pytest.param(
        {"unit_map": kg_entry()}, ValueError, "expected tuple of length 4, but got tuple of length 0", id="unit_map_empty_tuple"
    ),
    pytest.param(
        {"unit_map": kg_entry("x")},
        ValueError,
        "expected tuple of length 4, but got tuple of length 1",
        id="unit_map_length_checked_before_members",
    ),
    pytest.param(
        {"unit_map": {"a": [1.0, 0.0, None, None], 5: (1.0, 0.0, None, None)}},
        TypeError,
        "argument 'unit_map': 'list' object is not an instance of 'tuple'",
        id="unit_map_first_bad_entry_in_order_value",
    ),
    pytest.param(
        {"unit_map": {5: (1.0, 0.0, None, None), "a": [1.0, 0.0, None, None]}},
        TypeError,
        "argument 'unit_map': 'int' object is not an instance of 'str'",
        id="unit_map_first_bad_entry_in_order_key",
    ),
    # unit_map value members
    pytest.param(
        {"unit_map": kg_entry("1000", 0.0, None, None)},
        TypeError,
        "argument 'unit_map': must be real number, not str",
        id="unit_map_mult_str",
    ),
    pytest.param(
        {"unit_map": kg_entry(None, 0.0, None, None)},
        TypeError,
        "argument 'unit_map': must be real number, not NoneType",
        id="unit_map_mult_none",
    ),
    pytest.param(
        {"unit_map": kg_entry(1000.0, None, None, None)},
        TypeError,
        "argument 'unit_map': must be real number, not NoneType",
        id="unit_map_offset_none",
    ),
    pytest.param(
        {"unit_map": kg_entry("x", None, None, None)},
        TypeError,
        "argument 'unit_map': must be real number, not str",
        id="unit_map_members_in_order",
    ),
    pytest.param(
        {"unit_map": kg_entry(1000.0, 0.0, "0", None)},
        TypeError,
        "argument 'unit_map': must be real number, not str",
        id="unit_map_min_str",
    ),
    pytest.param(
        {"unit_map": kg_entry(1000.0, 0.0, None, TOO_BIG_FOR_FLOAT)},
        OverflowError,
        "int too large to convert to float",
        id="unit_map_max_huge_int",
    ),
    # target_mult and target_offset: the float rule
    pytest.param(
        {"target_mult": "2"}, TypeError, "argument 'target_mult': must be real number, not str", id="target_mult_str"
    ),
    pytest.param(
        {"target_mult": None},
        TypeError,
        "argument 'target_mult': must be real number, not NoneType",
        id="target_mult_none",
    ),
    pytest.param(
        {"target_mult": 1j}, TypeError, "argument 'target_mult': must be real number, not complex", id="target_mult_complex"
    ),
    pytest.param(
        {"target_mult": IntOnly()},
        TypeError,
        "argument 'target_mult': must be real number, not IntOnly",
        id="target_mult_int_only_object",
    ),
    pytest.param(
        {"target_mult": FloatReturnsStr()},
        TypeError,
        "argument 'target_mult': FloatReturnsStr.__float__ returned non-float (type str)",
        id="target_mult_float_returns_str",
    ),
    pytest.param(
        {"target_mult": IndexReturns("x")},
        TypeError,
        "argument 'target_mult': __index__ returned non-int (type str)",
        id="target_mult_index_returns_str",
    ),
    pytest.param(
        {"target_mult": TOO_BIG_FOR_FLOAT},
        OverflowError,
        "int too large to convert to float",
        id="target_mult_huge_int_unchanged",
    ),
    pytest.param(
        {"target_mult": IndexReturns(TOO_BIG_FOR_FLOAT)},
        OverflowError,
        "int too large to convert to float",
        id="target_mult_index_huge_int_unchanged",
    ),
    pytest.param(
        {"target_offset": "0"},
        TypeError,
        "argument 'target_offset': must be real number, not str",
        id="target_offset_str",
    ),
    pytest.param(
        {"target_offset": -TOO_BIG_FOR_FLOAT},
        OverflowError,
        "int too large to convert to float",
        id="target_offset_huge_negative_int",
    ),
    # on_error_mode
    pytest.param(
        {"on_error_mode": 1.0},
        TypeError,
        "argument 'on_error_mode': 'float' object cannot be interpreted as an integer",
        id="mode_float_1",
    ),
    pytest.param(
        {"on_error_mode": 2.0},
        TypeError,
        "argument 'on_error_mode': 'float' object cannot be interpreted as an integer",
        id="mode_float_2",
    ),
    pytest.param(
        {"on_error_mode": "1"},
        TypeError,
        "argument 'on_error_mode': 'str' object cannot be interpreted as an integer",
        id="mode_str",
    ),
    pytest.param(
        {"on_error_mode": None},
        TypeError,
        "argument 'on_error_mode': 'NoneType' object cannot be interpreted as an integer",
        id="mode_none",
    ),
    pytest.param(
        {"on_error_mode": IntOnly()},
        TypeError,
        "argument 'on_error_mode': 'IntOnly' object cannot be interpreted as an integer",
        id="mode_int_only_object",
    ),
    pytest.param(
        {"on_error_mode": IndexReturns("1")},
        TypeError,
        "argument 'on_error_mode': __index__ returned non-int (type str)",
        id="mode_index_returns_str",
    ),
    pytest.param(
        {"on_error_mode": 256}, OverflowError, "out of range integral type conversion attempted", id="mode_256"
    ),
    pytest.param({"on_error_mode": -1}, OverflowError, "out of range integral type conversion attempted", id="mode_minus_1"),
    pytest.param(
        {"on_error_mode": 2**63 - 1},
        OverflowError,
        "out of range integral type conversion attempted",
        id="mode_largest_long",
    ),
    pytest.param(
        {"on_error_mode": -(2**63)},
        OverflowError,
        "out of range integral type conversion attempted",
        id="mode_smallest_long",
    ),
    pytest.param(
        {"on_error_mode": IndexReturns(300)},
        OverflowError,
        "out of range integral type conversion attempted",
        id="mode_index_300",
    ),
    pytest.param(
        {"on_error_mode": 2**63},
        OverflowError,
        "Python int too large to convert to C long",
        id="mode_just_past_long_interpreter_overflow",
    ),
    pytest.param(
        {"on_error_mode": 2**70},
        OverflowError,
        "Python int too large to convert to C long",
        id="mode_2_pow_70_interpreter_overflow",
    ),
    pytest.param(
        {"on_error_mode": -(2**70)},
        OverflowError,
        "Python int too large to convert to C long",
        id="mode_minus_2_pow_70_interpreter_overflow",
    ),
    # require_tag
    pytest.param(
        {"require_tag": 1}, TypeError, "argument 'require_tag': 'int' object is not an instance of 'bool'", id="require_tag_1"
    ),
    pytest.param(
        {"require_tag": 0}, TypeError, "argument 'require_tag': 'int' object is not an instance of 'bool'", id="require_tag_0"
    ),
    pytest.param(
        {"require_tag": None}, TypeError, "argument 'require_tag': 'None' is not an instance of 'bool'", id="require_tag_none"
    ),
    pytest.param(
        {"require_tag": "True"},
        TypeError,
        "argument 'require_tag': 'str' object is not an instance of 'bool'",
        id="require_tag_str",
    ),
    pytest.param(
        {"require_tag": numpy.int64(1)},
        TypeError,
        "argument 'require_tag': 'int64' object is not an instance of 'bool'",
        id="require_tag_numpy_int64",
    ),
    pytest.param(
        {"require_tag": numpy.array(True)},
        TypeError,
        "argument 'require_tag': 'ndarray' object is not an instance of 'bool'",
        id="require_tag_numpy_0d_array",
    ),
    pytest.param(
        {"require_tag": numpy_like("bool_", "mypkg", __bool__=bool_returning(True))},
        TypeError,
        "argument 'require_tag': 'bool_' object is not an instance of 'bool'",
        id="require_tag_bool_underscore_in_other_module",
    ),
    pytest.param(
        {"require_tag": numpy_like("bool_", "numpy.core", __bool__=bool_returning(True))},
        TypeError,
        "argument 'require_tag': 'bool_' object is not an instance of 'bool'",
        id="require_tag_bool_underscore_in_numpy_submodule",
    ),
    pytest.param(
        {"require_tag": numpy_like("bool_", "NumPy", __bool__=bool_returning(True))},
        TypeError,
        "argument 'require_tag': 'bool_' object is not an instance of 'bool'",
        id="require_tag_module_name_case_differs",
    ),
    pytest.param(
        {"require_tag": numpy_like("bool_", 7, __bool__=bool_returning(True))},
        TypeError,
        "argument 'require_tag': 'bool_' object is not an instance of 'bool'",
        id="require_tag_module_name_not_a_str",
    ),
    pytest.param(
        {"require_tag": numpy_like("boolean", "numpy", __bool__=bool_returning(True))},
        TypeError,
        "argument 'require_tag': 'boolean' object is not an instance of 'bool'",
        id="require_tag_numpy_other_type_name",
    ),
    pytest.param(
        {"require_tag": numpy_like("bool_")},
        TypeError,
        "argument 'require_tag': object of type '<class 'numpy.bool_'>' does not define a '__bool__' conversion",
        id="require_tag_numpy_bool_underscore_without_bool",
    ),
    pytest.param(
        {"require_tag": numpy_like("bool")},
        TypeError,
        "argument 'require_tag': object of type '<class 'numpy.bool'>' does not define a '__bool__' conversion",
        id="require_tag_numpy_bool_without_bool",
    ),
    pytest.param(
        {"require_tag": numpy_like("bool_", __bool__=bool_raising(TypeError("no truth here")))},
        TypeError,
        "argument 'require_tag': no truth here",
        id="require_tag_numpy_bool_raises_type_error",
    ),
    pytest.param(
        {"require_tag": numpy_like("bool_", __bool__=bool_raising(ValueError("ambiguous")))},
        ValueError,
        "ambiguous",
        id="require_tag_numpy_bool_raises_value_error_unchanged",
    ),
    pytest.param(
        {"require_tag": numpy_like("bool_", __bool__=bool_returning(2))},
        TypeError,
        "argument 'require_tag': __bool__ should return bool, returned int",
        id="require_tag_numpy_bool_returns_int",
    ),
    # fallback_unit_key
    pytest.param(
        {"fallback_unit_key": b"kg"},
        TypeError,
        "argument 'fallback_unit_key': 'bytes' object is not an instance of 'str'",
        id="fallback_bytes",
    ),
    pytest.param(
        {"fallback_unit_key": None},
        TypeError,
        "argument 'fallback_unit_key': 'None' is not an instance of 'str'",
        id="fallback_none",
    ),
    pytest.param(
        {"fallback_unit_key": "\ud800"},
        UnicodeEncodeError,
        "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed",
        id="fallback_lone_surrogate",
    ),
    pytest.param(
        {"fallback_unit_key": SurrogateKey("k\udc00g")},
        UnicodeEncodeError,
        "'utf-8' codec can't encode character '\\udc00' in position 1: surrogates not allowed",
        id="fallback_str_subclass_lone_surrogate",
    ),
]


@pytest.mark.parametrize(("overrides", "exc_type", "message"), CONVERSION_ERRORS)
def test_conversion_error(overrides: dict[str, Any], exc_type: type[BaseException], message: str) -> None:
    with pytest.raises(exc_type) as info:
        call(**overrides)
    assert type(info.value) is exc_type
    assert str(info.value) == message


# ---------------------------------------------------------------- prefix rule


class FloatRaises:
    def __init__(self, exc: BaseException) -> None:
        self.exc = exc

    def __float__(self) -> float:
        raise self.exc


class IndexRaises:
    def __init__(self, exc: BaseException) -> None:
        self.exc = exc

    def __index__(self) -> int:
        raise self.exc


class TypeErrorSubclass(TypeError):
    pass


class NotAnException(BaseException):
    """Derives from BaseException only, as KeyboardInterrupt does."""


def numpy_bool_raising(exc: BaseException) -> Any:
    return numpy_like("bool_", __bool__=bool_raising(exc))


# Every place where caller code runs during conversion: (parameter, overrides builder).
HOOK_SITES = [
    pytest.param("unit_map", lambda e: {"unit_map": kg_entry(FloatRaises(e), 0.0, None, None)}, id="unit_map_mult"),
    pytest.param("unit_map", lambda e: {"unit_map": kg_entry(1000.0, 0.0, None, FloatRaises(e))}, id="unit_map_max"),
    pytest.param("unit_map", lambda e: {"unit_map": kg_entry(IndexRaises(e), 0.0, None, None)}, id="unit_map_mult_index"),
    pytest.param("target_mult", lambda e: {"target_mult": FloatRaises(e)}, id="target_mult"),
    pytest.param("target_mult", lambda e: {"target_mult": IndexRaises(e)}, id="target_mult_index"),
    pytest.param("target_offset", lambda e: {"target_offset": FloatRaises(e)}, id="target_offset"),
    pytest.param("on_error_mode", lambda e: {"on_error_mode": IndexRaises(e)}, id="on_error_mode"),
    pytest.param("require_tag", lambda e: {"require_tag": numpy_bool_raising(e)}, id="require_tag"),
]


@pytest.mark.parametrize(("parameter", "site"), HOOK_SITES)
def test_exact_type_error_from_hook_is_prefixed_with_parameter(parameter: str, site: Any) -> None:
    inner = TypeError("boom")
    with pytest.raises(TypeError) as info:
        call(**site(inner))
    assert type(info.value) is TypeError
    assert str(info.value) == f"argument '{parameter}': boom"
    assert info.value is not inner


@pytest.mark.parametrize(
    "inner_type",
    [
        pytest.param(TypeErrorSubclass, id="type_error_subclass"),
        pytest.param(ValueError, id="value_error"),
        pytest.param(ZeroDivisionError, id="zero_division_error"),
        pytest.param(NotAnException, id="base_exception_subclass"),
    ],
)
@pytest.mark.parametrize(("parameter", "site"), HOOK_SITES)
def test_other_exception_from_hook_is_raised_unchanged(
    parameter: str, site: Any, inner_type: type[BaseException]
) -> None:
    inner = inner_type("raised by the hook")
    with pytest.raises(BaseException) as info:
        call(**site(inner))
    assert info.value is inner
    assert str(info.value) == "raised by the hook"
    assert info.value.__cause__ is None


class RaisesWithCause:
    """__float__ raises `TypeError("inner") from ValueError("root")` and keeps both."""

    def __init__(self) -> None:
        self.raised: list[BaseException] = []

    def __float__(self) -> float:
        root = ValueError("root")
        inner = TypeError("inner")
        self.raised += [inner, root]
        raise inner from root


def test_reworded_exception_takes_the_inner_cause_not_the_inner() -> None:
    hook = RaisesWithCause()
    with pytest.raises(TypeError) as info:
        call(target_mult=hook)
    inner, root = hook.raised
    reworded = info.value
    assert type(reworded) is TypeError
    assert str(reworded) == "argument 'target_mult': inner"
    assert reworded is not inner
    assert reworded.__cause__ is root
    assert reworded.__suppress_context__ is True
    assert reworded.__context__ is None


@pytest.mark.parametrize(
    "overrides",
    [
        pytest.param({"target_mult": FloatRaises(TypeError("inner"))}, id="hook_type_error"),
        pytest.param({"target_mult": "2"}, id="interpreter_type_error"),
    ],
)
def test_reworded_exception_without_inner_cause_has_no_cause(overrides: dict[str, Any]) -> None:
    with pytest.raises(TypeError) as info:
        call(**overrides)
    assert str(info.value).startswith("argument '")
    assert info.value.__cause__ is None
    assert info.value.__suppress_context__ is True
    assert info.value.__context__ is None


class StrRaises:
    def __str__(self) -> str:
        raise RuntimeError("no str")


@pytest.mark.parametrize(
    ("inner", "shown"),
    [
        pytest.param(TypeError("a", 1), "('a', 1)", id="two_args_shown_as_str_of_exception"),
        pytest.param(TypeError(), "", id="no_args_empty_text"),
        pytest.param(TypeError("x\ud800y"), "x\ufffd\ufffd\ufffdy", id="lone_surrogate_replaced"),
    ],
)
def test_prefix_uses_display_text_of_inner(inner: TypeError, shown: str) -> None:
    with pytest.raises(TypeError) as info:
        call(target_mult=FloatRaises(inner))
    assert str(info.value) == f"argument 'target_mult': {shown}"


def test_prefix_of_unprintable_inner_reports_unraisable(unraisable: list[Any]) -> None:
    inner = TypeError(StrRaises())
    with pytest.raises(TypeError) as info:
        call(target_mult=FloatRaises(inner))
    assert str(info.value) == "argument 'target_mult': <unprintable TypeError object>"
    assert len(unraisable) == 1
    assert unraisable[0].exc_type is RuntimeError
    assert unraisable[0].object is inner


# ---------------------------------------------------------------- first failure wins

FIRST_FAILURE = [
    pytest.param(
        {"strings": ("2 kg",), "fallback_unit_key": b"kg"},
        TypeError,
        "argument 'strings': 'tuple' object is not an instance of 'list'",
        id="strings_before_fallback",
    ),
    pytest.param(
        {"strings": ("2 kg",), "unit_map": None},
        TypeError,
        "argument 'strings': 'tuple' object is not an instance of 'list'",
        id="strings_tuple_before_unit_map",
    ),
    pytest.param(
        {"unit_map": {"kg": [1000.0, 0.0, None, None]}, "target_mult": "x"},
        TypeError,
        "argument 'unit_map': 'list' object is not an instance of 'tuple'",
        id="unit_map_entry_before_target_mult",
    ),
    pytest.param(
        {"unit_map": kg_entry(1000.0, 0.0, None)},
        ValueError,
        "expected tuple of length 4, but got tuple of length 3",
        id="unit_map_length_before_target_mult",
    ),
    pytest.param(
        {"target_mult": "x", "target_offset": None},
        TypeError,
        "argument 'target_mult': must be real number, not str",
        id="target_mult_before_target_offset",
    ),
    pytest.param(
        {"target_offset": None, "on_error_mode": 256},
        TypeError,
        "argument 'target_offset': must be real number, not NoneType",
        id="target_offset_before_mode",
    ),
    pytest.param(
        {"on_error_mode": -1, "require_tag": 1},
        OverflowError,
        "out of range integral type conversion attempted",
        id="mode_before_require_tag",
    ),
    pytest.param(
        {"require_tag": None, "fallback_unit_key": b""},
        TypeError,
        "argument 'require_tag': 'None' is not an instance of 'bool'",
        id="require_tag_before_fallback",
    ),
    pytest.param(
        {name: None for name in PARAMETERS},
        TypeError,
        "argument 'strings': 'None' is not an instance of 'list'",
        id="all_seven_bad",
    ),
]


@pytest.mark.parametrize(("overrides", "exc_type", "message"), FIRST_FAILURE)
def test_first_bad_argument_in_parameter_order_is_reported(
    overrides: dict[str, Any], exc_type: type[BaseException], message: str
) -> None:
    with pytest.raises(exc_type) as info:
        call(**overrides)
    assert type(info.value) is exc_type
    assert str(info.value) == message


class Recorder:
    """Conversion hooks that log their label when run; one of them may fail."""

    def __init__(self, failing: str | None) -> None:
        self.failing = failing
        self.log: list[str] = []

    def _run(self, label: str) -> None:
        self.log.append(label)
        if label == self.failing:
            raise TypeError(f"bad {label}")

    def number(self, label: str, value: float) -> Any:
        recorder = self

        class Hook:
            def __float__(self) -> float:
                recorder._run(label)
                return value

        return Hook()

    def index(self, label: str, value: int) -> Any:
        recorder = self

        class Hook:
            def __index__(self) -> int:
                recorder._run(label)
                return value

        return Hook()

    def numpy_bool(self, label: str, value: bool) -> Any:
        recorder = self

        def __bool__(_: Any) -> bool:
            recorder._run(label)
            return value

        return numpy_like("bool_", __bool__=__bool__)

    def arguments(self) -> dict[str, Any]:
        def entry(key: str, mult: float) -> tuple[Any, ...]:
            members = (mult, 0.0, -1e9, 1e9)
            return tuple(self.number(f"{key}[{i}]", v) for i, v in enumerate(members))

        return {
            "strings": None if self.failing == "strings" else ["2 kg"],
            "unit_map": {"kg": entry("kg", 1000.0), "g": entry("g", 1.0)},
            "target_mult": self.number("target_mult", 1.0),
            "target_offset": self.number("target_offset", 0.0),
            "on_error_mode": self.index("on_error_mode", 0),
            "require_tag": self.numpy_bool("require_tag", False),
            "fallback_unit_key": None if self.failing == "fallback_unit_key" else "kg",
        }


HOOK_ORDER = [
    *(f"kg[{i}]" for i in range(4)),
    *(f"g[{i}]" for i in range(4)),
    "target_mult",
    "target_offset",
    "on_error_mode",
    "require_tag",
]


def test_hooks_run_once_each_in_parameter_and_member_order() -> None:
    recorder = Recorder(failing=None)
    assert fast_fused_normalize(**recorder.arguments()) == [2000.0]
    assert recorder.log == HOOK_ORDER


@pytest.mark.parametrize("failing", [*HOOK_ORDER, "strings", "fallback_unit_key"])
def test_no_hook_runs_after_the_first_failure(failing: str) -> None:
    recorder = Recorder(failing)
    with pytest.raises(TypeError) as info:
        fast_fused_normalize(**recorder.arguments())
    if failing == "strings":
        assert recorder.log == []
        assert str(info.value) == "argument 'strings': 'None' is not an instance of 'list'"
    elif failing == "fallback_unit_key":
        assert recorder.log == HOOK_ORDER
        assert str(info.value) == "argument 'fallback_unit_key': 'None' is not an instance of 'str'"
    else:
        assert recorder.log == HOOK_ORDER[: HOOK_ORDER.index(failing) + 1]
        parameter = "unit_map" if "[" in failing else failing
        assert str(info.value) == f"argument '{parameter}': bad {failing}"
