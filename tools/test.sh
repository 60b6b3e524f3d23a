#!/usr/bin/env bash
# The test suite on .venv, as `make test` runs it: the tests not marked
# serial over pytest-xdist workers, then the serial ones alone (test_passes
# in tools/common.sh says why). KESTREL_TEST_WORKERS=N sets the worker count.
#
#   bash tools/test.sh [pytest arguments...]    (default: tests/)
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/common.sh
[ -x .venv/bin/python ] || bash tools/setup.sh
test_passes .venv/bin/python "$@"
