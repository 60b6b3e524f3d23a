"""Large inputs and hostile objects given to `fast_fused_normalize`.

Scale: ten million items, single items of a megabyte (digits, tags,
White_Space), a unit table of 100,000 keys.  Hostility: str subclasses whose
__eq__, __hash__ and __str__ misbehave, used as items, unit keys, the
fallback key and keyword names; conversion hooks (__float__, __index__) that
mutate the list or the table, raise, or call the function again.  Every case
must give exactly the documented result or exception, crash nothing and keep
no reference to anything it was given.
"""

from __future__ import annotations

import gc
import math
import struct
import sys
from collections.abc import Callable, Iterator
from typing import Any

import pytest

import reference as ref  # noqa: E402
from hooks import FloatHook, IndexHook  # noqa: E402

import _kestrel_core  # noqa: E402

# Typed loosely: these tests pass arguments of every kind on purpose.
fast_fused_normalize: Callable[..., Any] = _kestrel_core.fast_fused_normalize

MB = 1_000_000
KG = (1000.0, 0.0, None, None)
IDENTITY = (1.0, -0.0, None, None)


def bits(x: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def same_floats(got: list[float], expected: list[float]) -> bool:
    return len(got) == len(expected) and all(bits(g) == bits(e) for g, e in zip(got, expected))


def expect(args: tuple) -> list[float] | str:
    """The model's result, or its tag message."""
    try:
        return ref.fast_fused_normalize(*args)
    except ref.TagError as exc:
        return str(exc)


def check(args: tuple) -> None:
    want = expect(args)
    if isinstance(want, str):
        with pytest.raises(ValueError) as info:
            fast_fused_normalize(*args)
        assert type(info.value) is ValueError
        assert info.value.args == (want,)
    else:
        assert same_floats(fast_fused_normalize(*args), want)


# ---------------------------------------------------------------------------
# Scale
# ---------------------------------------------------------------------------

def test_ten_million_items() -> None:
    pattern = ["12.5 kg", "abc", "", "3 g", None]
    strings = pattern * 2_000_000
    table = {"kg": KG, "g": (1.0, 0.0, None, None)}
    refs = [sys.getrefcount(s) for s in pattern]
    result = fast_fused_normalize(strings, table, 1.0, 0.0, 1, False, "kg")
    assert len(result) == 10_000_000
    assert result[0::5].count(12500.0) == 2_000_000
    assert result[3::5].count(3.0) == 2_000_000
    for i in (1, 2, 4, 9_999_996, 9_999_997, 9_999_999):
        assert bits(result[i]) == ref.CANONICAL_NAN_BITS
    assert [sys.getrefcount(s) for s in pattern] == refs
    assert sys.getrefcount(result) == 2


def test_ten_million_items_failing_at_the_last() -> None:
    strings = ["1 kg"] * 9_999_999 + ["abc"]
    with pytest.raises(ValueError) as info:
        fast_fused_normalize(strings, {"kg": KG}, 1.0, 0.0, 0, False, "kg")
    assert info.value.args == ("PARSE_ERROR|9999999",)


MEGABYTE_ITEMS = {
    "integer-digits": "1" * MB + " kg",
    "fraction-zeros": "0." + "0" * MB + "1 kg",
    "nonzero-digit-after-a-megabyte": "9007199254740993." + "0" * MB + "1 kg",
    "halfway-without-it": "9007199254740993." + "0" * MB + " kg",
    "digits-and-long-exponent": "9007199254740993" + "0" * MB + "e-1000000 kg",
    "exponent-zeros": "1e" + "0" * MB + "5 kg",
    "exponent-nines": "1e" + "9" * MB + " kg",
    "negative-exponent-nines": "1e-" + "9" * MB + " kg",
    "split-point": "1" * (MB // 2) + "." + "1" * (MB // 2) + " kg",
    "long-tag": "5 " + "k" * MB,
    "long-tag-with-spaces": "5 " + "k " * (MB // 2) + "g",
    "long-glued-tag": "5" + "x" * MB,
    "ascii-white-space": " " * MB,
    "wide-white-space": "\u3000" * (MB // 3) + "5 kg" + "\u2029" * (MB // 3),
    "white-space-before-tag": "5" + "\u00a0" * (MB // 2) + "kg",
    "glued-megabyte-unreadable": "5" + "," * MB + "kg",
}


@pytest.mark.parametrize("mode", [0, 1, 2])
@pytest.mark.parametrize("name", list(MEGABYTE_ITEMS))
def test_megabyte_items(name: str, mode: int) -> None:
    item = MEGABYTE_ITEMS[name]
    check(([item], {"kg": IDENTITY}, 1.0, 0.0, mode, False, "kg"))
    # The long tags as keys of the table.
    if name.startswith("long-tag"):
        key = ref.split_token(ref.trim(item))[1]
        check(([item, item], {key: (2.0, 0.0, None, None)}, 1.0, 0.0, mode, True, "kg"))


def test_unit_table_of_100000_keys() -> None:
    table = {f"u{i}": (float(i), 0.0, None, float(i)) for i in range(100_000)}
    strings = [f"1 u{i}" for i in range(100_000)] + ["1 u100000", "2 u99999"]
    result = fast_fused_normalize(strings, table, 1.0, 0.0, 2, False, "u0")
    assert result[:100_000] == [float(i) for i in range(100_000)]
    assert math.isnan(result[100_000])
    assert result[100_001] == 2.0 * 99999.0
    # "1 u0" breaks its bound of 0: clamped above, the first failure in mode 0.
    with pytest.raises(ValueError) as info:
        fast_fused_normalize(strings, table, 1.0, 0.0, 0, False, "u0")
    assert info.value.args == ("AXIOM_MAX|0|1|0",)


# ---------------------------------------------------------------------------
# Hostile str subclasses
# ---------------------------------------------------------------------------

CALLS: list[str] = []


class Hostile(str):
    """Every overridable method records that it ran and then misbehaves."""

    def __eq__(self, other: object) -> bool:
        CALLS.append("__eq__")
        raise RuntimeError("__eq__ called")

    def __hash__(self) -> int:
        CALLS.append("__hash__")
        return id(self)  # equal texts land apart, so a dict keeps both

    def __str__(self) -> str:
        CALLS.append("__str__")
        raise RuntimeError("__str__ called")

    def __len__(self) -> int:
        CALLS.append("__len__")
        raise RuntimeError("__len__ called")

    def encode(self, *args: object, **kwargs: object) -> bytes:
        CALLS.append("encode")
        raise RuntimeError("encode called")


@pytest.fixture
def no_hooks_run() -> Iterator[None]:
    """The call reads str subclasses by their text and never runs their methods."""
    CALLS.clear()
    yield
    assert CALLS == []


def test_hostile_items_are_read_by_their_text(no_hooks_run: None) -> None:
    strings = [Hostile("12.5 kg"), Hostile("abc"), Hostile(""), Hostile("3 lb"), Hostile("-1 kg")]
    refs = [sys.getrefcount(s) for s in strings]
    table = {"kg": (1000.0, 0.0, 0.0, None)}
    assert same_floats(fast_fused_normalize(strings, table, 1.0, 0.0, 2, False, "kg"),
                       [12500.0, ref.NAN, ref.NAN, ref.NAN, 0.0])
    for index, message in [(1, "PARSE_ERROR|1"), (3, "UNIT_ERROR|3|lb"), (4, "AXIOM_MIN|4|-1|0")]:
        with pytest.raises(ValueError) as info:
            fast_fused_normalize([strings[0], *strings[index:]], table, 1.0, 0.0, 0, False, "kg")
        assert info.value.args == (message.replace(f"|{index}", "|1", 1),)
    assert [sys.getrefcount(s) for s in strings] == refs


def make_hostile_table() -> tuple[dict, list[Hostile]]:
    keys = [Hostile("kg"), Hostile("g"), Hostile("kg")]  # the same text twice
    CALLS.clear()
    table = {}
    for key, mult in zip(keys, (1.0, 2.0, 3.0)):
        table[key] = (mult, 0.0, None, None)
    CALLS.clear()
    return table, keys


def test_hostile_keys_and_fallback_are_read_by_their_text(no_hooks_run: None) -> None:
    table, keys = make_hostile_table()
    assert len(table) == 3
    refs = [sys.getrefcount(k) for k in keys]
    fallback = Hostile("g")
    # The later of the two "kg" entries wins.
    assert fast_fused_normalize(["1 kg", "1 g", "1"], table, 1.0, 0.0, 0, False, fallback) == [3.0, 2.0, 2.0]
    with pytest.raises(ValueError) as info:
        fast_fused_normalize(["1"], table, 1.0, 0.0, 0, False, Hostile("lb"))
    assert info.value.args == ("UNIT_ERROR|0|lb",)
    assert [sys.getrefcount(k) for k in keys] == refs


class Renamed(str):
    def __str__(self) -> str:
        return "renamed"


class Unprintable(str):
    def __str__(self) -> str:
        raise RuntimeError("no text")


ARGS = (["1 kg"], {"kg": KG}, 1.0, 0.0, 0, False)


@pytest.mark.parametrize(
    "name, shown, unraisable",
    [(Renamed("bogus"), "renamed", False), (Unprintable("bogus"), "<unprintable Unprintable object>", True)],
    ids=["str-returns-other-text", "str-raises"],
)
def test_hostile_keyword_names(name: str, shown: str, unraisable: bool,
                               monkeypatch: pytest.MonkeyPatch) -> None:
    reported: list[object] = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    with pytest.raises(TypeError) as info:
        fast_fused_normalize(*ARGS, **{name: "kg"})  # type: ignore[misc]
    assert info.value.args == (f"fast_fused_normalize() got an unexpected keyword argument '{shown}'",)
    assert len(reported) == (1 if unraisable else 0)


# ---------------------------------------------------------------------------
# Conversion hooks
# ---------------------------------------------------------------------------

def raising(exc: BaseException) -> Callable[[], None]:
    """An action raising a fresh copy of exc, so no traceback outlives the test."""
    def action() -> None:
        raise type(exc)(*exc.args)
    return action


def call(strings: list, table: dict, target_mult: object = 1.0, target_offset: object = 0.0,
         mode: object = 1) -> list[float]:
    return fast_fused_normalize(strings, table, target_mult, target_offset, mode, False, "kg")


def test_hooks_see_the_list_before_the_pass_reads_it() -> None:
    # Every argument is converted before the pass starts, so the pass reads
    # the list as the last hook left it.
    strings = ["1 kg", "2 kg"]
    assert call(strings, {"kg": KG}, FloatHook(strings.clear)) == []
    strings = ["1 kg"]
    assert call(strings, {"kg": KG}, 1.0, FloatHook(lambda: strings.append("3 kg"), 0.0)) == [1000.0, 3000.0]
    strings = ["1 kg"]
    table = {"kg": (FloatHook(lambda: strings.insert(0, "abc")), 0.0, None, None)}
    assert same_floats(call(strings, table), [ref.NAN, 1.0])
    strings = ["1 kg", "2 kg"]
    assert call(strings, {"kg": KG}, mode=IndexHook(lambda: strings.reverse())) == [2000.0, 1000.0]


def test_hooks_that_change_the_table_after_it_was_read_change_nothing() -> None:
    table = {"kg": KG}
    assert call(["1 kg"], table, FloatHook(table.clear)) == [1000.0]
    table = {"kg": KG}
    assert call(["1 kg"], table, 1.0, FloatHook(lambda: table.update(g=KG), 0.0)) == [1000.0]
    table = {"kg": KG}
    assert call(["1 kg"], table, mode=IndexHook(lambda: table.pop("kg"))) == [1000.0]
    other: dict = {}
    other_table: dict = {"kg": (FloatHook(lambda: other.update(x=1)), 0.0, None, None)}
    assert call(["1 kg"], other_table) == [1.0]


def internal_failure() -> type[BaseException]:
    table: dict = {}
    table["kg"] = (FloatHook(lambda: table.update(g=KG)), 0.0, None, None)
    try:
        call(["1 kg"], table)
    except BaseException as exc:  # noqa: BLE001
        return type(exc)
    raise AssertionError("no internal failure")


def test_hook_changing_the_table_while_it_is_read(capfd: pytest.CaptureFixture) -> None:
    failure = internal_failure()
    # Changing the size at the last entry still fails.
    table: dict = {"a": KG}
    table["kg"] = (FloatHook(lambda: table.update(z=KG)), 0.0, None, None)
    with pytest.raises(failure) as info:
        call(["1 kg"], table)
    assert info.value.args == ("dictionary changed size during iteration",)
    # Deleting the entry not yet read and adding another keeps the size and
    # the count of entries walked: the new entry is read in its place.
    table = {}

    def swap() -> None:
        del table["b"]
        table["c"] = (5.0, 0.0, None, None)

    table["a"] = (FloatHook(swap), 0.0, None, None)
    table["b"] = KG
    assert same_floats(call(["1 a", "1 b", "1 c"], table), [1.0, ref.NAN, 5.0])
    capfd.readouterr()


class Cause(Exception):
    pass


def type_error_with_cause() -> None:
    raise TypeError("bad float") from Cause("why")


@pytest.mark.parametrize(
    "where",
    ["target_mult", "target_offset", "member"],
)
@pytest.mark.parametrize(
    "action, expected_type, expected_args",
    [
        (raising(ValueError("no")), ValueError, ("no",)),
        (raising(KeyError("k")), KeyError, ("k",)),
        (raising(KeyboardInterrupt()), KeyboardInterrupt, ()),
        (raising(SystemExit(3)), SystemExit, (3,)),
        (type_error_with_cause, TypeError, None),
    ],
    ids=["ValueError", "KeyError", "KeyboardInterrupt", "SystemExit", "TypeError"],
)
def test_raising_float_hooks(where: str, action: Callable[[], None],
                             expected_type: type[BaseException], expected_args: tuple | None) -> None:
    hook = FloatHook(action)
    table = {"kg": (hook, 0.0, None, None) if where == "member" else KG}
    mult = hook if where == "target_mult" else 1.0
    offset = hook if where == "target_offset" else 0.0
    before = sys.getrefcount(hook)
    with pytest.raises(BaseException) as info:
        call(["1 kg"], table, mult, offset)
    assert type(info.value) is expected_type
    if expected_args is not None:
        assert info.value.args == expected_args
    else:
        parameter = "unit_map" if where == "member" else where
        assert info.value.args == (f"argument '{parameter}': bad float",)
        assert type(info.value.__cause__) is Cause
    del info
    gc.collect()
    assert sys.getrefcount(hook) == before


def test_float_hook_returning_a_non_float() -> None:
    with pytest.raises(TypeError) as info:
        call(["1 kg"], {"kg": KG}, FloatHook(lambda: None, "1.0"))
    assert info.value.args[0].startswith("argument 'target_mult': ")


def test_index_hooks() -> None:
    with pytest.raises(KeyError):
        call(["1 kg"], {"kg": KG}, mode=IndexHook(raising(KeyError("k"))))
    with pytest.raises(OverflowError) as info:
        call(["1 kg"], {"kg": KG}, mode=IndexHook(lambda: None, 256))
    assert info.value.args == ("out of range integral type conversion attempted",)
    with pytest.raises(OverflowError):
        call(["1 kg"], {"kg": KG}, mode=IndexHook(lambda: None, 10**30))


def test_subclass_of_the_failure_type_is_not_resumed(capfd: pytest.CaptureFixture) -> None:
    failure = internal_failure()
    sub = type("SubFailure", (failure,), {})
    raised = sub("from a hook")

    def action() -> None:
        raise raised

    with pytest.raises(BaseException) as info:
        call(["1 kg"], {"kg": KG}, FloatHook(action))
    assert info.value is raised
    assert "resuming" not in capfd.readouterr().err


def test_hooks_may_call_the_function_again(capfd: pytest.CaptureFixture) -> None:
    inner_results: list[list[float]] = []

    def nested() -> None:
        inner_results.append(call(["2 kg", "abc"], {"kg": KG}))

    assert call(["1 kg"], {"kg": (FloatHook(nested), 0.0, None, None)}, FloatHook(nested)) == [1.0]
    assert len(inner_results) == 2
    assert all(same_floats(r, [2000.0, ref.NAN]) for r in inner_results)

    def nested_failure() -> None:
        table: dict = {}
        table["kg"] = (FloatHook(lambda: table.update(g=KG)), 0.0, None, None)
        call(["1 kg"], table)

    failure = internal_failure()
    with pytest.raises(failure) as info:
        call(["1 kg"], {"kg": KG}, FloatHook(nested_failure))
    assert info.value.args == ("dictionary changed size during iteration",)
    assert call(["1 kg"], {"kg": KG}) == [1000.0]
    capfd.readouterr()
