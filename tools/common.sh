# Shared by the set-up scripts (sourced, not run): the build and test tools
# that every venv of the project gets, and how a second venv is made on the
# same CPython as .venv.

# The build tools and the test extra of pyproject.toml.
build_tools=("scikit-build-core>=0.10" "cmake>=3.18" ninja
             "pytest>=8" "hypothesis>=6" "numpy>=2" "mypy>=1.10")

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
