"""Reads `perf report --sort srcline` lines ("  5.73%  file.cpp:122") on
stdin and prints the shares summed per source file, then the hottest lines
with their source text (looked up under kestrel_src/ and the system headers'
folders only by file name)."""

from __future__ import annotations

import re
import sys
from collections import defaultdict
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LINE = re.compile(r"^\s*([0-9.]+)%\s+(\S+?):(\d+)\s*$")


def source_text(name: str, line: int) -> str:
    for path in ROOT.glob(f"kestrel_src/**/{name}"):
        lines = path.read_text(errors="replace").splitlines()
        if 0 < line <= len(lines):
            return lines[line - 1].strip()
    return ""


def main() -> None:
    rows = []
    for raw in sys.stdin:
        m = LINE.match(raw)
        if m:
            rows.append((float(m.group(1)), m.group(2), int(m.group(3))))
    by_file: dict[str, float] = defaultdict(float)
    for share, name, _ in rows:
        by_file[name] += share
    print("share by source file (of all samples in the calls):")
    for name, share in sorted(by_file.items(), key=lambda kv: -kv[1])[:10]:
        print(f"  {share:6.2f}%  {name}")
    top = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    print(f"hottest {top} lines:")
    for share, name, line in rows[:top]:
        print(f"  {share:6.2f}%  {name}:{line:<5} {source_text(name, line)[:90]}")


if __name__ == "__main__":
    main()
