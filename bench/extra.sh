# Sourced by the benchmark scripts (bench/columns.sh, bench/cli.sh): goes to
# the repository's root and installs into .venv the benchmark-only
# dependencies (the `bench` extra of pyproject.toml) that are missing.
cd "$(dirname "${BASH_SOURCE[0]}")/.."
py=.venv/bin/python
mapfile -t missing < <("$py" -c 'import importlib.util, re, tomllib
for req in tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["bench"]:
    if importlib.util.find_spec(re.split(r"[<>=!~ ;\[]", req)[0]) is None:
        print(req)')
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: installing ${missing[*]} into .venv"
  "$py" -m pip install -q --disable-pip-version-check "${missing[@]}"
fi
