"""`kestrel.normalize`: policies, units, default and required units, what it hands the core."""

from __future__ import annotations

import math
from collections.abc import Iterator
from typing import Any

import pytest

import _kestrel_core
import kestrel
from kestrel import NormalizeError, normalize
from kestrel.core import Policy

MESSY = ["12.5 kg", "3 lb", "", "none", "12 sacks", "x", "-1 kg", None]
BOUNDED = kestrel.CATALOGUE.dimension("mass").bounded(0, 100, unit="kg")
nan = math.nan


@pytest.mark.parametrize(
    ("errors", "expected"),
    [
        ("nan", [12.5, 1.36077711, nan, nan, nan, nan, nan, nan]),
        ("clamp", [12.5, 1.36077711, nan, nan, nan, nan, 0.0, nan]),
    ],
)
def test_policies_that_do_not_raise(errors: Policy, expected: list[float]) -> None:
    got = normalize(MESSY, "kg", units=BOUNDED, errors=errors)
    assert got == pytest.approx(expected, nan_ok=True, rel=1e-15)


def test_raise_stops_at_the_first_bad_item() -> None:
    with pytest.raises(NormalizeError) as caught:
        normalize(MESSY, "kg", units=BOUNDED)
    assert (caught.value.index, caught.value.kind) == (4, "UNIT_ERROR")


def test_blanks_and_nulls_are_nan_even_when_raising() -> None:
    # Items that are numbers are bare numbers (test_numbers_in_columns.py).
    assert all(math.isnan(v) for v in normalize(["", " none ", "NaN", None, math.nan], "kg"))


class TestBareNumbers:
    def test_read_in_the_target_by_default(self) -> None:
        assert normalize(["3", "4 g"], "g") == [3.0, 4.0]

    def test_read_in_the_default_unit(self) -> None:
        assert normalize(["3", "4 g"], "g", default_unit="kg") == [3000.0, 4.0]

    def test_refused_when_a_unit_is_required(self) -> None:
        with pytest.raises(NormalizeError) as caught:
            normalize(["4 g", "3"], "g", require_unit=True, default_unit="kg")
        assert (caught.value.kind, caught.value.index) == ("MISSING_UNIT_TAG", 1)
        assert normalize(["4 g", "3"], "g", require_unit=True, errors="nan")[1] != 3.0

    @pytest.mark.parametrize(("default", "message"), [("m", "does not measure the same thing"),
                                                      ("sacks", "unknown default unit 'sacks'")])
    def test_default_unit_must_fit_the_target(self, default: str, message: str) -> None:
        with pytest.raises(ValueError, match=message):
            normalize(["3"], "kg", default_unit=default)


class TestUnits:
    def test_target_in_any_spelling(self) -> None:
        assert normalize(["1 kg"], "grams") == normalize(["1 kg"], "g") == [1000.0]

    def test_unknown_target(self) -> None:
        with pytest.raises(ValueError, match="unknown unit 'sacks'"):
            normalize(["1 kg"], "sacks")

    def test_raw_dictionary(self) -> None:
        raw = {"C": (1.0, 0.0, None, None), "F": (5 / 9, -32.0, None, None)}
        assert normalize(["212F", "0 C"], "F", units=raw) == pytest.approx([212.0, 32.0])

    def test_raw_mapping_that_is_not_a_dict(self) -> None:
        class Units(dict[str, tuple[float, float, None, None]]):
            pass

        from types import MappingProxyType
        raw = {"kg": (1000.0, 0.0, None, None), "g": (1.0, 0.0, None, None)}
        assert normalize(["2 kg"], "g", units=MappingProxyType(raw)) == [2000.0]
        assert normalize(["2 kg"], "g", units=Units(raw)) == [2000.0]


class TestValues:
    @pytest.fixture
    def spy(self, monkeypatch: pytest.MonkeyPatch) -> list[Any]:
        seen: list[Any] = []
        real = _kestrel_core.fast_fused_normalize

        def recording(strings: Any, *rest: Any) -> list[float]:
            seen.append(strings)
            return real(strings, *rest)

        monkeypatch.setattr(_kestrel_core, "fast_fused_normalize", recording)
        return seen

    def test_a_list_is_passed_as_it_is(self, spy: list[Any]) -> None:
        class Texts(list[str]):
            pass

        values = Texts(["1 kg"])
        normalize(values, "g", rounding="steps")  # "exact" goes through the column module's list route
        assert spy[0] is values

    def test_other_iterables_are_read_once(self, spy: list[Any]) -> None:
        reads = 0

        def texts() -> Iterator[str]:
            nonlocal reads
            reads += 1
            yield from ["1 kg", "2 kg", "12 sacks"]

        for rounding in ("steps", "exact"):
            reads = 0
            with pytest.raises(NormalizeError) as caught:
                normalize(texts(), "g", rounding=rounding)
            assert reads == 1 and caught.value.text == "12 sacks"
            assert normalize(("1 kg", "2 kg"), "g", rounding=rounding) == [1000.0, 2000.0]
        assert type(spy[0]) is list

    @pytest.mark.parametrize("values", ["12 kg", b"12 kg"])
    def test_a_single_text_is_refused(self, values: Any) -> None:
        with pytest.raises(TypeError, match="not a single text"):
            normalize(values, "kg")

    def test_bad_policy(self) -> None:
        with pytest.raises(ValueError, match="errors must be"):
            normalize(["1 kg"], "kg", errors="ignore")  # type: ignore[arg-type]

    def test_empty(self) -> None:
        assert normalize([], "kg") == []
