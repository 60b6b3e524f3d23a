#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, -fsanitize=fuzzer,address,undefined)
# into fuzz/build/ and runs each for a bounded time, starting from the seeds
# in fuzz/corpus/<name>/. Exits non-zero when a fuzzer finds an input that
# crashes, trips a sanitizer or breaks an invariant; the input is kept in
# fuzz/build/artifacts/ (replay it: fuzz/build/fuzz_<name> <file>).
#
#   bash fuzz/run.sh          about 120 s of fuzzing in all (FUZZ_SECONDS=N to change)
#   bash fuzz/run.sh --ci     a short pass of about 20 s
#   bash fuzz/run.sh --planted  the exact fuzzer alone on an engine with a
#                             planted rounding bug (KESTREL_PLANTED_BUG), in
#                             fuzz/build-planted/: it must find it (exit 0 when it does)
#   bash fuzz/run.sh --planted offset   the same with a bug planted in the
#                             plain rows' offset formula, in fuzz/build-planted-offset/
#
# When run as root it installs what it needs from Debian (clang, its
# libFuzzer runtime, the fast_float and dragonbox headers).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/common.sh

fuzzers=(token marks arrow exact)
total=${FUZZ_SECONDS:-}
planted=
build=fuzz/build
if [ "${1:-}" = --ci ]; then
  total=${total:-20}
elif [ "${1:-}" = --planted ]; then
  fuzzers=(exact)
  if [ "${2:-}" = offset ]; then
    planted=-DKESTREL_PLANTED_BUG=2
    build=fuzz/build-planted-offset
  else
    planted=-DKESTREL_PLANTED_BUG=1
    build=fuzz/build-planted
  fi
  total=${total:-60}
elif [ -n "${1:-}" ]; then
  echo "usage: bash fuzz/run.sh [--ci | --planted [offset]]   (FUZZ_SECONDS=N sets the total time)" >&2
  exit 2
fi
total=${total:-120}

mkdir -p "$build"

# ---- tools -------------------------------------------------------------
mapfile -t missing < <(missing_debs "${build_debs[@]}")
command -v clang++ >/dev/null || missing+=(clang)
[ ${#missing[@]} -eq 0 ] || install_debs fuzz "${missing[@]}"

# clang links libFuzzer only when its runtime package is there.
links_fuzzer() {
  echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' >"$build/probe.cpp"
  clang++ -fsanitize=fuzzer,address,undefined "$build/probe.cpp" -o "$build/probe" >/dev/null 2>&1
}
if ! links_fuzzer; then
  major=$(clang++ -dumpversion | cut -d. -f1)
  install_debs fuzz "libclang-rt-$major-dev"
  links_fuzzer || { echo "fuzz: clang++ cannot link -fsanitize=fuzzer" >&2; exit 1; }
fi
rm -f "$build/probe" "$build/probe.cpp"

dragonbox_h=$(ls -d /usr/include/dragonbox-*/dragonbox/dragonbox.h 2>/dev/null | sort -V | tail -1 || true)
[ -n "$dragonbox_h" ] || { echo "fuzz: dragonbox headers not found under /usr/include" >&2; exit 1; }
dragonbox_inc=$(dirname "$(dirname "$dragonbox_h")")
dragonbox_lib=$(ls /usr/lib/*/libdragonbox_to_chars.a 2>/dev/null | head -1 || true)

# ---- build -------------------------------------------------------------
# The code under test gets libFuzzer's coverage instrumentation; the harness
# (its models and oracles) only the sanitizers, so that coverage follows the
# token code and the harness's own branches do not crowd the corpus.
common=(-std=c++20 -O1 -g -fno-omit-frame-pointer
        -fsanitize=address,undefined -fno-sanitize-recover=undefined
        -Ikestrel_src -I"$dragonbox_inc")
# The engine's objects every harness links, compiled once for all of them
# (again only after the engine or this script changed).
engine_objects=("$build/token.o" "$build/marks.o" "$build/exact.o")
if [ ! -f "$build/.engine-built" ] ||
   [ -n "$(find kestrel_src/engine/*.cpp kestrel_src/engine/*.hpp fuzz/run.sh -newer "$build/.engine-built" 2>/dev/null)" ]; then
  echo "fuzz: building the engine's objects"
  clang++ "${common[@]}" -fsanitize=fuzzer-no-link -c kestrel_src/engine/token.cpp -o "$build/token.o" &
  clang++ "${common[@]}" -fsanitize=fuzzer-no-link -c kestrel_src/engine/marks.cpp -o "$build/marks.o" &
  clang++ "${common[@]}" $planted -fsanitize=fuzzer-no-link -c kestrel_src/engine/exact.cpp -o "$build/exact.o" &
  for job in $(jobs -p); do wait "$job"; done
  touch "$build/.engine-built"
fi
for name in "${fuzzers[@]}"; do
  bin=$build/fuzz_$name
  # The code a fuzzer tests beyond the engine's, instrumented like it.
  tested=()
  inputs=(fuzz/fuzz_$name.cpp kestrel_src/engine/*.cpp kestrel_src/engine/*.hpp fuzz/run.sh)
  case $name in
    arrow)
      tested=(kestrel_src/columns/arrow_texts.cpp)
      inputs+=(kestrel_src/columns/arrow_*.?pp kestrel_src/columns/texts.hpp) ;;
  esac
  if [ ! -x "$bin" ] || [ -n "$(find "${inputs[@]}" -newer "$bin" 2>/dev/null)" ]; then
    echo "fuzz: building $bin"
    clang++ "${common[@]}" $planted -c "fuzz/fuzz_$name.cpp" -o "$build/fuzz_$name.o"
    objects=()
    for src in "${tested[@]}"; do
      obj=$build/$(basename "${src%.cpp}").o
      clang++ "${common[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
      objects+=("$obj")
    done
    clang++ "${common[@]}" -fsanitize=fuzzer "$build/fuzz_$name.o" "${engine_objects[@]}" \
      "${objects[@]}" ${dragonbox_lib:+"$dragonbox_lib"} -o "$bin"
  fi
done

# ---- run ---------------------------------------------------------------
per=$(( total / ${#fuzzers[@]} ))
[ "$per" -ge 1 ] || per=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for name in "${fuzzers[@]}"; do
  work=$build/corpus/$name   # grows between runs; the seeds stay untouched
  mkdir -p "$work" "$build/artifacts"
  log=$build/$name.log
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  echo "fuzz: $name for ${per}s (log: $log)"
  start=$(date +%s)
  touch "$build/.started-$name"
  set +e
  "$build/fuzz_$name" "$work" "fuzz/corpus/$name" "${dict[@]}" \
    -max_total_time="$per" -max_len=2048 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" >"$log" 2>&1
  rc=$?
  set -e
  secs=$(( $(date +%s) - start ))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -oE 'cov: [0-9]+' || true)
  echo "fuzz: $name: ${execs:-?} executions in ${secs}s, ${cov:-cov: ?}, corpus $(ls "$work" | wc -l) files"
  if [ "$rc" -ne 0 ]; then
    echo "fuzz: $name FOUND A PROBLEM (exit $rc); last lines of $log:" >&2
    grep -A40 -E '^\*\*\* (token|marks|arrow|exact) invariant|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' "$log" | head -80 >&2 || tail -40 "$log" >&2
    find "$build/artifacts" -name "$name-*" -newer "$build/.started-$name" | sed 's/^/fuzz: input kept in /' >&2
    status=1
  fi
done
if [ -n "$planted" ]; then
  # The planted bug must be found: a clean run is the failure here.
  [ "$status" -ne 0 ] && { echo "fuzz: the planted bug was found"; exit 0; }
  echo "fuzz: the planted bug was NOT found" >&2
  exit 1
fi
exit $status
