"""Kestrel: turn batches of free-text measurements into floats in one target unit.

    >>> import kestrel
    >>> kestrel.normalize(["12.5 kg", "3 lb", "none"], "g")
    [12500.0, 1360.77711, nan]

`normalize` does the work through the compiled core `_kestrel_core` for lists
and through `_kestrel_columns` for numpy, pyarrow, pandas and polars columns,
returning the kind it was given; `Reason` names the per-item reason codes;
`CATALOGUE` holds the built-in units and `choose` its other readings of
ambiguous names (imperial gallons, long tons, binary KB); `Unit` and `UnitTable` declare one's own;
`NormalizeError` reports a bad item under errors="raise"; `audit` sums up what
`normalize` makes of a column in a `Report`.

`import kestrel` loads only `normalize`'s face: every other name is imported
from its module when it is first used (the catalogue, the audit, the errors),
and `normalize` imports its routes at its first call. The pandas and polars
accessors (`series.kestrel.normalize`, `pl.col(...).kestrel.normalize`) are
registered when those libraries are imported (kestrel.accessors).
"""

from __future__ import annotations

__version__ = "0.1.0"

import importlib
from typing import TYPE_CHECKING

from kestrel import accessors as _accessors
from kestrel.normalize import normalize

if TYPE_CHECKING:
    from kestrel.catalogue import CATALOGUE, choose
    from kestrel.errors import NormalizeError, parse_tag
    from kestrel.reasons import Reason
    from kestrel.tally import Report, audit
    from kestrel.unitfile import UnitsFileError, load_units
    from kestrel.units import CoreArguments, Unit, UnitTable

#: The public names imported when first used, and the module of each.
_LAZY = {
    "CATALOGUE": "kestrel.catalogue",
    "choose": "kestrel.catalogue",
    "NormalizeError": "kestrel.errors",
    "parse_tag": "kestrel.errors",
    "Reason": "kestrel.reasons",
    "Report": "kestrel.tally",
    "audit": "kestrel.tally",
    "UnitsFileError": "kestrel.unitfile",
    "load_units": "kestrel.unitfile",
    "CoreArguments": "kestrel.units",
    "Unit": "kestrel.units",
    "UnitTable": "kestrel.units",
}


def __getattr__(name: str) -> object:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'kestrel' has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value  # found directly from now on
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_LAZY})


_accessors.register()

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
