"""The README's examples, run as written on the files that examples/ ships, and the links of
the README and of docs/.

Every fenced ``python`` block runs as a script, and every ``sh`` block under
bash with ``set -e``, each in a fresh directory holding a copy of examples/,
with the installed ``kestrel`` command on the PATH. A fenced ``text`` block
right after a code block is what that code prints (standard output and
error), and must match it line for line. A code block whose info string
carries ``no-run`` (```` ```sh no-run ````) is shown but not run: installation
steps, say. New blocks are picked up as they are added to the README.

Every relative link of README.md and docs/*.md names a file that exists, and
a link with an anchor (`docs/units.md#spelling-coverage`, `#errors-and-audit`)
names a heading of that Markdown file.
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


DOCS = sorted((ROOT / "docs").glob("*.md"))
LINK = re.compile(r"\]\((?P<target>[^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}[ \t]+(?P<title>.+?)[ \t]*#*[ \t]*$", re.MULTILINE)


def prose(markdown: str) -> str:
    """A Markdown text without its fenced blocks and code spans, where a link is not a link."""
    return re.sub(r"`[^`\n]*`", "", FENCE.sub("", markdown))


def anchor(title: str) -> str:
    """The anchor a Markdown renderer gives a heading: lower case, punctuation dropped, spaces as hyphens."""
    return re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-")


def anchors(markdown: str) -> set[str]:
    """The anchors of a Markdown text's headings; a repeated one gets -1, -2 and so on."""
    seen: dict[str, int] = {}
    found = set()
    for match in HEADING.finditer(FENCE.sub("", markdown)):
        name = anchor(match["title"])
        count = seen.get(name, 0)
        seen[name] = count + 1
        found.add(name if count == 0 else f"{name}-{count}")
    return found


def broken_links(page: Path) -> list[str]:
    """The relative links of a Markdown page whose file or heading is missing."""
    broken = []
    for match in LINK.finditer(prose(page.read_text(encoding="utf-8"))):
        target = match["target"]
        if re.match(r"[a-z][a-z+.-]*:", target):  # https:, mailto: and the like
            continue
        path, _, name = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        if not linked.exists():
            broken.append(f"{target}: no such file")
        elif name and linked.suffix == ".md" and name not in anchors(linked.read_text(encoding="utf-8")):
            broken.append(f"{target}: no such heading")
    return broken


@pytest.mark.parametrize(("title", "expected"), [
    ("Errors and audit", "errors-and-audit"),
    ("Arrow inputs: what is checked, and `validate=True`", "arrow-inputs-what-is-checked-and-validatetrue"),
    ("Reading options (decimal and group marks)", "reading-options-decimal-and-group-marks"),
    ("Angles and π", "angles-and-π"),
])
def test_heading_anchors(title: str, expected: str) -> None:
    assert anchor(title) == expected


def test_a_repeated_heading_gets_a_numbered_anchor() -> None:
    markdown = "# Speed\n\n```sh\n# not a heading\n```\n## Speed\n### Measured ###\n"
    assert anchors(markdown) == {"speed", "speed-1", "measured"}


def test_broken_links_are_found(tmp_path: Path) -> None:
    (tmp_path / "other.md").write_text("# Other page\n", encoding="utf-8")
    page = tmp_path / "page.md"
    page.write_text("# Here\n[a](other.md) [b](other.md#other-page) [c](#here) [d](https://example.org/x)\n"
                    "[e](gone.md) [f](other.md#gone) [g](#gone) `[h](gone.md)`\n\n```\n[i](gone.md)\n```\n",
                    encoding="utf-8")
    assert broken_links(page) == ["gone.md: no such file", "other.md#gone: no such heading", "#gone: no such heading"]


@pytest.mark.parametrize("page", [README, *DOCS], ids=lambda page: page.relative_to(ROOT).as_posix())
def test_links_resolve(page: Path) -> None:
    assert broken_links(page) == []
