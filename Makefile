# Entry points: `make test` and `make demo` set everything up on a fresh
# machine; `make bench`, `make sanitize` and `make fuzz` run the deeper checks.
SHELL := /bin/bash
PY := .venv/bin/python
SOURCES := $(shell find kestrel_src python -type f) pyproject.toml CMakeLists.txt
STAMP := .venv/.kestrel-built

.PHONY: setup test demo bench sanitize fuzz clean

setup: $(STAMP)

$(STAMP): $(SOURCES) tools/setup.sh
	bash tools/setup.sh
	touch $@

test: setup
	$(PY) -m pytest -q

demo: setup
	.venv/bin/kestrel examples/measurements.csv --column weight --to kg --errors nan
	$(PY) examples/demo.py

bench: setup
	bash bench/run.sh

sanitize: setup
	bash tools/sanitize.sh

fuzz: setup
	bash fuzz/run.sh

clean:
	rm -rf build .venv .venv-* dist *.egg-info
