#!/usr/bin/env bash
# Prints the path of a working CPython 3.13 (with the interpreter lock), or
# explains on stderr what to install and exits 1.
set -u
ok() {
  "$1" -c 'import sys, sysconfig
assert sys.version_info[:2] == (3, 13)
assert not sysconfig.get_config_var("Py_GIL_DISABLED")' >/dev/null 2>&1
}
candidates=()
command -v python3.13 >/dev/null 2>&1 && candidates+=("$(command -v python3.13)")
if command -v pyenv >/dev/null 2>&1; then
  root=$(pyenv root 2>/dev/null)
  for p in "$root"/versions/3.13*/bin/python3.13; do candidates+=("$p"); done
fi
for p in "$HOME"/.pyenv/versions/3.13*/bin/python3.13; do candidates+=("$p"); done
candidates+=(/usr/bin/python3.13 /usr/local/bin/python3.13)
for c in "${candidates[@]}"; do
  if [ -x "$c" ] && ok "$c"; then echo "$c"; exit 0; fi
done
echo "No CPython 3.13 found (looked for python3.13 on PATH, under \`pyenv root\`/versions and /usr/bin/python3.13)." >&2
echo "Install one, e.g. 'apt-get install python3.13-dev python3.13-venv' or 'pyenv install 3.13'." >&2
exit 1
