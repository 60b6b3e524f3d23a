#!/usr/bin/env bash
# Runs kestrel's threaded code under ThreadSanitizer and fails on any report,
# in the tested process or in any child process it starts:
#
#   1. the C++ test programs of tests/cpp (CMakeLists.txt), as built and
#      with ThreadSanitizer; each run through ctest must pass. With --cpp
#      they are built through the CMake presets "cpp" (build/cpp) and
#      "tsan-cpp" (build/tsan-cpp), without Python. Otherwise they come from
#      builds that are made anyway, so that nothing is compiled twice: the
#      plain ones from `make setup`'s build (tools/setup.sh builds them beside
#      the modules, with the same flags as the preset "cpp"), the sanitized
#      ones from the module build of step 2 (the preset "tsan" builds them
#      too, with the same flags as "tsan-cpp");
#   2. column tests (tests/columns/test_*.py; skipped while there are none)
#      against the modules built with ThreadSanitizer (KESTREL_TSAN=ON, build
#      dir build/tsan) in their own venv .venv-tsan (same CPython as .venv),
#      with the sanitizer runtime preloaded into the interpreter. By default
#      only those that drive the pool from several sides (python_select
#      below: thread counts, concurrent callers, exit with a live pool),
#      which fit the CI's few minutes: the sanitizer makes conversions 20 to
#      50 times slower, and every column test together takes over 15 minutes.
#
#   bash tools/tsan.sh                      both steps
#   bash tools/tsan.sh --cpp                the C++ tests only
#   bash tools/tsan.sh --all                the C++ tests, then every column test
#   bash tools/tsan.sh [pytest arguments]   the C++ tests, then pytest on those
#                                           arguments
#
# The interpreter is not built with the sanitizer: it sees the interpreter
# lock (a mutex and condition variable, whose calls it intercepts) but none
# of the interpreter's own memory accesses, so it reports races in code
# built with it only, which is kestrel's. Settings, and why:
#   halt_on_error=1        the first report ends the process (exit 66).
#   log_path               each process writes its reports to
#                          build/tsan/reports/; any file there fails the run.
#   suppressions           tools/tsan.supp: libraries not built with the
#                          sanitizer whose own threads it misreads (polars).
#   ARROW_DEFAULT_MEMORY_POOL=system
#                          pyarrow allocates with malloc, which the sanitizer
#                          follows, instead of its bundled allocator, whose
#                          atomics it cannot see (it reports their use as
#                          races).
#   _RJEM_MALLOC_CONF=background_thread:false
#                          polars' bundled allocator starts a thread that
#                          crashes inside the sanitizer's allocator.
#   OPENBLAS_NUM_THREADS=1 numpy's BLAS threads are not what is tested here.
#   KESTREL_SANITIZED=1, KESTREL_TSAN=1
#                          tests that cannot run under the sanitizer skip on
#                          them: memory measurements, and threads started in
#                          a child forked from a process with threads (the
#                          sanitizer does not support them; the C++ pool test
#                          checks that case in its plain build).
#   KESTREL_FUZZ_EXAMPLES  10 unless set, for the property tests.
# Not in the default run: the Ctrl-C tests (under the sanitizer, SIGINT at
# times did not end the conversion within their minute, though by hand it
# does in about a second) and the fork tests, whose children start threads
# (the C++ pool test forks under the sanitizer).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/common.sh

# The C++ test programs are those of CMakeLists.txt (kestrel_cpp_test); a new
# one is a line there.

# The column tests of the default run, by name.
python_select=(tests/columns/test_reliability.py
               -k "thread_counts_give_the_same_bits or concurrent or exit")

mode=default
case "${1:-}" in
  --cpp) mode=cpp; shift ;;
  --all) mode=all; shift ;;
esac

mkdir -p build
exec 9>build/.tsan-lock   # one sanitizer build at a time in this tree
flock 9

# g++'s ThreadSanitizer runtime (libtsanN, and the link-time symlink of
# libgcc-N-dev).
libtsan=$(g++ -print-file-name=libtsan.so)
if [ ! -e "$libtsan" ]; then
  gcc_major=$(g++ -dumpversion | cut -d. -f1)
  install_debs tsan libtsan2 "libgcc-$gcc_major-dev"
  libtsan=$(g++ -print-file-name=libtsan.so)
  [ -e "$libtsan" ] || { echo "tsan: $libtsan not found after installing" >&2; exit 1; }
fi
libtsan=$(readlink -f "$libtsan")

reports=$PWD/build/tsan/reports
rm -rf "$reports"
mkdir -p "$reports"
tsan_options="halt_on_error=1:exitcode=66:second_deadlock_stack=1:log_path=$reports/tsan"

# check_reports WHAT: fails, showing them, when any process left a report.
check_reports() {
  local found
  found=$(find "$reports" -type f -size +0 | sort)
  [ -z "$found" ] && return 0
  echo "tsan: THREADSANITIZER REPORTS in $1 ($(echo "$found" | wc -l) files in $reports):" >&2
  for f in $found; do
    echo "---- $f" >&2
    head -80 "$f" >&2
  done
  exit 1
}

[ -x .venv/bin/cmake ] || bash tools/setup.sh
cmake=.venv/bin/cmake
ctest=.venv/bin/ctest
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# run_ctest NAME DIR: the C++ test programs of the build in DIR through ctest.
run_ctest() {
  local name=$1 dir=$2 rc=0
  env TSAN_OPTIONS="$tsan_options" timeout 600 "$ctest" --test-dir "$dir" --output-on-failure \
    >"$reports/../ctest-$name.log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    tail -40 "$reports/../ctest-$name.log" >&2
    echo "tsan: the C++ tests of $name ($dir) failed (exit $rc)" >&2
    check_reports "ctest --test-dir $dir"
    exit 1
  fi
  echo "tsan: $name: $(grep -E 'tests passed' "$reports/../ctest-$name.log")"
  check_reports "ctest --test-dir $dir"
}

# build_preset PRESET: configures and builds a CMake preset (the C++ tests only).
build_preset() {
  timeout 600 "$cmake" --preset "$1" >/dev/null
  timeout 600 "$cmake" --build --preset "$1" --parallel "$jobs" >/dev/null
}

if [ "$mode" = cpp ]; then
  echo "tsan: building the C++ test programs, plain and with -fsanitize=thread (CMake presets cpp, tsan-cpp)"
  build_preset cpp
  build_preset tsan-cpp
  run_ctest cpp build/cpp
  run_ctest tsan-cpp build/tsan-cpp
  echo "tsan: C++ tests passed, 0 reports"
  exit 0
fi

# The plain programs of `make setup`'s build (pyproject.toml's build-dir),
# built there when it has none.
plain=build/$(.venv/bin/python -c 'import sys, sysconfig; t = "cp%d%d" % sys.version_info[:2]; print(f"{t}-{t}-" + sysconfig.get_platform().replace("-", "_").replace(".", "_"))')
if [ ! -f "$plain/CTestTestfile.cmake" ] || ! grep -q "KESTREL_BUILD_TESTS:BOOL=ON" "$plain/CMakeCache.txt" 2>/dev/null; then
  echo "tsan: $plain has no C++ test programs; building them (CMake preset cpp)"
  build_preset cpp
  plain=build/cpp
fi
run_ctest plain "$plain"

# The column tests; memory measurements (the *leaks* files) mean nothing
# under the sanitizer's allocator.
mapfile -t column_tests < <(ls tests/columns/test_*.py 2>/dev/null | grep -v "leaks\|cpp_programs" || true)
if [ $# -gt 0 ]; then
  args=("$@")
elif [ ${#column_tests[@]} -eq 0 ] || { [ "$mode" = default ] && [ ! -e "${python_select[0]}" ]; }; then
  echo "tsan: no column tests yet: the Python step is skipped"
  build_preset tsan-cpp
  run_ctest tsan-cpp build/tsan-cpp
  echo "tsan: C++ tests passed, 0 reports"
  exit 0
elif [ "$mode" = all ]; then
  args=("${column_tests[@]}")
else
  args=("${python_select[@]}")
fi

venv=.venv-tsan
side_venv "$venv"
# The CMake preset "tsan"; scikit-build-core passes a build type of its own,
# so the preset's is given again.
echo "tsan: building the modules and the C++ test programs with -fsanitize=thread into build/tsan"
CMAKE_BUILD_PARALLEL_LEVEL=$jobs \
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
  -C cmake.args=--preset=tsan -C cmake.build-type=RelWithDebInfo -C build-dir=build/tsan .
for module in _kestrel_core _kestrel_columns; do
  so=$("$venv/bin/python" -c "import importlib.util as u; print(u.find_spec('$module').origin)")
  [[ "$(ldd "$so")" == *libtsan* ]] || { echo "tsan: $so is not linked with ThreadSanitizer" >&2; exit 1; }
done
run_ctest tsan build/tsan

echo "tsan: running pytest ${args[*]} under ThreadSanitizer"
rc=0
env TSAN_OPTIONS="$tsan_options:suppressions=$PWD/tools/tsan.supp" \
  ARROW_DEFAULT_MEMORY_POOL=system _RJEM_MALLOC_CONF=background_thread:false OPENBLAS_NUM_THREADS=1 \
  KESTREL_SANITIZED=1 KESTREL_TSAN=1 KESTREL_FUZZ_EXAMPLES="${KESTREL_FUZZ_EXAMPLES:-10}" \
  LD_PRELOAD="$libtsan${LD_PRELOAD:+ $LD_PRELOAD}" \
  timeout 3600 "$venv/bin/python" -m pytest -q -p no:cacheprovider "${args[@]}" || rc=$?
check_reports "pytest ${args[*]}"
if [ "$rc" -eq 5 ]; then
  echo "tsan: pytest selected no test (renamed tests? see python_select in $0)" >&2
  exit 1
fi
if [ "$rc" -ne 0 ]; then
  echo "tsan: pytest failed (exit $rc) under ThreadSanitizer; no report" >&2
  exit "$rc"
fi
echo "tsan: all tests passed, 0 reports"
