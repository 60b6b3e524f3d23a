"""The streaming command line: several columns, Parquet, batches, refusals, reports, interruption."""

from __future__ import annotations

import argparse
import csv
import io
import json
import math
import os
import random
import struct
import subprocess
import sys
from pathlib import Path
from typing import Any

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import kestrel
from cli_calls import cli
from kestrel.cli import float_texts

ROWS = "id,weight,temp,note\n1,12.5 kg,20 °C,ok\n2,3 lb,212F,\"a, b\"\n3,,300 K,x\n4,12 sacks,-500 °F,\"say \"\"hi\"\"\"\n"


def test_several_columns_each_with_its_unit_units_file_and_name(capsys, write, tmp_path: Path) -> None:
    units = tmp_path / "mass.json"
    units.write_text(json.dumps({"extends": "mass", "units": {"sack": {"factor": 55, "of": "lb", "spellings": ["sacks"]}}}))
    code, out, err = cli(capsys, write(ROWS), "-c", f"weight:kg:units={units}:name=kg", "-c", "temp:K:dimension=temperature",
                         "-e", "nan")
    assert (code, err) == (0, "")
    [weights, temps] = [kestrel.normalize(t, to, units=u, errors="nan") for t, to, u in [
        (["12.5 kg", "3 lb", "", "12 sacks"], "kg", kestrel.load_units(units)),
        (["20 °C", "212F", "300 K", "-500 °F"], "K", kestrel.CATALOGUE)]]
    lines = out.splitlines()
    assert lines[0] == "id,weight,temp,note,kg,temp_K"
    assert [line.rsplit(",", 2)[1:] for line in lines[1:]] == [
        ["" if math.isnan(w) else repr(w), "" if math.isnan(t) else repr(t)] for w, t in zip(weights, temps)]
    assert lines[2].startswith('2,3 lb,212F,"a, b",') and lines[4].startswith('4,12 sacks,-500 °F,"say ""hi""",')


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["-c", "weight:kg:colour=red"], "unknown setting 'colour'"),
        (["-c", "weight:kg:lb"], "expected COLUMN[:UNIT][:KEY=VALUE]"),
        (["-c", "weight", "-c", "temp:K"], "the target unit is missing"),
        (["-c", "weight:kg", "-c", "temp:K", "--name", "x"], "--name names one column"),
        (["-c", "weight:kg:units=u.json:dimension=mass"], "not both"),
        (["-c", "id:kg"], None),
    ],
    ids=["setting", "two-units", "no-target", "name-for-two", "units-and-dimension", "ok"],
)
def test_column_syntax(capsys, write, argv: list[str], message: str | None) -> None:
    code, _, err = cli(capsys, write(ROWS), *argv, "-e", "nan")
    if message is None:
        assert code == 0
    else:
        assert code == 2 and message in err


@pytest.mark.parametrize("same", ["in.csv", "./in.csv", "link.csv"])
def test_output_naming_the_input_is_refused(capsys, write, tmp_path: Path, monkeypatch, same: str) -> None:
    path = write(ROWS)
    (tmp_path / "link.csv").symlink_to(path)
    monkeypatch.chdir(tmp_path)
    code, out, err = cli(capsys, path, "-c", "weight:kg", "-e", "nan", "-o", same)
    assert (code, out) == (2, "") and "is the input" in err
    assert path.read_text(encoding="utf-8") == ROWS
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv", "link.csv"]


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("id,weight\n1,2 kg\n3,4 kg,extra\n5,6 kg\n", "line 3: 3 fields where the header has 2: \"3,4 kg,extra\""),
        ("id,weight\n1,2 kg\n2\n", "line 3: 1 fields where the header has 2: \"2\""),
        ("id,weight\n1,\"two\nlines\"\n2,2 kg\n3,3,3\n", "line 5: 3 fields where the header has 2"),
        ("id,weight\n1,2 kg\n\n\n2,2 kg\n3\n", "line 6: 1 fields where the header has 2"),
    ],
    ids=["too-many", "too-few", "after-a-line-break-in-a-field", "after-blank-lines"],
)
@pytest.mark.parametrize("chunk", [1 << 20, 8], ids=["one-chunk", "small-chunks"])
def test_a_ragged_row_is_refused_naming_its_line(capsys, write, tmp_path: Path, monkeypatch, text: str,
                                                 message: str, chunk: int) -> None:
    monkeypatch.setattr("kestrel.cli.sources.csv.CHUNK_BYTES", chunk)
    code, out, err = cli(capsys, write(text), "-c", "weight:kg", "-e", "nan", "-o", tmp_path / "out.csv")
    assert (code, out) == (1, "")
    assert err.startswith(f"kestrel: {tmp_path / 'in.csv'}, " + message)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv"]


def test_batches_give_the_output_of_one_batch(capsys, write, tmp_path: Path, monkeypatch) -> None:
    # Quoted delimiters, quotes and line breaks, CR LF and LF files, blank lines, a last
    # row without a line end: cut into batches of a few bytes, the output is the same.
    rows = ['1,5 kg,"a\nb"', '2,"6,5 kg",x', '3,7 lb,"say ""hi"""', "", "4, 8 g ,", "5,bad,\"\"\"\""]
    for ending in ["\n", "\r\n"]:
        path = write("id,w,note" + ending + ending.join(rows), f"in{len(ending)}.csv")
        outputs = []
        for chunk in [1 << 20, 1, 7, 13]:
            monkeypatch.setattr("kestrel.cli.sources.csv.CHUNK_BYTES", chunk)
            code, out, err = cli(capsys, path, "-c", "w:g", "-e", "nan")
            assert (code, err) == (0, "")
            outputs.append(out)
        assert len(set(outputs)) == 1
        records = list(csv.reader(io.StringIO(outputs[0], newline="")))
        assert records[0] == ["id", "w", "note", "w_g"]
        assert records[1:] == [["1", "5 kg", "a\nb", "5000.0"], ["2", "6,5 kg", "x", ""],
                               ["3", "7 lb", 'say "hi"', repr(kestrel.normalize(["7 lb"], "g")[0])], ["4", " 8 g ", "", "8.0"],
                               ["5", "bad", '"', ""]]


def test_a_bad_item_names_its_line_after_line_breaks_inside_fields(capsys, write, monkeypatch) -> None:
    monkeypatch.setattr("kestrel.cli.sources.csv.CHUNK_BYTES", 10)
    path = write('id,w\n1,"x\ny"\n\n2,1 kg\n3,"1\nkg"\n4,9 sacks\n')
    code, _, err = cli(capsys, path, "-c", "w:kg", "-c", "id:kg")
    assert code == 1
    # Row 1's id "1" is fine; its w "x\ny" is the first bad item, at line 2.
    assert err == f"kestrel: {path}, line 2, column \"w\": \"x\\ny\": not a number followed by an optional unit\n"


def _parquet(tmp_path: Path, name: str = "in.parquet", row_group_size: int = 2) -> Path:
    table = pa.table({
        "id": pa.array([1, 2, 3, 4, 5]),
        "weight": pa.array(["12.5 kg", "3 lb", None, "12 sacks", "7 oz"]),
        "temp": pa.array(["20 °C", "212F", "300 K", "-500 °F", "0 K"], pa.large_string()).dictionary_encode(),
    })
    path = tmp_path / name
    pq.write_table(table, path, row_group_size=row_group_size)
    return path


@pytest.mark.parametrize("output", ["out.parquet", "out.csv", "out.data"])
def test_parquet_in_and_out_hold_the_values_of_normalize(capsys, tmp_path: Path, output: str, monkeypatch) -> None:
    monkeypatch.setattr("kestrel.cli.sources.parquet.BATCH_ROWS", 2)
    source = _parquet(tmp_path)
    extra = ["--format", "parquet"] if output.endswith(".data") else []
    code, _, err = cli(capsys, source, "-c", "weight:g", "-c", "temp:°F", "-e", "nan", "-o", tmp_path / output, *extra)
    assert (code, err) == (0, "")
    texts = pq.read_table(source)
    expected = {c: kestrel.normalize(texts[n].to_pylist(), to, errors="nan")
                for c, n, to in [("weight_g", "weight", "g"), ("temp_°F", "temp", "°F")]}
    if output.endswith(".csv"):
        lines = (tmp_path / output).read_text(encoding="utf-8").splitlines()
        assert lines[0] == "id,weight,temp,weight_g,temp_°F"
        got = {c: [float(line.split(",")[i]) if line.split(",")[i] else math.nan for line in lines[1:]]
               for i, c in [(3, "weight_g"), (4, "temp_°F")]}
        assert lines[3].startswith("3,,300 K,")
    else:
        table = pq.read_table(tmp_path / output)
        assert table.column_names == ["id", "weight", "temp", "weight_g", "temp_°F"]
        assert table["id"].type == pa.int64() and table["weight_g"].null_count == 2
        got = {c: [math.nan if x is None else x for x in table[c].to_pylist()] for c in expected}
    for c in expected:
        assert [struct.pack("d", x) if not math.isnan(x) else "nan" for x in got[c]] == \
               [struct.pack("d", x) if not math.isnan(x) else "nan" for x in expected[c]]


def test_parquet_bad_item_names_its_row_and_a_number_column_is_refused(capsys, tmp_path: Path, monkeypatch) -> None:
    monkeypatch.setattr("kestrel.cli.sources.parquet.BATCH_ROWS", 2)
    source = _parquet(tmp_path)
    code, _, err = cli(capsys, source, "-c", "weight:kg", "-o", tmp_path / "out.parquet")
    assert code == 1 and err == f"kestrel: {source}, row 4, column \"weight\": \"12 sacks\": unknown unit 'sacks'\n"
    code, _, err = cli(capsys, source, "-c", "id:kg", "-o", tmp_path / "out.parquet")
    assert code == 2 and "column \"id\" holds int64, not text" in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.parquet"]


@pytest.mark.parametrize("errors", ["raise", "nan", "clamp"])
def test_report_and_report_json_in_every_policy(capsys, write, tmp_path: Path, errors: str) -> None:
    report = tmp_path / "report.json"
    code, out, err = cli(capsys, write(ROWS), "-c", "weight:kg", "-c", "temp:K", "-e", errors, "--report",
                         "--report-json", report, "-o", tmp_path / "out.csv")
    document = json.loads(report.read_text(encoding="utf-8"))
    assert [c["column"] for c in document["columns"]] == ["weight", "temp"]
    weight, temp = (c["reasons"] for c in document["columns"])
    assert (weight["converted"], weight["null"], weight["unknown_unit"]) == (2, 1, 1)
    assert temp["converted"] == 3 and temp["below_min" if errors != "clamp" else "clamped"] == 1
    assert document["columns"][0]["unknown_units"] == [{"unit": "sacks", "count": 1, "first": 3}]
    assert 'column "weight": 4 items into kg' in err and 'column "temp": 4 items into K' in err
    if errors == "raise":
        assert code == 1 and err.endswith(f"kestrel: {tmp_path / 'in.csv'}, line 5, column \"weight\": \"12 sacks\": unknown unit 'sacks'\n")
        assert not (tmp_path / "out.csv").exists()
    else:
        assert code == 0 and (tmp_path / "out.csv").exists()


def test_an_interrupted_run_leaves_no_output(capsys, write, tmp_path: Path, monkeypatch) -> None:
    monkeypatch.setattr("kestrel.cli.sources.csv.CHUNK_BYTES", 16)
    calls = []

    def interrupted(self: Any, source: Any, batch: Any, kept: Any, values: Any) -> None:
        calls.append(1)
        if len(calls) == 2:
            raise KeyboardInterrupt

    monkeypatch.setattr("kestrel.cli.sinks.CsvSink.write", interrupted)
    code, out, _ = cli(capsys, write(ROWS), "-c", "weight:kg", "-e", "nan", "-o", tmp_path / "out.csv",
                       "--report-json", tmp_path / "r.json")
    assert (code, out) == (130, "")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv"]


def test_sigint_in_a_child_process_leaves_no_output(tmp_path: Path) -> None:
    source = tmp_path / "in.csv"
    with source.open("w", encoding="utf-8") as f:
        f.write("w\n")
        f.writelines(f"{i} kg\n" for i in range(300_000))
    command = [sys.executable, "-c", "import signal, sys, kestrel.cli as c, kestrel.cli.sinks as s\n"
               "def stop(self, *a):\n    signal.raise_signal(signal.SIGINT)\n"
               "s.CsvSink.write = stop\nsys.exit(c.main(sys.argv[1:]))",
               str(source), "-c", "w:g", "-o", str(tmp_path / "out.csv")]
    done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    assert done.returncode == 130
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv"]


def test_without_pyarrow_the_command_says_how_to_install_it(tmp_path: Path) -> None:
    source = tmp_path / "in.csv"
    source.write_text(ROWS, encoding="utf-8")
    command = [sys.executable, "-c", "import sys; sys.modules['pyarrow'] = None\n"
               "import kestrel, kestrel.cli\nsys.exit(kestrel.cli.main(sys.argv[1:]))",
               str(source), "-c", "weight:kg"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (1, "")
    assert "pip install 'kestrel[cli]'" in done.stderr


def test_floats_are_written_as_python_writes_them() -> None:
    rng = random.Random(5)
    values = [struct.unpack("d", struct.pack("Q", rng.getrandbits(64)))[0] for _ in range(20_000)]
    values += [float(f"{rng.randint(1, 10**rng.randint(1, 17))}e{rng.randint(-25, 25)}") for _ in range(20_000)]
    values += [float(f"{m}e{k}") for k in range(-320, 308) for m in (1, 1.5, 9.999)]
    values += [0.0, -0.0, math.inf, -math.inf, 1e-4, 9.9999e-5, 1e16, 9999999999999998.0, 5e-324]
    texts = float_texts(pa, pa.array(values + [math.nan, None], pa.float64()), "NA").to_pylist()
    assert texts == [repr(x) if not math.isnan(x) else "NA" for x in values] + ["NA", "NA"]


def test_progress_is_drawn_by_bytes_read(write, monkeypatch, capsys, tmp_path: Path) -> None:
    monkeypatch.setattr("kestrel.cli.sources.csv.CHUNK_BYTES", 64)
    drawn: list[int] = []
    monkeypatch.setattr("kestrel.progress.Progress.update", lambda self, done: drawn.append(done))
    path = write("w\n" + "1 kg\n" * 100)
    code, _, _ = cli(capsys, path, "-c", "w:g", "--progress", "always", "-o", tmp_path / "out.csv")
    assert code == 0 and len(drawn) > 3 and drawn == sorted(drawn) and drawn[-1] == os.path.getsize(path)


def test_reading_options_reach_every_column_and_the_report(capsys, write, tmp_path: Path, monkeypatch) -> None:
    from kestrel.cli import conversion_options
    from kestrel.options import TextOptions

    assert conversion_options(argparse.Namespace(decimal=",", thousands=None, to="kg")) == TextOptions(decimal=",")
    reading = TextOptions(decimal=",", compound=True)
    monkeypatch.setattr("kestrel.cli.arguments.conversion_options", lambda args: reading)
    path = write('id;w;l\n1;12,5 kg;5 ft 3 in\n2;"1,5 t";2 m\n3;x;-1 ft 2 in\n')
    report = tmp_path / "r.json"
    code, out, err = cli(capsys, path, "--delimiter", ";", "-c", "w:kg", "-c", "l:cm", "-e", "nan",
                         "--report-json", report)
    assert (code, err) == (0, "")
    texts = [line.split(";") for line in out.splitlines()[1:]]
    expected_w = kestrel.normalize(["12,5 kg", "1,5 t", "x"], "kg", errors="nan", decimal=",", compound=True)
    expected_l = kestrel.normalize(["5 ft 3 in", "2 m", "-1 ft 2 in"], "cm", errors="nan", decimal=",", compound=True)
    assert [row[3] for row in texts] == ["" if math.isnan(x) else repr(x) for x in expected_w]
    assert [row[4] for row in texts] == ["" if math.isnan(x) else repr(x) for x in expected_l]
    counts = [c["reasons"]["converted"] for c in json.loads(report.read_text(encoding="utf-8"))["columns"]]
    assert counts == [sum(x == x for x in expected_w), sum(x == x for x in expected_l)]


def test_as_a_subprocess_csv_to_parquet_with_a_report(tmp_path: Path) -> None:
    source = tmp_path / "in.csv"
    source.write_text(ROWS, encoding="utf-8")
    target, report = tmp_path / "out.parquet", tmp_path / "report.json"
    done = subprocess.run([sys.executable, "-m", "kestrel", str(source), "-c", "weight:kg", "-c", "temp:degC",
                           "-e", "clamp", "-o", str(target), "--report-json", str(report)],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    table = pq.read_table(target)
    assert table.column_names == ["id", "weight", "temp", "note", "weight_kg", "temp_degC"]
    assert table["temp_degC"].to_pylist() == kestrel.normalize(["20 °C", "212F", "300 K", "-500 °F"], "degC",
                                                                 errors="clamp")
    assert json.loads(report.read_text(encoding="utf-8"))["columns"][1]["reasons"]["clamped"] == 1
