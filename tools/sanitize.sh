#!/usr/bin/env bash
# Builds _kestrel_core and _kestrel_columns with AddressSanitizer and
# UndefinedBehaviorSanitizer (g++, KESTREL_SANITIZE=ON, build dir build/asan),
# installs them into their own venv .venv-asan (same CPython as .venv) with
# the test tools, and runs the
# whole test suite with the sanitizer runtimes preloaded into the
# interpreter. Fails when a test fails or when any sanitizer report appears,
# in the test process or in any child process a test starts.
#
#   bash tools/sanitize.sh [pytest arguments...]    (default: tests/)
#
# Settings, and why:
#   detect_leaks=0          CPython does not free all its memory at exit, and
#                           LeakSanitizer suppressions match any frame of an
#                           allocation's stack, so none could be limited to the
#                           interpreter: every allocation of the module is made
#                           under interpreter frames too. Reference and memory
#                           leaks of the module are measured by tests/core/test_leaks.py;
#                           the plain C++ token code runs under LeakSanitizer in
#                           the fuzzer (fuzz/run.sh).
#   allocator_may_return_null=1
#                           a failed allocation returns null as it does without
#                           the sanitizer, so the module's own handling of memory
#                           exhaustion is what runs (not a sanitizer report).
#   PYTHONMALLOC=malloc     the interpreter's objects come from malloc, so reads
#                           and writes past a Python buffer are caught too (all
#                           tests but the leak tests, core/test_leaks.py and
#                           columns/test_leaks.py, which measure the interpreter's
#                           own allocator and run in a second pass).
#   log_path                each process writes its reports to build/asan/reports/;
#                           any file there fails the run.
#   KESTREL_SANITIZED=1     tests that cannot run under the sanitizer skip on it.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/common.sh

venv=.venv-asan

mkdir -p build
exec 9>build/.sanitize-lock   # one sanitizer build at a time in this tree
flock 9

side_venv "$venv"

# The CMake preset "asan" (CMakePresets.json); scikit-build-core passes a
# build type of its own, so the preset's is given again. The preset builds
# at -O1 -g1: the level the sanitizers' authors advise, with every access
# still instrumented, and line tables, all that a report's stack trace
# needs; -O2 -g took twice as long to compile the column kernel's copies.
echo "sanitize: building with -fsanitize=address,undefined into build/asan"
"$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
  -C cmake.args=--preset=asan -C cmake.build-type=RelWithDebInfo -C build-dir=build/asan .

# The interpreter is not built with the sanitizer, so its runtime must be
# loaded first, before the module that needs it.
libasan=$(g++ -print-file-name=libasan.so)
libubsan=$(g++ -print-file-name=libubsan.so)
for lib in "$libasan" "$libubsan"; do
  [ -e "$lib" ] || { echo "sanitize: $lib not found (g++ sanitizer runtimes missing)" >&2; exit 1; }
done
for module in _kestrel_core _kestrel_columns; do
  so=$("$venv/bin/python" -c "import importlib.util as u; print(u.find_spec('$module').origin)")
  [[ "$(ldd "$so")" == *libasan* ]] || { echo "sanitize: $so is not linked with AddressSanitizer" >&2; exit 1; }
done

reports=$PWD/build/asan/reports
rm -rf "$reports"
mkdir -p "$reports"
export KESTREL_SANITIZED=1
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:exitcode=86:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87:log_path=$reports/ubsan"

# The C++ test programs of the same build, linked with the sanitizers.
if [ $# -eq 0 ]; then
  echo "sanitize: running the C++ test programs (ctest) under ASan+UBSan"
  "$venv/bin/ctest" --test-dir build/asan --output-on-failure -j "$(nproc)" >"$reports/../ctest.log" 2>&1 ||
    { tail -40 "$reports/../ctest.log" >&2; echo "sanitize: the C++ test programs failed" >&2; exit 1; }
fi

# The suite's passes (test_passes in tools/common.sh: pytest-xdist workers,
# then the serial tests) under the sanitizer runtimes; extra variables go
# first. A worker under the sanitizers holds more memory (its allocator's
# quarantine): 2 GB each is counted for the worker count.
run_pytest() {
  test_prefix=(env "$@" LD_PRELOAD="$libasan $libubsan${LD_PRELOAD:+ $LD_PRELOAD}")
  test_worker_mb=2000
  test_passes "$venv/bin/python" "${args[@]}"
}
rc=0
set +e
if [ $# -gt 0 ]; then
  args=("$@")
  echo "sanitize: running pytest $* under ASan+UBSan"
  run_pytest PYTHONMALLOC=malloc || rc=$?
else
  # The leak tests measure memory growth, which only means something with the
  # interpreter's own allocator (the sanitizer's malloc keeps freed blocks in
  # quarantine and never reuses addresses soon): they run in a second pass
  # without PYTHONMALLOC=malloc, still under both sanitizers.
  leak_tests=(tests/core/test_leaks.py tests/columns/test_leaks.py)
  args=(tests/ "${leak_tests[@]/#/--ignore=}")
  echo "sanitize: running pytest tests/ (all but the leak tests) under ASan+UBSan, PYTHONMALLOC=malloc"
  run_pytest PYTHONMALLOC=malloc || rc=$?
  args=("${leak_tests[@]}")
  echo "sanitize: running pytest ${leak_tests[*]} under ASan+UBSan, interpreter allocator"
  run_pytest -u PYTHONMALLOC || { r=$?; [ "$rc" -ne 0 ] || rc=$r; }
fi
set -e

found=$(find "$reports" -type f -size +0 | sort)
if [ -n "$found" ]; then
  echo "sanitize: SANITIZER REPORTS ($(echo "$found" | wc -l) files in $reports):" >&2
  for f in $found; do
    echo "---- $f" >&2
    head -60 "$f" >&2
  done
  exit 1
fi
if [ "$rc" -ne 0 ]; then
  echo "sanitize: pytest failed (exit $rc) under the sanitizers; no sanitizer report" >&2
  exit "$rc"
fi
echo "sanitize: all tests passed, 0 sanitizer reports"
