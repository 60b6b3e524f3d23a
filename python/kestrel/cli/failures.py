"""The command line's failures, its exit codes and the texts of its own messages.

Every message the command line prints for a failure of its own is built
here, so that one kind of fault reads the same wherever it is found.
"""

from __future__ import annotations

import signal

from kestrel.errors import quote

#: The exit codes, as --help lists them.
DONE = 0
BAD_DATA = 1
BAD_USAGE = 2
EXIT_CODES = (
    (DONE, "done: every row converted and written"),
    (BAD_DATA, "bad data or I/O: a bad item under --errors raise, input that cannot be read, "
               "a write that failed, not enough memory; nothing is written"),
    (BAD_USAGE, "bad usage: an unknown option, unit or column, a missing input file or output directory"),
    (128 + signal.SIGINT, "interrupted (SIGINT, Ctrl-C); 129 for SIGHUP"),
    (128 + signal.SIGTERM, "terminated (SIGTERM)"),
)

INSTALL_HINT = "the command line needs pyarrow: pip install 'kestrel[cli]' (or pip install pyarrow)"


class UsageError(Exception):
    """A problem with the command line or the files it names (exit status 2)."""


class InputError(Exception):
    """Input that cannot be read, a bad item, a failed write or too little memory (exit status 1)."""


class Interrupted(BaseException):
    """A signal that ends the run (SIGINT, SIGTERM, SIGHUP): the exit status is 128 + its number."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def where(source: str, line: int | None = None, column: str | None = None, row: int | None = None) -> str:
    """'FILE, line N, column "C"': where in the input a fault is."""
    parts = [source]
    if line is not None:
        parts.append(f"line {line}")
    if row is not None:
        parts.append(f"row {row}")
    if column is not None:
        parts.append(f"column {quote(column)}")
    return ", ".join(parts)


def not_text(place: str, encoding: str) -> InputError:
    return InputError(f"{place}: not {encoding} text (give its encoding with --encoding)")


def binary_input(name: str) -> InputError:
    return InputError(f"{name}: a binary file, not CSV text (it holds NUL bytes; a UTF-16 file needs "
                      "--encoding utf-16)")


def ragged(place: str, actual: int, expected: int, against: str, text: str) -> InputError:
    return InputError(f"{place}: {actual} fields where {against} has {expected}: {quote(text)}")


def unterminated(place: str) -> InputError:
    return InputError(f"{place}: a quoted field is not closed: the quote runs to the end of the file")


def malformed(place: str, detail: str) -> InputError:
    return InputError(f"{place}: malformed CSV: {detail}")


def out_of_memory(what: str) -> InputError:
    return InputError(f"not enough memory {what} (a memory limit, or a field or batch too large)")


def cannot_write(target: str, error: OSError) -> InputError:
    return InputError(f"cannot write {target}: {error.strerror or error}")


def ambiguous_column(column: str, numbers: list[int]) -> UsageError:
    shown = " and ".join(str(n) for n in numbers)
    return UsageError(f"column {quote(column)} is ambiguous: columns {shown} have that name; give it by number")


def name_taken(name: str) -> UsageError:
    return UsageError(f"the new column's name {quote(name)} is already taken; give another with name=, "
                      "--name or --suffix")


def not_for_csv(column: str, kind: object) -> UsageError:
    return UsageError(f"column {quote(column)} holds {kind}, which a CSV file cannot hold; write Parquet "
                      "(-o FILE.parquet)")
