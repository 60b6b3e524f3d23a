#!/usr/bin/env bash
# Profiles the module on W1 and prints its hottest functions with their share.
#
#   bash bench/profile.sh [perf|callgrind|auto] [N] [CALLS] [WORKLOAD]
#
# WORKLOAD is W1 (default) or another of bench/workloads.py (W3, W4, ...).
# perf (Debian linux-perf; the default when `perf record` works here):
# `perf stat` and a `perf record -e cpu-clock` sampling profile, both limited
# to the timed loop through perf's control FIFOs, so building the input is
# not in the figures. callgrind (valgrind): exact instruction counts, with
# collection toggled around the same loop; slower, so N defaults smaller.
# Output files go to bench/results/profile/. KESTREL_PROFILE_INSTALLED=1
# profiles the module installed in .venv instead of a debug-info build.
set -euo pipefail
cd "$(dirname "$0")/.."
py=.venv/bin/python
tool="${1:-auto}"
workload="${4:-W1}"
out=bench/results/profile
mkdir -p "$out"
bash bench/floor/build.sh "$py" >/dev/null

if [ "$tool" = auto ]; then
  if command -v perf >/dev/null && perf record -q -e cpu-clock -o /dev/null -- true >/dev/null 2>&1; then
    tool=perf
  elif command -v valgrind >/dev/null; then
    tool=callgrind
  else
    echo "profile: neither perf (apt-get install linux-perf) nor valgrind is usable" >&2
    exit 1
  fi
fi
# A copy of the module built like the release one (same CMake file, Release
# flags) plus debug information, so that hot spots resolve to source lines.
# It lives under bench/results/profile/build and is used only here.
build="$out/build"
if [ "${KESTREL_PROFILE_INSTALLED:-0}" != 1 ]; then
  echo "== building a Release+debug-info copy of the module in $build"
  cmake=.venv/bin/cmake; [ -x "$cmake" ] || cmake=cmake
  gen=(); command -v .venv/bin/ninja >/dev/null && gen=(-G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja")
  "$cmake" -S . -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
    -DPython_EXECUTABLE="$PWD/$py" >"$build.log" 2>&1 \
    && "$cmake" --build "$build" --target _kestrel_core >>"$build.log" 2>&1 \
    || { echo "profile: build failed, see $build.log" >&2; exit 1; }
  export KESTREL_PROFILE_MODULE_DIR="$PWD/$build"
fi
so=$("$py" -c 'import os, sys; sys.path.insert(0, "bench"); d = os.environ.get("KESTREL_PROFILE_MODULE_DIR"); d and sys.path.insert(0, d); import contenders; print(contenders.load_kestrel()[1])')
dso=$(basename "$so")
echo "module: $so"

case "$tool" in
perf)
  n="${2:-1000000}"; calls="${3:-20}"
  fifo=$(mktemp -d)
  trap 'rm -rf "$fifo"' EXIT
  mkfifo "$fifo/ctl" "$fifo/ack"
  echo "== perf stat: $calls calls on $workload, n=$n"
  perf stat -e task-clock,page-faults,cycles,instructions,branches,branch-misses,cache-misses \
    --control "fifo:$fifo/ctl,$fifo/ack" -D -1 -- \
    "$py" bench/profile_w1.py --n "$n" --calls "$calls" --workload "$workload" --perf-control "$fifo/ctl,$fifo/ack" 2>&1 \
    | grep -v '^$' | grep -v 'Events disabled\|Events enabled'
  echo "== perf record (cpu-clock): share of the timed loop's samples"
  perf record -q -e cpu-clock -F 2000 -g -o "$out/perf.data" \
    --control "fifo:$fifo/ctl,$fifo/ack" -D -1 -- \
    "$py" bench/profile_w1.py --n "$n" --calls "$calls" --workload "$workload" --perf-control "$fifo/ctl,$fifo/ack" \
    2>&1 | grep -v 'Events disabled\|Events enabled' || true
  echo "-- by shared object"
  perf report -i "$out/perf.data" --no-children --sort dso --stdio -q -g none 2>/dev/null \
    | grep -v '^$' | head -12
  echo "-- top functions (self time, all objects)"
  perf report -i "$out/perf.data" --no-children --sort dso,symbol --stdio -q -g none \
    --percent-limit 0.5 2>/dev/null | grep -v '^$' | head -40
  echo "-- top functions of $dso (share of all samples in the loop)"
  perf report -i "$out/perf.data" --no-children --dsos "$dso" --sort symbol --stdio -q -g none \
    2>/dev/null | grep -v '^$' | head -25
  echo "-- hottest source lines of $dso (innermost inlined location)"
  perf report -i "$out/perf.data" --no-children --dsos "$dso" --sort srcline --stdio -q -g none \
    2>/dev/null | "$py" bench/hotspots.py 25
  echo "profile data: $out/perf.data (perf report -i $out/perf.data)"
  ;;
callgrind)
  n="${2:-200000}"; calls="${3:-2}"
  echo "== callgrind: $calls calls on $workload, n=$n (instructions, collected only in the loop)"
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/callgrind.out" \
    "$py" bench/profile_w1.py --n "$n" --calls "$calls" --workload "$workload" --callgrind 2>&1 | grep -v '^==' || true
  callgrind_annotate "$out/callgrind.out" 2>/dev/null | sed -n '1,/^-- Auto-annotated/p' \
    | grep -v 'Auto-annotated' | head -50
  total=$(callgrind_annotate "$out/callgrind.out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/callgrind-floor.out" \
    "$py" bench/profile_w1.py --n "$n" --calls "$calls" --workload "$workload" --callgrind --floor \
    >/dev/null 2>&1
  floor=$(callgrind_annotate "$out/callgrind-floor.out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  echo "instructions per item: module $(( total / (n * calls) )), floor $(( floor / (n * calls) ))"
  echo "profile data: $out/callgrind.out (callgrind_annotate $out/callgrind.out)"
  ;;
*)
  echo "usage: bash bench/profile.sh [perf|callgrind|auto] [N] [CALLS] [WORKLOAD]" >&2
  exit 2
  ;;
esac
