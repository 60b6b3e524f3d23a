#!/usr/bin/env bash
# `make bench-cli`: installs the benchmark-only dependencies (the `bench`
# extra of pyproject.toml) into .venv when missing, then runs the command-line
# benchmark alone. Arguments go to cli.py (e.g. --rows N, --flat-rows N).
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
exec "$py" bench/cli.py "$@"
