"""csv_whole_rows of the column module: where the whole rows of a piece of CSV text end, so that pieces
cut there parse, one apart from another, into the rows of the whole text."""

from __future__ import annotations

import pyarrow as pa
import pyarrow.csv as pv
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _kestrel_columns as m


def parsed(data: bytes, delimiter: str, fields: int) -> tuple[list[tuple[bytes, ...]], list[str]]:
    """The records of `fields` fields pyarrow's reader finds in `data`, as tuples of bytes, and the texts
    of the records with another number of fields, each in order."""
    others: list[str] = []

    def other(row: object) -> str:
        others.append(row.text)  # type: ignore[attr-defined]
        return "skip"

    if not data:
        return [], others
    names = [f"f{i}" for i in range(fields)]
    table = pv.read_csv(pa.py_buffer(data),
                        read_options=pv.ReadOptions(column_names=names, use_threads=False),
                        parse_options=pv.ParseOptions(delimiter=delimiter, newlines_in_values=True,
                                                      invalid_row_handler=other),
                        convert_options=pv.ConvertOptions(column_types=dict.fromkeys(names, pa.binary()),
                                                          strings_can_be_null=False))
    return list(zip(*(column.to_pylist() for column in table.columns), strict=True)), others


@pytest.mark.parametrize(
    ("data", "end"),
    [
        (b"a,b\n", 4),
        (b"a,b", 0),  # no line end yet
        (b"a\nb\r\nc", 5),
        (b"a\r", 0),  # the CR's LF may come next
        (b"a\r\nb\r", 3),
        (b'"x\ny"\n', 6),  # a line break inside a quoted field
        (b'"x\ny"', 0),
        (b'x,"a\nb",c\nd', 10),
        (b'5" tv\nq', 6),  # a quote that does not open a field is a character
        (b'x,y"z\nw', 6),
        (b'"a""\nb"\n', 8),  # a doubled quote
        (b'"a"', 0),  # the quote at the end may be the first of two
        (b'"a""', 0),
        (b'"ab"c\nd', 6),  # after the closing quote, the same field goes on
        (b"\n\n", 2),
        (b"", 0),
    ],
)
def test_the_end_of_the_last_whole_row(data: bytes, end: int) -> None:
    assert m.csv_whole_rows(data, ",") == end


def test_the_delimiter_is_the_one_given() -> None:
    assert m.csv_whole_rows(b'a;"b\nc\n', ";") == 0  # a quoted field, still open
    assert m.csv_whole_rows(b'a;"b\nc\n', ",") == 7  # a quote inside the field 'a;"b': two rows


def test_large_pieces_and_other_buffers() -> None:
    rows = b'1,"two\nlines",3\n' * 100_000
    assert m.csv_whole_rows(rows + b'4,"open\n', ",") == len(rows)
    assert m.csv_whole_rows(memoryview(bytearray(rows))[: len(rows) - 3], ",") == len(rows) - 16
    assert m.csv_whole_rows(pa.py_buffer(rows), ",") == len(rows)
    with pytest.raises(ValueError):
        m.csv_whole_rows(rows, ",,")


_BYTES = st.sampled_from([b"a", b"7", b" ", b",", b";", b'"', b'""', b"\n", b"\r", b"\r\n", b"kg"])


@settings(max_examples=500, deadline=None)
@given(st.lists(_BYTES, max_size=40).map(b"".join), st.sampled_from([",", ";"]), st.floats(0, 1))
def test_cutting_where_it_says_keeps_every_record(text: bytes, delimiter: str, share: float) -> None:
    # A piece read up to any byte is cut at its last whole row: the reader's records of the whole
    # text are those of the part before the cut followed by those of the rest.
    text += b"\n"
    cut = m.csv_whole_rows(text[: round(share * len(text))], delimiter)
    if cut == 0:
        return
    assert text[cut - 1:cut] in (b"\n", b"\r")
    fields = text.split(b"\n")[0].count(delimiter.encode()) + 1
    whole = parsed(text, delimiter, fields)
    first, rest = parsed(text[:cut], delimiter, fields), parsed(text[cut:], delimiter, fields)
    assert (first[0] + rest[0], first[1] + rest[1]) == whole
