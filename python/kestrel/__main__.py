"""`python -m kestrel`: the same command line as `kestrel`."""

import sys

from kestrel.cli import main

sys.exit(main())
