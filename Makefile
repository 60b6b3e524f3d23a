# Entry points: `make test` and `make demo` set everything up on a fresh
# machine; `make lint` runs ruff and `make ctest` the C++ test programs;
# `make bench`, `make sanitize`, `make fuzz` and `make check-fast-float`
# run the deeper checks; `make tsan` runs the threaded code under
# ThreadSanitizer.
SHELL := /bin/bash
PY := .venv/bin/python
SOURCES := $(shell find kestrel_src python -type f) pyproject.toml CMakeLists.txt
STAMP := .venv/.kestrel-built

.PHONY: setup test lint format ctest demo bench bench-columns bench-cli sanitize tsan fuzz check-fast-float clean

setup: $(STAMP)

$(STAMP): $(SOURCES) tools/setup.sh tools/common.sh
	bash tools/setup.sh
	touch $@

# The suite in two passes: over pytest-xdist workers, then the serial tests
# (tools/test.sh).
test: setup
	bash tools/test.sh

# ruff over the Python code and clang-format over the C++ code (both in CI);
# `make format` rewrites the C++ files in clang-format's layout.
lint: setup
	bash tools/lint.sh

format: setup
	bash tools/lint.sh --fix

# The C++ test programs through ctest, in the build directory of `make setup`
# (the test suite also runs them).
ctest: setup
	.venv/bin/ctest --test-dir build/$$($(PY) -c 'import sys, sysconfig; t = "cp%d%d" % sys.version_info[:2]; print(f"{t}-{t}-" + sysconfig.get_platform().replace("-", "_").replace(".", "_"))') --output-on-failure

# kestrel.normalize on the temperature column of the sample, then the command
# line on its weight column, with the report of what it set aside.
demo: setup
	$(PY) examples/demo.py
	@echo
	.venv/bin/kestrel examples/measurements.csv -c weight:kg -u examples/parcels.units.json -e nan --report

bench: setup
	bash bench/run.sh

bench-columns: setup
	bash bench/columns.sh

# The command line end to end on a generated 10,000,000-row CSV beside DuckDB and polars,
# and its peak memory at 10M and 40M rows (some minutes, a few GB of disk).
bench-cli: setup
	bash bench/cli.sh

sanitize: setup
	bash tools/sanitize.sh

tsan: setup
	bash tools/tsan.sh

fuzz: setup
	bash fuzz/run.sh

check-fast-float: setup
	bash tools/check_fast_float.sh

clean:
	rm -rf build .venv .venv-* dist *.egg-info
