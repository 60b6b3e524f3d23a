"""Fixtures shared by several test files, and the helpers' folder.

The tests are laid out by layer: core (`_kestrel_core`), columns
(`_kestrel_columns`), package (`kestrel`), cli (the command line) and typing
(the stubs and mypy). Modules they share (the pure-Python model, generators,
hand-built Arrow structs, hooks) live in tests/support/, put on sys.path here
so that a test imports them by name (`import reference as ref`).
"""

from __future__ import annotations

import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "support"))


@pytest.fixture
def unraisable() -> Iterator[list[Any]]:
    """Records what reaches sys.unraisablehook during the test."""
    seen: list[Any] = []
    previous = sys.unraisablehook
    sys.unraisablehook = seen.append
    try:
        yield seen
    finally:
        sys.unraisablehook = previous
