"""The command line on hostile inputs: every row is in the output, or the run fails naming the file, line and column.

Also the outputs: nothing is left behind by a failure or a signal, -o -
is standard output, and new files follow the umask.
"""

from __future__ import annotations

import bz2
import csv
import gzip
import io
import os
import random
import signal
import stat
import subprocess
import sys
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from cli_calls import cli


csv.field_size_limit(1 << 30)


def records(text: str) -> list[list[str]]:
    return list(csv.reader(io.StringIO(text, newline="")))


@pytest.mark.parametrize(
    ("data", "rows"),
    [
        (b"w,n\r1 kg,a\r2 kg,b\r", [["1 kg", "a", "1000.0"], ["2 kg", "b", "2000.0"]]),
        (b"w,n\r\n1 kg,a\r\n2 kg,b", [["1 kg", "a", "1000.0"], ["2 kg", "b", "2000.0"]]),
        (b'w,n\n1 kg,a\n2 kg,5" tv\n3 kg,c\n', [["1 kg", "a", "1000.0"], ["2 kg", '5" tv', "2000.0"],
                                                ["3 kg", "c", "3000.0"]]),
        (b"w,n", []),
        (b"\xef\xbb\xbfw,n\n1 kg,\n", [["1 kg", "", "1000.0"]]),
        ("w,n\n1 kg,é\n".encode("utf-16"), [["1 kg", "é", "1000.0"]]),
    ],
    ids=["cr-only", "crlf-no-final-line-end", "stray-quote", "header-only-no-line-end", "utf8-bom", "utf16-bom"],
)
def test_every_row_comes_out(capsys, write, data: bytes, rows: list[list[str]]) -> None:
    code, out, err = cli(capsys, write(data), "-c", "w:g")
    assert (code, err) == (0, "")
    assert records(out) == [["w", "n", "w_g"], *rows]


@pytest.mark.parametrize(
    ("data", "argv", "message"),
    [
        (b'w,n\n1 kg,"abc\n2 kg,b\n3 kg,c\n', [], 'line 2: a quoted field is not closed'),
        (b'w,n\n1 kg,a\n2 kg,"b\n', [], 'line 3: a quoted field is not closed'),
        (b"w,n\n1 kg,a\n2 kg,b,c\n", [], 'line 3: 3 fields where the header has 2: "2 kg,b,c"'),
        (b"w\xe9,n\n1 kg,a\n", [], 'line 1, column "1": not UTF-8 text'),
        (b"w,n\n" + b"1 kg,a\n" * 3000 + b"2 kg,\xff\n", [], 'line 3002, column "n": not UTF-8 text'),
        (b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", [], "a binary file, not CSV text"),
        (b"", [], "the input is empty"),
        (b"w,n\n1 kg,\xe9\n", ["--encoding", "ascii"], "line 2: not ascii text"),
    ],
    ids=["unterminated-quote", "unterminated-last-field", "ragged", "latin1-header", "bad-utf8-deep", "binary",
         "empty", "wrong-encoding"],
)
def test_unreadable_input_fails_naming_where(capsys, write, tmp_path: Path, data: bytes, argv: list[str],
                                             message: str) -> None:
    path = write(data)
    code, out, err = cli(capsys, path, "-c", "w:g", "-e", "nan", *argv, "-o", tmp_path / "out.csv")
    assert (code, out) == (1, "")
    assert err.startswith(f"kestrel: {path}") and message in err and "Traceback" not in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv"]


def test_an_encoding_is_read_when_given(capsys, write) -> None:
    code, out, _ = cli(capsys, write("wé,n\n1 kg,à\n".encode("latin-1")), "-c", "1:g", "--encoding", "latin-1")
    assert (code, records(out)) == (0, [["wé", "n", "wé_g"], ["1 kg", "à", "1000.0"]])


def test_a_huge_field_and_a_huge_header_come_back_whole(capsys, write) -> None:
    field = "x" * (5 << 20)
    header = ",".join(f"c{i}" for i in range(30_000))
    code, out, err = cli(capsys, write(f"w,n\n1 kg,{field}\n2 kg,b\n"), "-c", "w:g")
    assert (code, err) == (0, "") and records(out)[1:] == [["1 kg", field, "1000.0"], ["2 kg", "b", "2000.0"]]
    code, out, err = cli(capsys, write(f"{header},w\n" + "1," * 30_000 + "3 kg\n"), "-c", "w:g")
    assert (code, err) == (0, "") and records(out)[1][-2:] == ["3 kg", "3000.0"]


@pytest.mark.parametrize("compress", [gzip.compress, bz2.compress, "zstd"], ids=["gzip", "bz2", "zstd"])
def test_compressed_input_is_read_by_its_first_bytes(capsys, write, tmp_path: Path, compress) -> None:
    text = b'w,n\n1 kg,"a\nb"\n2 lb,c\n'
    if compress == "zstd":
        sink = pa.BufferOutputStream()
        with pa.CompressedOutputStream(sink, "zstd") as stream:
            stream.write(text)
        data = sink.getvalue().to_pybytes()
    else:
        data = compress(text)
    code, out, err = cli(capsys, write(data, "in.data"), "-c", "w:g")
    assert (code, err) == (0, "")
    assert out == 'w,n,w_g\n1 kg,"a\nb",1000.0\n2 lb,c,907.18474\n'


def test_rows_of_random_csv_come_back_field_for_field(capsys, write) -> None:
    rng = random.Random(8)
    alphabet = ["a", " ", ",", '"', "\n", "\r\n", "é", "1 kg", "2.5 lb"]
    rows = [["".join(rng.choices(alphabet, k=rng.randint(0, 4))) for _ in range(3)] for _ in range(2_000)]
    rows = [r for r in rows if r != ["", "", ""]]
    buffer = io.StringIO(newline="")
    csv.writer(buffer, lineterminator=rng.choice(["\n", "\r\n"])).writerows([["a", "w", "b"], *rows])
    code, out, err = cli(capsys, write(buffer.getvalue()), "-c", "w:g", "-e", "nan")
    assert (code, err) == (0, "")
    got = records(out)
    assert [r[:3] for r in got] == [["a", "w", "b"], *rows]


@pytest.mark.parametrize(
    ("data", "argv", "code", "message"),
    [
        ("w,w\n1 kg,2 kg\n", ["-c", "w:g"], 2, 'column "w" is ambiguous: columns 1 and 2 have that name'),
        ("w,w_g\n1 kg,x\n", ["-c", "w:g"], 2, "the new column's name \"w_g\" is already taken"),
        ("w,n\n1 kg,x\n", ["-c", "w:g", "-c", "w:kg:name=n"], 2, "\"n\" is already taken"),
    ],
    ids=["duplicate-names", "new-name-taken", "given-name-taken"],
)
def test_ambiguous_columns_are_refused(capsys, write, data: str, argv: list[str], code: int, message: str) -> None:
    got, out, err = cli(capsys, write(data), *argv)
    assert (got, out) == (code, "") and message in err


@pytest.mark.parametrize(
    ("data", "argv", "header"),
    [
        ("w,w\n1 kg,2 kg\n", ["-c", "2:g"], ["w", "w", "w_g"]),
        ("w,w_g\n1 kg,x\n", ["-c", "w:g", "--suffix", "_in_g"], ["w", "w_g", "w_in_g"]),
    ],
    ids=["by-number", "suffix"],
)
def test_ways_around_a_clash(capsys, write, data: str, argv: list[str], header: list[str]) -> None:
    code, out, _ = cli(capsys, write(data), *argv)
    assert code == 0 and records(out)[0] == header


def test_dash_is_standard_output(capsys, write, tmp_path: Path, monkeypatch) -> None:
    monkeypatch.chdir(tmp_path)
    code, out, _ = cli(capsys, write("w\n1 kg\n"), "-c", "w:g", "-o", "-")
    assert (code, out) == (0, "w,w_g\n1 kg,1000.0\n")
    assert not (tmp_path / "-").exists()


def parquet_bytes(table: pa.Table) -> bytes:
    sink = pa.BufferOutputStream()
    pq.write_table(table, sink)
    return sink.getvalue().to_pybytes()


def test_parquet_from_standard_input_is_read_whole(capsys, monkeypatch) -> None:
    data = parquet_bytes(pa.table({"w": ["1 kg", "2 lb"]}))
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(data)))
    code, out, err = cli(capsys, "-", "--input-format", "parquet", "-c", "w:g")
    assert (code, err) == (0, "") and out == "w,w_g\n1 kg,1000.0\n2 lb,907.18474\n"


def test_parquet_columns_of_every_kind_to_csv(capsys, write, tmp_path: Path) -> None:
    table = pa.table({"w": pa.array(["1 kg", None], pa.large_string()), "b": pa.array([b"x,y", b""]),
                      "i": [1, None], "f": [0.1, float("nan")]})
    code, out, err = cli(capsys, write(parquet_bytes(table), "in.parquet"), "-c", "w:g", "-e", "nan")
    assert (code, err) == (0, "")
    assert records(out) == [["w", "b", "i", "f", "w_g"], ["1 kg", "x,y", "1", "0.1", "1000.0"], ["", "", "", "nan", ""]]
    nested = pa.table({"w": ["1 kg"], "tags": pa.array([[1, 2]])})
    code, out, err = cli(capsys, write(parquet_bytes(nested), "nested.parquet"), "-c", "w:g", "-o", tmp_path / "o.csv")
    assert code == 2 and 'column "tags" holds list<element: int64>, which a CSV file cannot hold' in err


def test_a_corrupt_parquet_file_names_its_row_group(capsys, write, tmp_path: Path) -> None:
    data = bytearray(parquet_bytes(pa.table({"w": [f"{i} kg" for i in range(1000)]})))
    data[20:400] = bytes(380)  # the first page, the footer intact
    code, out, err = cli(capsys, write(bytes(data), "in.parquet"), "-c", "w:g", "-o", tmp_path / "o.csv")
    assert (code, out) == (1, "") and "row group 1" in err and "Traceback" not in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.parquet"]


def test_csv_to_parquet_keeps_sound_types(write, capsys, tmp_path: Path) -> None:
    path = write("id,x,w,note\n1,1.5,1 kg,a\n2,,2 kg,\n")
    code, _, err = cli(capsys, path, "-c", "w:g", "-o", tmp_path / "out.parquet")
    table = pq.read_table(tmp_path / "out.parquet")
    assert (code, err) == (0, "")
    assert table.schema.types == [pa.int64(), pa.float64(), pa.string(), pa.string(), pa.float64()]
    assert table.to_pylist()[1] == {"id": 2, "x": None, "w": "2 kg", "note": "", "w_g": 2000.0}


def test_a_column_typed_from_its_first_batch_becomes_text_when_a_later_one_is_not(write, capsys, tmp_path: Path,
                                                                                  monkeypatch) -> None:
    monkeypatch.setattr("kestrel.cli.sources.csv.CHUNK_BYTES", 64)
    path = write("id,w\n" + "".join(f"{i},1 kg\n" for i in range(40)) + "x7,2 kg\n")
    code, _, err = cli(capsys, path, "-c", "w:g", "-o", tmp_path / "out.parquet")
    table = pq.read_table(tmp_path / "out.parquet")
    assert (code, err) == (0, "") and table.num_rows == 41
    assert table.schema.field("id").type == pa.string() and table["id"][40].as_py() == "x7"


def test_new_files_follow_the_umask(capsys, write, tmp_path: Path) -> None:
    target = tmp_path / "out.csv"
    target.write_text("old")
    target.chmod(0o600)
    old = os.umask(0o022)
    try:
        code, _, _ = cli(capsys, write("w\n1 kg\n"), "-c", "w:g", "-o", target)
    finally:
        os.umask(old)
    assert code == 0 and stat.S_IMODE(target.stat().st_mode) == 0o644 and target.read_text() == "w,w_g\n1 kg,1000.0\n"


def test_a_failed_report_leaves_neither_file(capsys, write, tmp_path: Path, monkeypatch) -> None:
    def fail(*args: object) -> None:
        raise OSError(28, "No space left on device")

    monkeypatch.setattr("kestrel.cli.run.write_report_json", fail)
    code, _, err = cli(capsys, write("w\n1 kg\n"), "-c", "w:g", "-o", tmp_path / "out.csv",
                       "--report-json", tmp_path / "r.json")
    assert code == 1 and "No space left on device" in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv"]


def test_a_read_only_directory_is_a_usage_error(capsys, write, tmp_path: Path) -> None:
    if os.geteuid() == 0:
        pytest.skip("root writes everywhere")
    folder = tmp_path / "ro"
    folder.mkdir(mode=0o500)
    code, _, err = cli(capsys, write("w\n1 kg\n"), "-c", "w:g", "-o", folder / "out.csv")
    assert code == 2 and "not writable" in err


@pytest.mark.parametrize(("signum", "code"), [(signal.SIGTERM, 143), (signal.SIGHUP, 129), (signal.SIGINT, 130)])
def test_a_signal_leaves_nothing_and_sets_the_exit_status(tmp_path: Path, signum: int, code: int) -> None:
    source = tmp_path / "in.csv"
    source.write_text("w\n" + "1 kg\n" * 1000, encoding="utf-8")
    script = ("import os, signal, sys, kestrel.cli as c, kestrel.cli.sinks as s\n"
              "def stop(self, *a):\n    os.kill(os.getpid(), int(sys.argv[1]))\n"
              "s.CsvSink.write = stop\nsys.exit(c.main(sys.argv[2:]))")
    for fallback in (False, True):
        env = dict(os.environ)
        command = [sys.executable, "-c", script, str(int(signum)), str(source), "-c", "w:g",
                   "-o", str(tmp_path / "out.csv"), "--report-json", str(tmp_path / "r.json")]
        if fallback:  # no unnamed files: the hidden temporary file is removed
            command[2] = "import kestrel.cli.output as o\no._unnamed = lambda d, m: None\n" + script
        done = subprocess.run(command, capture_output=True, text=True, timeout=60, env=env)
        assert (done.returncode, done.stderr) == (code, "")
        assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv"]


@pytest.mark.skipif("KESTREL_SANITIZED" in os.environ, reason="the sanitizers reserve address space of their own")
def test_a_memory_limit_ends_in_a_message(tmp_path: Path) -> None:
    import resource

    # The limit leaves some hundreds of megabytes above what the command's imports take.
    probe = subprocess.run([sys.executable, "-c", "import kestrel.cli.run as r; r.import_arrow(); print(r._address_space())"],
                           capture_output=True, text=True, timeout=60, check=True)
    limit = int(probe.stdout) + (1 << 30)
    source = tmp_path / "in.csv"
    source.write_text("w,n\n1 kg," + "x" * (300 << 20) + "\n", encoding="utf-8")

    def limited() -> None:
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    done = subprocess.run([sys.executable, "-m", "kestrel", str(source), "-c", "w:g", "-o", str(tmp_path / "o.csv")],
                          capture_output=True, text=True, timeout=120, preexec_fn=limited)
    assert done.returncode in (0, 1) and "Traceback" not in done.stderr, done.stderr
    if done.returncode == 1:
        assert "not enough memory" in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv"] + ["o.csv"] * (done.returncode == 0)
