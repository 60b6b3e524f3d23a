"""Static types: `mypy --strict` accepts the examples and the package, and the stub of
`_kestrel_core` accepts what the module accepts and refuses what it refuses."""

from __future__ import annotations

import importlib.util
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytest.importorskip("mypy")

#: One worker runs every test here: the mypy run they share is made once.
pytestmark = pytest.mark.xdist_group("mypy")

ROOT = Path(__file__).resolve().parents[2]

GOOD = '''
from collections import OrderedDict
from fractions import Fraction
from typing import assert_type

import _kestrel_core
import kestrel

units = {"kg": (1.0, 0.0, 0.0, None), "g": (0.001, 0, None, None)}
assert_type(_kestrel_core.fast_fused_normalize(["1 kg", None], units, 1, 0.0, 0, False, "kg"), list[float])
_kestrel_core.fast_fused_normalize(list[str](), OrderedDict(units), Fraction(1), True, 255, True, "")
_kestrel_core.fast_fused_normalize(
    strings=[b"x", 3], unit_map={}, target_mult=2.0, target_offset=0, on_error_mode=True,
    require_tag=False, fallback_unit_key="",
)
args = kestrel.CATALOGUE.core_arguments("kg")
_kestrel_core.fast_fused_normalize(["1 kg"], args.unit_map, args.target_mult, args.target_offset, 1, False, "kg")
assert_type(kestrel.normalize(iter(["1 kg"]), "g", errors="clamp", require_unit=True), list[float])
assert_type(kestrel.normalize(("1 kg",), "g", units=units, default_unit="g"), list[float])
'''

# The column kinds: each comes back as its own kind (the test extra brings
# the column libraries and their stubs).
GOOD_COLUMNS = '''
from collections.abc import Buffer
from typing import Any, assert_type

import numpy as np
import numpy.typing as npt
import pandas as pd
import polars as pl
import pyarrow as pa

import _kestrel_columns
import kestrel

texts: npt.NDArray[np.str_] = np.array(["1 kg"])
assert_type(kestrel.normalize(texts, "g", threads=4), npt.NDArray[np.float64])
assert_type(kestrel.normalize(pa.array(["1 kg"]), "g", missing="null"), pa.DoubleArray)
assert_type(kestrel.normalize(pa.chunked_array([["1 kg"]]), "g"), pa.ChunkedArray[pa.DoubleScalar])
assert_type(kestrel.normalize(pd.Series(["1 kg"]), "g", errors="clamp"), "pd.Series[float]")
assert_type(kestrel.normalize(pl.Series(["1 kg"]), "g", missing="nan"), pl.Series)
assert_type(kestrel.normalize(pl.DataFrame({"w": ["1 kg"]})["w"], "g"), pl.Series)
values, codes = _kestrel_columns.normalize(pa.array(["1 kg"]), {"kg": (1.0, 0.0, None, None)}, 1.0, 0.0, 1,
                                           False, "kg", threads=2, reasons=True)
memoryview(values)

# What each of `_kestrel_columns.normalize`'s keywords does to what it returns.
Summary = tuple[tuple[int, ...], float, float]
Tags = tuple[tuple[str, int, int], ...]
units = {"kg": (1.0, 0.0, None, None)}
column = pa.array(["1 kg"])
n = _kestrel_columns.normalize
assert_type(n(column, units, 1.0, 0.0, 1, False, "kg", refused={"lb": 9}), tuple[Buffer, Buffer | None])
assert_type(n(column, units, 1.0, 0.0, 1, False, "kg", untagged=True), tuple[Buffer, Buffer, Buffer])
assert_type(n(column, units, 1.0, 0.0, 1, False, "kg", summary=True), tuple[Buffer, Buffer, Summary])
assert_type(n(column, units, 1.0, 0.0, 1, False, "kg", summary=True, untagged=True),
            tuple[Buffer, Buffer, Summary, Buffer])
found = n(column, units, 1.0, 0.0, 1, False, "kg", findings=True)
assert_type(found[3][1], Tags)
assert_type(found[3][4], bool)
assert_type(found[3][5][4], tuple[tuple[int, int], ...])
assert_type(n(column, units, 1.0, 0.0, 1, False, "kg", findings=True, untagged=True)[4], Buffer)
v, c, bare = n(column, units, 1.0, 0.0, 1, False, "kg", untagged=True)
summary, findings = n(column, units, 1.0, 0.0, 1, False, "kg", converted=(v, c, None))
assert_type(summary, Summary)
assert_type(findings[3], int)
assert_type(n(column, units, 1.0, 0.0, 1, False, "kg", converted=(v, c, bare, None), counted=["lb"])[2], Tags)
flag: bool = bool(len(column))
assert_type(n(column, units, 1.0, 0.0, 1, False, "kg", summary=flag, untagged=flag), tuple[Any, ...])
'''

# Each line must be refused, with the error code that follows it.
BAD = [
    ('f(("1 kg",), units, 1.0, 0.0, 0, False, "kg")', "arg-type"),
    ('f(["1 kg"], MappingProxyType(units), 1.0, 0.0, 0, False, "kg")', "arg-type"),
    ('f(["1 kg"], {"kg": (1.0, 0.0)}, 1.0, 0.0, 0, False, "kg")', "type-var"),
    ('f(["1 kg"], {1: (1.0, 0.0, None, None)}, 1.0, 0.0, 0, False, "kg")', "type-var"),
    ('f(["1 kg"], units, "1", 0.0, 0, False, "kg")', "arg-type"),
    ('f(["1 kg"], units, 1.0, None, 0, False, "kg")', "arg-type"),
    ('f(["1 kg"], units, 1.0, 0.0, 1.0, False, "kg")', "arg-type"),
    ('f(["1 kg"], units, 1.0, 0.0, 0, "yes", "kg")', "arg-type"),
    ('f(["1 kg"], units, 1.0, 0.0, 0, False, None)', "arg-type"),
    ('f(["1 kg"], units, 1.0, 0.0, 0, False)', "call-arg"),
    ('ints: list[int] = f(["1 kg"], units, 1.0, 0.0, 0, False, "kg")', "assignment"),
    ('kestrel.normalize(["1 kg"], "g", errors="ignore")', "call-overload"),
    ('kestrel.normalize(["1 kg"], "g", "nan")', "call-overload"),
    ('kestrel.normalize(["1 kg"], "g", missing="none")', "call-overload"),
    ('kestrel.normalize(["1 kg"], "g", threads="2")', "call-overload"),
    ('floats: list[float] = kestrel.normalize(pl.Series(["1 kg"]), "g")', "assignment"),
    ('_kestrel_columns.normalize(("1 kg",), units, 1.0, 0.0, 0, False, "kg")', "call-overload"),
    ('_kestrel_columns.normalize(["1 kg"], units, 1.0, 0.0, 0, False, "kg", reasons="yes")', "call-overload"),
    ('_kestrel_columns.normalize(["1 kg"], units, 1.0, 0.0, 0, False, "kg", 4)', "call-overload"),
    ('n(["1 kg"], units, 1.0, 0.0, 1, False, "kg", refuse={"lb": 9})', "call-overload"),
    ('n(["1 kg"], units, 1.0, 0.0, 1, False, "kg", untaged=True)', "call-overload"),
    ('n(["1 kg"], units, 1.0, 0.0, 1, False, "kg", converted=(v, c, None), count=["lb"])', "call-overload"),
    ('n(["1 kg"], units, 1.0, 0.0, 1, False, "kg", refused={"lb": "9"})', "dict-item"),
    ('n(["1 kg"], units, 1.0, 0.0, 1, False, "kg", refused=[("lb", 9)])', "call-overload"),
    ('n(["1 kg"], units, 1.0, 0.0, 1, False, "kg", converted=(v, c))', "arg-type"),
    ('n(["1 kg"], units, 1.0, 0.0, 1, False, "kg", converted=(v, c, None), counted="lb")', "call-overload"),
    ('n(["1 kg"], units, 1.0, 0.0, 1, False, "kg", counted=["lb"])', "call-overload"),
    ('x, y = n(["1 kg"], units, 1.0, 0.0, 1, False, "kg", untagged=True)', "misc"),
    ('x, y, z = n(["1 kg"], units, 1.0, 0.0, 1, False, "kg", converted=(v, c, None))', "misc"),
]

BAD_HEADER = '''
from types import MappingProxyType

import polars as pl

import _kestrel_columns
import kestrel
from _kestrel_core import fast_fused_normalize as f

units = {"kg": (1.0, 0.0, None, None)}
n = _kestrel_columns.normalize
v = c = memoryview(b"")
'''


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory: pytest.TempPathFactory) -> dict[str, list[str]]:
    """One mypy --strict run over everything; errors grouped by file name."""
    work = tmp_path_factory.mktemp("typing")
    (work / "good_use.py").write_text(textwrap.dedent(GOOD), encoding="utf-8")
    (work / "good_columns.py").write_text(textwrap.dedent(GOOD_COLUMNS), encoding="utf-8")
    (work / "bad_use.py").write_text(BAD_HEADER + "\n".join(line for line, _ in BAD) + "\n", encoding="utf-8")
    command = [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
               "--cache-dir", str(work / "cache"), str(ROOT / "examples"), str(ROOT / "python" / "kestrel"),
               str(work / "good_use.py"), str(work / "good_columns.py"), str(work / "bad_use.py")]
    if importlib.util.find_spec("pyspark") is None:  # the Spark face is checked where pyspark is installed
        command += ["--exclude", r"kestrel/spark\.py$"]
    result = subprocess.run(command, capture_output=True, text=True, cwd=work)
    errors: dict[str, list[str]] = {}
    for line in result.stdout.splitlines():
        match = re.match(r"(.+?):(\d+): error: (.*)", line)
        if match:
            errors.setdefault(Path(match[1]).name, []).append(f"{match[2]}: {match[3]}")
    assert result.returncode in (0, 1), result.stdout + result.stderr
    return errors


def test_examples_package_and_good_uses_type_check(mypy_errors: dict[str, list[str]]) -> None:
    assert {name: found for name, found in mypy_errors.items() if name != "bad_use.py"} == {}


@pytest.mark.parametrize(("number", "case"), list(enumerate(BAD)), ids=[code + ":" + line[:40] for line, code in BAD])
def test_stub_refuses(mypy_errors: dict[str, list[str]], number: int, case: tuple[str, str]) -> None:
    line = BAD_HEADER.count("\n") + 1 + number
    found = [e for e in mypy_errors.get("bad_use.py", []) if e.startswith(f"{line}: ")]
    assert found, f"line {line} ({case[0]}) was accepted"
    assert any(e.endswith(f"[{case[1]}]") for e in found), found
