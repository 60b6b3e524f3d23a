"""Tags the table does not list: prefixes, powers, compound tags and case, read exactly or refused with a reason."""

from __future__ import annotations

import math
import pickle
from fractions import Fraction as F

import pytest

import kestrel
from kestrel import CATALOGUE
from kestrel.tags import Refused, reader

INCH, POUND, G0 = F("0.0254"), F("0.45359237"), F("9.80665")

# (tag, target, value of one tag unit in the target), each written from the units' definitions.
READ = [
    # SI prefixes, by symbol and by name, with case carrying meaning.
    ("Mm", "m", F(10**6)), ("Gm", "m", F(10**9)), ("qm", "m", F(1, 10**30)), ("Qm", "m", F(10**30)),
    ("dam", "m", F(10)), ("kilometres", "m", F(1000)), ("megametre", "m", F(10**6)),
    ("Ms", "s", F(10**6)), ("ks", "s", F(1000)), ("Gg", "kg", F(10**6)), ("ng", "g", F(1, 10**9)),
    ("µmol", "mol", F(1, 10**6)), ("μmol", "mol", F(1, 10**6)), ("THz", "Hz", F(10**12)),
    ("GPa", "Pa", F(10**9)), ("kbar", "Pa", F(10**8)), ("MΩ", "Ω", F(10**6)), ("µC", "coulomb", F(1, 10**6)),
    ("TWh", "J", F(36 * 10**14)), ("keV", "eV", F(1000)), ("kt", "kn", F(1)),  # kt is the knot, listed
    ("Mt", "t", F(10**6)), ("EiB", "B", F(1024**6)), ("Tb", "B", F(10**12, 8)), ("Gibit", "B", F(1024**3, 8)),
    # Powers.
    ("km²", "m²", F(10**6)), ("km2", "m²", F(10**6)), ("km^2", "m²", F(10**6)), ("km**2", "m²", F(10**6)),
    ("sq km", "m²", F(10**6)), ("sq. km", "m²", F(10**6)), ("square kilometres", "m²", F(10**6)),
    ("km squared", "m²", F(10**6)), ("km³", "m³", F(10**9)), ("cubic kilometres", "m³", F(10**9)),
    ("km cubed", "m³", F(10**9)), ("dm³", "L", F(1)), ("sq yd", "m²", (3 * 12 * INCH) ** 2),
    # Products and quotients.
    ("km per hour", "km/h", F(1)), ("m/min", "m/s", F(1, 60)), ("m·s⁻¹", "km/h", F(18, 5)),
    ("m s^-2", "m/s²", F(1)), ("m/s^2", "g₀", 1 / G0), ("N m", "J", F(1)), ("N*m", "N·m", F(1)),
    ("kN·m", "J", F(1000)), ("kW·h", "J", F(3_600_000)), ("W·s", "J", F(1)), ("MW h", "kWh", F(1000)),
    ("µg/m³", "kg/m³", F(1, 10**9)), ("mg/dL", "g/L", F(1, 100)), ("mmol/dL", "mol/L", F(1, 100)),
    ("kg/(m·s²)", "Pa", F(1)), ("lbf/ft²", "Pa", POUND * G0 / (12 * INCH) ** 2), ("J/(kg·K)", "J", None),
    ("kN/mm²", "MPa", F(1000)), ("m³/min", "L/s", F(1000, 60)), ("t/day", "kg/s", F(1000, 86_400)),
    ("Mbit/s", "bit/s", F(10**6)), ("GiB/s", "B/s", F(1024**3)), ("1/s", "Hz", F(1)), ("s⁻¹", "Hz", F(1)),
    # Case folding, where exactly one unit of the target's dimension has the folded form.
    ("KGS", "kg", F(1)), ("Kilograms", "g", F(1000)), ("Lbs", "lb", F(1)), ("CM", "m", F(1, 100)),
    ("°c", "°C", F(1)), ("DEGF", "°F", F(1)), ("KM/H", "km/h", F(1)), ("MMHG", "Pa", F("133.322387415")),
]


@pytest.mark.parametrize(("tag", "to", "expected"), [r for r in READ if r[2] is not None], ids=lambda x: str(x))
def test_tag_reads_exactly(tag: str, to: str, expected: F) -> None:
    unit = reader(CATALOGUE, to).read(tag)
    assert unit.factor / CATALOGUE[to].factor == expected
    [value] = kestrel.normalize([f"3 {tag}"], to)
    assert math.isclose(value, float(3 * expected), rel_tol=2 * 2.0**-52)


WRONG_DIMENSION = {"kg", "km²", "kg/m³", "°c", "kg·m"}  # refused with a reason of their own


@pytest.mark.parametrize(
    ("tag", "to", "reason"),
    [
        ("kg", "m", "'kg' is a unit of mass, and the target 'm' is a length"),  # the wrong dimensions first
        ("km²", "m", "'km²' is a unit of area, and the target 'm' is a length"),
        ("kg/m³", "g", "'kg/m³' is a unit of density, and the target 'g' is a mass"),
        ("°c", "g", "'°c' is a unit of temperature, and the target 'g' is a mass"),
        ("kg·m", "J", "'kg·m' is a unit of length·mass, and the target 'J' is an energy"),
        ("MM", "m", "'MM' differs only in case from several units ('mm', 'Mm')"),
        ("MS", "s", "several units ('ms', 'Ms')"),
        ("Kb", "B", "several units ('kB', 'kbit')"),
        ("CALORIES", "J", "several units ('cal', 'kcal')"),
        ("m/s/s", "m/s²", "more than one '/'"),
        ("W/m·K", "W", "write the product in parentheses"),
        ("L/100 km", "L", "fuel economy"), ("mpg", "km", "fuel economy"),
        ("kilogramms", "kg", "unknown unit 'kilogramms' (did you mean 'kilogrammes', 'kilograms', 'kilogramme'?)"),
        ("parsecs", "m", "unknown unit 'parsecs'"),
        ("m^99", "m", "out of range"),
    ],
)
def test_tag_is_refused_with_its_reason(tag: str, to: str, reason: str) -> None:
    with pytest.raises(kestrel.NormalizeError) as caught:
        kestrel.normalize([f"5 {tag}"], to)
    kind = "DIMENSION_ERROR" if tag in WRONG_DIMENSION else "UNIT_ERROR"
    assert caught.value.kind == kind and caught.value.unit == tag
    assert reason in caught.value.reason
    assert str(caught.value) == f'item 0 ("5 {tag}"): {caught.value.reason}'
    with pytest.raises(Refused):
        reader(CATALOGUE, to).read(tag)


def test_wrong_dimension_message_survives_pickling() -> None:
    with pytest.raises(kestrel.NormalizeError) as caught:
        kestrel.normalize(["1 m", "5 kg"], "m")
    again = pickle.loads(pickle.dumps(caught.value))
    assert (str(again), again.reason, again.index) == (str(caught.value), caught.value.reason, 1)


@pytest.mark.parametrize(
    ("texts", "index", "kind"),
    [
        (["5 Gg", "x"], 1, "PARSE_ERROR"),  # the tag pass reads row 0, then row 1 is the first failure
        (["x", "5 Gg"], 0, "PARSE_ERROR"),
        (["5 Gg", "1 kg", "3 kg/m³", "x"], 2, "DIMENSION_ERROR"),
        (["5 Gg", "-500 kg"], None, None),  # no bounds on mass in the catalogue
    ],
)
def test_raise_names_the_first_failure_after_the_tag_pass(texts: list[str], index: int | None, kind: str) -> None:
    pyarrow = pytest.importorskip("pyarrow")
    for column in (texts, pyarrow.array(texts)):
        if index is None:
            kestrel.normalize(column, "kg")
            continue
        with pytest.raises(kestrel.NormalizeError) as caught:
            kestrel.normalize(column, "kg")
        assert (caught.value.index, caught.value.kind, caught.value.text) == (index, kind, texts[index])


@pytest.fixture
def mixed() -> list[str | None]:
    """Plain rows, rows the tag pass reads, refused rows and nulls, interleaved."""
    texts = ["12.5 kg", "3 Gg", None, "4 KGS", "x", "2 kg/m³", "", "7 Mg", "1e-3 µg", "5 kilogramms", "9 t"]
    return texts * 30


def test_routes_agree_bit_for_bit(mixed: list[str | None]) -> None:
    np = pytest.importorskip("numpy")
    pa = pytest.importorskip("pyarrow")
    listed = kestrel.normalize(mixed, "g", errors="nan")
    for column in (pa.array(mixed), pa.chunked_array([mixed[:7], mixed[7:]]), np.array(mixed, dtype=object)):
        got = kestrel.normalize(column, "g", errors="nan")
        assert np.array_equal(np.asarray(got, dtype=np.float64), np.asarray(listed), equal_nan=True)
    assert [math.isnan(v) for v in listed[:11]] == [False, False, True, False, True, True, True, False, False,
                                                     True, False]


def test_tag_pass_rows_are_the_bits_of_a_table_that_lists_them() -> None:
    # A row read by the tag pass gets the value the engine gives when the table lists the tag itself.
    texts = [f"{n} {tag}" for n in ("1", "0.1", "3.7e5", "123456.789", "-2.5") for tag in ("Gg", "Mg", "ng")]
    extended = CATALOGUE | kestrel.UnitTable(
        [kestrel.Unit("Gg", "mass", 10**6), kestrel.Unit("Mg", "mass", 1000), kestrel.Unit("ng", "mass", F(1, 10**12))]
    )
    assert kestrel.normalize(texts, "lb") == kestrel.normalize(texts, "lb", units=extended)


def test_missing_null_keeps_the_rows_the_tag_pass_read(mixed: list[str | None]) -> None:
    pa = pytest.importorskip("pyarrow")
    got = kestrel.normalize(pa.array(mixed[:11]), "g", errors="nan", missing="null").to_pylist()
    assert got == [12500.0, 3e9, None, 4000.0, None, None, None, 7e6, 1e-9, None, 9e6]


def test_a_raw_dictionary_has_no_tag_pass() -> None:
    raw = {"kg": (1.0, 0.0, None, None)}
    assert math.isnan(kestrel.normalize(["5 Gg"], "kg", units=raw, errors="nan")[0])


def test_more_distinct_unknown_tags_than_the_module_names() -> None:
    # Past 64 distinct unknown tags the module names none; the tags of the first rows are read then.
    pa = pytest.importorskip("pyarrow")
    texts = [f"{i} Gg" if i % 3 == 0 else f"{i} zz{i}" for i in range(300)]
    got = kestrel.normalize(pa.array(texts), "kg", errors="nan").to_pylist()
    assert got[::3] == [i * 1e6 for i in range(0, 300, 3)]
    assert all(math.isnan(v) for i, v in enumerate(got) if i % 3)
