"""The command line's threads: a failure in a late batch while earlier ones are read, converted and
written, the writer's failures, and the rows written in pieces by the pool's threads."""

from __future__ import annotations

import csv
import errno
import io
import os
import random
import threading
from pathlib import Path
from typing import Any

import pytest

from kestrel.cli import main
from kestrel.cli import sinks as sinks_module

ROWS = 3000


def cli(capsys: pytest.CaptureFixture[str], *argv: object) -> tuple[int, str, str]:
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


@pytest.fixture
def many_batches(monkeypatch: pytest.MonkeyPatch) -> None:
    # Blocks of a few hundred bytes: a file of a few thousand rows is read in many batches.
    monkeypatch.setattr("kestrel.cli.sources.csv.CHUNK_BYTES", 256)


def rows(bad: bytes, at: int) -> bytes:
    lines = [b"%d,%d kg" % (i, i) for i in range(ROWS)]
    lines[at] = b"%d,%s" % (at, bad)
    return b"id,w\n" + b"\n".join(lines) + b"\n"


@pytest.mark.parametrize("output", ["out.csv", "out.parquet"])
@pytest.mark.parametrize(
    ("bad", "message"),
    [(b"9 sacks", "\"9 sacks\": unknown unit 'sacks'"), (b"1 kg\xff", "not UTF-8 text")],
    ids=["bad-item", "not-utf8"],
)
def test_a_failure_in_a_late_batch_ends_the_run_at_its_line(capsys, tmp_path: Path, many_batches: None,
                                                             output: str, bad: bytes, message: str) -> None:
    source = tmp_path / "in.csv"
    source.write_bytes(rows(bad, ROWS - 10))
    code, out, err = cli(capsys, source, "-c", "w:g", "-o", tmp_path / output)
    assert (code, out) == (1, "")
    assert err.startswith(f"kestrel: {source}, line {ROWS - 10 + 2}, column ")
    assert message in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv"]
    assert not [t.name for t in threading.enumerate() if t.name.startswith("kestrel-")]  # both threads joined


def test_a_write_that_fails_on_the_writer_thread_ends_the_run(capsys, tmp_path: Path, many_batches: None,
                                                            monkeypatch: pytest.MonkeyPatch) -> None:
    source = tmp_path / "in.csv"
    source.write_bytes(rows(b"1 kg", 0))
    written = []
    write_all = sinks_module.write_all

    def full_disk(fd: int, data: Any) -> None:
        written.append(threading.current_thread().name)
        if len(written) == 3:
            raise OSError(errno.ENOSPC, "No space left on device")
        write_all(fd, data)

    monkeypatch.setattr("kestrel.cli.sinks.write_all", full_disk)
    code, out, err = cli(capsys, source, "-c", "w:g", "-o", tmp_path / "out.csv", "--report-json", tmp_path / "r.json")
    assert (code, out) == (1, "")
    assert err == f"kestrel: cannot write {tmp_path / 'out.csv'}: No space left on device\n"
    assert written[0] == "kestrel-write" and len(written) == 3  # no write after the failing one
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv"]


def test_the_output_of_many_batches_is_the_output_of_one(capsys, tmp_path: Path, monkeypatch) -> None:
    source = tmp_path / "in.csv"
    source.write_bytes(rows(b'"5,5 kg"', 7) + b'%d,"a\nb"\n' % ROWS)
    outputs = []
    for chunk in [1 << 20, 256]:
        monkeypatch.setattr("kestrel.cli.sources.csv.CHUNK_BYTES", chunk)
        code, out, err = cli(capsys, source, "-c", "w:g", "-e", "nan")
        assert (code, err) == (0, "")
        outputs.append(out)
    assert outputs[0] == outputs[1]
    assert outputs[0].count("\n") == ROWS + 3  # the header, every row, the line break inside a field


def test_rows_that_start_as_a_byte_order_mark_keep_it_wherever_a_piece_starts(capsys, tmp_path: Path,
                                                                              monkeypatch) -> None:
    # The reader drops a byte order mark at the start of its input only: the file's first one.
    source = tmp_path / "in.csv"
    source.write_bytes(b"\xef\xbb\xbfid,w\n" + b"".join(b"\xef\xbb\xbf%d,%d kg\n" % (i, i) for i in range(400)))
    outputs = []
    for chunk in [1 << 20, 64]:
        monkeypatch.setattr("kestrel.cli.sources.csv.CHUNK_BYTES", chunk)
        code, out, err = cli(capsys, source, "-c", "w:g")
        assert (code, err) == (0, "")
        outputs.append(out)
    assert outputs[0] == outputs[1]
    assert outputs[0].startswith("id,w,w_g\n\ufeff0,0 kg,0.0\n") and outputs[0].count("\ufeff") == 400


@pytest.mark.parametrize(
    ("argv", "code", "message"),
    [(["-c", "nothing:g"], 2, 'no column "nothing"'), (["-c", "w:g", "-e", "nan"], 1, f"line {ROWS - 10 + 2}: 3 fields")],
    ids=["unknown-column", "ragged-late-row"],
)
def test_the_readers_threads_are_joined_however_the_run_ends(capsys, tmp_path: Path, many_batches: None,
                                                            argv: list[str], code: int, message: str) -> None:
    source = tmp_path / "in.csv"
    source.write_bytes(rows(b"1 kg,extra", ROWS - 10))
    done, out, err = cli(capsys, source, *argv, "-o", tmp_path / "out.csv")
    assert (done, out) == (code, "") and message in err
    assert not [t.name for t in threading.enumerate() if t.name.startswith("kestrel-")]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv"]


def hostile_rows(count: int) -> bytes:
    # Fields with quotes, line breaks, CR, the delimiter, empty, long and non-ASCII, beside a measurement.
    rng = random.Random(9)
    alphabet = ["a", "7", " ", ",", '""', "\n", "\r\n", "\r", "é", "日"]
    rows = []
    for i in range(count):
        note = "".join(rng.choices(alphabet, k=rng.choice([0, 1, 5, 17, 40, 300])))
        rows.append(f'{i},"{note}",{rng.randint(0, 999)}.{rng.randint(0, 99)} oz,{"x" * (i % 37)}')
    return ("id,note,w,pad\n" + "\n".join(rows) + "\n").encode()


def test_rows_written_in_pieces_on_many_threads_are_the_rows_of_one_batch_on_one(
        capsys, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    # Batches of 40,000 rows are written by the pool in ranges of rows, on every thread, each
    # range where its thread wrote it; the bytes are those of one batch written on one thread,
    # and of many small batches, and a write cut short anywhere takes up where it stopped.
    source = tmp_path / "in.csv"
    source.write_bytes(hostile_rows(40_000))
    outputs = {}
    writev = os.writev
    for name, chunk, cpus, most in [("one-thread", 1 << 30, 1, None), ("pool", 1 << 30, None, None),
                                    ("small-batches", 4096, None, None), ("short-writes", 1 << 20, None, 4093)]:
        monkeypatch.setattr("kestrel.cli.sources.csv.CHUNK_BYTES", chunk)
        if cpus is not None:
            monkeypatch.setattr(os, "process_cpu_count", lambda: cpus)
        if most is not None:
            monkeypatch.setattr(os, "writev", lambda fd, views: writev(fd, [b"".join(views)[:most]]))
        target = tmp_path / f"{name}.csv"
        code, out, err = cli(capsys, source, "-c", "w:g", "-e", "nan", "-o", target)
        assert (code, out, err) == (0, "", "")
        outputs[name] = target.read_bytes()
        monkeypatch.undo()
    assert len(set(outputs.values())) == 1
    written = list(csv.reader(io.StringIO(outputs["pool"].decode(), newline="")))
    given = list(csv.reader(io.StringIO(source.read_bytes().decode(), newline="")))
    assert [r[:4] for r in written] == given
