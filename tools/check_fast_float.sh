#!/usr/bin/env bash
# Builds both modules against the other fast_float release line than the
# system's (Debian 12 ships 3.9, Debian 13 ships 8.x; the modules must give
# the same results with both) and runs, on that build, the tests that read
# numbers: fast_float only turns a number's digits into a double, so only
# they can tell the lines apart.
#
#   bash tools/check_fast_float.sh [3.9|8.0] [pytest arguments...]
#
# What runs by default (reading_tests below), and why:
#   tests/core, tests/columns   the number grammar, the decimal test vectors,
#                               every route of both modules against the
#                               pure-Python reference and each other, bit for bit
#   tests/package: the reading of texts against a Fraction reference
#                               (compound, marked, qualified and shaped
#                               numbers, generated tags, numbers in columns)
#                               and normalize over every kind of column
# Not run here: the command line, Spark, Dask, the README and examples, the
# typing tests and the package's catalogue, units, errors and audit tests:
# they take their numbers from the same reader, already checked above, and
# test what fast_float does not touch. `make test` runs them.
#
# The headers come from that release's Debian package, downloaded once into
# build/fast_float-VERSION/ and used only when its SHA-256 is the one pinned
# below (the hash Debian's signed package index gives). The build
# (build/fast_float-VERSION/build) and its venv (.venv-fast-float) are this
# check's own; .venv is not touched.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/common.sh

declare -A url sha
url[3.9]=https://deb.debian.org/debian/pool/main/f/fast-float/libfast-float-dev_3.9.0-1_amd64.deb
sha[3.9]=2ec2a50472c2e99e3b5fdc776c2dca645ca760bac24c6624cc2a220db1b7d16d
url[8.0]=https://deb.debian.org/debian/pool/main/f/fast-float/libfast-float-dev_8.0.0-0.1_amd64.deb
sha[8.0]=db379bf3ebeff1796b746568d15b8a9557a8d2dc383e717a022144b42b368dd2

system=$(sed -n 's/^set(PACKAGE_VERSION "\([0-9]*\.[0-9]*\).*/\1/p' \
  /usr/lib/cmake/FastFloat/FastFloatConfigVersion.cmake 2>/dev/null || true)
if [ $# -gt 0 ] && [ -n "${url[$1]+set}" ]; then
  version=$1
  shift
elif [ "${system%%.*}" = 3 ]; then
  version=8.0
else
  version=3.9
fi
echo "fast_float: system ${system:-none}, checking against $version"

mkdir -p build
exec 9>build/.fast-float-lock  # one such build at a time in this tree
flock 9

venv=.venv-fast-float
side_venv "$venv"

dir=$PWD/build/fast_float-$version
deb=$dir/${url[$version]##*/}
if [ ! -f "$dir/root/.verified" ]; then
  mkdir -p "$dir"
  if [ ! -f "$deb" ]; then
    echo "fast_float: downloading ${url[$version]}"
    "$venv/bin/python" -c 'import sys, urllib.request; urllib.request.urlretrieve(sys.argv[1], sys.argv[2])' \
      "${url[$version]}" "$deb.part"
    mv "$deb.part" "$deb"
  fi
  if [ "$(sha256sum "$deb" | cut -d' ' -f1)" != "${sha[$version]}" ]; then
    echo "fast_float: $deb does not have the pinned SHA-256; removed" >&2
    rm -f "$deb"
    exit 1
  fi
  rm -rf "$dir/root"
  dpkg-deb -x "$deb" "$dir/root"
  touch "$dir/root/.verified"
fi
config=$dir/root/usr/lib/cmake/FastFloat

echo "fast_float: building against $config"
"$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
  -C cmake.define.FastFloat_DIR="$config" -C build-dir="$dir/build" .
grep -q -- "-isystem $dir/root/usr/include" "$dir/build/build.ninja" ||
  { echo "fast_float: the build did not use $dir/root/usr/include" >&2; exit 1; }

reading_tests=(tests/core tests/columns
               tests/package/test_texts_compound.py tests/package/test_texts_marks.py
               tests/package/test_texts_qualified.py tests/package/test_texts_shapes.py
               tests/package/test_tags_reference.py tests/package/test_numbers_in_columns.py
               tests/package/test_normalize.py)
[ $# -gt 0 ] || set -- "${reading_tests[@]}"
echo "fast_float: running pytest $* with fast_float $version"
test_passes "$venv/bin/python" "$@"
