"""Numbers whose conversion first runs an action: to change the list or the
unit table while the call converts its arguments, or to switch threads."""

from __future__ import annotations

from collections.abc import Callable


class FloatHook:
    """`__float__` runs `action`, then returns `value`."""

    def __init__(self, action: Callable[[], object], value: object = 1.0) -> None:
        self.action = action
        self.value = value

    def __float__(self) -> float:
        self.action()
        return self.value  # type: ignore[return-value]


class IndexHook:
    """`__index__` runs `action`, then returns `value`."""

    def __init__(self, action: Callable[[], object], value: int = 1) -> None:
        self.action = action
        self.value = value

    def __index__(self) -> int:
        self.action()
        return self.value
