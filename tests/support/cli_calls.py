"""The command line called inside the test process, for the tests of tests/cli.

`cli` runs `kestrel.cli.main` on the arguments and returns its exit code
with what it wrote to standard output and error; `file_writer` makes the
`write` fixture of tests/cli/conftest.py, which writes an input file into
the test's own tmp_path.
"""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path

import pytest

from kestrel.cli import main


def cli(capsys: pytest.CaptureFixture[str], *argv: object) -> tuple[int, str, str]:
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def file_writer(folder: Path) -> Callable[..., Path]:
    def write(data: str | bytes, name: str = "in.csv") -> Path:
        path = folder / name
        path.write_bytes(data.encode() if isinstance(data, str) else data)
        return path

    return write
