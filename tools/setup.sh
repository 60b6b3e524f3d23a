#!/usr/bin/env bash
# Prepares a machine for building and testing kestrel: the Debian headers
# the build needs (installed when run as root), a .venv on CPython 3.13 with
# the build and test tools, and the package itself built into it.
# Safe to run again: each step is skipped when already done.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/common.sh
mkdir -p build
# One set-up at a time on this machine (several shells may share the tree).
exec 9>build/.setup-lock
flock 9

mapfile -t missing < <(missing_debs "${build_debs[@]}")
[ ${#missing[@]} -eq 0 ] || install_debs setup "${missing[@]}"

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
  py=$(bash tools/find_python.sh)
  echo "setup: creating .venv with $py"
  rm -rf .venv
  "$py" -m venv .venv
fi

# Build and test tools; the project is built without isolation so that the
# CMake build directory under build/ is reused and rebuilds are incremental.
# The C++ test programs are built beside the modules (build/*/cpp_tests/),
# for ctest and the test suite.
install_tools .venv
install_spark .venv

.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
  -C cmake.define.KESTREL_BUILD_TESTS=ON .
