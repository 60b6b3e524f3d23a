"""Kestrel: turn batches of free-text measurements into floats in one target unit.

    >>> import kestrel
    >>> kestrel.normalize(["12.5 kg", "3 lb", "none"], "g")
    [12500.0, 1360.77711, nan]

`normalize` does the work through the compiled core `_kestrel_core` for lists
and through `_kestrel_columns` for numpy, pyarrow, pandas and polars columns,
returning the kind it was given; `Reason` names the per-item reason codes;
`CATALOGUE` holds the built-in units and `choose` its other readings of
ambiguous names (imperial gallons, long tons, binary KB); `Unit` and `UnitTable` declare one's own;
`NormalizeError` reports a bad item under errors="raise".
"""

from __future__ import annotations

__version__ = "0.1.0"

from kestrel.audit import Report, audit
from kestrel.catalogue import CATALOGUE, choose
from kestrel.errors import NormalizeError, parse_tag
from kestrel.normalize import normalize
from kestrel.reasons import Reason
from kestrel.unitfile import UnitsFileError, load_units
from kestrel.units import CoreArguments, Unit, UnitTable

__all__ = [
    "CATALOGUE",
    "CoreArguments",
    "NormalizeError",
    "Reason",
    "Report",
    "Unit",
    "UnitTable",
    "UnitsFileError",
    "audit",
    "choose",
    "load_units",
    "normalize",
    "parse_tag",
    "__version__",
]
