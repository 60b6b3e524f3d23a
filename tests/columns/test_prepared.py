"""Prepared unit tables (`_kestrel_columns.prepare`) against the dictionaries they are made from.

A call handed a Prepared object must give what the same call with the
dictionaries gives, bit for bit: values, codes, summary, findings and the
failure of mode 0, for every catalogue unit of several targets, both
roundings and every column kind. The object is immutable (a caller's later
change to its dicts is not seen), refuses a call whose target or rounding is
not its own, pickles, and is read by several threads at once.
"""

from __future__ import annotations

import math
from array import array
import pickle
import struct
import threading
from decimal import Decimal
from fractions import Fraction
from typing import Any

import pytest

import _kestrel_columns as columns
from kestrel.catalogue import CATALOGUE

np = pytest.importorskip("numpy")
pa = pytest.importorskip("pyarrow")

TARGETS = ["g", "m", "degC", "K", "Pa", "J", "L"]
NUMBERS = ["5", "-0", "12.5", "0.1", "3e-2", "1e300", "-7.25e-310", "123456789012345678901", "0.30000000000000004"]
ROUNDINGS = ["exact", "steps"]


def bits(values: Any) -> list[int]:
    return [struct.unpack("<Q", struct.pack("<d", v))[0] for v in memoryview(values).tolist()]


def texts_for(to: str) -> list[str | None]:
    """Every key of the target's dictionary with a few numbers, and rows that fail in each way."""
    keys = list(CATALOGUE.shared_core_arguments(to).unit_map)
    texts: list[str | None] = [f"{NUMBERS[i % len(NUMBERS)]} {key}" for i, key in enumerate(keys)]
    texts += [f"{n}{keys[0]}" for n in NUMBERS]
    texts += ["7", "", None, "none", "5 furlongs-ish", "kg kg", "1e999999 " + keys[0], "-1e5 " + to, "\ud800 x"]
    return texts


def dict_arguments(to: str, rounding: str) -> tuple[tuple[Any, ...], dict[str, Any]]:
    a = CATALOGUE.shared_core_arguments(to)
    extra: dict[str, Any] = {"rounding": rounding}
    if rounding == "exact":
        extra["exact_units"] = CATALOGUE.exact_arguments(to)
    return (a.unit_map, a.target_mult, a.target_offset), extra


def prepared_arguments(to: str, rounding: str) -> tuple[Any, float, float]:
    (unit_map, mult, offset), extra = dict_arguments(to, rounding)
    p = columns.prepare(unit_map, mult, offset, rounding, extra.get("exact_units"))
    return p, p.target_mult, p.target_offset


def kinds(texts: list[str | None]) -> dict[str, Any]:
    strings = [t for t in texts]
    return {
        "list": strings,
        "numpy_object": np.array(strings, dtype=object),
        "arrow": pa.array([t if t is None or "\ud800" not in t else None for t in strings], pa.string()),
        "arrow_chunked": pa.chunked_array([pa.array(strings[:5], pa.string()),
                                           pa.array([t if t is None or "\ud800" not in t else "x"
                                                     for t in strings[5:]], pa.string())]),
    }


@pytest.mark.parametrize("rounding", ROUNDINGS)
@pytest.mark.parametrize("to", TARGETS)
@pytest.mark.parametrize("mode", [1, 2])
def test_prepared_gives_the_dictionaries_bits(to: str, rounding: str, mode: int) -> None:
    (unit_map, mult, offset), extra = dict_arguments(to, rounding)
    prepared = prepared_arguments(to, rounding)
    for kind, column in kinds(texts_for(to)).items():
        want = columns.normalize(column, unit_map, mult, offset, mode, False, to, findings=True, **extra)
        got = columns.normalize(column, *prepared, mode, False, to, findings=True)
        assert bits(got[0]) == bits(want[0]), kind
        assert bytes(got[1]) == bytes(want[1]), kind
        assert got[2:] == want[2:], kind


@pytest.mark.parametrize("rounding", ROUNDINGS)
@pytest.mark.parametrize("text", ["5 furlongs-ish", "12 parsecs", "-3 kg", "kg", "5 m"])
def test_mode_0_failure_is_the_same(rounding: str, text: str) -> None:
    (unit_map, mult, offset), extra = dict_arguments("kg", rounding)
    bounded = {**unit_map, "kg": (1.0, 0.0, 0.0, None)}
    prepared = columns.prepare(bounded, mult, offset, rounding, extra.get("exact_units"))
    errors = []
    for call in (lambda: columns.normalize(["1 g", text], bounded, mult, offset, 0, False, "kg", **extra),
                 lambda: columns.normalize(["1 g", text], prepared, mult, offset, 0, False, "kg")):
        with pytest.raises(ValueError) as info:
            call()
        e = info.value
        errors.append((str(e), e.row, e.reason, e.unit, e.value, e.bound))  # type: ignore[attr-defined]
    assert errors[0] == errors[1]


@pytest.mark.parametrize("to", TARGETS)
def test_prepared_exact_is_the_exact_quantity_rounded_once(to: str) -> None:
    """Against a Fraction reference: D x factor + offset of the table's own units, rounded once."""
    prepared = prepared_arguments(to, "exact")
    exact_units = CATALOGUE.exact_arguments(to)
    keys = list(exact_units)
    texts = [f"{NUMBERS[i % 6]} {key}" for i, key in enumerate(keys)]
    values = memoryview(columns.normalize(texts, *prepared, 1, False, to)[0]).tolist()
    for text, key, value in zip(texts, keys, values):
        fn, fd, cn, cd = exact_units[key]
        number = text.split(" ")[0]
        x = Fraction(Decimal(number)) * Fraction(fn, fd) + Fraction(cn, cd)
        if x == 0:
            expected = -0.0 if number.startswith("-") and cn == 0 else 0.0
        else:
            try:
                expected = x.numerator / x.denominator  # int / int: correctly rounded
            except OverflowError:
                expected = math.inf if x > 0 else -math.inf
        assert struct.pack("<d", value) == struct.pack("<d", expected), text


def test_the_dicts_are_copied_when_prepared() -> None:
    unit_map = {"kg": (1.0, 0.0, None, None), "g": (0.001, 0.0, None, None)}
    exact_units = {"g": (1, 1000, 0, 1)}
    prepared = columns.prepare(unit_map, 1.0, 0.0, "exact", exact_units)
    unit_map["g"] = (1000.0, 0.0, None, None)
    exact_units["g"] = (1000, 1, 0, 1)
    values = columns.normalize(["5 g"], prepared, 1.0, 0.0, 1, False, "kg")[0]
    assert memoryview(values).tolist() == [0.005]
    copy = prepared.unit_map
    copy["g"] = (2.0, 0.0, None, None)
    assert prepared.unit_map["g"] == (0.001, 0.0, None, None)


@pytest.mark.parametrize("rounding", ROUNDINGS)
def test_pickles_as_the_call_that_makes_it(rounding: str) -> None:
    prepared = prepared_arguments("degF", rounding)
    again = pickle.loads(pickle.dumps(prepared[0]))
    assert type(again) is columns.Prepared and again.rounding == rounding
    texts = texts_for("degF")
    assert bits(columns.normalize(texts, again, again.target_mult, again.target_offset, 1, False, "degF")[0]) == \
        bits(columns.normalize(texts, *prepared, 1, False, "degF")[0])


def test_threads_share_one_prepared_table() -> None:
    """Large columns (the lock released, several workers) on several threads at once, one table."""
    prepared = prepared_arguments("g", "exact")
    column = pa.array([f"{i % 997}.{i % 13} lb" for i in range(60_000)], pa.string())
    want = bits(columns.normalize(column, *prepared, 1, False, "g", threads=1)[0])
    seen: list[list[int]] = []

    def run() -> None:
        seen.append(bits(columns.normalize(column, *prepared, 1, False, "g", threads=3)[0]))

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen == [want] * 4


@pytest.mark.parametrize(
    ("keywords", "message"),
    [
        pytest.param({"target_mult": 2.0}, "target_mult differs from the prepared table's", id="target_mult"),
        pytest.param({"target_offset": -0.0}, "target_offset differs from the prepared table's", id="signed_zero"),
        pytest.param({"rounding": "steps"}, "rounding differs from the prepared table's", id="rounding"),
        pytest.param({"rounding": "nearest"}, "rounding must be 'exact' or 'steps', not nearest", id="bad_rounding"),
        pytest.param({"exact_units": {}}, "exact_units must be None with a prepared table", id="exact_units"),
    ],
)
def test_a_call_that_is_not_the_tables_own_is_refused(keywords: dict[str, Any], message: str) -> None:
    p, mult, offset = prepared_arguments("g", "exact")
    arguments = {"target_mult": mult, "target_offset": offset, **keywords}
    extra = {k: v for k, v in arguments.items() if k in ("rounding", "exact_units")}
    with pytest.raises(ValueError, match=message):
        columns.normalize(["5 kg"], p, arguments["target_mult"], arguments["target_offset"], 1, False, "g", **extra)


def test_prepare_refuses_what_normalize_refuses() -> None:
    """The same readers of the table arguments: the same errors, named by argument."""
    cases: list[tuple[tuple[Any, ...], dict[str, Any]]] = [
        (([], 1.0, 0.0), {}),
        (({"kg": (1.0, 0.0, None)}, 1.0, 0.0), {}),
        (({"kg": (1.0, 0.0, None, None)}, "one", 0.0), {}),
        (({"kg": (1.0, 0.0, None, None)}, 1.0, 0.0), {"rounding": "fast"}),
        (({"kg": (1.0, 0.0, None, None)}, 1.0, 0.0), {"rounding": "exact", "exact_units": {"g": (1, 1, 0, 1)}}),
        (({"kg": (1.0, 0.0, None, None)}, 1.0, 0.0), {"rounding": "exact", "exact_units": {"kg": (1, 0, 0, 1)}}),
    ]
    for (unit_map, mult, offset), extra in cases:
        with pytest.raises(Exception) as want:
            columns.normalize(["1 kg"], unit_map, mult, offset, 1, False, "kg", **extra)
        with pytest.raises(Exception) as got:
            columns.prepare(unit_map, mult, offset, **extra)
        assert (type(got.value), str(got.value)) == (type(want.value), str(want.value))


def test_only_prepare_makes_one() -> None:
    with pytest.raises(TypeError):
        columns.Prepared()


@pytest.mark.parametrize(
    ("entry", "args", "kwargs", "message"),
    [
        ("normalize", (None,) * 8, {}, "normalize() takes at most 7 positional arguments (8 given)"),
        ("normalize", ([],), {}, "normalize() missing required argument 'unit_map'"),
        ("normalize", ([], {}, 1.0, 0.0, 1, False, "g"), {"fallback_unit_key": "g"},
         "normalize() got multiple values for argument 'fallback_unit_key'"),
        ("normalize", ([], {}, 1.0, 0.0, 1, False, "g"), {"thread": 1},
         "normalize() got an unexpected keyword argument 'thread'"),
        ("prepare", ({}, 1.0), {}, "prepare() missing required argument 'target_offset'"),
        ("format_floats", (b"", "", 1), {}, "format_floats() takes at most 2 positional arguments (3 given)"),
        ("csv_rows", ([], 0), {"delimiter": ",", "delimiter ": ","},
         "csv_rows() got an unexpected keyword argument 'delimiter '"),
    ],
)
def test_argument_refusals(entry: str, args: tuple[Any, ...], kwargs: dict[str, Any], message: str) -> None:
    with pytest.raises(TypeError) as info:
        getattr(columns, entry)(*args, **kwargs)
    assert str(info.value) == message


def test_every_keyword_binds() -> None:
    """Each entry's parameters by name, in any order, give the positional call's result."""
    unit_map = {"kg": (1.0, 0.0, None, None), "g": (0.001, 0.0, None, None)}
    by_position = columns.normalize(["1,5 g"], unit_map, 1.0, 0.0, 1, False, "kg", decimal=",", reasons=True)
    by_name = columns.normalize(fallback_unit_key="kg", require_tag=False, on_error_mode=1, target_offset=0.0,
                                target_mult=1.0, unit_map=unit_map, column=["1,5 g"], reasons=True, decimal=",")
    assert bits(by_name[0]) == bits(by_position[0]) == bits(array("d", [0.0015]))
    p = columns.prepare(exact_units=None, rounding="exact", target_offset=0.0, target_mult=1.0, unit_map=unit_map)
    assert p.rounding == "exact"
    values = np.array([0.5, float("nan")])
    offsets, data = columns.format_floats(values, nan_text="NaN", threads=1)
    assert bytes(data) == b"0.5NaN"


@pytest.mark.parametrize("rounding", ROUNDINGS)
@pytest.mark.parametrize("mode", [1, 2])
@pytest.mark.parametrize("texts", [
    ["5 g", "12.5 kg", "-0 mg", "0.30000000000000004 t"],  # every row converts: the list
    [],  # so do the rows of an empty column
    ["5 g", "5 furlongs-ish"],  # a row fails: what summary=True gives
    ["5 g", None],
    ["-1e5 kg"],
])
def test_listed_is_the_floats_or_the_summary(texts: list[str | None], rounding: str, mode: int) -> None:
    """listed=True gives the values as a list of floats when every row converts, else the result of
    summary=True, bit for bit either way, for every column kind."""
    bounded = {**CATALOGUE.shared_core_arguments("g").unit_map, "kg": (1000.0, 0.0, 0.0, None)}
    _, extra = dict_arguments("g", rounding)
    prepared = columns.prepare(bounded, 1.0, 0.0, rounding, extra.get("exact_units"))
    for kind, column in kinds(texts).items():
        got = columns.normalize(column, prepared, 1.0, 0.0, mode, False, "g", listed=True)
        want = columns.normalize(column, prepared, 1.0, 0.0, mode, False, "g", summary=True)
        if want[2][0][0] == len(texts):
            assert type(got) is list and bits(array("d", got)) == bits(want[0]), kind
        else:
            assert bits(got[0]) == bits(want[0]) and bytes(got[1]) == bytes(want[1]), kind
            assert got[2] == want[2], kind


def test_listed_raises_in_mode_0() -> None:
    """Mode 0 raises for the first failing row as it does without listed=True."""
    prepared = prepared_arguments("g", "exact")
    with pytest.raises(ValueError) as info:
        columns.normalize(["1 g", "5 m"], *prepared, 0, False, "g", listed=True)
    assert info.value.row == 1  # type: ignore[attr-defined]
