"""Hand-made Arrow C Data and C Stream Interface structures for tests.

A `Producer` builds ArrowSchema / ArrowArray / ArrowArrayStream structs with
ctypes, hands them out as PyCapsules through `__arrow_c_array__` or
`__arrow_c_stream__`, and keeps a ledger of release calls: every base struct
it made must be released exactly once, by the consumer or by the capsule's
destructor, and its children by their parent's release. A release also
overwrites the struct's value bytes, so a consumer that reads a column after
releasing it sees garbage rather than the right answer.

Everything the structs point at (buffers, names, children) stays alive as
long as the producer does.
"""

from __future__ import annotations

import ctypes
import errno
from collections import Counter
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


class ArrowArrayStream(ctypes.Structure):
    pass


SchemaRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
ArrayRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))
GetSchema = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowSchema))
GetNext = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowArray))
GetLastError = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.POINTER(ArrowArrayStream))
StreamRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))

ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p),
    ("name", ctypes.c_char_p),
    ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))),
    ("dictionary", ctypes.POINTER(ArrowSchema)),
    ("release", SchemaRelease),
    ("private_data", ctypes.c_void_p),
]
ArrowArray._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)),
    ("release", ArrayRelease),
    ("private_data", ctypes.c_void_p),
]
ArrowArrayStream._fields_ = [
    ("get_schema", GetSchema),
    ("get_next", GetNext),
    ("get_last_error", GetLastError),
    ("release", StreamRelease),
    ("private_data", ctypes.c_void_p),
]

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.restype = ctypes.c_char_p
_capsule_name.argtypes = [ctypes.c_void_p]

CapsuleDestructor = ctypes.CFUNCTYPE(None, ctypes.c_void_p)

# Capsule names must outlive their capsules.
_NAMES = {name: ctypes.create_string_buffer(name) for name in
          (b"arrow_schema", b"arrow_array", b"arrow_array_stream", b"arrow_wrong")}

# The struct type behind each live capsule's pointer (a capsule may carry a wrong name).
_KINDS: dict[int, type] = {}


def _release_from_capsule(capsule: int) -> None:
    """The PyCapsule interface's destructor: release the struct if it is still live."""
    name = _capsule_name(capsule)
    pointer = _capsule_pointer(capsule, name)
    struct = ctypes.cast(pointer, ctypes.POINTER(_KINDS.pop(pointer))).contents
    if struct.release:
        struct.release(ctypes.pointer(struct))


_DESTRUCTOR = CapsuleDestructor(_release_from_capsule)


def capsule(struct: ctypes.Structure, name: bytes) -> Any:
    _KINDS[ctypes.addressof(struct)] = type(struct)
    return _capsule_new(ctypes.addressof(struct), ctypes.addressof(_NAMES[name]), ctypes.cast(_DESTRUCTOR, ctypes.c_void_p))


def buffer_of(data: bytes | bytearray | None) -> Any:
    """A ctypes block of exactly len(data) bytes (None stays a null buffer)."""
    if data is None:
        return None
    return (ctypes.c_char * len(data)).from_buffer_copy(bytes(data)) if data else (ctypes.c_char * 0)()


def offsets(values: Sequence[int], width: int = 4) -> bytes:
    return b"".join(v.to_bytes(width, "little", signed=True) for v in values)


def validity(bits: Sequence[bool]) -> bytes:
    out = bytearray((len(bits) + 7) // 8)
    for i, b in enumerate(bits):
        if b:
            out[i // 8] |= 1 << (i % 8)
    return bytes(out)


def inline_view(text: bytes) -> bytes:
    assert len(text) <= 12
    return len(text).to_bytes(4, "little", signed=True) + text.ljust(12, b"\0")


def ref_view(size: int, prefix: bytes, buffer_index: int, offset: int) -> bytes:
    return (size.to_bytes(4, "little", signed=True) + prefix[:4].ljust(4, b"\0")
            + buffer_index.to_bytes(4, "little", signed=True) + offset.to_bytes(4, "little", signed=True))


@dataclass
class Schema:
    format: bytes
    children: list[Schema] = field(default_factory=list)
    dictionary: Schema | None = None


@dataclass
class Array:
    length: int
    buffers: list[bytes | None]
    null_count: int = 0
    offset: int = 0
    children: list[Array] = field(default_factory=list)
    dictionary: Array | None = None
    # The buffers release() overwrites (the value bytes).
    poison: tuple[int, ...] = ()
    # A null `buffers` pointer (n_buffers still len(buffers)).
    no_buffer_list: bool = False


def string_array(texts: Sequence[bytes | None], large: bool = False, offset: int = 0) -> Array:
    """A string ("u") or large_string ("U") array of raw byte texts; None is a null."""
    ends = [0]
    for t in texts:
        ends.append(ends[-1] + len(t or b""))
    nulls = sum(t is None for t in texts)
    return Array(len(texts) - offset, [validity([t is not None for t in texts]) if nulls else None,
                                       offsets(ends, 8 if large else 4), b"".join(t or b"" for t in texts)],
                 null_count=nulls, offset=offset, poison=(2,))


class Producer:
    """Makes the C structs of one or more exports and counts their releases."""

    def __init__(self) -> None:
        self.keep: list[Any] = []
        self.made: Counter[int] = Counter()  # struct id -> 1 for every base or child struct
        self.released: Counter[int] = Counter()
        self.names: dict[int, str] = {}
        self._ids = 0
        self._poisons: dict[int, list[Any]] = {}
        self._children: dict[int, list[Any]] = {}
        self._schema_release = SchemaRelease(self._release_schema)
        self._array_release = ArrayRelease(self._release_array)
        self.keep += [self._schema_release, self._array_release]

    # ----------------------------------------------------------------- ledger

    def _new_id(self, what: str) -> int:
        self._ids += 1
        self.made[self._ids] += 1
        self.names[self._ids] = what
        return self._ids

    def unreleased(self) -> list[str]:
        return [self.names[i] for i in self.made if self.released[i] == 0]

    def released_twice(self) -> list[str]:
        return [self.names[i] for i in self.made if self.released[i] > 1]

    def check(self) -> None:
        assert not self.released_twice(), f"released more than once: {self.released_twice()}"
        assert not self.unreleased(), f"never released: {self.unreleased()}"

    def _release_children(self, key: int) -> None:
        for child in self._children.pop(key, []):
            if child.release:
                child.release(ctypes.pointer(child))

    def _release_schema(self, p: Any) -> None:
        s = p.contents
        key = s.private_data or 0
        self.released[key] += 1
        self._release_children(key)
        s.release = SchemaRelease()

    def _release_array(self, p: Any) -> None:
        a = p.contents
        key = a.private_data or 0
        self.released[key] += 1
        for block in self._poisons.pop(key, []):
            ctypes.memset(block, 0xFF, ctypes.sizeof(block))
        self._release_children(key)
        a.release = ArrayRelease()

    # ----------------------------------------------------------------- structs

    def schema(self, spec: Schema, out: ArrowSchema | None = None, what: str = "schema") -> ArrowSchema:
        s = out if out is not None else ArrowSchema()
        fmt = ctypes.create_string_buffer(spec.format)
        self.keep.append(fmt)
        key = self._new_id(what)
        s.format = ctypes.cast(fmt, ctypes.c_char_p)
        s.name = None
        s.metadata = None
        s.flags = 2
        s.n_children = len(spec.children)
        owned = []
        if spec.children:
            kids = (ctypes.POINTER(ArrowSchema) * len(spec.children))()
            for i, c in enumerate(spec.children):
                child = self.schema(c, what=f"{what}.child{i}")
                kids[i] = ctypes.pointer(child)
                owned.append(child)
            self.keep.append(kids)
            s.children = ctypes.cast(kids, ctypes.POINTER(ctypes.POINTER(ArrowSchema)))
        else:
            s.children = None
        if spec.dictionary is not None:
            d = self.schema(spec.dictionary, what=f"{what}.dictionary")
            owned.append(d)
            s.dictionary = ctypes.pointer(d)
        else:
            s.dictionary = None
        self._children[key] = owned
        s.release = self._schema_release
        s.private_data = key
        self.keep.append(s)
        return s

    def array(self, spec: Array, out: ArrowArray | None = None, what: str = "array") -> ArrowArray:
        a = out if out is not None else ArrowArray()
        key = self._new_id(what)
        a.length = spec.length
        a.null_count = spec.null_count
        a.offset = spec.offset
        a.n_buffers = len(spec.buffers)
        blocks = [buffer_of(b) for b in spec.buffers]
        pointers = (ctypes.c_void_p * max(1, len(blocks)))()
        for i, b in enumerate(blocks):
            pointers[i] = ctypes.addressof(b) if b is not None else None
        self.keep += [pointers, *blocks]
        a.buffers = None if spec.no_buffer_list else ctypes.cast(pointers, ctypes.POINTER(ctypes.c_void_p))
        self._poisons[key] = [blocks[i] for i in spec.poison if i < len(blocks) and blocks[i] is not None]
        a.n_children = len(spec.children)
        owned = []
        if spec.children:
            kids = (ctypes.POINTER(ArrowArray) * len(spec.children))()
            for i, c in enumerate(spec.children):
                child = self.array(c, what=f"{what}.child{i}")
                kids[i] = ctypes.pointer(child)
                owned.append(child)
            self.keep.append(kids)
            a.children = ctypes.cast(kids, ctypes.POINTER(ctypes.POINTER(ArrowArray)))
        else:
            a.children = None
        if spec.dictionary is not None:
            d = self.array(spec.dictionary, what=f"{what}.dictionary")
            owned.append(d)
            a.dictionary = ctypes.pointer(d)
        else:
            a.dictionary = None
        self._children[key] = owned
        a.release = self._array_release
        a.private_data = key
        self.keep.append(a)
        return a

    def stream(self, schema: Schema, chunks: Sequence[Array], *, schema_error: int = 0, fail_at: int | None = None,
               error: int = errno.EIO, message: bytes | None = b"") -> ArrowArrayStream:
        """A stream of `chunks`; get_schema fails with `schema_error`, or get_next with `error` at chunk `fail_at`.

        `message` is get_last_error's text (None: it returns NULL).
        """
        st = ArrowArrayStream()
        key = self._new_id("stream")
        calls = {"get_next": 0, "get_schema": 0}
        text = ctypes.create_string_buffer(message) if message is not None else None
        produced = iter(enumerate(chunks))

        def get_schema(_: Any, out: Any) -> int:
            calls["get_schema"] += 1
            if schema_error:
                return schema_error
            self.schema(schema, out.contents, what="stream schema")
            return 0

        def get_next(_: Any, out: Any) -> int:
            calls["get_next"] += 1
            k, chunk = next(produced, (None, None))
            if fail_at is not None and (k == fail_at or (k is None and fail_at >= len(chunks))):
                return error
            if chunk is None:
                out.contents.release = ArrayRelease()
                return 0
            self.array(chunk, out.contents, what=f"chunk {k}")
            return 0

        def get_last_error(_: Any) -> int | None:
            return ctypes.addressof(text) if text is not None else None

        def release(p: Any) -> None:
            self.released[key] += 1
            p.contents.release = StreamRelease()

        callbacks = [GetSchema(get_schema), GetNext(get_next), GetLastError(get_last_error), StreamRelease(release)]
        st.get_schema, st.get_next, st.get_last_error, st.release = callbacks
        st.private_data = key
        self.keep += [st, text, callbacks]
        self.calls = calls
        return st


class ArrayExport:
    """An object with __arrow_c_array__ returning `result` (made once per call by `make`)."""

    def __init__(self, make: Any) -> None:
        self.make = make

    def __arrow_c_array__(self, requested_schema: object = None) -> Any:
        return self.make()


class StreamExport:
    def __init__(self, make: Any) -> None:
        self.make = make

    def __arrow_c_stream__(self, requested_schema: object = None) -> Any:
        return self.make()


def array_export(producer: Producer, schema: Schema, array: Array, *, schema_name: bytes = b"arrow_schema",
                 array_name: bytes = b"arrow_array") -> ArrayExport:
    return ArrayExport(lambda: (capsule(producer.schema(schema), schema_name),
                                capsule(producer.array(array), array_name)))


def stream_export(producer: Producer, schema: Schema, chunks: Sequence[Array], name: bytes = b"arrow_array_stream",
                  **options: Any) -> StreamExport:
    return StreamExport(lambda: capsule(producer.stream(schema, chunks, **options), name))
