"""The column module's own reading of foot and inch marks under shapes=True ("5'7\"", "6'", "69\"",
"5 ft 7") against the Python reader's, which reads every marked text when the module is not handed
the call's mark pair: the same values bit for bit, the same reasons, the same failure, on every kind
of column, under both roundings and every policy.
"""

from __future__ import annotations

import itertools
import struct
from typing import Any

import numpy as np
import pyarrow as pa
import pytest

import kestrel
from kestrel import call as call_module

FIRST = ["'", "\u2032", "\u2019"]
SECOND = ['"', "\u2033", "\u201d", "''", "\u2032\u2032", "\u2019\u2019"]


def _marked_texts() -> list[str]:
    """Every mark x spacing x whole or decimal parts x sign, and the near misses around them."""
    texts: set[str] = set()
    for first, second, space in itertools.product(FIRST, SECOND, ["", " "]):
        for a, b in [("5", "7"), ("5", "7.5"), ("0", "0"), ("05", "07"), ("6", "11.99"), ("5", "12"),
                     ("5", "0.0"), ("5.5", "7"), ("123456789", "11")]:
            texts.add(f"{a}{space}{first}{space}{b}{space}{second}")
            texts.add(f"{a}{first}{space}{b}")
            texts.add(f"-{a}{first}{b}{second}")
        for n in ["6", "5.5", "0", "0.0", "007", "123456789012345", "1234567890123456", "6.", ".5"]:
            for sign in ["", "-", "+"]:
                texts.add(f"{sign}{n}{space}{first}")
                texts.add(f"{sign}{n}{space}{second}")
    texts.update([
        "5 ft 7", "5ft7", "5 ft 7 in", "5ft7in", "5 feet 7 inches", "5 foot 7 inch", "5 ft 7\"", "5'7 in",
        "5 ft 12", "5 ft 7.5", "5 FT 7", "5 Ft 7 In", "5 ft", "5 ft  7", "5ft 7in", "-5 ft 7",
        " 5'7\"", "5'7\" ", "5  '7\"", "5'7'", "5''7", "5'\"", "5e1'", "5'7e0\"", "5'.5\"", "5' 7\u00a0\"",
        "\u22125'", "5'7\"x", "5\u20327\u2033", "5\u20197\u201d", "5'7\u2032", "5\u2032\u2019",
        "170 cm", "5 kg", "abc", "", "   ", "5'7\"\"",
    ])
    return sorted(texts)


TEXTS = _marked_texts()


def bits(values: Any) -> list[int]:
    return [struct.unpack("<Q", struct.pack("<d", float(v)))[0] for v in values]


def kinds(texts: list[str]) -> dict[str, Any]:
    return {
        "list": list(texts),
        "numpy U": np.array(texts),
        "numpy object": np.array(texts, dtype=object),
        "numpy StringDType": np.array(texts, dtype=np.dtypes.StringDType()),
        "pyarrow string": pa.array(texts, pa.string()),
        "pyarrow large_string": pa.array(texts, pa.large_string()),
        "pyarrow string_view": pa.array(texts, pa.string_view()),
        "pyarrow dictionary": pa.array(texts).dictionary_encode(),
        "pyarrow chunked": pa.chunked_array([texts[: len(texts) // 2], texts[len(texts) // 2:]], pa.string()),
    }


def outcome(column: Any, to: str, errors: str, **options: Any) -> tuple[Any, ...]:
    """Bits of the values (and the nulls, where a result holds them), or the failure under "raise"."""
    try:
        got = kestrel.normalize(column, to, errors=errors, **options)
    except kestrel.NormalizeError as error:
        return "raised", error.index, error.kind, str(error)
    if isinstance(got, (pa.Array, pa.ChunkedArray)):
        return tuple(bits(got.to_numpy(zero_copy_only=False))), tuple(got.is_null().to_pylist())
    return (tuple(bits(got)),)


@pytest.fixture
def python_reader(monkeypatch: pytest.MonkeyPatch) -> Any:
    """A function giving the outcome of a call with every marked text left to the Python reader."""

    def without_module(*args: Any, **kwargs: Any) -> tuple[Any, ...]:
        with monkeypatch.context() as m:
            m.setattr(call_module, "module_marks", lambda options, units: None)
            return outcome(*args, **kwargs)

    return without_module


@pytest.mark.parametrize("kind", list(kinds(["x", "y"])))
@pytest.mark.parametrize(("to", "rounding"), [("cm", "exact"), ("cm", "steps"), ("m", "exact"), ("in", "exact"),
                                              ("ft", "exact"), ("mm", "steps")])
@pytest.mark.parametrize("errors", ["nan", "clamp"])
def test_the_module_reads_marks_as_the_python_reader(kind: str, to: str, rounding: str, errors: str,
                                                     python_reader: Any) -> None:
    column = kinds(TEXTS)[kind]
    expected = python_reader(column, to, errors, shapes=True, rounding=rounding)
    assert outcome(column, to, errors, shapes=True, rounding=rounding) == expected


@pytest.mark.parametrize("kind", ["pyarrow string", "pyarrow dictionary", "pyarrow string_view"])
def test_nulls_where_the_python_reader_gives_them(kind: str, python_reader: Any) -> None:
    column = kinds(TEXTS)[kind]
    expected = python_reader(column, "cm", "nan", shapes=True, missing="null")
    assert outcome(column, "cm", "nan", shapes=True, missing="null") == expected


@pytest.mark.parametrize("text", [t for t in TEXTS if t.strip()])
def test_the_first_failure_is_the_python_readers(text: str, python_reader: Any) -> None:
    column = ["5'7\"", "6'", text, "5 ft 7", "5'13\""]
    assert outcome(column, "cm", "raise", shapes=True) == python_reader(column, "cm", "raise", shapes=True)


@pytest.mark.parametrize(("to", "options", "texts"), [
    # Minutes and seconds of a time target.
    ("s", {"marks": "time"}, ["3'30\"", "3' 30\"", "3'", "90\"", "3'60\"", "3'59.5\"", "-3'", "2.5'", "3 ft 5"]),
    ("h", {"marks": "time"}, ["3'30\"", "1'", "59\u2033"]),
    # Arcminutes and arcseconds of an angle target.
    ("deg", {"shapes": True}, ["3'30\"", "45'", "30\"", "3'60\"", "1'59.9\"", "-45'"]),
    # Options the module's marks step aside for, and the words of other cases.
    ("cm", {"shapes": True, "na_values": ["5'7\""]}, ["5'7\"", "6'"]),
    ("cm", {"shapes": True, "approximate": True}, ["~5'7\"", "5'7\"", "6'"]),
    ("cm", {"shapes": True, "compound": True}, ["5'7\"", "5 ft 7 in", "6'", "5 ft 3 in 2 mm"]),
    ("cm", {"shapes": True, "decimal": ","}, ["5'7\"", "5,5'", "6'"]),
    ("cm", {"shapes": True, "thousands": "'"}, ["5'7\"", "6'", "1'000 cm"]),
])
@pytest.mark.parametrize("errors", ["nan", "clamp", "raise"])
def test_other_pairs_and_options(to: str, options: dict[str, Any], texts: list[str], errors: str,
                                 python_reader: Any) -> None:
    for column in (texts, pa.array(texts)):
        assert outcome(column, to, errors, **options) == python_reader(column, to, errors, **options)


def test_a_raw_dictionary_of_units(python_reader: Any) -> None:
    units = {"ft": (0.3048, 0.0, 0.0, 1000.0), "in": (0.0254, 0.0, 0.0, 12000.0), "m": (1.0, 0.0, None, None)}
    texts = ["5'7\"", "6'", "69\"", "999'11\"", "1000'", "0'", "-0'", "5'7.25\""]
    for errors in ("nan", "clamp"):
        assert outcome(texts, "m", errors, units=units, shapes=True) == \
            python_reader(texts, "m", errors, units=units, shapes=True)


def test_the_module_reads_the_commonest_marks_itself(monkeypatch: pytest.MonkeyPatch) -> None:
    """The marks the module takes never reach the Python reader; those it does not take do."""
    from kestrel.slow_reader import SlowReader

    seen: list[str] = []
    read = SlowReader.read

    def counting(self: SlowReader, text: str) -> Any:
        seen.append(text)
        return read(self, text)

    monkeypatch.setattr(SlowReader, "read", counting)
    texts = ["5'7\"", "5' 7\"", "5'7", "6'", "69\"", "5'7''", "5 ft 7", "5\u20327\u2033", "5'13\"", "\u22126'"]
    column = pa.array(texts * 100)
    values = kestrel.normalize(column, "cm", errors="nan", shapes=True).to_pylist()
    assert sorted(set(seen)) == ["5'13\"", "\u22126'"]
    assert values[:3] == [170.18, 170.18, 170.18]
