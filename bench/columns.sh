#!/usr/bin/env bash
# `make bench-columns`: the column benchmark alone, with the bench extra
# installed (bench/extra.sh). Arguments go to columns.py (e.g. --quick, --skip memory).
set -euo pipefail
source "$(dirname "$0")/extra.sh"
# The exact rounding's cost against the step formula, on the column and list routes.
case " $* " in *" --quick "*) "$py" bench/exact.py --quick ;; *) "$py" bench/exact.py ;; esac
exec "$py" bench/columns.py "$@"
