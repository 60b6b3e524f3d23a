"""Declaring units and bounds, combining them with the catalogue, and units files."""

from __future__ import annotations

import json
import math
from fractions import Fraction as F
from pathlib import Path

import pytest

import kestrel
from kestrel import CATALOGUE, Unit, UnitTable, load_units
from kestrel.core import Policy


@pytest.fixture
def with_sack() -> UnitTable:
    # A unit of one's own: a sack of 55 lb.
    return CATALOGUE.dimension("mass").define("sack", 55, "lb", spellings=["sacks"])


class TestUnit:
    @pytest.mark.parametrize("factor", ["0.0254", F(127, 5000), 0.0254])
    def test_factor_is_kept_exact(self, factor: str | F | float) -> None:
        assert Unit("in", "length", factor).factor == F(factor)

    @pytest.mark.parametrize("factor", [0, -1, "-0.5"])
    def test_factor_must_be_positive(self, factor: int | str) -> None:
        with pytest.raises(ValueError, match="positive"):
            Unit("x", "length", factor)

    def test_symbol_comes_first_among_keys(self) -> None:
        assert Unit("st", "mass", 1, spellings=["stone", "st"]).keys == ("st", "stone")


class TestTable:
    def test_define_composes_exactly(self, with_sack: UnitTable) -> None:
        sack = with_sack["sacks"]
        assert sack.factor == 55 * F("0.45359237")
        assert sack.dimension == "mass"
        assert kestrel.normalize(["12 sacks"], "lb", units=with_sack) == [660.0]

    def test_define_on_an_offset_unit_keeps_the_offset(self) -> None:
        # A "centifahrenheit": 100 of them make one °F, on the °F scale.
        table = CATALOGUE.dimension("temperature").define("c°F", F(1, 100), "°F")
        assert table["c°F"].to_base(21200) == 100

    def test_define_of_unknown_unit(self) -> None:
        with pytest.raises(ValueError, match="unknown unit 'sack'"):
            CATALOGUE.define("x", 2, "sack")

    def test_conflicting_spellings_are_refused(self) -> None:
        with pytest.raises(ValueError, match="'m' names both"):
            UnitTable([Unit("m", "length", 1), Unit("min", "time", 60, spellings=["m"])])

    def test_right_side_of_or_takes_over_its_spellings(self) -> None:
        long_ton = Unit("ton", "mass", 2240 * F("0.45359237"), spellings=["t"])
        table = CATALOGUE.dimension("mass") | UnitTable([long_ton])
        assert table["t"] is long_ton
        assert table["tonne"].factor == 1000  # the metric tonne keeps its other spellings

    def test_dimension_filter(self) -> None:
        mass = CATALOGUE.dimension("mass")
        assert mass.dimensions == ("mass",)
        assert "kg" in mass and "m" not in mass
        with pytest.raises(ValueError, match="unknown dimension 'weight'"):
            CATALOGUE.dimension("weight")

    def test_bounded_translates_bounds_into_each_unit(self) -> None:
        table = CATALOGUE.dimension("mass").bounded(0, 1000, unit="kg")
        assert (table["g"].min, table["g"].max) == (0, 10**6)
        assert table["lb"].max == F(1000) / F("0.45359237")
        assert table["t"].max == 1

    def test_bounded_keeps_other_dimensions(self) -> None:
        table = CATALOGUE.bounded(max=10, unit="m")
        assert table["km"].max == F(1, 100)
        assert table["kg"].max is None and table["°C"].min == F("-273.15")

    @pytest.mark.parametrize(
        ("errors", "expected"),
        [("nan", [math.nan, 500.0, math.nan]), ("clamp", [0.0, 500.0, 1000.0])],
    )
    def test_bounds_apply_in_normalize(self, errors: Policy, expected: list[float]) -> None:
        table = CATALOGUE.dimension("mass").bounded(0, 1000, unit="kg")
        got = kestrel.normalize(["-3 lb", "0.5 t", "2000000 g"], "kg", units=table, errors=errors)
        assert got == pytest.approx(expected, nan_ok=True)


class TestCoreArguments:
    def test_only_the_target_dimension_and_ratios_to_the_target(self) -> None:
        args = CATALOGUE.core_arguments("g")
        assert args.target_mult == 1.0 and args.target_offset == 0.0
        assert args.unit_map["lb"] == (453.59237, 0.0, None, None)
        assert "m" not in args.unit_map

    def test_target_offset_is_folded_into_each_units_offset(self) -> None:
        args = CATALOGUE.core_arguments("°F")
        assert args.target_offset == 0.0
        assert args.unit_map["°C"] == (1.8, float(F(160, 9)), -273.15, None)  # 0 °C = 32 °F
        assert args.unit_map["°F"] == (1.0, 0.0, -459.67, None)
        assert args.unit_map["°R"][:2] == (1.0, -459.67)

    def test_unknown_target(self) -> None:
        with pytest.raises(ValueError, match="unknown unit 'sack'"):
            CATALOGUE.core_arguments("sack")


def _write(tmp_path: Path, document: object) -> Path:
    path = tmp_path / "units.json"
    path.write_text(json.dumps(document) if not isinstance(document, str) else document, encoding="utf-8")
    return path


class TestUnitsFile:
    def test_table_form_extends_defines_and_bounds(self, tmp_path: Path) -> None:
        path = _write(tmp_path, {
            "extends": "mass",
            "units": {"sack": {"factor": 55, "of": "lb", "spellings": ["sacks"]}},
            "bounds": {"min": 0, "max": 100, "unit": "kg"},
        })
        table = load_units(path)
        assert isinstance(table, UnitTable)
        assert table["sacks"].factor == 55 * F("0.45359237")
        assert table["g"].max == 100_000
        assert "m" not in table

    def test_numbers_are_read_exactly(self, tmp_path: Path) -> None:
        path = _write(tmp_path, '{"units": {"a": {"factor": 0.1, "dimension": "x"},'
                                ' "b": {"factor": "5/9", "of": "a", "offset": 1e-1}}}')
        table = load_units(path)
        assert isinstance(table, UnitTable)
        assert table["a"].factor == F(1, 10)
        assert table["b"].factor == F(1, 18) and table["b"].offset == F(1, 10)

    def test_raw_form_is_the_core_dictionary(self, tmp_path: Path) -> None:
        path = _write(tmp_path, {"kg": [1, 0, 0, None], "g": [0.001, 0, None, None]})
        raw = load_units(path)
        assert raw == {"kg": (1.0, 0.0, 0.0, None), "g": (0.001, 0.0, None, None)}
        assert kestrel.normalize(["5 kg", "7 g"], "g", units=raw) == [5000.0, 7.0]

    @pytest.mark.parametrize(
        ("document", "message"),
        [
            ("[1, 2]", "a units file holds a JSON object"),
            ("{not json", "Expecting property name"),
            ({"kg": [1, 0]}, "expected \\[mult, offset, min, max\\]"),
            ({"kg": ["x", 0, None, None]}, "could not convert|Invalid literal"),
            ({"units": {"st": {"of": "lb"}}, "extends": "mass"}, "a factor is required"),
            ({"units": {"st": {"factor": 14, "of": "sack"}}}, "unknown unit 'sack'"),
            ({"units": {"st": {"factor": 14, "size": 2}}}, "unknown keys \\['size'\\]"),
            ({"units": {}, "extends": "weight"}, "unknown dimension 'weight'"),
            ({"units": {}, "colour": 1}, "unknown keys \\['colour'\\]"),
            ({"units": {"st": {"factor": True}}}, "expected a number"),
        ],
        ids=["array", "bad-json", "short-entry", "text-mult", "no-factor", "unknown-of",
             "unknown-unit-key", "unknown-dimension", "unknown-key", "bool-factor"],
    )
    def test_bad_files_name_the_file_and_problem(self, tmp_path: Path, document: object, message: str) -> None:
        path = _write(tmp_path, document)
        with pytest.raises(kestrel.UnitsFileError, match=message) as caught:
            load_units(path)
        assert str(caught.value).startswith(str(path))

    def test_missing_file(self, tmp_path: Path) -> None:
        with pytest.raises(kestrel.UnitsFileError, match="No such file"):
            load_units(tmp_path / "absent.json")
