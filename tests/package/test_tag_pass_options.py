"""The tag pass under the reading options: a tag the table lacks ("KGS", "Mg", "°c") reads the same with
any option on as with every option off, on lists and every kind of column, and the texts an option reads
(compounds, fractions, shapes, qualified quantities) read their tags the same way, exactly.
"""

from __future__ import annotations

import math
import struct
from collections.abc import Callable
from fractions import Fraction as F
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kestrel
from kestrel import NormalizeError

np = pytest.importorskip("numpy")
pa = pytest.importorskip("pyarrow")
pd = pytest.importorskip("pandas")
pl = pytest.importorskip("polars")


def bits(values: Any) -> list[int]:
    return [struct.unpack("<Q", struct.pack("<d", float(v)))[0] for v in values]


#: Each kind of input, made from a list of texts, and its result as a list of floats.
KINDS: dict[str, Callable[[list[str]], Any]] = {
    "list": list,
    "numpy-object": lambda t: np.array(t, dtype=object),
    "numpy-str": lambda t: np.array(t, dtype=np.dtypes.StringDType()),
    "pyarrow": pa.array,
    "pyarrow-chunked": lambda t: pa.chunked_array([t[: len(t) // 2], t[len(t) // 2 :]], pa.string()),
    "pyarrow-views": lambda t: pa.array(t, pa.string_view()),  # pyarrow has no take for these
    "pandas": lambda t: pd.Series(t, dtype=object),
    "pandas-arrow": lambda t: pd.Series(t, dtype="string[pyarrow]"),
    "polars": lambda t: pl.Series("w", t, dtype=pl.String),
}


def as_floats(result: Any) -> list[float]:
    if isinstance(result, (pa.Array, pa.ChunkedArray)):
        return [math.nan if v is None else v for v in result.to_pylist()]
    return [float(v) for v in result]


#: Options, each with a predicate that tells the texts it leaves alone (there it must change nothing).
OPTIONS: list[tuple[dict[str, Any], Callable[[str], bool]]] = [
    ({"shapes": True}, lambda t: True),
    ({"compound": True}, lambda t: True),
    ({"fractions": True}, lambda t: True),
    ({"na_values": ["N/A", "-"]}, lambda t: True),
    ({"ranges": "mid"}, lambda t: True),
    ({"uncertainty": "value"}, lambda t: True),
    ({"approximate": True}, lambda t: True),
    ({"packs": "total"}, lambda t: True),
    ({"decimal": ","}, lambda t: "." not in t),
    ({"thousands": " "}, lambda t: True),
    ({"compound": True, "fractions": True, "shapes": True, "ranges": "low"}, lambda t: True),
]

#: Targets, with spellings the table lists, tags it lacks but reads, and tags it refuses.
TAGS = {
    "kg": ["kg", "g", "lb", "KGS", "Kilograms", "Lbs", "Mg", "kgz", "m", "mpg"],
    "cm": ["cm", "ft", "in", "CM", "FT", "IN", "Mm", "km²", "MM"],
    "K": ["K", "°C", "°c", "DEGF", "kelvins"],
}

numbers = st.one_of(
    st.integers(-10**6, 10**6).map(str),
    st.decimals(-10**4, 10**4, places=3, allow_nan=False, allow_infinity=False).map(str),
    st.tuples(st.integers(1, 999), st.integers(-30, 30)).map(lambda p: f"{p[0]}e{p[1]}"),
)


@st.composite
def columns(draw: st.DrawFn) -> tuple[str, list[str]]:
    to = draw(st.sampled_from(sorted(TAGS)))
    items = draw(st.lists(st.tuples(numbers, st.sampled_from(["", " ", "  "]), st.sampled_from(TAGS[to])),
                          min_size=1, max_size=12))
    return to, [n + s + tag for n, s, tag in items]


@settings(max_examples=60, deadline=None)
@given(columns(), st.sampled_from(range(len(OPTIONS))), st.sampled_from(sorted(KINDS)))
def test_an_option_changes_nothing_where_it_does_not_apply(column: tuple[str, list[str]], which: int,
                                                           kind: str) -> None:
    to, texts = column
    options, untouched = OPTIONS[which]
    texts = [t for t in texts if untouched(t)] or ["1 KGS"]
    plain = as_floats(kestrel.normalize(KINDS[kind](texts), to, errors="nan"))
    optioned = as_floats(kestrel.normalize(KINDS[kind](texts), to, errors="nan", **options))
    assert bits(optioned) == bits(plain), (texts, options)


# (text read under the option, the plain text of the same quantity, target, option, exact value in the target)
SAME_QUANTITY = [
    ("5 FT 3 IN", "63 IN", "cm", {"compound": True}, F("160.02")),
    ("2 H, 30 MIN", "150 MIN", "s", {"compound": True}, F(9000)),
    ("5'7\"", "67 in", "cm", {"shapes": True}, F(67) * F("2.54")),
    ("5 KGS.", "5 KGS", "g", {"shapes": True}, F(5000)),
    ("\u22125 °c", "-5 °c", "K", {"shapes": True}, F("268.15")),
    ("27-Kilograms", "27 Kilograms", "g", {"shapes": True}, F(27000)),
    ("1/2 KGS", "0.5 KGS", "g", {"fractions": True}, F(500)),
    ("1 \u00bd LBS", "1.5 LBS", "g", {"fractions": True}, F("1.5") * F("453.59237")),
    ("6 x 33 CL", "198 CL", "mL", {"packs": "total"}, F(1980)),
    ("6 x 33 CL", "33 CL", "mL", {"packs": "each"}, F(330)),
    ("5-10 KGS", "7.5 KGS", "g", {"ranges": "mid"}, F(7500)),
    ("5 to 10 Mg", "10 Mg", "kg", {"ranges": "high"}, F(10000)),
    ("5 \u00b1 0.1 CM", "5 CM", "mm", {"uncertainty": "value"}, F(50)),
    ("~5 KGS", "5 KGS", "g", {"approximate": True}, F(5000)),
    ("12,5 KGS", "12.5 KGS", "g", {"decimal": ","}, F(12500)),
]


@pytest.mark.parametrize(("text", "plain", "to", "options", "exact"), SAME_QUANTITY, ids=lambda x: str(x))
@pytest.mark.parametrize("kind", ["list", "numpy-str", "pyarrow-chunked", "pyarrow-views", "pandas", "polars"])
def test_option_texts_read_their_tags_as_the_plain_text(text: str, plain: str, to: str, options: dict[str, Any],
                                                        exact: F, kind: str) -> None:
    [optioned] = as_floats(kestrel.normalize(KINDS[kind]([text, text]), to, **options))[:1]
    [expected] = kestrel.normalize([plain], to)
    assert bits([optioned]) == bits([expected]) == bits([float(exact)])


@pytest.mark.parametrize(
    ("texts", "to", "index", "reason"),
    [
        (["1 kg", "5 m"], "kg", 1, "'m' is a unit of length, and the target 'kg' is a mass"),
        (["5 mpg"], "km", 0, "'mpg' is fuel economy"),
        (["-500 °c"], "K", 0, "-500 is below the lower bound -273.15"),
        (["5 KGS", "5 kgz"], "kg", 1, "unknown unit 'kgz'"),
    ],
)
@pytest.mark.parametrize("options", [{"shapes": True}, {"fractions": True}, {"decimal": ","}, {"ranges": "low"}],
                         ids=str)
@pytest.mark.parametrize("kind", ["list", "pyarrow", "pyarrow-views", "pandas"])
def test_failures_raise_the_same_error_with_options(texts: list[str], to: str, index: int, reason: str,
                                                    options: dict[str, Any], kind: str) -> None:
    with pytest.raises(NormalizeError) as plain:
        kestrel.normalize(KINDS[kind](texts), to)
    with pytest.raises(NormalizeError) as optioned:
        kestrel.normalize(KINDS[kind](texts), to, **options)
    assert (optioned.value.index, optioned.value.reason[: len(reason)]) == (index, reason)
    assert str(optioned.value) == str(plain.value)


def test_a_tag_read_in_a_compound_part_keeps_the_compound_rules() -> None:
    # Parts must descend and be of the target's dimension, whether the table lists their tags or not.
    assert bits(kestrel.normalize(["3 IN 5 FT", "5 FT 3 KGS", "5 FT 3 Mm"], "cm", errors="nan", compound=True)) \
        == bits([math.nan] * 3)


def test_null_and_failed_rows_under_options_with_missing_null() -> None:
    result = kestrel.normalize(pa.array(["5 KGS", "N/A", "5 kgz", None]), "kg", errors="nan", missing="null",
                               na_values=["N/A"])
    assert result.to_pylist() == [5.0, None, None, None]


def test_an_object_column_with_numbers_reads_unknown_tags() -> None:
    # The numbers send the column to the slow reader; its tags are still read by the tag pass.
    assert kestrel.normalize(pd.Series([5, "5 KGS", 2.5], dtype=object), "g").tolist() == [5.0, 5000.0, 2.5]


def test_a_raw_dictionary_has_no_tag_pass() -> None:
    units = {"kg": (1.0, 0.0, None, None)}
    assert bits(kestrel.normalize(["5 KGS", "5 kg"], "kg", units=units, errors="nan", shapes=True)) \
        == bits([math.nan, 5.0])


@pytest.mark.parametrize("options", [{}, {"decimal": ","}], ids=str)
def test_audit_counts_read_tags_and_their_bounds_as_normalize_reads_them(options: dict[str, Any]) -> None:
    texts = ["5 °c", "-500 °c", "x", "2 K"]
    report = kestrel.audit(texts, "K", errors="nan", **options).to_dict()
    assert {k: v for k, v in report["reasons"].items() if v} == {"converted": 2, "unreadable": 1, "below_min": 1}
    [bound] = report["bounds"]
    assert (bound["side"], float(bound["bound"]), bound["first"]) == ("min", 0.0, 1)


@pytest.mark.parametrize("options", [[], ["--decimal", ","]], ids=str)
def test_the_command_line_report_counts_read_tags(tmp_path: Any, options: list[str]) -> None:
    from kestrel.cli import main

    path = tmp_path / "t.csv"
    path.write_text("t\n5 °c\n-500 °c\n2 K\n", encoding="utf-8")
    out = tmp_path / "r.json"
    assert main([str(path), "-c", "t:K", "-e", "nan", "--report-json", str(out), "-o", str(tmp_path / "o.csv"),
                 *options]) == 0
    import json

    [column] = json.loads(out.read_text(encoding="utf-8"))["columns"]
    assert (column["reasons"]["converted"], column["reasons"]["below_min"]) == (2, 1)
    assert float(column["bounds"][0]["bound"]) == 0.0


def test_reports_count_read_tags_among_more_distinct_tags_than_the_findings_name(tmp_path: Any) -> None:
    # Hundreds of distinct unknown tags crowd the findings: the tag pass reads the tags of the first
    # rows ("Gg"), and the audit and the command line's report count what normalize converts.
    texts = ["5 Gg", *(f"1 zz{i}" for i in range(400)), "7 Gg"]
    converted = sum(not math.isnan(v) for v in kestrel.normalize(texts, "kg", errors="nan"))
    assert converted == 2
    assert kestrel.audit(texts, "kg", errors="nan").to_dict()["reasons"]["converted"] == converted
    from kestrel.cli import main

    path = tmp_path / "t.csv"
    path.write_text("t\n" + "\n".join(texts) + "\n", encoding="utf-8")
    out = tmp_path / "r.json"
    assert main([str(path), "-c", "t:kg", "-e", "nan", "--report-json", str(out), "-o", str(tmp_path / "o.csv")]) == 0
    import json

    [column] = json.loads(out.read_text(encoding="utf-8"))["columns"]
    assert (column["reasons"]["converted"], column["reasons"]["unknown_unit"]) == (converted, 400)
