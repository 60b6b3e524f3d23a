"""CSV to Parquet: the file holds what the CSV output holds, its kept columns typed from their first batch."""

from __future__ import annotations

import csv
import io
import math
import random
import struct
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from cli_calls import cli
from kestrel.cli.sources.csv import PROBE_ROWS

JOB = ["-c", "weight:kg", "-c", "temperature:°C", "-c", "humidity:%", "--errors", "nan"]


def measurements(rows: int, seed: int = 7) -> str:
    """Rows as the command-line benchmark has them: an id and three measurements, some "n/a"."""
    rng = random.Random(seed)
    lines = ["id,weight,temperature,humidity"]
    for i in range(rows):
        fields = [f"{rng.random() * 1000:.2f}oz", f"{rng.random() * 50:.2f}degC", f"{rng.random() * 500:.2f} pct"]
        lines.append(",".join([str(i), *("n/a" if rng.random() < 0.02 else f for f in fields)]))
    return "\n".join(lines) + "\n"


def bits(value: float | None) -> bytes | None:
    return None if value is None else struct.pack("<d", value)


@pytest.mark.parametrize("chunk", [1 << 23, 4096], ids=["one-batch", "many-batches"])
def test_parquet_holds_the_rows_of_the_csv_output_bit_for_bit(capsys, write, tmp_path: Path, monkeypatch,
                                                                chunk: int) -> None:
    monkeypatch.setattr("kestrel.cli.sources.csv.CHUNK_BYTES", chunk)
    source = write(measurements(3000))
    code, text, err = cli(capsys, source, *JOB)
    assert (code, err) == (0, "")
    code, _, err = cli(capsys, source, *JOB, "-o", tmp_path / "out.parquet")
    assert (code, err) == (0, "")
    file = pq.ParquetFile(tmp_path / "out.parquet")
    table = file.read()
    if chunk == 4096:
        assert file.metadata.num_row_groups > 10
    header, *rows = list(csv.reader(io.StringIO(text, newline="")))
    assert table.schema.names == header
    assert table.schema.types == [pa.int64(), *[pa.string()] * 3, *[pa.float64()] * 3]
    expected = [[int(r[0]), *r[1:4], *(bits(float(v)) if v else None for v in r[4:])] for r in rows]
    got = [[r[n] for n in header[:4]] + [bits(r[n]) for n in header[4:]] for r in table.to_pylist()]
    assert got == expected
    assert not any(math.isnan(v) for c in table.columns[4:] for v in c.drop_null().to_pylist())


@pytest.mark.parametrize(
    ("fields", "kind"),
    [
        (["7"] * (2 * PROBE_ROWS), pa.int64()),
        (["7"] * PROBE_ROWS + ["x7"] + ["7"] * 10, pa.string()),  # text after the first rows
        (["7"] * PROBE_ROWS + ["7.5"] + ["7"] * 10, pa.float64()),
        ([""] * (PROBE_ROWS + 10) + ["7"], pa.int64()),  # the first rows all empty
        ([""] * (PROBE_ROWS + 10) + ["abc"], pa.string()),
        ([""] * (PROBE_ROWS + 10), pa.string()),
        (["abc"] + ["7"] * PROBE_ROWS, pa.string()),
    ],
    ids=["ints", "text-late", "float-late", "empty-then-int", "empty-then-text", "all-empty", "text-first"],
)
def test_a_kept_column_is_typed_by_every_field_of_its_first_batch(capsys, write, tmp_path: Path, fields: list[str],
                                                                   kind: pa.DataType) -> None:
    path = write("n,w\n" + "".join(f"{f},1 kg\n" for f in fields))
    code, _, err = cli(capsys, path, "-c", "w:g", "-o", tmp_path / "out.parquet")
    assert (code, err) == (0, "")
    table = pq.read_table(tmp_path / "out.parquet")
    assert table.schema.field("n").type == kind and table.num_rows == len(fields)
    if kind == pa.string():
        assert table["n"].to_pylist() == fields


def test_only_a_kept_column_that_repeats_its_values_is_dictionary_encoded(capsys, write, tmp_path: Path) -> None:
    rows = 5000
    path = write("id,site,w\n" + "".join(f"s{i},site {i % 40},{i} g\n" for i in range(rows)))
    code, _, err = cli(capsys, path, "-c", "w:kg", "-o", tmp_path / "out.parquet")
    assert (code, err) == (0, "")
    file = pq.ParquetFile(tmp_path / "out.parquet")
    encodings = {file.metadata.row_group(0).column(i).path_in_schema: file.metadata.row_group(0).column(i).encodings
                 for i in range(3)}
    assert "RLE_DICTIONARY" in encodings["site"] and "RLE_DICTIONARY" not in encodings["id"]
    assert file.read()["site"].to_pylist() == [f"site {i % 40}" for i in range(rows)]
