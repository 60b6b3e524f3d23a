# Shared by the set-up scripts (sourced, not run): the Debian packages they
# need, the build and test tools that every venv of the project gets, and
# how a second venv is made on the same CPython as .venv.

# Every build of the modules uses g++. Left alone, scikit-build-core passes
# on the compiler the interpreter was built with, and CMake's default `c++`
# may be clang++ once clang is installed (the fuzzers install it); clang does
# not link the sanitizer runtimes into a shared module, and the sanitizer
# runs preload g++'s.
export CXX=g++

# The headers the module is built with.
build_debs=(libfast-float-dev libdragonbox-dev)

# missing_debs PACKAGE...: prints those of the packages not installed.
missing_debs() {
  local d
  for d in "$@"; do
    dpkg-query -W -f='${Status}' "$d" 2>/dev/null | grep -q 'install ok installed' || echo "$d"
  done
}

# install_debs WHO PACKAGE...: installs the packages with apt-get when run
# as root, else stops and says how (WHO prefixes the messages).
install_debs() {
  local who=$1
  shift
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "$who: installing $*"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
  else
    echo "$who: missing Debian packages: $* (run: sudo apt-get install $*)" >&2
    exit 1
  fi
}

# The build tools and the test extra of pyproject.toml.
build_tools=("scikit-build-core>=0.10" "cmake>=3.18" ninja
             "pytest>=8" "hypothesis>=6" "numpy>=2" "mypy>=1.10"
             "pyarrow>=15" "pandas>=2.2" "polars>=1" pandas-stubs pyarrow-stubs
             "dask[dataframe]>=2024.12" "distributed>=2024.12" "pint>=0.24" "pytest-xdist>=3.5")

# The linters of tools/lint.sh (.venv only), pinned so that every machine
# reads the code the same way.
lint_tools=("ruff==0.17.5" "clang-format==23.1.3")

# install_tools VENV: installs build_tools into VENV, again only after
# pyproject.toml changed.
install_tools() {
  local venv=$1 stamp=$1/.tools-installed
  if [ ! -f "$stamp" ] || [ pyproject.toml -nt "$stamp" ]; then
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
    "$venv/bin/python" -m pip install -q --disable-pip-version-check "${build_tools[@]}"
    touch "$stamp"
  fi
}

# side_venv VENV: VENV on the CPython of .venv (made again when it was made
# on another one), with the tools.
side_venv() {
  local venv=$1 base
  [ -x .venv/bin/python ] || bash tools/setup.sh
  base=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
  if [ ! -x "$venv/bin/python" ] ||
     [ "$("$venv/bin/python" -c 'import sys; print(sys._base_executable)' 2>/dev/null)" != "$base" ]; then
    echo "creating $venv with $base"
    rm -rf "$venv"
    "$base" -m venv "$venv"
  fi
  install_tools "$venv"
}

# The Spark face's tests need a Java runtime and pyspark; the set-up
# installs both into .venv's machine so that `make test` runs them there.
# Neither is needed to build or import kestrel: without them the Spark
# tests skip and say why.
spark_debs=(openjdk-17-jre-headless)
spark_tools=("pyspark>=4.1")

# install_spark VENV: Java (from Debian, when no `java` is on PATH and this
# runs as root) and pyspark into VENV, once.
install_spark() {
  local venv=$1 stamp=$1/.spark-installed
  [ -f "$stamp" ] && return 0
  if ! command -v java >/dev/null; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
      install_debs setup "${spark_debs[@]}"
    else
      echo "setup: no java on PATH, the Spark tests will skip (install ${spark_debs[*]})" >&2
    fi
  fi
  "$venv/bin/python" -m pip install -q --disable-pip-version-check "${spark_tools[@]}"
  touch "$stamp"
}

# ---- running the test suite ------------------------------------------------
# Every pass over the suite (make test, the fast_float check, the sanitizer
# pass) runs it the same way, in two pytest runs:
#   1. every test not marked serial, spread over worker processes by
#      pytest-xdist. --dist loadgroup sends all the tests of one xdist_group
#      (the Spark session, the Dask cluster, the shared mypy run) to one
#      worker, so what they share is started once; the rest go to whichever
#      worker is free.
#   2. the tests marked serial (their assertions time a child process's
#      response: Ctrl-C, exit with a live pool), one at a time, with no
#      worker beside them.

# test_workers [MB_PER_WORKER]: the worker count for pass 1, from the CPUs
# this process may run on (nproc honours taskset) and the memory available,
# MB_PER_WORKER (default 1200) for each; KESTREL_TEST_WORKERS overrides it.
test_workers() {
  local per=${1:-1200} cpus mem
  if [ -n "${KESTREL_TEST_WORKERS:-}" ]; then
    echo "$KESTREL_TEST_WORKERS"
    return
  fi
  cpus=$(nproc)
  mem=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo 2>/dev/null || echo 0)
  mem=$(( mem / per ))
  [ "$mem" -ge 1 ] || mem=1
  echo $(( cpus < mem ? cpus : mem ))
}

# test_passes PYTHON [PYTEST ARGUMENTS...]: both passes with PYTHON (its venv
# has pytest-xdist), on the given paths (default: testpaths, tests/). The
# words of the array test_prefix, when set, go before PYTHON (an env command
# for the sanitizer runs), and test_worker_mb sets the memory per worker.
# Returns the first failing pass's status; a serial pass that selects no test
# (a subset without any) is not a failure.
test_passes() {
  local py=$1 workers rc=0 serial_rc=0
  shift
  workers=$(test_workers "${test_worker_mb:-1200}")
  echo "tests: pass 1, $workers workers (pytest-xdist): pytest ${*:-tests/}"
  "${test_prefix[@]}" "$py" -m pytest -q -p no:cacheprovider -n "$workers" --dist loadgroup \
    -m "not serial" "$@" || rc=$?
  echo "tests: pass 2, the tests marked serial, one process"
  "${test_prefix[@]}" "$py" -m pytest -q -p no:cacheprovider -m serial "$@" || serial_rc=$?
  [ "$serial_rc" -eq 5 ] && serial_rc=0
  [ "$rc" -ne 0 ] && return "$rc"
  return "$serial_rc"
}
