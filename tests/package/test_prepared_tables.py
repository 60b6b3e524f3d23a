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
from kestrel.units import PREPARED_KEPT, UnitTable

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
