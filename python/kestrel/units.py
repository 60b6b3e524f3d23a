"""Units, unit tables and the translation of a table into the arguments of the core.

A `Unit` says how a value written in it reaches its dimension's base unit:
``base = (value + offset) * factor``, with `factor` and `offset` held as exact
fractions. A `UnitTable` maps every spelling of its units to the unit.
`UnitTable.core_arguments` turns a table and a target unit into the dictionary,
factor and offset that `_kestrel_core.fast_fused_normalize` takes, rounding
each exact ratio to the nearest float only once, at the very end.
"""

from __future__ import annotations

from collections.abc import Hashable, Iterable, Iterator, Mapping
from dataclasses import dataclass, replace
from decimal import Decimal
from fractions import Fraction
from typing import Any, NamedTuple, TypeAlias, TypeVar

from kestrel.dimensions import dimension_name, same_kind

#: Anything that denotes an exact number: an int, a Fraction, a Decimal-like
#: text such as "0.45359237" or "5/9". Floats are taken at their exact binary value.
Exact: TypeAlias = int | Fraction | Decimal | str | float

#: One entry of the core's unit dictionary: (mult, offset, min, max).
CoreEntry: TypeAlias = tuple[float, float, float | None, float | None]

#: One unit's exact conversion towards a target, value = v * factor + offset, as
#: (factor numerator, factor denominator, offset numerator, offset denominator).
ExactEntry: TypeAlias = tuple[int, int, int, int]

T = TypeVar("T")


#: The prepared tables a table keeps (one per target and rounding), the oldest dropped first.
PREPARED_KEPT = 64
#: The call plans a table keeps (`UnitTable.plan`), the oldest dropped first.
PLANS_KEPT = 64


def exact(value: Exact) -> Fraction:
    """Return `value` as an exact fraction ("0.0254" -> 127/5000)."""
    if isinstance(value, bool):
        raise TypeError("a unit factor cannot be a bool")
    if isinstance(value, (int, Fraction, Decimal, str, float)):
        return Fraction(value)
    raise TypeError(f"not an exact number: {value!r}")


def _optional_exact(value: Exact | None) -> Fraction | None:
    return None if value is None else exact(value)


@dataclass(frozen=True, init=False)
class Unit:
    """One unit: its symbol, other spellings and how it reaches its dimension's base.

    ``base = (value + offset) * factor``. `min` and `max` bound the value as
    written in this unit (before conversion); the core rejects, NaNs or clamps a
    value outside them depending on the error policy. Numbers are kept exact.
    """

    symbol: str
    dimension: str
    factor: Fraction
    offset: Fraction
    spellings: tuple[str, ...]
    min: Fraction | None
    max: Fraction | None

    def __init__(
        self,
        symbol: str,
        dimension: str,
        factor: Exact,
        offset: Exact = 0,
        spellings: Iterable[str] = (),
        min: Exact | None = None,
        max: Exact | None = None,
    ) -> None:
        if not symbol:
            raise ValueError("a unit needs a non-empty symbol")
        values = {
            "symbol": symbol,
            "dimension": dimension,
            "factor": exact(factor),
            "offset": exact(offset),
            "spellings": tuple(spellings),
            "min": _optional_exact(min),
            "max": _optional_exact(max),
        }
        for name, value in values.items():
            object.__setattr__(self, name, value)
        if not self.factor > 0:
            raise ValueError(f"unit {symbol!r}: the factor must be positive, not {self.factor}")

    @property
    def keys(self) -> tuple[str, ...]:
        """Every text that names this unit: the symbol first, then the spellings."""
        return (self.symbol, *(s for s in self.spellings if s != self.symbol))

    def to_base(self, value: Exact) -> Fraction:
        """The exact base value of `value` written in this unit."""
        return (exact(value) + self.offset) * self.factor

    def from_base(self, base: Exact) -> Fraction:
        """The exact value, written in this unit, of the base value `base`."""
        return exact(base) / self.factor - self.offset


class CoreArguments(NamedTuple):
    """The unit dictionary, target factor and target offset for the core."""

    unit_map: dict[str, CoreEntry]
    target_mult: float
    target_offset: float


def _keep(cache: dict[Any, Any], key: Any, value: Any, kept: int) -> None:
    """`cache[key] = value`, the oldest entry dropped first when `kept` are there.

    Threads may fill one cache at once: an entry another thread dropped first is not dropped twice.
    """
    if len(cache) >= kept:
        try:
            del cache[next(iter(cache))]
        except (KeyError, RuntimeError, StopIteration):  # dropped, or the cache changed, meanwhile
            pass
    cache[key] = value


def _float_or_none(value: Fraction | None) -> float | None:
    return None if value is None else float(value)


class UnitTable(Mapping[str, Unit]):
    """An immutable mapping from every spelling of its units to the unit.

    Tables combine with ``|``: the right-hand table's units take over the
    spellings they claim, and a unit of the left table keeps its other spellings.
    """

    def __init__(self, units: Iterable[Unit] = ()) -> None:
        self._by_key: dict[str, Unit] = {}
        self._core_cache: dict[str, CoreArguments] = {}
        self._exact_cache: dict[str, dict[str, ExactEntry]] = {}
        self._prepared_cache: dict[tuple[str, str], Any] = {}
        #: What calls derive from this table alone, by key (kestrel.routes.Plan), kept with it: the
        #: table never changes, so neither does what is derived from it. Filled by `keep_plan`.
        self.plans: dict[Hashable, Any] = {}
        self._read_units: dict[str, Unit] = {}  # keys read by `unit` that the table does not list
        for unit in units:
            for key in unit.keys:
                other = self._by_key.get(key)
                if other is not None and other != unit:
                    raise ValueError(
                        f"the spelling {key!r} names both {other.symbol!r} and {unit.symbol!r}"
                    )
                self._by_key[key] = unit

    @classmethod
    def _from_keys(cls, by_key: dict[str, Unit]) -> UnitTable:
        table = cls()
        table._by_key = by_key
        return table

    def __getitem__(self, key: str) -> Unit:
        return self._by_key[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._by_key)

    def __len__(self) -> int:
        return len(self._by_key)

    def __repr__(self) -> str:
        symbols = ", ".join(u.symbol for u in self.units())
        return f"UnitTable([{symbols}])"

    def __reduce__(self) -> tuple[object, tuple[dict[str, Unit]]]:
        # A table pickles as its units (to a dask task, say); the caches are made again where it goes.
        return (UnitTable._from_keys, (self._by_key,))

    def __or__(self, other: object) -> UnitTable:
        if not isinstance(other, UnitTable):
            return NotImplemented
        return UnitTable._from_keys({**self._by_key, **other._by_key})

    def units(self) -> list[Unit]:
        """The distinct units of the table, in the order they were given."""
        return list(dict.fromkeys(self._by_key.values()))

    @property
    def dimensions(self) -> tuple[str, ...]:
        """The dimensions present, in order of first appearance."""
        return tuple(dict.fromkeys(u.dimension for u in self._by_key.values()))

    def dimension(self, name: str) -> UnitTable:
        """The sub-table of one dimension ("mass", "length", …), named as people type it ("Data", "data_size")."""
        found = name if name in self.dimensions else dimension_name(name)
        if found is None or found not in self.dimensions:
            known = ", ".join(self.dimensions)
            raise ValueError(f"unknown dimension {name!r} (known: {known})")
        return UnitTable._from_keys({k: u for k, u in self._by_key.items() if u.dimension == found})

    def spellings(self) -> dict[str, tuple[str, ...]]:
        """Each unit's symbol and its other spellings: ``CATALOGUE.dimension("pressure").spellings()``."""
        return {u.symbol: u.keys[1:] for u in self.units()}

    def unit(self, key: str) -> Unit:
        """The unit named `key`, or ValueError naming the unknown unit.

        A key the table does not list is read once as a tag of its units (kestrel.tags:
        prefixes, powers, products and one quotient, "mm/s", "kN·m", "g/cm3"), exactly, into a
        unit of the dimension its vector names; a tag that cannot be read is a ValueError that
        says why (an unknown unit names up to three nearest spellings).
        """
        found = self._by_key.get(key)
        if found is None:
            found = self._read_units.get(key)
            if found is None:
                from kestrel.tags import read_unit  # tags reads tables: imported when first needed

                found = read_unit(self, key)
                if len(self._read_units) < 256:
                    self._read_units[key] = found
        return found

    def define(
        self,
        symbol: str,
        factor: Exact,
        of: str,
        *,
        offset: Exact = 0,
        spellings: Iterable[str] = (),
        min: Exact | None = None,
        max: Exact | None = None,
    ) -> UnitTable:
        """A copy of the table with one more unit, worth `factor` times the unit `of`.

        ``table.define("sack", 55, "lb", spellings=["sacks"])`` adds a
        sack of 55 lb. `offset` is added to a value before `factor` applies, as for
        temperatures; `min` and `max` bound values written in the new unit.
        """
        ref = self.unit(of)
        scale = exact(factor)
        unit = Unit(
            symbol,
            ref.dimension,
            factor=scale * ref.factor,
            offset=exact(offset) + ref.offset / scale,
            spellings=tuple(spellings),
            min=_optional_exact(min),
            max=_optional_exact(max),
        )
        return self | UnitTable([unit])

    def bounded(
        self, min: Exact | None = None, max: Exact | None = None, *, unit: str
    ) -> UnitTable:
        """A copy in which every unit of `unit`'s dimension carries the bounds [min, max].

        The bounds are given in `unit` and translated exactly into each unit's own
        scale (then rounded once to float when the core's dictionary is built).
        Units of other dimensions are unchanged; a side left as None stays unbounded.
        """
        ref = self.unit(unit)
        low = None if min is None else ref.to_base(min)
        high = None if max is None else ref.to_base(max)
        changed: dict[Unit, Unit] = {}
        for u in self.units():
            if u.dimension == ref.dimension:
                changed[u] = replace(
                    u,
                    min=None if low is None else u.from_base(low),
                    max=None if high is None else u.from_base(high),
                )
        return UnitTable._from_keys({k: changed.get(u, u) for k, u in self._by_key.items()})

    def core_arguments(self, to: str) -> CoreArguments:
        """The dictionary, target factor and offset that convert into the unit `to`.

        Only units of `to`'s dimension are included (or of a dimension with the
        same vector, as torque is to energy), so a value in another dimension is
        an unknown unit. Each factor is the exact ratio of the unit's
        factor to the target's, rounded once; the target factor is therefore 1.
        The target's offset is folded into each unit's offset in exact arithmetic
        and rounded once, and the target offset passed is 0: a unit that shares
        the target's zero (K and °R, or the target itself) gets offset 0, so its
        values are only ever rounded by the multiplication.
        The result is computed once per target; each call gets its own dictionary.
        """
        cached = self.shared_core_arguments(to)
        return cached._replace(unit_map=dict(cached.unit_map))

    def shared_core_arguments(self, to: str) -> CoreArguments:
        """`core_arguments` without the copy: the cached dictionary itself, which the caller must not change."""
        cached = self._core_cache.get(to)
        if cached is None:
            cached = self._core_cache[to] = self._compute_core_arguments(to)
        return cached

    def exact_arguments(self, to: str) -> dict[str, ExactEntry]:
        """Each key of `to`'s dimension with its exact factor and offset towards `to`.

        The column module's `exact_units` for ``rounding="exact"``: the keys of
        `core_arguments(to)`, where a value v in the unit is
        ``v * factor + offset`` in `to` with ``factor = unit.factor / to.factor``
        and ``offset = unit.offset * factor - to.offset``, both exact. Computed
        once per target; each call gets its own dictionary.
        """
        cached = self._exact_cache.get(to)
        if cached is None:
            target = self.unit(to)
            cached = {}
            for key, u in self._by_key.items():
                if same_kind(u.dimension, target.dimension):  # the keys of core_arguments(to)
                    ratio = u.factor / target.factor
                    offset = u.offset * ratio - target.offset
                    cached[key] = (ratio.numerator, ratio.denominator, offset.numerator, offset.denominator)
            if to not in self._by_key:  # a target read from its tag ("mm/s") is a key of its own dictionary
                cached[to] = (1, 1, 0, 1)
            self._exact_cache[to] = cached
        return dict(cached)

    def prepared(self, to: str, rounding: str) -> Any:
        """The column module's prepared tables for converting into `to` (`rounding` "exact" or "steps").

        Made from `shared_core_arguments(to)` (and `exact_arguments(to)` for "exact") once
        per target and rounding and kept by the table, which never changes; a call hands
        them to the module in place of the dictionaries, which it would otherwise read into
        tables of its own on every call. At most PREPARED_KEPT are kept.
        """
        key = (to, rounding)
        found = self._prepared_cache.get(key)
        if found is None:
            from kestrel._engine import columns

            arguments = self.shared_core_arguments(to)
            exact = rounding == "exact"
            found = columns.prepare(arguments.unit_map, arguments.target_mult, arguments.target_offset,
                                    "exact" if exact else "steps", self.exact_arguments(to) if exact else None)
            _keep(self._prepared_cache, key, found, PREPARED_KEPT)
        return found

    def keep_plan(self, key: Hashable, plan: T) -> T:
        """Keeps `plan` in `plans` under `key`, which must name everything it was made from besides the
        table; at most PLANS_KEPT are kept, the oldest dropped first."""
        _keep(self.plans, key, plan, PLANS_KEPT)
        return plan

    def _compute_core_arguments(self, to: str) -> CoreArguments:
        target = self.unit(to)
        unit_map: dict[str, CoreEntry] = {}
        for key, u in self._by_key.items():
            if same_kind(u.dimension, target.dimension):
                # value in `to` = (v + offset) * ratio - target.offset
                #               = (v + offset - target.offset / ratio) * ratio
                ratio = u.factor / target.factor
                unit_map[key] = (
                    float(ratio),
                    float(u.offset - target.offset / ratio),
                    _float_or_none(u.min),
                    _float_or_none(u.max),
                )
        if to not in self._by_key:
            unit_map[to] = (1.0, 0.0, _float_or_none(target.min), _float_or_none(target.max))
        return CoreArguments(unit_map, 1.0, 0.0)
