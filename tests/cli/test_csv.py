"""The `kestrel` command line, end to end on small CSV files and standard input."""

from __future__ import annotations

import io
import json
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

import pytest

from kestrel.cli import main
from kestrel.progress import Progress

GOOD = "id,weight\n1,12.5 kg\n2,3 lb\n3,\n4,750g\n"
BAD = "id,weight,note\n1,12.5 kg,ok\n2,12 sacks,heavy\n3,-4 kg,odd\n4,\"3,5 kg\",typo\n"


@pytest.fixture
def csv_file(tmp_path: Path) -> Callable[..., Path]:
    def write(text: str, name: str = "in.csv") -> Path:
        path = tmp_path / name
        path.write_text(text, encoding="utf-8")
        return path

    return write


def run(capsys: pytest.CaptureFixture[str], *argv: str | Path, stdin: str | None = None,
        monkeypatch: pytest.MonkeyPatch | None = None) -> tuple[int, str, str]:
    if stdin is not None:
        assert monkeypatch is not None
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(stdin.encode())))
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


class TestGoodData:
    def test_column_is_added(self, capsys: pytest.CaptureFixture[str], csv_file) -> None:
        code, out, err = run(capsys, csv_file(GOOD), "--column", "weight", "--to", "g")
        assert (code, err) == (0, "")
        assert out == "id,weight,weight_g\n1,12.5 kg,12500.0\n2,3 lb,1360.77711\n3,,\n4,750g,750.0\n"

    def test_target_read_from_its_tag(self, capsys, csv_file) -> None:
        code, out, err = run(capsys, csv_file("id,w\n1,36 km/h\n2,1 m/s\n"), "-c", "w:mm/s")
        assert (code, err) == (0, "")
        assert out == "id,w,w_mm/s\n1,36 km/h,10000.0\n2,1 m/s,1000.0\n"

    def test_column_by_number_without_header(self, capsys, csv_file) -> None:
        path = csv_file("a;5 kg\nb;2 t\n")
        code, out, _ = run(capsys, path, "-c", "2", "-t", "t", "--no-header", "--delimiter", ";")
        assert (code, out) == (0, "a;5 kg;0.005\nb;2 t;2.0\n")

    def test_output_file_name_and_nan_text(self, capsys, csv_file, tmp_path: Path) -> None:
        target = tmp_path / "out.csv"
        code, out, _ = run(capsys, csv_file(GOOD), "-c", "weight", "-t", "kg", "-o", target,
                           "--name", "kg", "--nan-text", "NA")
        assert (code, out) == (0, "")
        lines = target.read_text(encoding="utf-8").splitlines()
        assert lines[0] == "id,weight,kg" and lines[3] == "3,,NA"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv", "out.csv"]


    def test_quoted_fields_and_byte_order_mark(self, capsys, csv_file, tmp_path: Path) -> None:
        path = tmp_path / "bom.csv"
        path.write_bytes('\ufeffname,w\n"a, b",1 lb\n'.encode())
        code, out, _ = run(capsys, path, "-c", "name", "-t", "kg", "--errors", "nan")
        assert (code, out) == (0, 'name,w,name_kg\n"a, b",1 lb,\n')

    def test_temperature_with_catalogue_dimension(self, capsys, csv_file) -> None:
        path = csv_file("t\n212 °F\n0 degC\n")
        code, out, _ = run(capsys, path, "-c", "t", "-t", "degC", "--dimension", "temperature")
        assert (code, out) == (0, "t,t_degC\n212 °F,100.0\n0 degC,0.0\n")


class TestStandardInput:
    def test_one_value_per_line(self, capsys, monkeypatch) -> None:
        code, out, _ = run(capsys, "--to", "g", stdin="12 lb\r\n3.5kg\n\nnone\n", monkeypatch=monkeypatch)
        assert (code, out) == (0, "value,value_g\n12 lb,5443.10844\n3.5kg,3500.0\n,\nnone,\n")

    def test_csv_from_standard_input(self, capsys, monkeypatch) -> None:
        code, out, _ = run(capsys, "-", "-c", "weight", "-t", "lb", stdin=GOOD, monkeypatch=monkeypatch)
        assert code == 0 and out.splitlines()[2] == "2,3 lb,3.0"

    def test_bad_line_is_named(self, capsys, monkeypatch) -> None:
        code, out, err = run(capsys, "-t", "kg", stdin="1 kg\n2 kg\n3 parsecs\n", monkeypatch=monkeypatch)
        assert (code, out) == (1, "")
        assert err == "kestrel: standard input, line 3: \"3 parsecs\": unknown unit 'parsecs'\n"


class TestBadData:
    @pytest.mark.parametrize(
        ("errors", "column"),
        [("nan", ["weight_kg", "12.5", "", "", ""]), ("clamp", ["weight_kg", "12.5", "", "0.0", ""])],
    )
    def test_policies_that_do_not_stop(self, capsys, csv_file, tmp_path: Path, errors: str,
                                       column: list[str]) -> None:
        units = tmp_path / "u.json"
        units.write_text(json.dumps({"extends": "mass", "units": {}, "bounds": {"min": 0, "unit": "kg"}}))
        code, out, err = run(capsys, csv_file(BAD), "-c", "weight", "-t", "kg", "-e", errors, "-u", units)
        assert (code, err) == (0, "")
        assert [line.rsplit(",", 1)[1] for line in out.splitlines()] == column

    @pytest.mark.parametrize(
        ("text", "reason"),
        [("12 sacks", "unknown unit 'sacks'"),
         ('"3,5 kg"', "not a number followed by an optional unit"),
         ("-4 kg", "-4 is below the lower bound 0"),
         ("7", "no unit given, and a unit is required")],
    )
    def test_raise_names_line_column_and_reason(self, capsys, csv_file, tmp_path: Path,
                                                text: str, reason: str) -> None:
        units = tmp_path / "u.json"
        units.write_text(json.dumps({"extends": "mass", "units": {}, "bounds": {"min": 0, "unit": "kg"}}))
        path = csv_file(f"id,weight\n1,1 kg\n2,2 kg\n3,{text}\n4,x\n")
        target = tmp_path / "out.csv"
        code, out, err = run(capsys, path, "-c", "weight", "-t", "kg", "-u", units, "--require-unit", "-o", target)
        shown = text.strip('"')
        assert (code, out) == (1, "")
        assert err == f'kestrel: {path}, line 4, column "weight": "{shown}": {reason}\n'
        assert sorted(tmp_path.iterdir()) == sorted([path, units])  # no output, no temporary file

    @pytest.mark.parametrize("setting", [("csv.CHUNK_BYTES", 6), ("text_input.READ_BYTES", 6)])
    @pytest.mark.parametrize("columns", [["-c", "w"], []], ids=["csv", "lines"])
    def test_failure_in_a_later_chunk_writes_nothing(self, capsys, csv_file, monkeypatch, setting, columns) -> None:
        monkeypatch.setattr(f"kestrel.cli.sources.{setting[0]}", setting[1])
        path = csv_file("w\n" * bool(columns) + "1 kg\n" * 5 + "1 sacks\n")
        code, out, err = run(capsys, path, *columns, "-t", "kg")
        assert (code, out) == (1, "")
        assert err.startswith(f"kestrel: {path}, line {6 + bool(columns)}: " if not columns else
                              f"kestrel: {path}, line 7, ")

    def test_input_that_is_not_utf8(self, capsys, tmp_path: Path) -> None:
        path = tmp_path / "latin1.csv"
        path.write_bytes("w\n5 kg\n20 °C\n".encode("latin-1"))
        code, _, err = run(capsys, path, "-c", "w", "-t", "kg")
        assert code == 1 and "not UTF-8" in err


class TestUsage:
    @pytest.mark.parametrize(
        ("argv", "message"),
        [
            (["-c", "weight"], "the target unit is missing"),
            (["-c", "weight", "-t", "parsec"], "unknown target unit 'parsec'"),
            (["-c", "weight", "-t", "kg", "-d", "length"], "unknown target unit 'kg'"),
            (["-c", "weight", "-t", "kg", "-d", "weight"], "unknown dimension 'weight'"),
            (["-c", "mass", "-t", "kg"], 'no column "mass" in the header (columns: "id", "weight")'),
            (["-c", "weight", "-t", "kg", "--default-unit", "m"], "the default unit 'm'"),
            (["-c", "weight", "-t", "kg", "-u", "absent.json"], "absent.json"),
            (["-c", "weight", "-t", "kg", "--delimiter", ";;"], "single character"),
            (["-c", "weight", "-t", "kg", "-o", "/nonexistent/dir/out.csv"], "no such directory"),
            (["-c", "weight", "-t", "KGS"], "unknown target unit 'KGS' (not in the catalogue; did you mean 'kgs', "),
            (["-c", "weight:km/L"], "'km/L' is fuel economy"),
        ],
        ids=["no-target", "unknown-target", "target-outside-dimension", "unknown-dimension", "unknown-column",
             "default-unit-other-dimension", "missing-units-file", "delimiter", "output-directory",
             "unknown-target-suggested", "fuel-economy-target"],
    )
    def test_usage_errors_exit_2(self, capsys, csv_file, argv: list[str], message: str) -> None:
        code, out, err = run(capsys, csv_file(GOOD), *argv)
        assert (code, out) == (2, "")
        assert err.startswith("kestrel: ") and message in err

    def test_missing_input_file(self, capsys, tmp_path: Path) -> None:
        code, _, err = run(capsys, tmp_path / "absent.csv", "-t", "kg")
        assert code == 2 and "cannot open" in err

    def test_argparse_errors_exit_2(self, capsys) -> None:
        with pytest.raises(SystemExit) as caught:
            main(["--errors", "ignore", "-t", "kg"])
        assert caught.value.code == 2

    def test_help_explains_with_an_example(self, capsys) -> None:
        with pytest.raises(SystemExit) as caught:
            main(["--help"])
        out = capsys.readouterr().out
        assert caught.value.code == 0
        for words in ["--column", "--units", "--errors", "exit status", "kestrel examples/measurements.csv --column weight --to kg"]:
            assert words in out

    def test_list_units(self, capsys) -> None:
        code, out, _ = run(capsys, "--list-units", "temperature")
        assert code == 0 and out.startswith("temperature:\n") and "degF" in out and "kg" not in out
        assert "mm/s" in out.splitlines()[-1]  # the tags read as well


class TestProgress:
    def test_silent_for_the_first_second_then_drawn_then_wiped(self) -> None:
        now = [0.0]
        stream = io.StringIO()
        bar = Progress(stream, 1000, clock=lambda: now[0])
        now[0] = 0.9
        bar.update(900)
        assert stream.getvalue() == ""
        now[0] = 1.5
        bar.update(500)
        assert "[###############---------------]  50% 500/1.0k bytes 2s" in stream.getvalue()
        bar.close()
        assert stream.getvalue().endswith("\r\x1b[K")

    def test_unknown_total_counts(self) -> None:
        stream = io.StringIO()
        bar = Progress(stream, None, clock=lambda: 5.0, delay=0.0)
        bar.update(2_500_000)
        assert stream.getvalue() == "\rkestrel 2.5M bytes 0s"

    def test_a_quick_run_leaves_nothing(self) -> None:
        stream = io.StringIO()
        bar = Progress(stream, 10)
        bar.update(10)
        bar.close()
        assert stream.getvalue() == ""


@pytest.mark.parametrize("command", [[sys.executable, "-m", "kestrel"], [str(Path(sys.executable).with_name("kestrel"))]],
                         ids=["python-m", "console-script"])
def test_entry_points(command: list[str], tmp_path: Path) -> None:
    if not Path(command[0]).exists():
        pytest.skip("console script not installed")
    path = tmp_path / "in.csv"
    path.write_text(BAD, encoding="utf-8")
    good = subprocess.run([*command, str(path), "-c", "weight", "-t", "kg", "-e", "nan"],
                          capture_output=True, text=True)
    assert (good.returncode, good.stderr) == (0, "")
    assert good.stdout.splitlines()[1] == "1,12.5 kg,ok,12.5"
    bad = subprocess.run([*command, str(path), "-c", "weight", "-t", "kg"],
                         capture_output=True, text=True)
    assert (bad.returncode, bad.stdout) == (1, "")
    assert bad.stderr == f"kestrel: {path}, line 3, column \"weight\": \"12 sacks\": unknown unit 'sacks'\n"


@pytest.mark.parametrize("block", [1 << 20, 64], ids=["one-batch", "many-batches"])
def test_rows_read_as_text_and_as_bytes_are_written_alike(csv_file: Callable[..., Path], tmp_path: Path,
                                                          block: int) -> None:
    # Read as text, the input's columns go to the CSV writer as their record batch, whole; read as
    # bytes, column by column after a check. The rows written are the same bytes.
    import pyarrow as pa

    from kestrel.cli.sinks import CsvSink
    from kestrel.cli.sources import CsvSource

    rows = [f'{i},"a, ""{i}""",{"x" * (i % 5)},"two\nlines"' for i in range(300)]
    path = csv_file("id,text,pad,note\n" + "\n".join(rows) + "\n")
    written = []
    for as_bytes in (False, True):
        source = CsvSource(pa, str(path), "in.csv", ",", True, None, block=block, as_bytes=as_bytes)
        out = tmp_path / f"out-{as_bytes}.csv"
        with out.open("wb") as file:
            sink = CsvSink(pa, file, ",", "", True)
            sink.begin(source.names)
            kept = list(enumerate(source.names))
            for batch in source.batches():
                assert (batch.strings is None) == as_bytes
                sink.write(source, batch, kept, [])
            sink.finish()
        written.append(out.read_bytes())
    assert written[0] == written[1]
    assert written[0].count(b"\n") == 1 + 2 * len(rows)


@pytest.mark.parametrize(
    ("header", "names"),
    [('"a,b",c', ["a,b", "c"]), ('"a\nb",c,"d\ne"', ["a\nb", "c", "d\ne"]), ("a\r", ["a"]), ("a,,", ["a", "", ""])],
    ids=["quoted-delimiter", "quoted-line-breaks", "cr", "empty-names"])
def test_the_header_is_counted_as_the_reader_reads_it(csv_file: Callable[..., Path], header: str,
                                                       names: list[str]) -> None:
    # The first record's fields are counted from its delimiters before the reader runs; a quoted
    # delimiter or line break makes that count wrong, and the reader's own count still stands.
    import pyarrow as pa

    from kestrel.cli.sources import CsvSource

    row = ",".join(str(i) for i in range(len(names)))
    source = CsvSource(pa, str(csv_file(f"{header}\n{row}\n")), "in.csv", ",", True, None)
    assert source.names == names
    [batch] = source.batches()
    assert [source.text(batch, i, n).to_pylist() for i, n in enumerate(names)] == [[str(i)] for i in range(len(names))]
