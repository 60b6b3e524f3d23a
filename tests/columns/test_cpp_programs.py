"""The C++ test programs of tests/cpp (the column kernel's one-window UTF-8
check against the byte-wise one, the worker pool), built by CMake beside the
modules (tools/setup.sh turns KESTREL_BUILD_TESTS on) and registered with
ctest. Each is run here when this tree's build holds it, and skipped otherwise."""

from __future__ import annotations

import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# scikit-build-core's build directory for this interpreter (pyproject.toml's build-dir).
TAG = f"cp{sys.version_info.major}{sys.version_info.minor}"
BUILT = ROOT / "build" / f"{TAG}-{TAG}-{sysconfig.get_platform().replace('-', '_').replace('.', '_')}" / "cpp_tests"


@pytest.mark.skipif("KESTREL_SANITIZED" in os.environ, reason="plain builds; the sanitizer scripts run their own")
@pytest.mark.parametrize("name", ["test_utf8", "test_pool"])
def test_the_program_passes(name: str) -> None:
    program = BUILT / name
    if not program.exists():
        pytest.skip(f"{program} is not built (KESTREL_BUILD_TESTS=ON builds it)")
    run = subprocess.run([str(program)], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
