"""Fixtures shared by several test files."""

from __future__ import annotations

import sys
from collections.abc import Iterator
from typing import Any

import pytest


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
