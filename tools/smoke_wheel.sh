#!/usr/bin/env bash
# Wheel smoke test: builds the wheel, installs it into a fresh venv outside the
# tree and checks what a user gets: the compiled module, its type stub, the
# kestrel package, kestrel.normalize and the command line with its exit codes.
# Needs .venv (make setup). Run from anywhere: bash tools/smoke_wheel.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/common.sh
root=$PWD
py=$root/.venv/bin/python

echo "smoke: building the wheel"
mkdir -p dist
rm -f dist/kestrel-*.whl
"$py" -m pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps -w dist/ .
wheel=$(ls dist/kestrel-*.whl)
echo "smoke: built $wheel"

"$py" - "$wheel" <<'EOF'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
wanted = ["kestrel/__init__.py", "kestrel/cli/__init__.py", "kestrel/cli/run.py", "kestrel/py.typed", "_kestrel_core-stubs/__init__.pyi"]
missing = [n for n in wanted if n not in names]
if not any(n.startswith("_kestrel_core.") and n.endswith(".so") for n in names):
    missing.append("_kestrel_core.*.so")
if not any(n.endswith(".dist-info/licenses/LICENSE") for n in names):
    missing.append("*.dist-info/licenses/LICENSE")
if missing:
    sys.exit(f"smoke: the wheel lacks {missing}")
EOF

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "smoke: installing into a fresh venv"
"$py" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check --no-index --no-deps "$root/$wheel"
cd "$work"  # nothing from the source tree is importable from here

"$work/venv/bin/python" - <<'EOF'
import math, sys
import _kestrel_core, kestrel
for module in (_kestrel_core, kestrel):
    assert module.__file__.startswith(sys.prefix), module.__file__
assert _kestrel_core.fast_fused_normalize(["12.5 kg"], {"kg": (1000.0, 0.0, None, None)}, 1.0, 0.0, 1, False, "kg") == [12500.0]
got = kestrel.normalize(["12.5 kg", "3 lb", "none"], "g")
assert got[:2] == [12500.0, 1360.77711] and math.isnan(got[2]), got
try:
    kestrel.normalize(["1 kg", "12 sacks"], "kg")
except kestrel.NormalizeError as error:
    assert str(error) == "item 1 (\"12 sacks\"): unknown unit 'sacks'", str(error)
else:
    raise AssertionError("no NormalizeError")
print("smoke: import and kestrel.normalize ok")
EOF

printf 'id,weight\n1,12.5 kg\n2,3 lb\n3,\n' > good.csv
printf 'id,weight\n1,12.5 kg\n2,12 sacks\n' > bad.csv
# The command line needs pyarrow (the cli extra): without it, it says how to get it.
set +e
hint=$("$work/venv/bin/kestrel" good.csv --column weight --to g 2>&1)
code=$?
set -e
[ "$code" = 1 ] && [[ "$hint" == *"pip install 'kestrel[cli]'"* ]] || { echo "smoke: no install hint without pyarrow: $code $hint"; exit 1; }
echo "smoke: installing the cli extra's pyarrow and numpy"
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check pyarrow numpy
expected=$'id,weight,weight_g\n1,12.5 kg,12500.0\n2,3 lb,1360.77711\n3,,'
out=$("$work/venv/bin/kestrel" good.csv --column weight --to g)
[ "$out" = "$expected" ] || { echo "smoke: unexpected output:"; echo "$out"; exit 1; }
out=$(printf '1 lb\n' | "$work/venv/bin/python" -m kestrel --to g)
[ "$out" = $'value,value_g\n1 lb,453.59237' ] || { echo "smoke: unexpected output: $out"; exit 1; }
status() { set +e; "$@" >/dev/null 2>&1; echo $?; set -e; }
[ "$(status "$work/venv/bin/kestrel" bad.csv -c weight -t kg)" = 1 ] || { echo "smoke: bad item must exit 1"; exit 1; }
[ "$(status "$work/venv/bin/kestrel" bad.csv -c weight -t kg --errors nan)" = 0 ] || { echo "smoke: --errors nan must exit 0"; exit 1; }
[ "$(status "$work/venv/bin/kestrel" bad.csv -c weight -t parsec)" = 2 ] || { echo "smoke: unknown unit must exit 2"; exit 1; }
echo "smoke: command line ok"

if "$py" -c 'import mypy' 2>/dev/null; then
  cat > typed.py <<'EOF'
import _kestrel_core
import kestrel
from typing import assert_type
assert_type(_kestrel_core.fast_fused_normalize(["1 kg"], {"kg": (1.0, 0.0, None, None)}, 1.0, 0.0, 0, False, "kg"), list[float])
assert_type(kestrel.normalize(["1 kg"], "g"), list[float])
EOF
  "$py" -m mypy --strict --no-error-summary --cache-dir "$work/mypy-cache" \
    --python-executable "$work/venv/bin/python" typed.py
  echo "smoke: mypy --strict finds the installed stub and package types"
fi
echo "smoke: all ok"
