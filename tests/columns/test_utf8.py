"""The column module's UTF-8 check against Python's own decoder: an Arrow
string item whose bytes are not UTF-8 is NaN with code 8 in every mode, and
every other item reads as its text does in a list."""

from __future__ import annotations

import math
import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

pa = pytest.importorskip("pyarrow")

import _kestrel_columns  # noqa: E402
import _kestrel_core  # noqa: E402

UNITS = {"g": (1.0, 0.0, None, None), "\u00b0C": (1.0, 0.0, None, None), "\u00b5m": (1.0, 0.0, None, None)}
INVALID_TEXT = 8

# Bytes around the edges of the encoding: ASCII digits and tags, lead bytes
# of every length, continuation bytes, the bytes that never occur.
pieces = st.sampled_from([b"1", b"2.5", b" ", b"g", b"\xc2\xb0C", b"\xc2\xb5m", b"\xe2\x80\xaf", b"\xf0\x9f\x98\x80",
                          b"\x80", b"\xbf", b"\xc0\xaf", b"\xc2", b"\xe0\x80\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
                          b"\xf5", b"\xff", b"\xe2\x82", b"\x00"])
# Inline string views and longer ones; also any bytes at all, up to the
# sixteen that a short text's check looks at in one window, and a little beyond.
items = st.lists(pieces, max_size=12).map(b"".join) | st.binary(max_size=18)


def arrow_strings(raw: list[bytes], layout: str) -> object:
    if layout == "string_view":
        # Reinterpreted without pyarrow's own UTF-8 check.
        return pa.array(raw, pa.binary_view()).view(pa.string_view())
    offsets = [0]
    for b in raw:
        offsets.append(offsets[-1] + len(b))
    return pa.Array.from_buffers(pa.string(), len(raw), [None, pa.py_buffer(struct.pack(f"<{len(offsets)}i", *offsets)),
                                                        pa.py_buffer(b"".join(raw))])


@pytest.mark.parametrize("layout", ["string", "string_view"])
@settings(deadline=None)
@given(st.lists(items, min_size=1, max_size=30), st.sampled_from([1, 2]))
def test_invalid_bytes_are_code_8_and_the_rest_read_as_texts(layout: str, raw: list[bytes], mode: int) -> None:
    column = arrow_strings(raw, layout)
    values, codes = _kestrel_columns.normalize(column, UNITS, 1.0, 0.0, mode, False, "g", reasons=True)
    got = memoryview(values).tolist()
    for b, value, code in zip(raw, got, bytes(codes)):
        try:
            text = b.decode("utf-8")
        except UnicodeDecodeError:
            assert code == INVALID_TEXT and math.isnan(value), b
            continue
        want = _kestrel_core.fast_fused_normalize([text], UNITS, 1.0, 0.0, mode, False, "g")[0]
        assert code != INVALID_TEXT, b
        assert struct.pack("<d", value) == struct.pack("<d", want), b
