"""A CSV input cut into pieces of whole rows for the parsers, and the bounds on a piece's size.

Each piece ends just past its last whole row, found by the column module
under the reader's quote rules. Under a memory limit, the run lowers
MAX_BLOCK and sets CHECK_ROOM, so that a block is refused with a message
before pyarrow fails to allocate it.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import Any

from kestrel.cli.failures import InputError, out_of_memory

#: The longest piece (or block of the reader) tried before a row is refused as too long for the reader.
MAX_BLOCK = 1 << 30
#: Under a memory limit, the reader is given a block only when this many times its size can be had
#: (pyarrow ends the process when one of its own allocations fails).
ROOM_FACTOR = 8
#: Whether to look for that room first (set by the run under a memory limit).
CHECK_ROOM = False


def room_for(pa: Any, block: int, label: str) -> None:
    """Refuses (InputError) a block that the memory limit leaves no room for, before pyarrow needs it."""
    if not CHECK_ROOM:
        return
    try:
        probe = pa.allocate_buffer(block * ROOM_FACTOR)
    except (MemoryError, pa.ArrowMemoryError, OverflowError):
        raise out_of_memory(f"to read {label} in blocks of {block >> 20} MiB") from None
    del probe


def too_long(label: str) -> InputError:
    return out_of_memory(f"to read {label}: it has a row longer than {MAX_BLOCK >> 20} MiB, the largest block "
                         "the reader is given here")


# ---------------------------------------------------------------------------
# Pieces of whole rows


def fill(file: Any, view: memoryview) -> int:
    """Reads into the whole of `view` unless the input ends first; returns the bytes read."""
    done = 0
    while done < len(view):
        count = file.readinto(view[done:])
        if not count:
            break
        done += count
    return done


#: What pyarrow's reader skips at the start of its input: a UTF-8 byte order mark.
_BOM = b"\xef\xbb\xbf"


def pieces(pa: Any, file: Any, delimiter: str, block: int, label: str,
           stopped: Callable[[], bool] = lambda: False) -> Iterator[Any]:
    """The input as pyarrow buffers of whole rows, about `block` bytes each, in order.

    Each piece ends just past its last whole row (`csv_whole_rows`); the
    rest starts the next piece. A row longer than a piece makes the piece
    four times longer, up to MAX_BLOCK (then the row is refused). The last
    piece is whatever the input ends with. A piece after the first that
    starts as a byte order mark would is given a blank line before it, so
    that the reader keeps those bytes as it does away from the start.
    """
    from kestrel._engine import columns as _kestrel_columns

    carry = b""
    size = block
    first = True
    while not stopped():
        buffer = pa.allocate_buffer(len(carry) + size)
        view = memoryview(buffer).cast("B")
        view[:len(carry)] = carry
        filled = len(carry) + fill(file, view[len(carry):])
        if filled < len(view):
            cut = filled  # the input ended: the rest is the last piece
        else:
            cut = _kestrel_columns.csv_whole_rows(view, delimiter)
            if cut == 0:
                if len(view) >= MAX_BLOCK:
                    raise too_long(label)
                size = min(4 * len(view), MAX_BLOCK) - len(view)
                room_for(pa, len(view) + size, label)
                carry = view.tobytes()
                continue
        if cut:
            piece = buffer.slice(0, cut)
            if not first and view[:3] == _BOM:
                piece = pa.py_buffer(b"\n" + piece.to_pybytes())
            first = False
            yield piece
        if filled < len(view):
            return
        carry = view[cut:filled].tobytes()
        size = block

