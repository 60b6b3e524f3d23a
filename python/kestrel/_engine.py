"""The one importer of the compiled modules.

`core` is `_kestrel_core` (lists of str, one call; its face is fixed) and
`columns` is `_kestrel_columns` (Arrow, numpy and list columns on a thread
pool; the reason table). The rest of the package imports them from here, so
that how and where they are loaded is decided in one place.
"""

from __future__ import annotations

import _kestrel_columns as columns
import _kestrel_core as core

__all__ = ["columns", "core"]
