"""The stub of `_kestrel_columns` names the parameters its functions bind, no more and no fewer.

The names come from the tables the module binds its arguments by (`<function>_names[]` and
`make_parameters` in kestrel_src/columns/module.cpp), and the built module is asked that it
takes each of them: a keyword the stub lacks, or one it misspells, fails here.
"""

from __future__ import annotations

import ast
import re
from pathlib import Path

import pytest

_kestrel_columns = pytest.importorskip("_kestrel_columns")

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "python" / "_kestrel_columns-stubs" / "__init__.pyi"
SOURCE = ROOT / "kestrel_src" / "columns" / "module.cpp"

#: The functions whose arguments are bound by a table of names.
FUNCTIONS = ["normalize", "prepare", "format_floats", "csv_rows"]


def bound_parameters(source: str, function: str) -> tuple[list[str], set[str]]:
    """The names a function of the module binds: (those that may be passed by position, in order;
    the keyword-only ones)."""
    table = re.search(rf"\b{function}_names\[\]\s*=\s*\{{(.*?)\}};", source, re.DOTALL)
    made = re.search(rf'make_parameters\(\s*"{function}\(\)"\s*,\s*{function}_names\s*,\s*(\d+)\s*,', source)
    assert table and made, f"no table of names for {function}() in {SOURCE.name}"
    names = re.findall(r'"(\w+)"', table[1])
    positional = int(made[1])
    return names[:positional], set(names[positional:])


def stub_parameters(stub: str, function: str) -> list[tuple[list[str], set[str]]]:
    """Each signature of a function in the stub (one per overload): (its positional names, in
    order; its keyword-only names)."""
    found = []
    for node in ast.parse(stub).body:
        if isinstance(node, ast.FunctionDef) and node.name == function:
            positional = [a.arg for a in [*node.args.posonlyargs, *node.args.args]]
            found.append((positional, {a.arg for a in node.args.kwonlyargs}))
    assert found, f"the stub has no {function}()"
    return found


@pytest.mark.parametrize("function", FUNCTIONS)
def test_every_signature_of_the_stub_names_the_bound_parameters(function: str) -> None:
    positional, keywords = bound_parameters(SOURCE.read_text(encoding="utf-8"), function)
    for number, (stub_positional, stub_keywords) in enumerate(stub_parameters(STUB.read_text(encoding="utf-8"),
                                                                              function)):
        assert stub_positional == positional, f"signature {number + 1}"
        assert stub_keywords == keywords, (
            f"signature {number + 1}: the stub lacks {sorted(keywords - stub_keywords)}, "
            f"has {sorted(stub_keywords - keywords)} besides")


def accepts_keyword(function: str, name: str) -> bool:
    """Whether the built module's function takes a keyword argument of that name (the module
    refuses an unknown keyword before it looks for a missing argument)."""
    try:
        getattr(_kestrel_columns, function)(**{name: object()})
    except TypeError as error:
        return "unexpected keyword argument" not in str(error)
    except ValueError:
        pass
    return True


@pytest.mark.parametrize("function", FUNCTIONS)
def test_the_built_module_takes_the_names_of_its_tables(function: str) -> None:
    positional, keywords = bound_parameters(SOURCE.read_text(encoding="utf-8"), function)
    assert [name for name in [*positional, *sorted(keywords)] if not accepts_keyword(function, name)] == []
    assert not accepts_keyword(function, "refuse")
