"""The face of the `_kestrel_core` module: what a user sees after import.

Module attributes (`__all__`, `__doc__`) and the attributes of the one
function object (`__name__`, `__module__`, `__text_signature__`, `__doc__`,
`__self__`), plus a check that every module object built from the extension
gets its own function.
"""

from __future__ import annotations

import importlib.util
import inspect
import types
from typing import Any

import pytest

import _kestrel_core
from signature import PARAMETERS

FUNCTION_NAME = "fast_fused_normalize"


def test_all_lists_exactly_the_one_function() -> None:
    assert type(_kestrel_core.__all__) is list
    assert _kestrel_core.__all__ == [FUNCTION_NAME]


def test_module_doc_is_empty_string_not_none() -> None:
    assert _kestrel_core.__doc__ == ""


def test_function_is_a_builtin_stored_under_its_name() -> None:
    function = getattr(_kestrel_core, FUNCTION_NAME)
    assert isinstance(function, types.BuiltinFunctionType)
    assert callable(function)


@pytest.mark.parametrize(
    ("attribute", "expected"),
    [
        ("__name__", FUNCTION_NAME),
        ("__module__", "_kestrel_core"),
        ("__text_signature__", "(" + ", ".join(PARAMETERS) + ")"),
        ("__doc__", None),
        ("__self__", None),
    ],
    ids=["name", "module", "text_signature", "doc_is_none", "self_is_none"],
)
def test_function_attribute(attribute: str, expected: Any) -> None:
    assert getattr(_kestrel_core.fast_fused_normalize, attribute) == expected


def test_function_module_is_the_module_name() -> None:
    assert _kestrel_core.fast_fused_normalize.__module__ == _kestrel_core.__name__


def test_signature_has_seven_required_positional_or_keyword_parameters() -> None:
    signature = inspect.signature(_kestrel_core.fast_fused_normalize)
    assert tuple(signature.parameters) == PARAMETERS
    for parameter in signature.parameters.values():
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert parameter.default is inspect.Parameter.empty


def test_second_module_object_gets_its_own_function_and_all() -> None:
    spec = importlib.util.find_spec("_kestrel_core")
    assert spec is not None and spec.loader is not None
    fresh = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fresh)
    assert fresh is not _kestrel_core
    assert fresh.__all__ == [FUNCTION_NAME]
    assert fresh.__all__ is not _kestrel_core.__all__
    assert fresh.fast_fused_normalize is not _kestrel_core.fast_fused_normalize
    assert fresh.fast_fused_normalize(["2 kg"], {"kg": (1000.0, 0.0, None, None)}, 1.0, 0.0, 0, False, "kg") == [
        2000.0
    ]
