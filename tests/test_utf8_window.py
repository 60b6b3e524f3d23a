"""The column kernel's one-window UTF-8 check of short texts, compiled on its
own and compared with the byte-wise check on every short text that matters
(tests/cpp/test_utf8.cpp)."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
def test_the_window_check_agrees_with_the_bytewise_one(tmp_path: Path) -> None:
    program = tmp_path / "test_utf8"
    subprocess.run(["g++", "-std=c++20", "-O2", "-Wall", "-Wextra", f"-I{ROOT / 'kestrel_src'}",
                    str(ROOT / "tests" / "cpp" / "test_utf8.cpp"), "-o", str(program)], check=True)
    run = subprocess.run([str(program)], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout
