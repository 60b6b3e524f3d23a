#!/usr/bin/env bash
# Builds the bench reader (reader.cpp) into bench/reader/build/ as a plain
# shared library, loaded with ctypes by bench/kernel_ab.py. Compiled for
# x86-64-v3 when this CPU has it (the kernel's copy that runs here), with
# the release flags of the module. Rebuilds only when reader.cpp is newer.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$here/build/libkestrel_bench_reader.so"
mkdir -p "$here/build"
arch=()
if grep -qw avx2 /proc/cpuinfo 2>/dev/null && grep -qw bmi2 /proc/cpuinfo; then arch=(-march=x86-64-v3); fi
if [ ! -f "$out" ] || [ "$here/reader.cpp" -nt "$out" ]; then
  ${CXX:-g++} -std=c++20 -O3 -DNDEBUG -g -fPIC -shared -Wall -Wextra "${arch[@]}" "$here/reader.cpp" -o "$out"
  echo "reader: built $out" >&2
fi
echo "$out"
