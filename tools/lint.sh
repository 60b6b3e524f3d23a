#!/usr/bin/env bash
# Static checks: ruff over the Python code (the rules in pyproject.toml), and
# with --cpp, clang-format over the C++ code (.clang-format), listing the files
# whose layout differs. ruff's check is part of CI; the C++ one only reports,
# as much of the C++ is laid out by hand. Both tools are pinned and installed
# into .venv from PyPI on first use.
#
#   bash tools/lint.sh          ruff; fails on any finding
#   bash tools/lint.sh --cpp    clang-format; lists the files it would change
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/common.sh

[ -x .venv/bin/python ] || bash tools/setup.sh
if ! .venv/bin/ruff --version 2>/dev/null | grep -qx "ruff ${lint_tools[0]#ruff==}" ||
   ! .venv/bin/clang-format --version 2>/dev/null | grep -q "version ${lint_tools[1]#clang-format==}"; then
  .venv/bin/python -m pip install -q --disable-pip-version-check "${lint_tools[@]}"
fi

if [ "${1:-}" = --cpp ]; then
  mapfile -t files < <(git ls-files 'kestrel_src/*.cpp' 'kestrel_src/*.hpp' 'tests/cpp/*.cpp' 'fuzz/*.cpp')
  differ=()
  for f in "${files[@]}"; do
    .venv/bin/clang-format "$f" | cmp -s "$f" - || differ+=("$f")
  done
  echo "lint: clang-format would change ${#differ[@]} of ${#files[@]} C++ files${differ:+:}"
  printf '  %s\n' "${differ[@]}"
  exit 0
fi

echo "lint: ruff check"
.venv/bin/ruff check python tests bench examples fuzz tools
