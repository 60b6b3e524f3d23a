"""`python -m kestrel` and the `kestrel` command: the command line in a process of its own.

pyarrow imports numpy, whose OpenBLAS starts a thread per core that spins
for a while at start; the command does no linear algebra, and those
threads take cores from the column module's pool. In the command's own
process (not in a program that calls kestrel.cli.main) they are asked
for one, unless the caller's environment says otherwise.
"""

import os
import sys


def command() -> int:
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    from kestrel.cli import main

    return main()


if __name__ == "__main__":
    sys.exit(command())
