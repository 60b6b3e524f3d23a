"""The run's threads: batches read ahead on a thread of their own, and output written on another.

A run is a pipeline of three steps over batches: the reader (pyarrow's CSV
or Parquet reader), the conversion and the text or row groups of each batch
(on the calling thread, which alone uses the column module's pool), and
the writes to the output file. Each step runs on its own thread, with at
most `DEPTH` batches waiting between two steps, so that the steps overlap
and memory stays bounded by a few batches whatever the size of the input.
Order is kept: one thread per step, first in, first out.

A failure on the reader's or the writer's thread is raised on the calling
thread where the batch it belongs to would have been taken or written, so
that a run ends as it would with no threads: the batches before the
failing one are written, nothing after it. When the calling thread stops
(a failure, Ctrl-C, a signal), both threads are told to stop and joined.
Where no thread can be started (a memory limit leaves no room for its
stack), or `serial` is asked for, every step runs on the calling thread.
"""

from __future__ import annotations

import queue
import threading
from collections.abc import Callable, Generator, Iterator
from typing import Any, TypeVar

T = TypeVar("T")

#: Batches waiting between two steps.
DEPTH = 2
#: How often a thread waiting on a full or empty queue looks whether it must stop (seconds).
_POLL = 0.05

_END = object()


class _Failed:
    """A failure of another thread, carried to the calling thread in order."""

    def __init__(self, error: BaseException) -> None:
        self.error = error


def _put(items: queue.Queue[Any], item: Any, stop: threading.Event) -> bool:
    """Puts an item, waiting while the queue is full; False when told to stop meanwhile."""
    while not stop.is_set():
        try:
            items.put(item, timeout=_POLL)
            return True
        except queue.Full:
            continue
    return False


def read_ahead(batches: Iterator[T], on_stop: Callable[[], None] | None = None,
               serial: bool = False) -> Generator[T]:
    """The batches, read on a thread of their own at most DEPTH ahead of the caller.

    `on_stop` is called when the caller stops early, before the thread is
    joined (to wake a reader waiting on its input).
    """
    if serial:
        yield from batches
        return
    items: queue.Queue[Any] = queue.Queue(DEPTH)
    stop = threading.Event()

    def produce() -> None:
        try:
            for batch in batches:
                if not _put(items, batch, stop):
                    return
        except BaseException as error:  # noqa: BLE001 - carried to the caller, in order
            _put(items, _Failed(error), stop)
            return
        _put(items, _END, stop)

    thread = threading.Thread(target=produce, name="kestrel-read", daemon=True)
    try:
        thread.start()
    except RuntimeError:
        yield from batches
        return
    finished = False
    try:
        while True:
            item = items.get()
            if item is _END:
                finished = True
                return
            if isinstance(item, _Failed):
                finished = True
                raise item.error
            yield item
    finally:
        stop.set()
        if not finished and on_stop is not None:
            on_stop()
        thread.join()


class Writer:
    """Writes of the output, done in order on a thread of their own, at most DEPTH waiting.

    `submit(step, *args)` hands a write over; a failure of an earlier write
    is raised there, or by `finish`, which waits for every write to be done.
    `abandon` drops the writes not yet done and joins the thread.
    """

    def __init__(self, serial: bool = False) -> None:
        self._items: queue.Queue[Any] = queue.Queue(DEPTH)
        self._stop = threading.Event()
        self._failure: BaseException | None = None
        self._failed = threading.Event()
        self._thread: threading.Thread | None = None
        if not serial:
            thread = threading.Thread(target=self._run, name="kestrel-write", daemon=True)
            try:
                thread.start()
                self._thread = thread
            except RuntimeError:
                pass

    def _run(self) -> None:
        while True:
            try:
                item = self._items.get(timeout=_POLL)
            except queue.Empty:
                if self._stop.is_set():
                    return
                continue
            if item is _END:
                return
            if self._failed.is_set() or self._stop.is_set():
                continue  # no write after a failed one
            step, args = item
            try:
                step(*args)
            except BaseException as error:  # noqa: BLE001 - raised on the calling thread
                self._failure = error
                self._failed.set()
            # Let go of what the write held (a batch's rows) now, not once the next item comes.
            item = step = args = None

    def _raise(self) -> None:
        if self._failure is not None:
            error, self._failure = self._failure, None
            raise error

    def submit(self, step: Callable[..., Any], *args: Any) -> None:
        self._raise()
        if self._thread is None:
            step(*args)
            return
        while not self._stop.is_set():
            try:
                self._items.put((step, args), timeout=_POLL)
                return
            except queue.Full:
                self._raise()

    def finish(self) -> None:
        """Waits until every write handed over is done; raises the first failure of one."""
        if self._thread is not None:
            if _put(self._items, _END, self._stop):
                self._thread.join()
            self._thread = None
        self._raise()

    def abandon(self) -> None:
        """Drops the writes not yet done and joins the thread (after a failure elsewhere)."""
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
            self._thread = None
        self._failure = None
