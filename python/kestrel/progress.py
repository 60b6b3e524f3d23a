"""A one-line progress bar for the command line, drawn on standard error.

It stays silent for the first second, so quick runs print nothing, and redraws
at most ten times a second after that. `close` wipes the line.
"""

from __future__ import annotations

import time
from collections.abc import Callable
from typing import TextIO

WIDTH = 30


def _count(n: float) -> str:
    for limit, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if n >= limit:
            return f"{n / limit:.1f}{suffix}"
    return str(int(n))


class Progress:
    """Progress of `done` out of `total` units of work (total None: unknown)."""

    def __init__(
        self,
        stream: TextIO,
        total: int | None,
        *,
        what: str = "bytes",
        delay: float = 1.0,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self._stream = stream
        self._total = total
        self._what = what
        self._delay = delay
        self._clock = clock
        self._start = clock()
        self._last_draw: float | None = None
        self._drawn = False

    def update(self, done: int) -> None:
        """Record that `done` units are finished; draw when it is time to."""
        now = self._clock()
        if now - self._start < self._delay:
            return
        if self._last_draw is not None and now - self._last_draw < 0.1:
            return
        self._last_draw = now
        self._stream.write("\r" + self.line(done, now - self._start))
        self._stream.flush()
        self._drawn = True

    def line(self, done: int, elapsed: float) -> str:
        """The text of the bar for `done` units after `elapsed` seconds."""
        if self._total:
            share = min(done / self._total, 1.0)
            filled = round(share * WIDTH)
            bar = "#" * filled + "-" * (WIDTH - filled)
            return f"kestrel [{bar}] {share:4.0%} {_count(done)}/{_count(self._total)} {self._what} {elapsed:.0f}s"
        return f"kestrel {_count(done)} {self._what} {elapsed:.0f}s"

    def close(self) -> None:
        """Erase the bar if it was ever drawn."""
        if self._drawn:
            self._stream.write("\r\x1b[K")
            self._stream.flush()
            self._drawn = False
