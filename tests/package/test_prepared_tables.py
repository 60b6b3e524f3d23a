"""The prepared tables a `UnitTable` keeps per target and rounding, as `kestrel.normalize` uses them.

A call with a table converts with the tables the table made once; what it
gives must be what the module gives from the dictionaries, bit for bit, and a
call with another table (or a raw dictionary, changed between calls) must
never convert with tables made for a different one.
"""

from __future__ import annotations

import pickle
import struct
from typing import Any

import pytest

import _kestrel_columns as columns
import kestrel
from kestrel.catalogue import CATALOGUE
from kestrel.units import PLANS_KEPT, PREPARED_KEPT, UnitTable

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")

TEXTS = ["5 kg", "3.5 lb", "12 oz", "0.1 t", "7", "1e-3 mg", "-0 g", "250 carats", "2 st", "0.30000000000000004 kg"]


def bits(values: Any) -> list[int]:
    return [struct.unpack("<Q", struct.pack("<d", float(v)))[0] for v in values]


def dictionaries(texts: list[str], to: str, rounding: str) -> list[int]:
    """The module's own call with the table's dictionaries, which reads them into tables of its own."""
    a = CATALOGUE.shared_core_arguments(to)
    extra: dict[str, Any] = {"rounding": rounding}
    if rounding == "exact":
        extra["exact_units"] = CATALOGUE.exact_arguments(to)
    values = columns.normalize(texts, a.unit_map, a.target_mult, a.target_offset, 1, False, to, **extra)[0]
    return bits(memoryview(values).tolist())


@pytest.mark.parametrize("rounding", ["exact", "steps"])
@pytest.mark.parametrize("to", ["g", "kg", "lb", "carat"])
@pytest.mark.parametrize("kind", ["list", "series", "arrow"])
def test_normalize_gives_the_dictionaries_bits(to: str, rounding: str, kind: str) -> None:
    column: Any = {"list": TEXTS, "series": pd.Series(TEXTS), "arrow": pa.array(TEXTS)}[kind]
    got = kestrel.normalize(column, to, rounding=rounding, errors="nan")
    assert bits(list(got)) == dictionaries(TEXTS, to, rounding)


def test_one_table_per_target_and_rounding() -> None:
    table = UnitTable(CATALOGUE.dimension("mass").units())
    exact = table.prepared("g", "exact")
    assert table.prepared("g", "exact") is exact
    assert table.prepared("g", "steps") is not exact and table.prepared("kg", "exact") is not exact
    assert (exact.rounding, exact.target_mult, exact.target_offset) == ("exact", 1.0, 0.0)


def test_at_most_so_many_are_kept() -> None:
    table = UnitTable(CATALOGUE.dimension("mass").units())
    targets = list(table)[: PREPARED_KEPT + 5]
    assert len(targets) > PREPARED_KEPT
    for to in targets:
        table.prepared(to, "steps")
    assert len(table._prepared_cache) == PREPARED_KEPT
    # The one dropped first is made again, and converts as before.
    assert kestrel.normalize(["1 kg"], targets[0], units=table, rounding="steps") == \
        kestrel.normalize(["1 kg"], targets[0], rounding="steps")


@pytest.mark.parametrize("rounding", ["exact", "steps"])
def test_another_table_never_sees_these_tables(rounding: str) -> None:
    """A table whose 'lb' is 2 kg, called in turn with the catalogue: each call its own table's value."""
    heavy = CATALOGUE.define("lb", 2, "kg")
    for column in (["1 lb"], pd.Series(["1 lb"])):
        for _ in range(2):
            assert list(kestrel.normalize(column, "kg", rounding=rounding)) == [0.45359237]
            assert list(kestrel.normalize(column, "kg", units=heavy, rounding=rounding)) == [2.0]


def test_a_raw_dictionary_is_read_on_every_call() -> None:
    units = {"kg": (1.0, 0.0, None, None), "lb": (0.45359237, 0.0, None, None)}
    column = pd.Series(["1 lb"])
    assert list(kestrel.normalize(column, "kg", units=units)) == [0.45359237]
    units["lb"] = (2.0, 0.0, None, None)
    assert list(kestrel.normalize(column, "kg", units=units)) == [2.0]


def test_a_pickled_table_makes_its_own() -> None:
    table = CATALOGUE.define("sack", 55, "lb")
    table.prepared("kg", "exact")
    again = pickle.loads(pickle.dumps(table))
    assert again._prepared_cache == {}
    assert kestrel.normalize(["2 sack"], "kg", units=again) == kestrel.normalize(["2 sack"], "kg", units=table)


@pytest.mark.parametrize("rounding", ["exact", "steps"])
def test_a_failing_row_is_raised_as_before(rounding: str) -> None:
    """errors="raise" reads its failing row again with the prepared tables: the same error as the module's."""
    with pytest.raises(kestrel.NormalizeError) as info:
        kestrel.normalize(pd.Series(["1 kg", "5 m"]), "g", rounding=rounding)
    assert (info.value.index, info.value.code) == (1, kestrel.Reason.WRONG_DIMENSION)
    with pytest.raises(kestrel.NormalizeError) as unknown:
        kestrel.normalize(["1 kg", "5 kgz"], "g", rounding=rounding)
    assert (unknown.value.index, unknown.value.code) == (1, kestrel.Reason.UNKNOWN_UNIT)


# The plans a table keeps per target and call options (kestrel.routes.Plan): a list with a table and the
# defaults converts with them, and with the tag pass's first pass alone when every item converts.

MIXED = ["5 kg", "5 Mg", "5 kgz", "5 m", None, "", "<5 kg", "-5 kg", "2.5 lb", "1e400 kg", "12 oz"]


def outcome(call: Any) -> Any:
    """The bits a call gives, or what it raises (kind, index, text, message)."""
    try:
        return bits(call())
    except kestrel.NormalizeError as error:
        return (error.kind, error.index, error.text, str(error))


@pytest.mark.parametrize("errors", ["raise", "nan", "clamp"])
@pytest.mark.parametrize("items", [
    ["5 kg", "2.5 lb"],  # every item converts: the first pass alone
    ["5 kg", "5 Mg"],  # a tag the table lacks, read by the tag pass
    ["5 kg", 5, 2.5],  # numbers, which the first pass reads as nulls
    ["5 kg", None, ""],  # nulls that are not numbers
    ["5 kg", "5 m"],  # another dimension
    MIXED,
    [],
])
@pytest.mark.parametrize("bounded", [True, False], ids=["a table", "the catalogue"])
def test_a_planned_list_gives_what_the_general_route_gives(items: list[Any], errors: str, bounded: bool) -> None:
    """A list ignores `threads`; given, it takes the route that makes no plan: the same bits or error.
    The catalogue's plans are looked up by `normalize` itself (units=None)."""
    table = CATALOGUE.bounded(0, 100, unit="kg") if bounded else None  # "-5 kg" below, "1e400 kg" above
    for _ in range(2):  # the plan is made by the first call and used by the second
        planned = outcome(lambda: kestrel.normalize(list(items), "g", units=table, errors=errors))
        general = outcome(lambda: kestrel.normalize(list(items), "g", units=table, errors=errors, threads=1))
        assert planned == general


@pytest.mark.parametrize(("options", "items"), [
    ({"errors": "nan"}, ["5 kgz"]),
    ({"require_unit": True, "errors": "nan"}, ["5"]),
    ({"default_unit": "lb"}, ["5"]),
    ({"rounding": "steps"}, ["0.1 lb"]),
    ({"errors": "clamp"}, ["-5 kg"]),
])
def test_each_option_has_a_plan_of_its_own(options: dict[str, Any], items: list[str]) -> None:
    """Calls with and without one option, in turn on one table, each give a new table's answer."""
    table = CATALOGUE.bounded(0, 100, unit="kg")
    calls = [{}, options, {}, options]
    for kwargs in calls:
        fresh = CATALOGUE.bounded(0, 100, unit="kg")
        assert outcome(lambda: kestrel.normalize(items, "g", units=table, **kwargs)) == \
            outcome(lambda: kestrel.normalize(items, "g", units=fresh, **kwargs))


def test_refused_arguments_are_refused_every_time() -> None:
    """An argument a plan cannot be made for raises as before, on every call, and keeps no plan."""
    table = CATALOGUE | UnitTable()
    for _ in range(2):
        with pytest.raises(ValueError, match="errors must be"):
            kestrel.normalize(["1 kg"], "g", units=table, errors="ignore")  # type: ignore[arg-type]
        with pytest.raises(ValueError, match="rounding must be"):
            kestrel.normalize(["1 kg"], "g", units=table, rounding=["exact"])  # type: ignore[arg-type]
        with pytest.raises(ValueError, match="does not measure the same thing"):
            kestrel.normalize(["1 kg"], "g", units=table, default_unit="m")
    assert table.plans == {}


def test_at_most_so_many_plans_are_kept() -> None:
    table = CATALOGUE.dimension("mass")
    targets = list(table)[: PLANS_KEPT + 5]
    for to in targets:
        kestrel.normalize(["1 kg"], to, units=table)
    assert len(table.plans) == PLANS_KEPT
    assert kestrel.normalize(["1 kg"], targets[0], units=table) == kestrel.normalize(["1 kg"], targets[0])


def test_threads_sharing_a_table_get_their_own_answers() -> None:
    """Threads calling at once on one new table (making its plans and prepared tables together)."""
    from concurrent.futures import ThreadPoolExecutor

    targets = ["g", "kg", "lb", "oz", "t", "carat", "mg", "st"]
    calls = [(to, errors) for to in targets for errors in ("raise", "nan")] * 8
    items = ["5 kg", "2.5 lb", "12 oz", "5 Mg"]
    expected = {(to, errors): bits(kestrel.normalize(items, to, errors=errors)) for to, errors in calls}
    for _ in range(3):
        table = CATALOGUE | UnitTable()
        with ThreadPoolExecutor(8) as pool:
            got = list(pool.map(lambda c: bits(kestrel.normalize(items, c[0], units=table, errors=c[1])), calls))
        assert got == [expected[c] for c in calls]


# The exact units a table keeps per target for the slow reader (kestrel.exact_units), as the reading
# options use them: each call extends its own dictionary with the tags it reads.

SHAPED = ["5 kg", "5 KGS", "5 Mg", "5 lb 3 oz", "5kg.", "−5 kg", "℮ 5 kg", "5 m", "5 kgz", 5, None]


def test_each_call_gets_its_own_exact_units() -> None:
    from kestrel.exact_units import exact_units

    table = CATALOGUE | UnitTable()
    a = table.shared_core_arguments("g")
    first, second = (exact_units(table, "g", a.unit_map, a.target_mult, a.target_offset) for _ in range(2))
    fresh = exact_units(table, "g", dict(a.unit_map), a.target_mult, a.target_offset)  # not the table's map
    assert first.units is not second.units and first.units == second.units == fresh.units
    assert first[1:5] == fresh[1:5]
    assert first.unit("KGS") is not None and "KGS" not in second.units
    assert "KGS" not in exact_units(table, "g", a.unit_map, a.target_mult, a.target_offset).units


@pytest.mark.parametrize("options", [{"shapes": True}, {"shapes": True, "errors": "nan"}, {"packs": "total"}])
def test_calls_with_kept_exact_units_give_a_new_tables_answer(options: dict[str, Any]) -> None:
    table = CATALOGUE | UnitTable()
    for to in ["g", "lb", "g"]:
        for items in ([t] for t in SHAPED):
            assert outcome(lambda: kestrel.normalize(items, to, units=table, **options)) == \
                outcome(lambda: kestrel.normalize(items, to, units=CATALOGUE | UnitTable(), **options))


def test_threads_sharing_kept_exact_units_get_their_own_answers() -> None:
    from concurrent.futures import ThreadPoolExecutor

    calls = [(to, text) for to in ("g", "lb", "kg") for text in SHAPED] * 6
    expected = {c: outcome(lambda c=c: kestrel.normalize([c[1]], c[0], errors="nan", shapes=True)) for c in calls}
    for _ in range(3):
        table = CATALOGUE | UnitTable()
        with ThreadPoolExecutor(8) as pool:
            got = list(pool.map(
                lambda c: outcome(lambda: kestrel.normalize([c[1]], c[0], units=table, errors="nan", shapes=True)),
                calls))
        assert got == [expected[c] for c in calls]
