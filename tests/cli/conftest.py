"""Fixtures of the command line's tests."""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path

import pytest

from cli_calls import file_writer


@pytest.fixture
def write(tmp_path: Path) -> Callable[..., Path]:
    """write(data, name="in.csv"): writes text or bytes to tmp_path/name and returns the path."""
    return file_writer(tmp_path)
