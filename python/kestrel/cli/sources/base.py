"""What every source is: the `Source` protocol, the `Batch` of rows it yields, the `Retry` that
starts a run again, and a column of a batch as text whose every field was checked to be UTF-8."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any, Protocol

from kestrel.cli.failures import not_text, where


@dataclass
class Batch:
    """Rows of the input: the table, the position of its first row among the data rows (from 0),
    its columns as text once a source has checked them (by index), and, when every column is
    already such a text, the rows as one record batch (which the CSV writer takes whole)."""

    table: Any
    first: int
    texts: dict[int, Any] = field(default_factory=dict)
    strings: Any = None


class Source(Protocol):
    """An input the run reads rows from."""

    names: list[str]

    def batches(self) -> Iterator[Batch]: ...

    def place(self, row: int) -> str:
        """Where data row `row` (from 0) is in the input: 'FILE, line N' or 'FILE, row N'."""
        ...

    def text(self, batch: Batch, index: int, label: str) -> Any:
        """Column `index` of the batch as a pyarrow string array, or InputError naming the row."""
        ...

    def typed(self, batch: Batch, index: int, label: str) -> Any:
        """Column `index` of the batch as a Parquet output keeps it (see CsvSource.typed)."""
        ...

    def progress(self) -> tuple[int, int | None]:
        """(bytes done, bytes in all) for the progress bar; None when the size is unknown."""
        ...

    def stop(self) -> None:
        """Ends the reading early (the run stops before the end of the input)."""
        ...

    def close(self) -> None:
        """Lets go of what the reading holds (its threads joined), whether or not it went to the end."""
        ...


class Retry(Exception):
    """The read must start again from the first byte, with a larger block, a column read as text,
    or every field read as bytes (to name the one that is not UTF-8)."""

    def __init__(self, block: int | None = None, as_text: int | None = None, as_bytes: bool = False) -> None:
        super().__init__(block, as_text, as_bytes)
        self.block = block
        self.as_text = as_text
        self.as_bytes = as_bytes



# ---------------------------------------------------------------------------
# Text columns


def whole(column: Any) -> Any:
    """A column of a table as one array (its one chunk as it is: combining copies even one)."""
    return column.chunk(0) if column.num_chunks == 1 else column.combine_chunks()


def checked_text(pa: Any, column: Any, place: Callable[[int], str], label: str, encoding: str) -> Any:
    """A binary (or string) column as a string array, after checking that every field is UTF-8.

    The check is pyarrow's own cast; when it fails, the first field that is
    not UTF-8 is found by halving the column, so that the message names it.
    """
    if pa.types.is_string(column.type) or pa.types.is_large_string(column.type):
        return column
    try:
        return column.cast(pa.string())
    except pa.ArrowInvalid:
        pass
    low, high = 0, len(column)
    while high - low > 1:
        middle = (low + high) // 2
        try:
            column.slice(low, middle - low).cast(pa.string())
            low = middle
        except pa.ArrowInvalid:
            high = middle
    raise not_text(where(place(low), column=label), encoding)

