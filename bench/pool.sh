#!/usr/bin/env bash
# Builds bench/pool.cpp (the column pool's own costs) with the flags of the
# module and runs it; the table goes to stdout and bench/results/pool.txt.
#   bash bench/pool.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build/bench
g++ -std=c++20 -O2 -ffp-contract=off -pthread -Ikestrel_src bench/pool.cpp kestrel_src/columns/pool.cpp \
  -o build/bench/pool
{
  echo "# bash bench/pool.sh $*  ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) CPUs)"
  timeout 300 build/bench/pool "$@"
} | tee bench/results/pool.txt
