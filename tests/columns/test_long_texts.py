"""Arrow columns of long texts ("0.30000000000000004 kg", "6.02214076e23 g").

A part of a column whose texts average more than twelve bytes is read by a loop of
its own, which tries the long-numeral reader before the plain-token one. That loop
must give the list module's bits and the model's reasons for every shape, whether
either reader takes the text or the general steps read it: the same texts among
short ones (the usual loop) are the other side of each comparison.
"""

from __future__ import annotations

from typing import Any

import pytest

pa = pytest.importorskip("pyarrow")
np = pytest.importorskip("numpy")

from reasons_model import reason_codes  # noqa: E402

import _kestrel_columns  # noqa: E402
import _kestrel_core  # noqa: E402

TABLE = {"g": (1.0, 0.0, None, None), "kg": (1000.0, 0.0, 0.0, None), "t": (1e6, 0.0, None, 1000.0),
         "%": (0.01, 0.0, None, None), "abcdefgh": (2.0, 0.0, None, None), "\u00b5g": (1e-6, 0.0, None, None),
         "e": (3.0, 0.0, None, None)}

TEXTS = [
    # Plain tokens, which the long-numeral reader reads as well.
    "12.5kg", "12.5 kg", "-3", "+40%", "7 g", "0.5 t", ".5 g", "5. g", "12345678 abcdefgh", "21 \u00b5g",
    # Long numerals: 17 to 19 digits, exponents of every sign and length.
    "0.30000000000000004 kg", "-0.30000000000000004kg", "6.02214076e23", "+6.02214076E+23 g",
    "1.7976931348623157e308", "1.7976931348623159e308 t", "4.9406564584124654E-324 kg",
    "2.4703282292062327e-324kg", "12345678901234567.1 kg", "1234567890123456789.kg", "9.876543210987654321",
    "1e-00005 kg", "1e000005 kg", "1.5E+308kg", "3499.0896781339182e-14 g", "40895285400784452kg",
    # More than 19 digits (the general steps), halfway cases among them.
    "9007199254740993.0000000000000000001 g", "9007199254740993", "9007199254740992.99999999999999999999",
    "123456789012345678901234567890 kg", "0.1000000000000000055511151231257827021181583404541015625",
    "2.47032822920623272088284396434110686182529901307162382212792841250337753635104375932649918180817996"
    "189898282347722858865463328355177969898199387398005390939063150356595155702263922908583924491051844359"
    "31891944e-324",
    # Too long for either reader, or not a number.
    "1234567890.123456789e-12345 kgs", "1.2345678901  kg", " 1.2345678901 kg", "1.5e5e5", "1.5ekg",
    "1.5e kg", "..123456789", "kg 12.5", "1.2345678901 sacks", "none", "", "nan", "-.", "1e99999 kg",
]
ARGS = (TABLE, 1000.0, 0.0)


def bits(values: Any) -> list[int]:
    return np.frombuffer(values, dtype=np.float64).view(np.uint64).tolist()


def column_of(texts: list[str | None], large: bool) -> Any:
    return pa.array(texts, type=pa.large_string() if large else pa.string())


def diluted(texts: list[str | None]) -> tuple[list[str | None], list[int]]:
    """The texts among enough one-byte ones for a mean below twelve bytes, and where they are."""
    out: list[str | None] = []
    where = []
    for text in texts:
        out.extend(["1"] * 4)
        where.append(len(out))
        out.append(text)
    return out, where


def mean_bytes(texts: list[str | None]) -> float:
    return sum(len((t or "").encode()) for t in texts) / len(texts)


@pytest.fixture(params=[False, True], ids=["string", "large_string"])
def large(request: pytest.FixtureRequest) -> bool:
    return bool(request.param)


@pytest.fixture(params=[False, True], ids=["no nulls", "nulls"])
def texts(request: pytest.FixtureRequest) -> list[str | None]:
    long = [t for t in TEXTS if len(t.encode()) > 16] * 2
    mixed = TEXTS + long  # mostly long, so that the long texts' loop reads them
    return [None if request.param and i % 7 == 3 else t for i, t in enumerate(mixed)]


@pytest.mark.parametrize("mode,require", [(1, False), (2, False), (1, True)])
def test_long_texts_give_the_list_bits_and_the_model_reasons(texts: list[str | None], large: bool, mode: int,
                                                             require: bool) -> None:
    assert mean_bytes(texts) > 12
    short, where = diluted(texts)
    assert mean_bytes(short) < 12
    args = (*ARGS, mode, require, "g")
    want = [int(np.float64(v).view(np.uint64)) for v in _kestrel_core.fast_fused_normalize(texts, *args)]
    values, codes = _kestrel_columns.normalize(column_of(texts, large), *args, reasons=True)
    assert bits(values) == want
    assert list(bytes(codes)) == reason_codes(texts, *args)
    short_values, short_codes = _kestrel_columns.normalize(column_of(short, large), *args, reasons=True)
    short_bits, short_reasons = bits(short_values), bytes(short_codes)
    assert [short_bits[i] for i in where] == want
    assert [short_reasons[i] for i in where] == list(bytes(codes))


@pytest.mark.parametrize("threads", [1, 3])
def test_long_texts_round_exactly_as_among_short_ones(texts: list[str | None], large: bool, threads: int) -> None:
    """The correctly rounded conversion takes each text's exact decimal from whichever reader read it."""
    # More than one task of rows, for the threads; without the numeral far past the float
    # range, whose exact conversion takes big integers.
    many = [t for t in texts if t != "1e99999 kg"] * 300
    short, where = diluted(many)
    args = (*ARGS, 1, False, "g")
    values, _ = _kestrel_columns.normalize(column_of(many, large), *args, rounding="exact", threads=threads)
    short_values, _ = _kestrel_columns.normalize(column_of(short, large), *args, rounding="exact", threads=threads)
    short_bits = bits(short_values)
    assert bits(values) == [short_bits[i] for i in where]


def test_mode_0_stops_at_the_same_row_and_message() -> None:
    texts = ["0.30000000000000004 kg", "6.02214076e23"] * 5 + ["1.2345678901 sacks"] + TEXTS
    short, where = diluted(texts)
    args = (*ARGS, 0, False, "g")
    with pytest.raises(ValueError) as long_error:
        _kestrel_columns.normalize(column_of(texts, False), *args)
    with pytest.raises(ValueError) as short_error:
        _kestrel_columns.normalize(column_of(short, False), *args)
    with pytest.raises(ValueError) as list_error:
        _kestrel_core.fast_fused_normalize(texts, *args)
    assert str(long_error.value) == str(list_error.value)
    assert str(short_error.value) == str(list_error.value).replace("|10|", f"|{where[10]}|")
