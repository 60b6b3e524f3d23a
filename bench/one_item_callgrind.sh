#!/usr/bin/env bash
# Instructions per one-item call of kestrel.normalize, counted by callgrind
# (repeatable on a loaded machine, where bench/one_item.py's times are not):
# each form is run after a warm-up with 0 and with N calls, and the
# difference divided by N, with the collector off. Give another build's python
# to compare two builds, or put another build's package first on PYTHONPATH.
#
# The two runs' fixed parts differ by about a million instructions from run to
# run, so N is large: 20,000 calls put that below 100 per call (the shapes
# form, some 100 times dearer, takes N/50).
#
#   bash bench/one_item_callgrind.sh [PYTHON] [N]    (default .venv/bin/python, 20000)
set -euo pipefail
cd "$(dirname "$0")/.."
python=${1:-.venv/bin/python}
n=${2:-20000}
export PYTHONHASHSEED=0  # the same dictionaries, probe for probe, in every run
driver=$(mktemp --suffix=.py)
trap 'rm -f "$driver" "$driver".out.*' EXIT
cat >"$driver" <<'PY'
import gc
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
if form == "Series exact":
    import pandas as pd

    series = pd.Series(column)
    calls[form] = lambda: kestrel.normalize(series, "g")
calls["list shapes"] = lambda: kestrel.normalize(column, "g", shapes=True)
call = calls[form]
for _ in range(50):
    call()
# The collector off: a collection that falls among the n calls (and not among none) would be
# counted as theirs. Each result is freed as the next call starts.
gc.collect()
gc.disable()
for _ in range(n):
    call()
PY
for form in "list exact" "list steps" "list shapes" "Series exact" "module exact (prepared)"; do
  calls=$n
  [[ $form == "list shapes" ]] && calls=$((n / 50))
  counts=()
  for k in 0 "$calls"; do
    valgrind --tool=callgrind --callgrind-out-file="$driver.out.$k" "$python" "$driver" "$form" "$k" >/dev/null 2>&1
    counts+=("$(callgrind_annotate "$driver.out.$k" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')")
  done
  printf '  %-24s %8d instructions per call\n' "$form" $(((counts[1] - counts[0]) / calls))
done
