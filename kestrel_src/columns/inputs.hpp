// Turning a Python column into the parts the kernel reads, without copying
// the texts: Arrow producers (PyCapsule interface), numpy arrays of
// strings and Python lists. A column_input owns whatever keeps the texts
// alive and valid until the kernel is done.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "binding/errors.hpp"
#include "binding/py_ref.hpp"
#include "columns/arrow_texts.hpp"
#include "columns/kernel.hpp"

namespace kestrel::columns {

struct span_deleter {
  void operator()(text_span* p) const noexcept { deallocate(p); }
};

struct column_input {
  std::vector<column_part> parts;
  std::size_t rows = 0;
  // Whether another thread may change the texts while the interpreter
  // lock is released (numpy StringDType arrays): then the lock is kept.
  bool needs_lock = false;

  arrow_source arrow;                                // an Arrow column's buffers
  py_ref owner;                                      // the array, or a snapshot list of the items
  std::unique_ptr<text_span[], span_deleter> spans;  // texts gathered by the face

  // numpy StringDType: the array's string allocator, held until the
  // kernel is done.
  std::unique_ptr<void, void (*)(void*)> string_allocator{nullptr, nullptr};
};

// The interpreter's pending exception as a record.
error_record pending_error();

// PyEval_RestoreThread for a thread that released the lock to work. While
// the interpreter is finalizing (a daemon thread still converting at exit)
// PyEval_RestoreThread would end the thread with pthread_exit, whose
// unwinding cannot pass the module's noexcept frames and aborts the whole
// process; the thread waits instead for the process to end.
void take_lock_back(PyThreadState* state) noexcept;

// validate=True: a pyarrow Array or ChunkedArray is first validated by
// pyarrow in full (`column.validate(full=True)`), which knows its buffers'
// sizes; its refusal (a ValueError) becomes the module's ValueError for a
// malformed column, with pyarrow's as its cause. Other columns pass as
// they are.
result<bool> validate_column(PyObject* column);

// Reads the column (the interpreter lock held).
result<column_input> read_column(PyObject* column);

// The spans of a sequence of objects, as the list module reads its items:
// a str's UTF-8 form (in place for a compact ASCII string), a text
// without one marked invalid, None and numbers (int and float, which the
// package reads) null, any other object marked as not a text. `items` is a
// list that stays alive with the spans.
void gather_objects(PyObject* const* items, std::size_t count, text_span* spans);

// numpy arrays (numpy_input.cpp): nothing when `column` is not one.
std::optional<result<column_input>> read_numpy(PyObject* column);

}  // namespace kestrel::columns
