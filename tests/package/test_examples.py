"""The bundled examples: the sample log through the demo and through the command line."""

from __future__ import annotations

import importlib.util
from pathlib import Path

import pytest

from kestrel.cli import main

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def test_demo_converts_the_temperature_column_and_names_each_failure(capsys: pytest.CaptureFixture[str]) -> None:
    pytest.importorskip("pandas")
    spec = importlib.util.spec_from_file_location("demo", EXAMPLES / "demo.py")
    assert spec is not None and spec.loader is not None
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    demo.main()
    out = capsys.readouterr().out
    for line in [
        "  tea chest      '39.2°F'     4 °C",
        "  vanilla pods   ''           NaN (blank or null)",
        "  pepper bags    '-300 °C'    NaN (-300 is below the lower bound -273.15)",
        "  honey jars     '8 °c'       NaN (unknown unit '°c')",
        "  cinnamon       'n/a'        NaN (not a number followed by an optional unit)",
        "  NormalizeError: item 7 (label 'pepper bags') (\"-300 °C\"): -300 is below the lower bound -273.15",
    ]:
        assert line in out.splitlines()
    assert len(out.splitlines()) == 16  # a heading and twelve parcels, a blank line, a heading and the error


def test_sample_through_the_command_line(capsys: pytest.CaptureFixture[str]) -> None:
    sample, units = EXAMPLES / "measurements.csv", EXAMPLES / "parcels.units.json"
    code = main([str(sample), "-c", "weight", "-t", "kg", "-u", str(units), "-e", "clamp"])
    header, *column = [line.rsplit(",", 1)[1] for line in capsys.readouterr().out.splitlines()]
    assert (code, header) == (0, "weight_kg")
    assert [float(v) if v else None for v in column] == [
        12.5, pytest.approx(19.95806428, rel=1e-15), 0.75, 1.2, 0.45359237, None, 25.0,
        0.0, 1000.0, pytest.approx(76.20351816, rel=1e-15), 500.0, pytest.approx(3.991612856, rel=1e-15),
    ]
    assert main([str(sample), "-c", "weight", "-t", "kg"]) == 1
    assert capsys.readouterr().err == 'kestrel: line 7, column "weight": "3,5 kg": not a number followed by an optional unit\n'


def test_columns_example_gives_each_kind_the_same_weights(capsys: pytest.CaptureFixture[str]) -> None:
    for name in ("numpy", "pyarrow", "pandas", "polars"):
        pytest.importorskip(name)
    spec = importlib.util.spec_from_file_location("columns_example", EXAMPLES / "columns.py")
    assert spec is not None and spec.loader is not None
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    example.main()
    out = capsys.readouterr().out
    assert "pyarrow: [12.5, 19.95806428, 0.75, 1.2, 0.45359237, None, 25.0, 0.0, 1000.0," in out
    assert "parcel-9   12 stone   76.203518" in out
    assert "pandas, errors='raise': item 5 (label 'parcel-5') (\"3,5 kg\")" in out
    assert "│ -2 kg    ┆ null      │" in out
