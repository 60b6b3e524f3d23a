#!/usr/bin/env bash
# Instructions per item of each contender of bench/kernel_ab.py, counted by
# callgrind during its calls only (valgrind from Debian's valgrind package).
#
#   [OTHERS="A.so B.so"] [KESTREL_CALLGRIND_OUT=DIR] bash bench/kernel_callgrind.sh [N] [CONTENDER ...]
#
# CONTENDER as kernel_ab.py names them ("W1 kernel", "W1 reader", "W1 B0:dir"
# for the first of OTHERS, ...); by default the kernel and its yard sticks
# on W1, W2 and W3. The profiles go to bench/results/profile, or DIR (so that
# several runs can go side by side).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/callgrind_common.sh
py=.venv/bin/python
n="${1:-200000}"
shift || true
if [ $# -eq 0 ]; then
  set -- "W1 kernel" "W1 reader" "W2 kernel" "W2 reader" "W3 kernel" "W3 fast_float"
fi
out=${KESTREL_CALLGRIND_OUT:-bench/results/profile}
mkdir -p "$out"
for who in "$@"; do
  file="$out/callgrind-${who// /-}.out"
  callgrind_profile "$file" "$py" bench/kernel_ab.py ${OTHERS:-} --n "$n" --rounds 2 --workloads "${who%% *}" \
    --callgrind "$who"
  total=$(callgrind_total "$file")
  printf '%-16s %6d instructions per item\n' "$who" $(( total / (2 * n) ))
done
