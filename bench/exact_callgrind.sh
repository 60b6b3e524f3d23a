#!/usr/bin/env bash
# Instructions per item of the column module in rounding="exact" and
# rounding="steps" (bench/exact.py), counted by callgrind during the calls
# only (valgrind from Debian's valgrind package), and their ratio.
#
#   bash bench/exact_callgrind.sh [N] [WORKLOAD ...]
#
# WORKLOAD as bench/workloads.py names them; by default W1 to W6 (W5 in
# mode 1), each on the column route (a pyarrow string array) and on lists.
# The runs go JOBS at a time (default 6): valgrind's start-up, not the
# counted calls, takes most of each run's time.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/callgrind_common.sh
py=.venv/bin/python
n="${1:-100000}"
shift || true
if [ $# -eq 0 ]; then
  set -- W1 W2 W3 W4 W5m1 W6
fi
out=bench/results/profile
mkdir -p "$out"
file() { echo "$out/callgrind-exact-${1// /-}.out"; }
run() { callgrind_profile "$(file "$1")" "$py" bench/exact.py --rows "$n" --repeat 2 --callgrind "$1"; }
count() { callgrind_total "$(file "$1")"; }
for w in "$@"; do
  for route in column list; do
    for rounding in steps exact; do
      while [ "$(jobs -rp | wc -l)" -ge "${JOBS:-6}" ]; do wait -n; done
      run "$w $route $rounding" &
    done
  done
done
wait
printf '%-6s %-7s %8s %8s %7s\n' workload route steps exact ratio
for w in "$@"; do
  for route in column list; do
    steps=$(count "$w $route steps")
    exact=$(count "$w $route exact")
    awk -v w="$w" -v r="$route" -v s="$steps" -v e="$exact" -v n="$n" \
      'BEGIN { printf "%-6s %-7s %8.1f %8.1f %7.3f\n", w, r, s / (2 * n), e / (2 * n), e / s }'
  done
done
