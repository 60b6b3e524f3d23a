#!/usr/bin/env bash
# `make bench`: installs the bench extra (bench/extra.sh), builds the floor
# extension, then runs the suite.
# Arguments go to bench.py (e.g. --quick, --skip memory).
set -euo pipefail
source "$(dirname "$0")/extra.sh"
bash bench/floor/build.sh "$py"
case " $* " in *" --quick "*) "$py" bench/columns.py --quick ;; *) "$py" bench/columns.py ;; esac
case " $* " in *" --quick "*) "$py" bench/audit.py --quick ;; *) "$py" bench/audit.py ;; esac
case " $* " in *" --quick "*) "$py" bench/exact.py --quick ;; *) "$py" bench/exact.py ;; esac
exec "$py" bench/bench.py "$@"
