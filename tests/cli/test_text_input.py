"""Cutting the input's chunks after their last whole line (`whole_lines`), as the CSV line
finder and the one-value-per-line source both do."""

from __future__ import annotations

import pytest

from kestrel.cli.sources.text_input import whole_lines


@pytest.mark.parametrize(("carry", "chunk", "expected"), [
    (b"", b"a\nb", (b"a\n", b"b")),
    (b"ab", b"c", (b"", b"abc")),
    (b"a", b"\r", (b"", b"a\r")),  # a CR at the end may be half of a CR LF
    (b"a\r", b"\nb", (b"a\r\n", b"b")),
    (b"a\rb", b"\r", (b"a\r", b"b\r")),
    (b"a\r", b"", (b"a\r", b"")),  # the end of the input: all of it is whole
    (b"", b"", (b"", b"")),
])
def test_whole_lines(carry: bytes, chunk: bytes, expected: tuple[bytes, bytes]) -> None:
    assert whole_lines(carry, chunk) == expected


@pytest.mark.parametrize("size", range(1, 9))
def test_chunks_of_any_size_give_the_lines_of_the_whole_text(size: int) -> None:
    text = b"12 lb\r\n3.5kg\r\rnone\n\r\n7 g"
    pieces, carry = [], b""
    for start in [*range(0, len(text), size), len(text)]:
        whole, carry = whole_lines(carry, text[start:start + size])
        if whole:
            pieces.append(whole)
    assert b"".join(pieces) == text
    assert [line for piece in pieces for line in piece.splitlines()] == text.splitlines()
