"""Output files that appear whole or not at all.

An output is written to a file with no name (O_TMPFILE) in the target's
directory, and linked into place only when the run has finished, so that a
crash, SIGKILL or a full disk leaves nothing. Where the file system has no
unnamed files, a hidden temporary file is used instead and removed on every
failure and on every signal that can be caught (the run turns SIGTERM and
SIGHUP into `Interrupted`, so that the same clean-up runs). Standard
output gets its text only when the run has finished, from an unnamed
temporary file. A new file's mode follows the umask, as other tools give.
"""

from __future__ import annotations

import ctypes
import os
import shutil
import signal
import sys
import tempfile
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import BinaryIO

from kestrel.cli.failures import Interrupted, UsageError, cannot_write


_AT_FDCWD = -100
_AT_EMPTY_PATH = 0x1000
_AT_SYMLINK_FOLLOW = 0x400


def _link(fd: int, path: str) -> None:
    """Gives the unnamed file `fd` the name `path`: linkat(fd, "", AT_EMPTY_PATH), else through /proc."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.linkat(fd, b"", _AT_FDCWD, os.fsencode(path), _AT_EMPTY_PATH) == 0:
        return
    if libc.linkat(_AT_FDCWD, f"/proc/self/fd/{fd}".encode(), _AT_FDCWD, os.fsencode(path), _AT_SYMLINK_FOLLOW) == 0:
        return
    code = ctypes.get_errno()
    raise OSError(code, os.strerror(code), path)


def _hidden(directory: Path) -> str:
    return str(directory / f".kestrel-{os.getpid()}-{os.urandom(6).hex()}")


def _unnamed(directory: Path, mode: int) -> int | None:
    """An unnamed file in `directory` that can be linked into place later, or None where there is none."""
    try:
        probe = os.open(directory, os.O_TMPFILE | os.O_RDWR, mode)
    except (OSError, AttributeError):
        return None
    try:
        name = _hidden(directory)
        _link(probe, name)
        os.unlink(name)
    except OSError:
        return None
    finally:
        os.close(probe)
    return os.open(directory, os.O_TMPFILE | os.O_RDWR, mode)


def _file_mode() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


def check_target(path: str) -> Path:
    """The target's directory, refused (usage) when it is missing or cannot be written."""
    directory = Path(path).resolve().parent
    if not directory.is_dir():
        raise UsageError(f"cannot write {path}: no such directory")
    if not os.access(directory, os.W_OK | os.X_OK):
        raise UsageError(f"cannot write {path}: the directory {directory} is not writable")
    return directory


class Output:
    """One output (a file, or standard output when `path` is None), written under no name until `place`."""

    def __init__(self, path: str | None) -> None:
        self.path = path
        self.label = path if path is not None else "standard output"
        self._named: str | None = None
        self._placed: str | None = None
        if path is None:
            self.file: BinaryIO = tempfile.TemporaryFile("w+b")
            return
        directory = check_target(path)
        mode = _file_mode()
        try:
            fd = _unnamed(directory, mode)
            if fd is None:
                fd, self._named = tempfile.mkstemp(dir=directory, prefix=".kestrel-", suffix=Path(path).suffix)
                os.fchmod(fd, mode)
        except OSError as error:
            raise cannot_write(path, error) from None
        self.file = os.fdopen(fd, "w+b")

    def reset(self) -> None:
        """Back to empty, for a run that starts again."""
        self.file.seek(0)
        self.file.truncate()

    def place(self) -> None:
        """Puts the finished output where it was asked for (or copies it to standard output)."""
        try:
            self.file.flush()
            if self.path is None:
                self.file.seek(0)
                shutil.copyfileobj(self.file, sys.stdout.buffer, 1 << 20)
                sys.stdout.flush()
                return
            if self._named is not None:
                os.replace(self._named, self.path)
                self._named = None
            else:
                # Linked under a hidden name, then renamed over the target, which is never missing meanwhile.
                hidden = _hidden(Path(self.path).resolve().parent)
                _link(self.file.fileno(), hidden)
                try:
                    os.replace(hidden, self.path)
                except OSError:
                    os.unlink(hidden)
                    raise
            self._placed = self.path
        except BrokenPipeError:
            raise
        except OSError as error:
            raise cannot_write(self.label, error) from None

    def unplace(self) -> None:
        """Removes a placed file again (the report, when the main output could not be placed)."""
        if self._placed is not None:
            Path(self._placed).unlink(missing_ok=True)
            self._placed = None

    def discard(self) -> None:
        """Closes the output; a hidden temporary file is removed, an unnamed one vanishes."""
        try:
            self.file.close()
        except OSError:
            pass
        if self._named is not None:
            Path(self._named).unlink(missing_ok=True)
            self._named = None


@contextmanager
def signals_end_the_run() -> Iterator[None]:
    """SIGTERM and SIGHUP raise `Interrupted` (SIGINT raises KeyboardInterrupt) while the run lasts."""

    def stop(signum: int, frame: object) -> None:
        raise Interrupted(signum)

    saved = {}
    try:
        for signum in (signal.SIGTERM, signal.SIGHUP):
            saved[signum] = signal.signal(signum, stop)
    except ValueError:  # not the main thread: the defaults stay
        pass
    try:
        yield
    finally:
        for signum, handler in saved.items():
            signal.signal(signum, handler)
