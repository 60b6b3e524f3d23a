#!/usr/bin/env bash
# Builds the benchmark-only floor extension into bench/floor/build/ with the
# given interpreter's headers and suffix (default: the project's .venv).
# Rebuilds only when floor.c is newer than the library.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
py="${1:-$here/../../.venv/bin/python}"
include=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
suffix=$("$py" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
out="$here/build/_bench_floor$suffix"
mkdir -p "$here/build"
if [ ! -f "$out" ] || [ "$here/floor.c" -nt "$out" ]; then
  ${CC:-gcc} -O3 -g -fPIC -shared -Wall -Wextra -I"$include" "$here/floor.c" -o "$out"
  echo "floor: built $out"
fi
