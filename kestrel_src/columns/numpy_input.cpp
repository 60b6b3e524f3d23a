// numpy arrays of strings as columns (see inputs.hpp). The numpy C API is
// imported on first use only, when an array is met (numpy is then already
// imported), so the module never imports numpy itself.
//
//   "U"        fixed-width UCS-4, read in place (strided, native order)
//   object     str items, gathered like a list's
//   StringDType  each item's bytes located once with the lock held
#include "columns/inputs.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL kestrel_columns_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_API_VERSION
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/npy_2_compat.h>

#include "binding/failure.hpp"
#include "columns/face_errors.hpp"

namespace kestrel::columns {
namespace {

// The array's type, by the name the interpreter knows it under, before
// numpy's API is needed at all.
bool looks_like_ndarray(PyObject* object) {
  for (PyTypeObject* t = Py_TYPE(object); t != nullptr; t = t->tp_base)
    if (std::string_view(t->tp_name) == "numpy.ndarray") return true;
  return false;
}

text_span* new_spans(std::size_t n) { return static_cast<text_span*>(allocate((n != 0 ? n : 1) * sizeof(text_span))); }

column_input one_part(column_input input, const text_chunk& texts) {
  column_part part;
  part.texts = texts;
  part.length = texts.length;
  input.rows = texts.length;
  input.parts.push_back(part);
  return input;
}

void release_string_allocator(void* allocator) {
  NpyString_release_allocator(static_cast<npy_string_allocator*>(allocator));
}

}  // namespace

std::optional<result<column_input>> read_numpy(PyObject* column) {
  if (!looks_like_ndarray(column)) return std::nullopt;
  if (PyArray_ImportNumPyAPI() < 0) return result<column_input>(pending_error());
  auto* array = reinterpret_cast<PyArrayObject*>(column);
  if (PyArray_NDIM(array) != 1) return result<column_input>(numpy_not_one_dimensional(PyArray_NDIM(array)));
  PyArray_Descr* descr = PyArray_DESCR(array);
  const std::size_t n = static_cast<std::size_t>(PyArray_DIM(array, 0));
  const npy_intp stride = PyArray_STRIDE(array, 0);
  char* const data = PyArray_BYTES(array);
  column_input input;
  input.owner = py_ref::borrow(column);

  if (descr->type_num == NPY_UNICODE) {
    // Units in the other byte order are read from a copy in native order.
    if (!PyArray_ISNOTSWAPPED(array)) {
      PyArray_Descr* native = PyArray_DescrNewByteorder(descr, NPY_NATIVE);
      if (native == nullptr) return result<column_input>(pending_error());
      py_ref copy = py_ref::steal(PyArray_CastToType(array, native, 0));
      if (!copy) return result<column_input>(pending_error());
      return read_numpy(copy.get());
    }
    text_chunk texts;
    texts.kind = layout::ucs4;
    texts.length = n;
    texts.ucs4 = data;
    texts.width = static_cast<std::size_t>(PyDataType_ELSIZE(descr)) / 4;
    texts.stride = stride;
    return result<column_input>(one_part(std::move(input), texts));
  }
  if (descr->type_num == NPY_OBJECT) {
    // A snapshot list holds every item while the lock is released.
    py_ref items = kestrel::checked(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i) {
      PyObject* item;
      std::memcpy(&item, data + static_cast<npy_intp>(i) * stride, sizeof item);
      if (item == nullptr) item = Py_None;
      PyList_SET_ITEM(items.get(), static_cast<Py_ssize_t>(i), Py_NewRef(item));
    }
    input.owner = std::move(items);
    input.spans.reset(new_spans(n));
    if (n != 0) gather_objects(&PyList_GET_ITEM(input.owner.get(), 0), n, input.spans.get());
    text_chunk texts;
    texts.kind = layout::spans;
    texts.length = n;
    texts.spans = input.spans.get();
    return result<column_input>(one_part(std::move(input), texts));
  }
  if (descr->type_num == NPY_VSTRING) {
    // The allocator stays acquired, and the interpreter lock held, until
    // the kernel is done: a write to the array could free a text's bytes.
    npy_string_allocator* allocator = NpyString_acquire_allocator(reinterpret_cast<PyArray_StringDTypeObject*>(descr));
    input.string_allocator = {allocator, release_string_allocator};
    input.needs_lock = true;
    input.spans.reset(new_spans(n));
    for (std::size_t i = 0; i < n; ++i) {
      const auto* packed = reinterpret_cast<const npy_packed_static_string*>(data + static_cast<npy_intp>(i) * stride);
      npy_static_string s = {0, nullptr};
      const int state = NpyString_load(allocator, packed, &s);
      // A missing string (the dtype's na_object) is a null item; so is one
      // numpy cannot load.
      if (state != 0) {
        input.spans[i] = {nullptr, 0, 0};
      } else {
        input.spans[i] = {s.buf != nullptr ? s.buf : "", s.size, 0};
      }
    }
    text_chunk texts;
    texts.kind = layout::spans;
    texts.length = n;
    texts.spans = input.spans.get();
    return result<column_input>(one_part(std::move(input), texts));
  }
  return result<column_input>(numpy_not_strings(reinterpret_cast<PyObject*>(descr)));
}

}  // namespace kestrel::columns
