#!/usr/bin/env bash
# `make bench-cli`: the command-line benchmark alone (bench/cli.py), with the
# bench extra installed. Arguments go to cli.py (e.g. --rows N, --flat-rows N).
set -euo pipefail
source "$(dirname "$0")/extra.sh"
exec "$py" bench/cli.py "$@"
