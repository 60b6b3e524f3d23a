#!/usr/bin/env bash
# Instructions per one-item call of kestrel.normalize, counted by callgrind
# (repeatable on a loaded machine, where bench/one_item.py's times are not):
# each form is run after a warm-up with 0 and with N calls, and the
# difference divided by N. Give another build's python to compare two builds.
#
#   bash bench/one_item_callgrind.sh [PYTHON] [N]    (default .venv/bin/python, 2000)
set -euo pipefail
cd "$(dirname "$0")/.."
python=${1:-.venv/bin/python}
n=${2:-2000}
export PYTHONHASHSEED=0  # the same dictionaries, probe for probe, in every run
driver=$(mktemp --suffix=.py)
trap 'rm -f "$driver" "$driver".out.*' EXIT
cat >"$driver" <<'PY'
import sys

import kestrel
from kestrel import _engine
from kestrel.catalogue import CATALOGUE

form, n = sys.argv[1], int(sys.argv[2])
column = ["5 kg"]
table = CATALOGUE.prepared("g", "exact")
calls = {
    "list exact": lambda: kestrel.normalize(column, "g"),
    "list steps": lambda: kestrel.normalize(column, "g", rounding="steps"),
    "module exact (prepared)": lambda: _engine.columns.normalize(
        column, table, table.target_mult, table.target_offset, 1, False, "g", summary=True),
}
call = calls[form]
for _ in range(50):
    call()
for _ in range(n):
    call()
PY
for form in "list exact" "list steps" "module exact (prepared)"; do
  counts=()
  for k in 0 "$n"; do
    valgrind --tool=callgrind --callgrind-out-file="$driver.out.$k" "$python" "$driver" "$form" "$k" >/dev/null 2>&1
    counts+=("$(callgrind_annotate "$driver.out.$k" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')")
  done
  printf '  %-24s %8d instructions per call\n' "$form" $(((counts[1] - counts[0]) / n))
done
