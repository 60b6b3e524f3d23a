"""format_floats and csv_rows of the column module: repr's texts of floats, and CSV rows from string columns."""

from __future__ import annotations

import array
import csv
import io
import math
import random
import struct

import pyarrow as pa
import pytest

import _kestrel_columns as m


def texts(values: array.array, nan_text: str = "", threads: int | None = None) -> list[str]:
    offsets, data = m.format_floats(values, nan_text, threads=threads)
    view = memoryview(offsets)
    ends = view.cast("B").cast(view.format)
    raw = bytes(data)
    return [raw[ends[i]:ends[i + 1]].decode() for i in range(len(values))]


def doubles() -> list[float]:
    rng = random.Random(21)
    values = [struct.unpack("d", struct.pack("Q", rng.getrandbits(64)))[0] for _ in range(100_000)]
    values += [10.0 ** k for k in range(-323, 309)] + [-(10.0 ** k) for k in range(-20, 20)]
    values += [float(f"{rng.randint(1, 10 ** 17)}e{rng.randint(-30, 30)}") for _ in range(20_000)]
    # Subnormals, the extremes, both zeros, and either side of repr's layout boundaries (1e16 and 1e-4).
    values += [5e-324, 1e-323, 2.2250738585072009e-308, 2.2250738585072014e-308, 1.7976931348623157e308]
    values += [0.0, -0.0, math.inf, -math.inf, 1e16, 9999999999999998.0, 1.0000000000000002e16, 1e-4,
               9.999999999999999e-5, 0.00010000000000000002, 12500.0, 1e-05, 2.0 ** 53, 2.0 ** 63, 0.1, 1 / 3]
    values += [math.nextafter(x, d) for x in (1e16, 1e-4, 1.0, 2.0 ** 53) for d in (0.0, math.inf)]
    return [x for x in values if not math.isnan(x)]  # NaN is written as the caller's text


def test_every_value_is_written_as_repr_writes_it() -> None:
    values = array.array("d", doubles())
    assert texts(values) == [repr(x) for x in values]


@pytest.mark.parametrize("threads", [1, 3, None])
def test_nan_text_and_threads_give_the_same_texts(threads: int | None) -> None:
    values = array.array("d", [1.5, math.nan, -0.0, math.nan] * 20_000)
    assert texts(values, "N/A", threads) == ["1.5", "N/A", "-0.0", "N/A"] * 20_000


@pytest.mark.parametrize("values", [array.array("f", [1.0]), array.array("q", [1]), b"12345678", "1.5", [1.5]])
def test_values_that_are_not_a_float64_buffer_are_refused(values: object) -> None:
    with pytest.raises(TypeError, match="float64"):
        m.format_floats(values)


def test_an_empty_column_gives_one_offset() -> None:
    offsets, data = m.format_floats(array.array("d"))
    assert (bytes(offsets), bytes(data)) == (b"\0\0\0\0", b"")


def rows_of(columns: list[list[str]], delimiter: str = ",", check: bool = True, start: int = 0) -> str:
    arrays = [pa.array(c, pa.string()).slice(start) for c in columns]
    parts = [(a.buffers()[1], a.buffers()[2], a.offset, check) for a in arrays]
    return bytes(m.csv_rows(parts, len(arrays[0]), delimiter)).decode()


@pytest.mark.parametrize(
    ("fields", "delimiter", "row"),
    [
        (["a", "b"], ",", "a,b\n"),
        (["a, b", "c"], ",", '"a, b",c\n'),
        (['say "hi"', ""], ",", '"say ""hi""",\n'),
        (["two\nlines", "cr\rend"], ",", '"two\nlines","cr\rend"\n'),
        (["a;b", "a,b"], ";", '"a;b";a,b\n'),
        (["é ü", "x\ty"], "\t", 'é ü;"x\ty"\n'.replace(";", "\t")),
    ],
    ids=["plain", "delimiter", "quote", "line-breaks", "other-delimiter", "tab"],
)
def test_a_field_is_quoted_only_where_csv_needs_it(fields: list[str], delimiter: str, row: str) -> None:
    assert rows_of([[f] for f in fields], delimiter) == row


def test_rows_read_back_as_the_fields_they_were() -> None:
    rng = random.Random(4)
    alphabet = ['a', 'b', ' ', ',', '"', '\n', '\r', 'é', '0']
    columns = [["".join(rng.choices(alphabet, k=rng.randint(0, 6))) for _ in range(40_000)] for _ in range(3)]
    text = rows_of(columns, start=5)
    assert list(csv.reader(io.StringIO(text, newline=""))) == [list(r) for r in zip(*(c[5:] for c in columns))]


@pytest.mark.parametrize(("start", "rows"), [(0, 40_000), (7, 39_000), (3, 0)], ids=["whole", "sliced", "no-rows"])
def test_a_record_batch_writes_what_its_columns_write(start: int, rows: int) -> None:
    # The columns of a record batch, handed over whole, give the bytes of the same columns one by one
    # (a slice of the batch starts at its offset), beside a float column.
    rng = random.Random(5)
    alphabet = ['a', ' ', ',', '"', '\n', 'é', '0']
    columns = [["".join(rng.choices(alphabet, k=rng.randint(0, 5))) for _ in range(40_000)] for _ in range(3)]
    batch = pa.record_batch([pa.array(c, pa.string()) for c in columns], names=["a", "b", "c"]).slice(start, rows)
    values = (array.array("d", [1.5, math.nan] * 20_000)[:rows], "n,a", True)
    one_by_one = [(c.buffers()[1], c.buffers()[2], c.offset, True) for c in batch.columns]
    assert bytes(m.csv_rows([batch, values], rows, ",")) == bytes(m.csv_rows([*one_by_one, values], rows, ","))


@pytest.mark.parametrize(
    "batch",
    [pa.record_batch({"a": pa.array([1, 2])}), pa.record_batch({"a": pa.array(["x", None])}),
     pa.record_batch({"a": pa.array(["x"])}), pa.array(["x", "y"]), object()],
    ids=["not-text", "null", "too-few-rows", "not-a-batch", "no-export"])
def test_record_batches_that_are_not_rows_of_texts_are_refused(batch: object) -> None:
    with pytest.raises(ValueError, match="record batches"):
        m.csv_rows([batch], 2, ",")


def test_unchecked_columns_are_copied_as_they_are() -> None:
    assert rows_of([["a,b"], ["1.5"]], check=False) == "a,b,1.5\n"


@pytest.mark.parametrize(
    "offsets", [[0, 5, 3], [0, 2, 99], [-1, 0, 1]], ids=["falling", "past-the-data", "negative"])
def test_offsets_that_do_not_fit_their_data_are_refused(offsets: list[int]) -> None:
    with pytest.raises(ValueError, match="offsets"):
        m.csv_rows([(array.array("i", offsets), b"abcd", 0, True)], 2, ",")
    with pytest.raises(ValueError, match="offsets"):
        m.csv_rows([(array.array("i", [0, 1]), b"a", 0, True)], 2, ",")  # too few offsets for the rows


@pytest.mark.parametrize(
    ("delimiter", "nan_text"),
    [(",", ""), (",", "n/a"), (",", 'say "nan"'), ("\t", "a\tb"), (".", "nan"), ("e", "-"), ("5", "")],
    ids=["empty-nan", "nan-text", "quoted-nan", "tab", "point", "letter-e", "digit"],
)
def test_float_columns_are_written_as_their_texts_would_be(delimiter: str, nan_text: str) -> None:
    # A float column in csv_rows writes, byte for byte, what the column of format_floats' texts
    # writes, quoted where the delimiter or the NaN text need it.
    values = array.array("d", doubles()[::7] + [math.nan] * 50)
    random.Random(3).shuffle(values)
    offsets, data = m.format_floats(values, nan_text)
    assert memoryview(offsets).format == "i"
    ids = pa.array([str(i) for i in range(len(values))], pa.string())
    first = (ids.buffers()[1], ids.buffers()[2], 0, True)
    as_texts = bytes(m.csv_rows([first, (offsets, data, 0, True)], len(values), delimiter))
    as_floats = bytes(m.csv_rows([first, (values, nan_text, True)], len(values), delimiter))
    assert as_floats == as_texts
    records = list(csv.reader(io.StringIO(as_floats.decode(), newline=""), delimiter=delimiter))
    assert [r[1] for r in records] == [nan_text if math.isnan(x) else repr(x) for x in values]


def test_an_unchecked_float_column_is_written_bare() -> None:
    values = array.array("d", [1.5, math.nan, -0.0, 1e16])
    assert bytes(m.csv_rows([(values, "n,a", False)], 4, ",")) == b"1.5\nn,a\n-0.0\n1e+16\n"


@pytest.mark.parametrize(
    "values", [array.array("f", [1.0, 2.0]), array.array("d", [1.0]), b"\0" * 16], ids=["float32", "too-few", "bytes"])
def test_float_columns_that_are_not_float64_for_every_row_are_refused(values: object) -> None:
    with pytest.raises(TypeError, match="float64"):
        m.csv_rows([(values, "", True)], 2, ",")


def joined(block: object, bounds: object) -> bytes:
    text, ends = memoryview(block), memoryview(bounds)
    return b"".join(text[ends[k]:ends[k + 1]] for k in range(0, len(ends), 2))


def hostile_batch(rows: int, seed: int) -> pa.RecordBatch:
    # Fields of every length around the short copies' sizes (0 to 40 bytes), quotes, line breaks,
    # CR, the delimiter and non-ASCII text, in columns that need quotes somewhere and nowhere.
    rng = random.Random(seed)
    alphabet = ["a", "7", " ", ",", '"', "\n", "\r", "é", "日"]
    mixed = ["".join(rng.choices(alphabet, k=rng.randint(0, 40))) for _ in range(rows)]
    plain = ["x" * rng.randint(0, 40) for _ in range(rows)]
    return pa.record_batch([pa.array(mixed, pa.string()), pa.array(plain, pa.string())], names=["mixed", "plain"])


@pytest.mark.parametrize("threads", [1, 3, None])
@pytest.mark.parametrize("rows", [0, 1, 4095, 4097, 50_000])
def test_the_rows_in_parts_are_the_rows_in_one_buffer(threads: int | None, rows: int) -> None:
    batch = hostile_batch(rows, rows)
    values = array.array("d", (doubles() * (rows // 100_000 + 1))[:rows])
    columns = [batch, (values, "n/a", False), (values, "", True)]
    one = bytes(m.csv_rows(columns, rows, ",", threads=1))
    block, bounds = m.csv_rows(columns, rows, ",", threads=threads, parts=True)
    assert memoryview(bounds).format == "Q"
    assert joined(block, bounds) == one
    records = list(csv.reader(io.StringIO(one.decode(), newline="")))
    assert [r[:2] for r in records] == [list(r) for r in zip(*(c.to_pylist() for c in batch.columns))]


def test_a_block_held_by_its_buffer_is_not_written_over() -> None:
    # The block of a call with parts=True goes back to be used again only when its Buffer goes:
    # the calls after it, while it is held, write their rows elsewhere.
    batches = [hostile_batch(30_000, seed) for seed in range(6)]
    held = [m.csv_rows([b], len(b), ",", parts=True) for b in batches]
    for _ in range(3):
        m.csv_rows([batches[0]], len(batches[0]), ",", parts=True)
    assert [joined(*h) for h in held] == [bytes(m.csv_rows([b], len(b), ",")) for b in batches]


class Interrupting:
    """An object whose buffer export (or Arrow export) is interrupted by Ctrl-C."""

    def __buffer__(self, flags: int) -> memoryview:
        raise KeyboardInterrupt

    def __arrow_c_array__(self, requested_schema: object = None) -> object:
        raise KeyboardInterrupt


@pytest.mark.parametrize(
    "call",
    [lambda x: m.format_floats(x), lambda x: m.csv_rows([(x, "", False)], 1, ","),
     lambda x: m.csv_rows([(x, b"a", 0, True)], 1, ","), lambda x: m.csv_rows([(array.array("i", [0, 1]), x, 0, True)], 1, ","),
     lambda x: m.csv_rows([x], 1, ",")],
    ids=["format_floats", "float-column", "offsets", "data", "record-batch"])
def test_an_interrupt_in_an_export_is_not_taken_for_a_refusal(call: object) -> None:
    with pytest.raises(KeyboardInterrupt):
        call(Interrupting())  # type: ignore[operator]


def test_blocks_go_out_and_come_back_on_other_threads() -> None:
    # Callers on several threads take kept blocks while a writer thread drops the Buffers of earlier
    # calls (giving their blocks back): every call's rows stay its own.
    import queue
    import threading

    batches = [hostile_batch(20_000, seed) for seed in range(4)]
    expected = [bytes(m.csv_rows([b], len(b), ",", threads=1)) for b in batches]
    handed: queue.Queue[tuple[int, object] | None] = queue.Queue(3)
    wrong: list[int] = []

    def call(k: int) -> None:
        for _ in range(15):
            handed.put((k, m.csv_rows([batches[k]], len(batches[k]), ",", threads=2, parts=True)))

    def write() -> None:
        while (item := handed.get()) is not None:
            k, result = item
            if joined(*result) != expected[k]:  # type: ignore[misc]
                wrong.append(k)
            del item, result

    writer = threading.Thread(target=write)
    writer.start()
    callers = [threading.Thread(target=call, args=(k,)) for k in range(4)]
    for t in callers:
        t.start()
    for t in callers:
        t.join()
    handed.put(None)
    writer.join()
    assert wrong == []
