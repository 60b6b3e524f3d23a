"""The `kestrel` accessors of pandas and polars: ``series.kestrel.normalize("kg")`` and
``pl.col("w").kestrel.normalize("kg")`` (and ``polars_series.kestrel.normalize("kg")``).

They are registered whenever the library is present, without `import kestrel`
importing it: at once when it is already imported, and otherwise right after it
is first imported, by a finder on `sys.meta_path` that only watches for the
names "pandas" and "polars" and hands everything else on. The finder lets the
usual finders find the module and runs the registration after the module's own
code; a registration that fails leaves the import as it was.
"""

from __future__ import annotations

import sys
from collections.abc import Callable, Sequence
from types import ModuleType
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from importlib.machinery import ModuleSpec


class SeriesAccessor:
    """``series.kestrel``: `kestrel.normalize` on a pandas Series (or a polars Series), same keywords."""

    def __init__(self, series: Any) -> None:
        self._series = series

    def normalize(self, to: str, **options: Any) -> Any:
        """`kestrel.normalize(series, to, **options)`: a float64 Series with the same index and name."""
        from kestrel.normalize import normalize

        return normalize(self._series, to, **options)


class ExprNamespace:
    """``pl.col("w").kestrel``: the expression of `kestrel.polars.normalize`, same keywords."""

    def __init__(self, expr: Any) -> None:
        self._expr = expr

    def normalize(self, to: str, **options: Any) -> Any:
        """`kestrel.polars.normalize(expr, to, **options)`: a Float64 expression with the name of `expr`."""
        from kestrel.polars import normalize

        return normalize(self._expr, to, **options)


def _pandas(pd: ModuleType) -> None:
    pd.api.extensions.register_series_accessor("kestrel")(SeriesAccessor)


def _polars(pl: ModuleType) -> None:
    pl.api.register_expr_namespace("kestrel")(ExprNamespace)
    pl.api.register_series_namespace("kestrel")(SeriesAccessor)


#: What to register, by the name of the library it goes into.
REGISTRATIONS: dict[str, Callable[[ModuleType], None]] = {"pandas": _pandas, "polars": _polars}
_registered: set[str] = set()


def _register(name: str, module: ModuleType) -> None:
    if name in _registered:
        return
    _registered.add(name)
    try:
        REGISTRATIONS[name](module)
    except Exception:  # an unusual version of the library: no accessor, and its import unharmed
        pass
    if len(_registered) == len(REGISTRATIONS) and _FINDER in sys.meta_path:
        sys.meta_path.remove(_FINDER)


class _AfterImport:
    """Registers the accessors of a library right after its first import."""

    def find_spec(self, fullname: str, path: Sequence[str] | None, target: ModuleType | None = None,
                  ) -> ModuleSpec | None:
        if fullname not in REGISTRATIONS or fullname in _registered:
            return None
        for finder in sys.meta_path:
            if finder is self or not hasattr(finder, "find_spec"):
                continue
            spec: ModuleSpec | None = finder.find_spec(fullname, path, target)
            if spec is not None:
                break
        else:
            return None
        loader: Any = spec.loader
        run = getattr(loader, "exec_module", None)
        if run is None:
            return spec

        def exec_module(module: ModuleType) -> None:
            run(module)
            _register(fullname, module)

        loader.exec_module = exec_module  # this spec's own loader (a new one per find)
        return spec


_FINDER = _AfterImport()


def register() -> None:
    """Registers the accessors of the libraries already imported, and watches for the others."""
    for name in REGISTRATIONS:
        module = sys.modules.get(name)
        if module is not None and not getattr(getattr(module, "__spec__", None), "_initializing", False):
            _register(name, module)
    if any(name not in _registered for name in REGISTRATIONS) and _FINDER not in sys.meta_path:
        sys.meta_path.insert(0, _FINDER)
