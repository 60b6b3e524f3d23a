"""The one place where the optional libraries are imported (numpy, pyarrow,
pandas, polars, dask): none of them is needed to `import kestrel`, and each is
imported when a call first needs it.
"""

from __future__ import annotations

import importlib
from types import ModuleType


def optional(name: str) -> ModuleType | None:
    """The module `name`, or None when it is not installed."""
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def require(name: str, why: str, extra: str) -> ModuleType:
    """The module `name`, or an ImportError saying what needs it and the extra that installs it."""
    try:
        return importlib.import_module(name)
    except ImportError:
        raise ImportError(f"{why} needs {name}; install it, or kestrel[{extra}]") from None
