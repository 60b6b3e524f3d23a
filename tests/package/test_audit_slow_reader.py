"""kestrel.audit and --report on rows that only the slow reader reads (compound and fractions).

A fraction or compound with a unit the table lacks fails on that unit; the
report must name and count it as `normalize` does, never crash on it, and
never suggest an option the call already has.
"""

from __future__ import annotations

import io
import json
import sys
from pathlib import Path
from typing import Any

import pytest

import kestrel
from kestrel.cli import main


@pytest.mark.parametrize(
    ("texts", "to", "options", "units"),
    [
        (["1/2 cubit"], "mL", {"fractions": True}, {"cubit": 1}),
        (["1/2 cubit", "1/2 L", "3 cubit", "x", "¾ parsec"], "mL", {"fractions": True}, {"cubit": 2, "parsec": 1}),
        (["5 ft 3 zz", "1 ft 2 in", "2 h 3 zz"], "m", {"compound": True}, {}),
        (["1 1/2 cubit", "5 ft 3 in"], "m", {"compound": True, "fractions": True}, {"cubit": 1}),
    ],
)
@pytest.mark.parametrize("errors", ["raise", "nan", "clamp"])
def test_units_unknown_to_the_slow_reader_are_counted(texts: list[str], to: str, options: dict[str, Any],
                                                      units: dict[str, int], errors: Any) -> None:
    report = kestrel.audit(texts, to, errors=errors, **options)
    assert {u.unit: u.count for u in report.unknown_units} == units
    assert report.unknown_units_unnamed == 0
    # The count is the rows normalize fails with an unknown unit.
    assert report.counts[kestrel.Reason.UNKNOWN_UNIT] == sum(units.values())
    assert all(set(x.options.items()) - set(options.items()) for x in report.suggestions)


def test_report_of_the_command_line_names_the_unit(monkeypatch: pytest.MonkeyPatch,
                                                   capsys: pytest.CaptureFixture[str], tmp_path: Path) -> None:
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO("1/2 cubit\n2 L\n".encode())))
    path = tmp_path / "report.json"
    code = main(["--to", "mL", "--fractions", "-e", "nan", "--report", "--report-json", str(path)])
    out, err = capsys.readouterr()
    assert code == 0
    assert "Traceback" not in err and "'cubit'" in err
    [column] = json.loads(path.read_text())["columns"]
    assert column["unknown_units"] == [{"unit": "cubit", "count": 1, "first": 0}]
    assert column["suggestions"] == []
