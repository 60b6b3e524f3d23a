#!/usr/bin/env bash
# `make bench-columns`: installs the benchmark-only dependencies (the `bench`
# extra of pyproject.toml) into .venv when missing, then runs the column
# benchmark alone. Arguments go to columns.py (e.g. --quick, --skip memory).
set -euo pipefail
cd "$(dirname "$0")/.."
py=.venv/bin/python
mapfile -t missing < <("$py" -c 'import importlib.util, re, tomllib
for req in tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["bench"]:
    if importlib.util.find_spec(re.split(r"[<>=!~ ;\[]", req)[0]) is None:
        print(req)')
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: installing ${missing[*]} into .venv"
  "$py" -m pip install -q --disable-pip-version-check "${missing[@]}"
fi
# The exact rounding's cost against the step formula, on the column and list routes.
case " $* " in *" --quick "*) "$py" bench/exact.py --quick ;; *) "$py" bench/exact.py ;; esac
exec "$py" bench/columns.py "$@"
