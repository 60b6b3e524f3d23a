"""The one place where the optional libraries are imported (numpy, pyarrow,
pandas, polars, dask): none of them is needed to `import kestrel`, and each is
imported when a call first needs it.
"""

from __future__ import annotations

import importlib
import sys
from types import ModuleType


def optional(name: str) -> ModuleType | None:
    """The module `name`, or None when it is not installed."""
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def require(name: str, why: str, extra: str) -> ModuleType:
    """The module `name`, or an ImportError saying what needs it and the extra that installs it."""
    found = sys.modules.get(name)  # imported already (as on every call after the first): no import machinery
    if found is not None and not getattr(getattr(found, "__spec__", None), "_initializing", False):
        return found
    try:
        return importlib.import_module(name)
    except ImportError:
        raise ImportError(f"{why} needs {name}; install it, or kestrel[{extra}]") from None
