"""Hypothesis strategies for the items, unit tables and error modes that the
differential tests give both the compiled function and `reference.py`; the tests
of the column module and of the package's reading options draw from them too.

The number of examples per test is KESTREL_FUZZ_EXAMPLES (default 200).
"""

from __future__ import annotations

import math
import os

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st

import reference as ref

EXAMPLES = int(os.environ.get("KESTREL_FUZZ_EXAMPLES", "200"))
FUZZ = settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

# ---------------------------------------------------------------------------
# Strategies
# ---------------------------------------------------------------------------

# Unit keys come from a small alphabet so that generated tags often hit them.
KEYS = ["kg", "g", "m", "mm", "%", "F", "e", "E", "em", "°C", "µm", "sq m", "é", "€", "😀",
        "KG", "", "000 kg", "\u200bkg", "kg\u00a0m", "x"]

SPACES = sorted(ref.WHITE_SPACE)
NEAR = list(ref.NEAR_MISSES)
SPECIAL_WORDS = ["inf", "INF", "Inf", "infinity", "Infinity", "INFINITY", "nan", "NaN",
                 "nAn", "none", "NONE", "None", "in", "infin", "infinit", "infinityy",
                 "nanx", "nan(1)", "ınf", "İnf", "ｉｎｆ"]

digits = st.text(alphabet="0123456789", max_size=30)
space_run = st.lists(st.sampled_from(SPACES), max_size=3).map("".join)
near_or_space = st.lists(st.sampled_from(SPACES + NEAR), max_size=2).map("".join)


@st.composite
def exponents(draw: st.DrawFn) -> str:
    marker = draw(st.sampled_from(["e", "E"]))
    sign = draw(st.sampled_from(["", "+", "-"]))
    body = draw(st.one_of(
        st.text(alphabet="0123456789", min_size=1, max_size=4),
        st.integers(0, 10**9).map(str),
        st.builds(lambda z, d: "0" * z + d, st.integers(0, 40), st.text("0123456789", min_size=1, max_size=7)),
        st.sampled_from(["65535", "65536", "65539", "6553", "655359", "99999", "400", "308", "309",
                         "324", "325", "342", "343"]),
    ))
    return marker + sign + body


@st.composite
def numerals(draw: st.DrawFn) -> str:
    sign = draw(st.sampled_from(["", "", "+", "-", "++", "+-"]))
    int_part = draw(digits)
    point = draw(st.sampled_from(["", ".", "."]))
    frac = draw(digits) if point else ""
    exp = draw(st.one_of(st.just(""), exponents(), st.sampled_from(["e", "e+", "E-", "e5.", "e+-3"])))
    return sign + int_part + point + frac + exp


def float_texts() -> st.SearchStrategy[str]:
    """Texts of real binary64 values and their near neighbours, in many layouts."""
    finite = st.floats(allow_nan=False, allow_infinity=False)
    return st.one_of(
        finite.map(repr),
        finite.map(lambda x: f"{x:.25e}"),
        finite.map(lambda x: f"{x:.40g}"),
        st.builds(lambda x, tail: f"{x:.16e}".replace("e", tail + "e"), finite,
                  st.sampled_from(["5", "50000000000000000001", "4999999999999999999", "0" * 30 + "1"])),
        st.sampled_from([
            "9007199254740993", "9007199254740993.000000000000000000001",
            "9007199254740993." + "0" * 780 + "1", "2.4703282292062327e-324",
            "2.4703282292062328e-324", "1e0000000000005", "1.7976931348623157e308",
            "1.7976931348623158e308", "1.797693134862315807e308", "4.9e-324", "2.2250738585072011e-308",
            "2.2250738585072012e-308", "0." + "0" * 400 + "1e400", "1" + "0" * 400 + "e-400",
        ]),
    )


number_texts = st.one_of(numerals(), float_texts(), st.sampled_from(SPECIAL_WORDS),
                         st.builds(lambda s, w: s + w, st.sampled_from(["+", "-"]), st.sampled_from(SPECIAL_WORDS)))
tags = st.one_of(st.sampled_from(KEYS), st.text(max_size=6), st.sampled_from(["e5", "e+", "5", "%5", "kg 2"]))
separators = st.one_of(st.just(""), space_run.filter(bool), near_or_space)


@st.composite
def tokens(draw: st.DrawFn) -> str:
    lead = draw(space_run)
    number = draw(number_texts)
    sep = draw(separators)
    tag = draw(st.one_of(st.just(""), tags))
    trail = draw(near_or_space)
    return lead + number + sep + tag + trail


SURROGATE_TEXTS = ["\ud800", "5 kg\udfff", "\udc00 5"]


class Text(str):
    """A str subclass item: read by its text like any str."""


items = st.one_of(
    tokens(),
    tokens(),
    tokens(),
    st.text(max_size=12),
    st.text(alphabet=st.sampled_from(SPACES + NEAR + list("0123456789.eE+-%kgnoa")), max_size=10),
    st.sampled_from(["", "none", " NONE ", "NaN", "nan kg", "-nan", "+none", "inf kg", "5kg 2"]),
    st.sampled_from(SURROGATE_TEXTS),
    tokens().map(Text),
    st.sampled_from([None, 5, 5.0, b"5 kg", ("5 kg",), ["5 kg"]]),
)

# Unit-table numbers: exact small values so bounds are hit, plus anything at all.
special_floats = st.sampled_from([0.0, -0.0, 1.0, -1.0, 5.0, 10.0, 100.0, -5.0, 1e-300, 5e-324,
                                  math.inf, -math.inf, math.nan, 1000.0, 5 / 9, -32.0])
table_floats = st.one_of(special_floats, st.floats())
bounds = st.one_of(st.none(), table_floats)
specs = st.tuples(table_floats, table_floats, bounds, bounds)
tables = st.dictionaries(st.sampled_from(KEYS), specs, max_size=6)
modes = st.one_of(st.sampled_from([0, 0, 1, 2, 2]), st.integers(0, 255))


def display_cases() -> st.SearchStrategy[float]:
    # Exact ties between two shortest candidates need an exact decimal of
    # 18 digits ending in 5: integers plus quarters or eighths just above
    # 1e15 and 1e14 are such values, as are many short dyadic fractions.
    ties = st.one_of(
        st.builds(lambda n, f: n + f, st.integers(10**15, 2**50 - 1).map(float), st.sampled_from([0.25, 0.75])),
        st.builds(lambda n, f: n + f, st.integers(10**14, 2**47 - 1).map(float),
                  st.sampled_from([0.125, 0.375, 0.625, 0.875])),
        st.builds(math.ldexp, st.integers(2**52, 2**53 - 1), st.integers(-30, 0)),
    )
    return st.one_of(
        st.floats(allow_nan=False),
        ties,
        ties.map(lambda x: -x),
        st.builds(math.ldexp, st.integers(1, 2**20), st.integers(-1074, 1000)),
        st.integers(-1074, 1023).map(lambda e: 2.0**e),
        st.integers(-(2**63), 2**63).map(float),
        st.sampled_from([2.0**-25, 1000000000000000.25, 5e-324, 1.7976931348623157e308, 1e23,
                         123456789012345678.0, -0.0, 0.0, math.nan, -math.nan]),
    ).map(lambda x: x if not math.isinf(x) else 1.0)
