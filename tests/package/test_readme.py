"""The README's examples, run as written on the files that examples/ ships.

Every fenced ``python`` block runs as a script, and every ``sh`` block under
bash with ``set -e``, each in a fresh directory holding a copy of examples/,
with the installed ``kestrel`` command on the PATH. A fenced ``text`` block
right after a code block is what that code prints (standard output and
error), and must match it line for line. A code block whose info string
carries ``no-run`` (```` ```sh no-run ````) is shown but not run: installation
steps, say. New blocks are picked up as they are added to the README.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
EXAMPLES = ROOT / "examples"

RUNNERS = {"python": [sys.executable], "sh": ["bash", "-e"], "bash": ["bash", "-e"]}
NO_RUN = "no-run"
OUTPUT = "text"

FENCE = re.compile(r"^```(?P<info>[^`\n]*)\n(?P<body>.*?)^```[ \t]*$", re.DOTALL | re.MULTILINE)


@dataclass(frozen=True)
class Block:
    line: int  # where the fence opens, from 1
    language: str
    flags: frozenset[str]
    body: str
    output: str | None  # the text block that follows it, if any


def read_blocks(markdown: str) -> list[Block]:
    """The fenced code blocks of a Markdown text, each with the output block that follows it."""
    found = list(FENCE.finditer(markdown))
    blocks = []
    for i, match in enumerate(found):
        language, *flags = match["info"].split() or [""]
        if language == OUTPUT:
            continue
        output = None
        if i + 1 < len(found):
            after = found[i + 1]
            if after["info"].strip() == OUTPUT and not markdown[match.end():after.start()].strip():
                output = after["body"]
        line = markdown.count("\n", 0, match.start()) + 1
        blocks.append(Block(line, language, frozenset(flags), match["body"], output))
    return blocks


def runnable(markdown: str) -> list[Block]:
    return [b for b in read_blocks(markdown) if b.language in RUNNERS and NO_RUN not in b.flags]


def lines(text: str) -> list[str]:
    return [line.rstrip() for line in text.strip("\n").splitlines()]


def run_block(block: Block, workdir: Path) -> subprocess.CompletedProcess[str]:
    shutil.copytree(EXAMPLES, workdir / "examples", ignore=shutil.ignore_patterns("__pycache__"))
    script = workdir / ("example.py" if block.language == "python" else "example.sh")
    script.write_text(block.body, encoding="utf-8")
    env = dict(os.environ, PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ.get('PATH', '')}",
               PYTHONIOENCODING="utf-8", COLUMNS="100", PYTHONUNBUFFERED="1")
    return subprocess.run([*RUNNERS[block.language], script.name], cwd=workdir, env=env, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300, check=False)


README_BLOCKS = runnable(README.read_text(encoding="utf-8"))


def test_the_readme_has_examples_to_run() -> None:
    assert any(b.language == "python" for b in README_BLOCKS)
    assert any(b.language in ("sh", "bash") for b in README_BLOCKS)


@pytest.mark.parametrize("block", README_BLOCKS, ids=[f"line{b.line}-{b.language}" for b in README_BLOCKS])
def test_readme_example_runs_as_written(block: Block, tmp_path: Path) -> None:
    for name in ("pandas", "polars", "pyarrow", "dask", "numpy"):
        if re.search(rf"\b(import|from) {name}\b", block.body):
            pytest.importorskip(name)
    done = run_block(block, tmp_path)
    assert done.returncode == 0, f"README.md line {block.line}: the example failed:\n{done.stdout}"
    if block.output is not None:
        assert lines(done.stdout) == lines(block.output), (
            f"README.md line {block.line}: the example prints something else than the README shows")


@pytest.mark.parametrize(("markdown", "expected"), [
    pytest.param("```python\nprint(1)\n```\n\n```text\n1\n```\n", [("python", "print(1)\n", "1\n")], id="with-output"),
    pytest.param("```sh no-run\npip install .\n```\n", [], id="no-run"),
    pytest.param("```python\na\n```\nprose\n```text\nx\n```\n", [("python", "a\n", None)], id="prose-between"),
    pytest.param("```text\nalone\n```\n```sh\nls\n```\n", [("sh", "ls\n", None)], id="text-first"),
    pytest.param("```python\n```\n```json\n{}\n```\n", [("python", "", None)], id="empty-and-other-language"),
])
def test_blocks_and_their_outputs_are_found(markdown: str, expected: list[tuple[str, str, str | None]]) -> None:
    assert [(b.language, b.body, b.output) for b in runnable(markdown)] == expected


def test_the_parquet_sample_holds_the_rows_of_the_csv_sample() -> None:
    """The README converts both files and shows the same parcels from each."""
    pa = pytest.importorskip("pyarrow")
    import pyarrow.csv
    import pyarrow.parquet

    parquet = pyarrow.parquet.read_table(EXAMPLES / "parcels.parquet")
    texts = {name: pa.string() for name in parquet.column_names if name != "id"}
    options = pyarrow.csv.ConvertOptions(column_types={"id": pa.int64(), **texts}, strings_can_be_null=False)
    assert parquet.equals(pyarrow.csv.read_csv(EXAMPLES / "measurements.csv", convert_options=options))
