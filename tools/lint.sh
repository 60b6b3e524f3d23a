#!/usr/bin/env bash
# Static checks: ruff over the Python code (the rules in pyproject.toml) and
# clang-format over the C++ code (.clang-format); each fails on any finding.
# Both tools are pinned and installed into .venv from PyPI on first use.
#
#   bash tools/lint.sh          ruff, then clang-format
#   bash tools/lint.sh --fix    rewrite the C++ files in clang-format's layout
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/common.sh

[ -x .venv/bin/python ] || bash tools/setup.sh
if ! .venv/bin/ruff --version 2>/dev/null | grep -qx "ruff ${lint_tools[0]#ruff==}" ||
   ! .venv/bin/clang-format --version 2>/dev/null | grep -q "version ${lint_tools[1]#clang-format==}"; then
  .venv/bin/python -m pip install -q --disable-pip-version-check "${lint_tools[@]}"
fi

mapfile -t cpp_files < <(git ls-files 'kestrel_src/*.cpp' 'kestrel_src/*.hpp' 'tests/cpp/*.cpp' 'fuzz/*.cpp' \
  'bench/*.cpp' 'bench/**/*.cpp' 'bench/**/*.hpp')
if [ "${1:-}" = --fix ]; then
  .venv/bin/clang-format -i "${cpp_files[@]}"
  exit 0
fi

echo "lint: ruff check"
.venv/bin/ruff check python tests bench examples fuzz tools

echo "lint: clang-format"
differ=()
for f in "${cpp_files[@]}"; do
  .venv/bin/clang-format "$f" | cmp -s "$f" - || differ+=("$f")
done
if [ ${#differ[@]} -gt 0 ]; then
  echo "lint: clang-format would change ${#differ[@]} of ${#cpp_files[@]} C++ files (make format fixes them):"
  printf '  %s\n' "${differ[@]}"
  exit 1
fi
