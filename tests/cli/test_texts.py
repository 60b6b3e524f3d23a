"""The reading options on the command line: --decimal, --thousands, --compound, --fractions.

The options reach kestrel.normalize's rules unchanged (tests/package/test_texts_*.py
prove those); here, that each is taken, that a bad combination is a usage
error, and that without them the texts read as before.
"""

from __future__ import annotations

import io
import sys

import pytest

from kestrel.cli import main


def run(capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch, stdin: str,
        *argv: str) -> tuple[int, str, str]:
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(stdin.encode())))
    code = main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


def converted(out: str) -> list[str]:
    """The added column of a one-value-per-line run."""
    return [line.rsplit(",", 1)[1] for line in out.splitlines()[1:]]


@pytest.mark.parametrize(
    ("stdin", "argv", "column"),
    [
        ("12,5 kg\n1,5 lb\n", ["--to", "g", "--decimal", ","], ["12500.0", "680.388555"]),
        ("1 234 g\n", ["--to", "g", "--thousands", "space"], ["1234.0"]),
        ("1\u202f234,5 g\n", ["--to", "g", "--decimal", ",", "--thousands", "nnbsp"], ["1234.5"]),
        ("1'234.5 g\n", ["--to", "g", "--thousands", "'"], ["1234.5"]),
        ("5 ft 3 in\n6 ft 0 in\n", ["--to", "m", "--compound"], ["1.6002", "1.8288"]),
        ("1/2 in\n1 ½ in\n", ["--to", "mm", "--fractions"], ["12.7", "38.1"]),
        ("5 ft 3 1/2 in\n", ["--to", "in", "--compound", "--fractions"], ["63.5"]),
        ("n/a\n2 kg\n-\n", ["--to", "g", "--na-values", "n/a", "--na-values", "-"], ["", "2000.0", ""]),
        # Tags the table lacks are read by the tag pass, with options and without.
        ("5 KGS\n2 Mg\n", ["--to", "kg"], ["5.0", "2000.0"]),
        ("5 KGS\n1/2 KGS\n", ["--to", "g", "--fractions"], ["5000.0", "500.0"]),
        ("12,5 KGS\n", ["--to", "g", "--decimal", ","], ["12500.0"]),
        ("5 FT 3 IN\n", ["--to", "in", "--compound"], ["63.0"]),
    ],
)
def test_reading_options_are_taken(capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch,
                                   stdin: str, argv: list[str], column: list[str]) -> None:
    code, out, err = run(capsys, monkeypatch, stdin, *argv)
    assert (code, err) == (0, "")
    assert converted(out) == column


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["--decimal", ",", "--thousands", "comma"], "thousands and decimal cannot both be ','"),
        (["--thousands", "point"], "thousands and decimal cannot both be '.'"),
        (["--thousands", "tab"], "thousands must be None or one of"),
    ],
)
def test_bad_marks_are_usage_errors(capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch,
                                    argv: list[str], message: str) -> None:
    code, out, err = run(capsys, monkeypatch, "1 kg\n", "--to", "kg", *argv)
    assert (code, out) == (2, "")
    assert message in err


def test_without_options_a_decimal_comma_is_a_bad_item(capsys: pytest.CaptureFixture[str],
                                                      monkeypatch: pytest.MonkeyPatch) -> None:
    code, out, err = run(capsys, monkeypatch, "12,5 kg\n", "--to", "kg")
    assert (code, out) == (1, "")
    assert "not a number followed by an optional unit" in err


@pytest.mark.parametrize("argv", [[], ["--fractions"], ["--decimal", ","], ["--report"]], ids=str)
def test_a_bad_tag_stops_the_run_at_its_line_with_or_without_options(
        capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch, argv: list[str]) -> None:
    code, out, err = run(capsys, monkeypatch, "5 °c\n-500 °c\n", "--to", "K", *argv)
    assert (code, out) == (1, "")
    assert 'line 2: "-500 °c": -500 is below the lower bound -273.15' in err


@pytest.mark.parametrize("text", ["5 kg or more", "5+ kg", "5 kg+", "over 5 kg", "<5 kg"])
def test_a_bound_stops_the_run_as_a_bound(capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch,
                                          text: str) -> None:
    code, out, err = run(capsys, monkeypatch, f"2 kg\n{text}\n+5 kg\n", "--to", "kg")
    assert (code, out) == (1, "")
    assert f'line 2: "{text}": a bound, not a value' in err
    code, out, err = run(capsys, monkeypatch, f"2 kg\n{text}\n+5 kg\n", "--to", "kg", "--errors", "nan")
    assert (code, converted(out)) == (0, ["2.0", "", "5.0"])
