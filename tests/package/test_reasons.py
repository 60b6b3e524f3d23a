"""`kestrel.Reason` and the column module's reason table agree, and the table says what the modules do.

Each reason is provoked by one item; the code the column module gives it, whether
errors="raise" raises for it in both modules, the tag and the number of fields of
the message must be what the table says. The list of members that type checkers
see must be the table's, and the findings hold as many first rows as the table's limit.
"""

from __future__ import annotations

import ast
import sys
from pathlib import Path
from typing import Any

import pytest

import _kestrel_columns
import _kestrel_core
import kestrel
import kestrel.reasons
from kestrel import NormalizeError, Reason
from kestrel.errors import failure_fields, parse_tag

TABLE = {"u": (1.0, 0.0, 0.0, 10.0)}

#: reason -> (item, mode that gives the reason, require_tag)
CASES: dict[Reason, tuple[object, int, bool]] = {
    Reason.CONVERTED: ("5 u", 1, False),
    Reason.NULL: (" none ", 1, False),
    Reason.UNREADABLE: ("five u", 1, False),
    Reason.MISSING_UNIT: ("5", 1, True),
    Reason.UNKNOWN_UNIT: ("5 a|b", 1, False),
    Reason.BELOW_MIN: ("-1 u", 1, False),
    Reason.ABOVE_MAX: ("11 u", 1, False),
    Reason.CLAMPED: ("11 u", 2, False),
    Reason.INVALID_TEXT: ("5 u\ud800", 1, False),
    Reason.WRONG_DIMENSION: ("5 m", 1, False),  # "m" is refused (REFUSED)
    Reason.NOT_TEXT: (True, 1, False),
    Reason.BOUND_TEXT: ("<5 u", 1, False),
}
#: The column module's refused tags in every call here.
REFUSED = {"m": int(Reason.WRONG_DIMENSION)}
#: The reasons of the column module's own, and what the core (which knows none of them) gives instead.
CORE_READS: dict[Reason, Reason] = {
    Reason.WRONG_DIMENSION: Reason.UNKNOWN_UNIT,
    Reason.NOT_TEXT: Reason.NULL,
    Reason.BOUND_TEXT: Reason.UNREADABLE,
}


def test_every_reason_of_the_table_is_a_member() -> None:
    assert [(r.value, r.name.lower()) for r in Reason] == [(row[0], row[1]) for row in _kestrel_columns.REASONS]
    assert set(CASES) == set(Reason)


def test_the_members_type_checkers_see_are_the_tables() -> None:
    tree = ast.parse(Path(kestrel.reasons.__file__).read_text())
    blocks = [node for node in tree.body if isinstance(node, ast.If) and ast.unparse(node.test) == "TYPE_CHECKING"]
    classes = [node for block in blocks for node in block.body if isinstance(node, ast.ClassDef)]
    [typed] = [c for c in classes if c.name == "Reason"]
    members = [(stmt.targets[0].id, ast.literal_eval(stmt.value)) for stmt in typed.body
               if isinstance(stmt, ast.Assign) and isinstance(stmt.targets[0], ast.Name)]
    assert members == [(r.name, r.value) for r in Reason]


def _code(item: object, mode: int, require: bool) -> int:
    _, codes = _kestrel_columns.normalize([item], TABLE, 1.0, 0.0, mode, require, "u", reasons=True, refused=REFUSED)
    assert codes is not None
    return memoryview(codes)[0]


def _raised(call: Any) -> str | None:
    try:
        call()
    except ValueError as exc:
        return str(exc)
    return None


@pytest.mark.parametrize("reason", list(Reason), ids=lambda r: r.name)
def test_the_table_describes_the_modules(reason: Reason) -> None:
    item, mode, require = CASES[reason]
    assert _code(item, mode, require) == reason
    args = (TABLE, 1.0, 0.0, 0, require, "u")
    columns = _raised(lambda: _kestrel_columns.normalize([item], *args, refused=REFUSED))
    core = _raised(lambda: _kestrel_core.fast_fused_normalize([item], *args))
    if reason in CORE_READS:
        assert (core is not None) == CORE_READS[reason].raises
        assert core is None or core.partition("|")[0] == CORE_READS[reason].tag
    else:
        assert core == columns
    if reason is not Reason.CLAMPED:
        assert (columns is not None) == reason.raises
    if not reason.raises:
        assert reason.tag is None and reason.fields == ()
        return
    assert columns is not None
    tag, *fields = columns.split("|", len(reason.fields))
    assert tag == reason.tag and len(fields) == len(reason.fields)
    error = NormalizeError(columns, item)
    assert error.kind == reason.tag and error.code is reason
    assert all(getattr(error, name) is not None for name in reason.fields)
    # The module's exception carries the same fields as its message.
    with pytest.raises(ValueError) as raised:
        _kestrel_columns.normalize([item], *args, refused=REFUSED)
    assert failure_fields(raised.value) == parse_tag(columns)
    assert raised.value.reason == reason and raised.value.row == 0


def test_clamping_rows_are_bound_failures_under_raise() -> None:
    item, _, require = CASES[Reason.CLAMPED]
    assert _code(item, 1, require) == Reason.ABOVE_MAX


@pytest.mark.parametrize(("codes", "row"), [
    (b"", None),
    (bytes([Reason.CONVERTED, Reason.NULL, Reason.CLAMPED, Reason.INVALID_TEXT]), None),
    (bytes([Reason.NULL, Reason.CLAMPED, Reason.ABOVE_MAX, Reason.UNREADABLE]), 2),
    (bytes([Reason.INVALID_TEXT] * 5 + [Reason.MISSING_UNIT]), 5),
])
def test_first_raising_row(codes: bytes, row: int | None) -> None:
    assert kestrel.reasons.first_raising(memoryview(codes)) == row


@pytest.mark.parametrize(("every", "nulls"), [(False, False), (False, True), (True, False), (True, True)])
def test_the_slow_paths_rows_are_the_same_with_and_without_numpy(every: bool, nulls: bool,
                                                                  monkeypatch: pytest.MonkeyPatch) -> None:
    from kestrel.slow_reader import _rows_to_read

    pytest.importorskip("numpy")
    codes = memoryview(bytes([*Reason, *reversed(Reason)]))
    found = [int(row) for row in _rows_to_read(codes, every, nulls)]
    monkeypatch.setitem(sys.modules, "numpy", None)  # the scan of the codes' bytes
    assert _rows_to_read(codes, every, nulls) == found


def test_findings_hold_the_tables_number_of_first_rows() -> None:
    n = kestrel.reasons.FINDING_ROWS
    *_, (first, *_) = _kestrel_columns.normalize(["x"] * (n + 5), TABLE, 1.0, 0.0, 1, False, "u",
                                                   reasons=True, summary=True, findings=True)
    assert first[Reason.UNREADABLE] == tuple(range(n))
