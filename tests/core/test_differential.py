"""Differential fuzzing of `fast_fused_normalize` against the pure-Python model.

Random items (any Unicode, every White_Space character and its look-alikes,
numerals with long digit runs and long exponents, glued and spaced tags,
special words, non-str items), random unit tables and every error mode go
through both the compiled function and `reference.py`; results must agree
bit for bit and tag messages character for character.

The number of examples per test is KESTREL_FUZZ_EXAMPLES (default 200);
raise it to fuzz longer, e.g. KESTREL_FUZZ_EXAMPLES=20000.
"""

from __future__ import annotations

import json
import math
import subprocess
import sys
from collections.abc import Callable
from decimal import Decimal
from typing import Any

import pytest
from hypothesis import example, given
from hypothesis import strategies as st

import reference as ref  # noqa: E402
from generators import (  # noqa: E402
    FUZZ, KEYS, bounds, display_cases, items, modes, number_texts, space_run,
    table_floats, tables,
)

import _kestrel_core  # noqa: E402

# Typed loosely: these tests pass arguments of every kind on purpose.
fast_fused_normalize: Callable[..., Any] = _kestrel_core.fast_fused_normalize

# ---------------------------------------------------------------------------
# Comparison
# ---------------------------------------------------------------------------

def outcome(fn, *args) -> tuple[str, object]:
    try:
        return "ok", fn(*args)
    except ValueError as exc:
        return "error", exc


def check_same(args: tuple) -> None:
    """Run the module and the model on the same arguments and compare exactly."""
    strings = args[0]
    try:
        expected = ref.normalize_items(*args)
    except ref.TagError as exc:
        with pytest.raises(ValueError) as info:
            fast_fused_normalize(*args)
        assert type(info.value) is ValueError
        assert info.value.args == (str(exc),)
        return
    got = fast_fused_normalize(*args)
    assert type(got) is list
    assert len(got) == len(strings) == len(expected)
    for i, (g, e) in enumerate(zip(got, expected)):
        assert type(g) is float, i
        if e.failed:
            assert ref.bits(g) == ref.CANONICAL_NAN_BITS, (i, strings[i], g)
        elif math.isnan(e.value):
            # A NaN computed by the conversion: which payload survives two NaN
            # operands depends on the operand order the compiler picks.
            assert math.isnan(g), (i, strings[i], g)
        else:
            assert ref.bits(g) == ref.bits(e.value), (i, strings[i], g, e.value)


# ---------------------------------------------------------------------------
# Tests
# ---------------------------------------------------------------------------

@FUZZ
@given(item=items)
@example(item="5\u200bkg")
@example(item="5\x1fkg")
@example(item="1e5e")
@example(item="5e+kg")
def test_token_split_is_revealed_by_unit_errors(item: object) -> None:
    # With an empty table every reading fails with its looked-up key, so the
    # message shows exactly where the item was split.
    check_same(([item], {}, 1.0, 0.0, 0, False, "<fallback>"))


@FUZZ
@given(text=number_texts, lead=space_run, trail=space_run)
@example(text="9007199254740993." + "0" * 780 + "1", lead="", trail="")
@example(text="1e" + "0" * 50 + "5", lead="", trail="")
@example(text="1e65536" + "9" * 20, lead="", trail="")
@example(text="1e-65536" + "9" * 20, lead="", trail="")
@example(text="0." + "0" * 65540 + "1e65550", lead="", trail="")
def test_number_values_match(text: str, lead: str, trail: str) -> None:
    # Offset -0.0 and target offset 0.0 pass every value through unchanged,
    # negative zero included.
    table = {"u": (1.0, -0.0, None, None)}
    check_same(([lead + text + trail], table, 1.0, 0.0, 0, False, "u"))
    check_same(([lead + text + " u" + trail], table, 1.0, 0.0, 0, True, "none"))


@FUZZ
@given(x=display_cases())
def test_bound_display_matches(x: float) -> None:
    # "inf u" breaks every finite max, so the message shows the bound.
    check_same((["inf u"], {"u": (1.0, 0.0, None, x)}, 1.0, 0.0, 0, False, "u"))
    # And "-inf u" breaks every finite min.
    check_same((["-inf u"], {"u": (1.0, 0.0, x, None)}, 1.0, 0.0, 0, False, "u"))


@FUZZ
@given(x=display_cases())
def test_value_display_matches(x: float) -> None:
    # repr() reads back exactly, so the message shows x itself.
    for table in ({"u": (1.0, 0.0, math.inf, None)}, {"u": (1.0, 0.0, None, -math.inf)}):
        check_same(([repr(x) + " u"], table, 1.0, 0.0, 0, False, "u"))


@FUZZ
@given(
    strings=st.lists(items, max_size=8),
    table=tables,
    target_mult=table_floats,
    target_offset=table_floats,
    mode=modes,
    require_tag=st.booleans(),
    fallback=st.one_of(st.sampled_from(KEYS), st.text(max_size=3)),
)
def test_whole_calls_match(strings: list, table: dict, target_mult: float, target_offset: float,
                           mode: int, require_tag: bool, fallback: str) -> None:
    check_same((strings, table, target_mult, target_offset, mode, require_tag, fallback))


@FUZZ
@given(
    strings=st.lists(st.sampled_from(["-5 kg", "150 kg", "7 kg", "1 kg", "inf kg", "-inf kg",
                                      "-0 kg", "0 kg", "5 kg", "1e-320 kg", "abc", "5", ""]),
                     max_size=8),
    lo=bounds, hi=bounds, mode=modes, require_tag=st.booleans(),
)
def test_bounds_and_clamping_match(strings: list, lo: float | None, hi: float | None,
                                   mode: int, require_tag: bool) -> None:
    table = {"kg": (1000.0, 0.0, lo, hi)}
    check_same((strings, table, 1.0, 0.0, mode, require_tag, "kg"))


# Texts whose White_Space-trimming looks backwards across multi-byte
# characters. They run in a child process, so a crash shows as a failure.
ISOLATED_SCRIPT = """
import json, struct, sys
import _kestrel_core
out = []
for strings, table, mode in json.loads(sys.stdin.read()):
    table = {k: tuple(v) for k, v in table.items()}
    try:
        r = _kestrel_core.fast_fused_normalize(strings, table, 1.0, 0.0, mode, False, "fb")
        out.append(["ok", [struct.unpack("<Q", struct.pack("<d", x))[0] for x in r]])
    except ValueError as e:
        out.append(["error", list(e.args)])
    print(json.dumps(out[-1]), flush=True)
"""

END_CHARACTERS = ["\u00c0", "é", "ß", "\u07ff", "€", "\u3000x", "😀"]
END_CASES = [
    f"{number}{sep}{tag}{trail}"
    for number in ("5", "5 kg")
    for sep in (" ", "\t", "\u00a0", "\u3000", "")
    for tag in END_CHARACTERS
    for trail in ("", " ", "\u2029")
]


def test_tags_ending_in_multibyte_characters() -> None:
    calls: list[tuple[list[str], dict[str, list], int]] = []
    for item in END_CASES:
        calls.append(([item], {}, 0))
        calls.append(([item], {t: [2.0, 0.0, None, None] for t in END_CHARACTERS + ["kg " + t for t in END_CHARACTERS]}, 1))
    proc = subprocess.run([sys.executable, "-c", ISOLATED_SCRIPT], input=json.dumps(calls),
                          capture_output=True, text=True, timeout=120)
    got = [json.loads(line) for line in proc.stdout.splitlines()]
    for (strings, table, mode), outcome in zip(calls, got + [None] * len(calls)):
        try:
            want = ["ok", [ref.bits(x) for x in ref.fast_fused_normalize(
                strings, {k: tuple(v) for k, v in table.items()}, 1.0, 0.0, mode, False, "fb")]]
        except ref.TagError as exc:
            want = ["error", [str(exc)]]
        assert outcome == want, (strings, mode, proc.stderr[-400:])
    assert proc.returncode == 0


# ---------------------------------------------------------------------------
# The model itself: its display agrees with repr() wherever repr has no tie
# to break, and it finds the ties that repr breaks differently.
# ---------------------------------------------------------------------------

def repr_digits(x: float) -> tuple[str, int]:
    """Digits and exponent k of repr(x), read as 0.digits * 10**k."""
    _, ds, exp = Decimal(repr(abs(x))).as_tuple()
    text = "".join(map(str, ds)).lstrip("0")
    return text.rstrip("0"), int(exp) + len(text)


@FUZZ
@given(x=display_cases().filter(lambda x: x != 0 and not math.isnan(x)))
def test_model_display_agrees_with_repr_off_ties(x: float) -> None:
    if ref.is_display_tie(abs(x)):
        return
    assert ref.shortest_digits(abs(x)) == repr_digits(x)


@pytest.mark.parametrize(
    "x, text",
    [
        (2.0**-25, "0.000000029802322387695313"),
        (1000000000000000.25, "1000000000000000.3"),
        (1e23, "100000000000000000000000"),
        (123456789012345678.0, "123456789012345680"),
        (-1e-7, "-0.0000001"),
        (0.1 + 0.2, "0.30000000000000004"),
        (5e-324, "0." + "0" * 323 + "5"),
        (1.7976931348623157e308, "17976931348623157" + "0" * 292),
        (-0.0, "-0"),
        (-math.nan, "NaN"),
        (-math.inf, "-inf"),
    ],
    ids=["tie-2^-25", "tie-1e15+0.25", "1e23", "18-digit-int", "neg-1e-7", "0.1+0.2",
         "min-subnormal", "max-finite", "neg-zero", "neg-nan", "neg-inf"],
)
def test_model_display_examples(x: float, text: str) -> None:
    assert ref.display_number(x) == text
