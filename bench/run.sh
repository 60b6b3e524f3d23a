#!/usr/bin/env bash
# `make bench`: installs the benchmark-only dependencies (the `bench` extra
# of pyproject.toml: pandas, polars, pint, matplotlib) into .venv when
# missing, builds the floor extension, then runs the suite.
# Arguments go to bench.py (e.g. --quick, --skip memory).
set -euo pipefail
cd "$(dirname "$0")/.."
py=.venv/bin/python
mapfile -t extra < <("$py" -c 'import tomllib
for req in tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["bench"]:
    print(req)')
missing=()
for req in "${extra[@]}"; do
  name="${req%%[<>=!~ ;[]*}"
  "$py" -c "import importlib.util, sys; sys.exit(importlib.util.find_spec('$name') is None)" \
    || missing+=("$req")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: installing ${missing[*]} into .venv"
  "$py" -m pip install -q --disable-pip-version-check "${missing[@]}"
fi
bash bench/floor/build.sh "$py"
case " $* " in *" --quick "*) "$py" bench/columns.py --quick ;; *) "$py" bench/columns.py ;; esac
case " $* " in *" --quick "*) "$py" bench/audit.py --quick ;; *) "$py" bench/audit.py ;; esac
case " $* " in *" --quick "*) "$py" bench/exact.py --quick ;; *) "$py" bench/exact.py ;; esac
exec "$py" bench/bench.py "$@"
