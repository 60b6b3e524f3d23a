// Reading Python columns (see inputs.hpp): Arrow producers and lists here,
// numpy arrays in numpy_input.cpp.
#include "columns/inputs.hpp"

#include <unistd.h>

#include "binding/failure.hpp"
#include "columns/face_errors.hpp"

namespace kestrel::columns {
namespace {

// The parts of an Arrow source, one per checked chunk.
column_input arrow_input(arrow_source source) {
  column_input input;
  input.arrow = std::move(source);
  input.parts.reserve(input.arrow.chunk_count());
  for (std::size_t k = 0; k < input.arrow.chunk_count(); ++k) input.parts.push_back(input.arrow.chunk(k));
  input.rows = input.arrow.length();
  return input;
}

// Calls the export method `name` of `column` with no argument.
py_ref call_export(PyObject* column, const char* name) {
  return py_ref::steal(PyObject_CallMethod(column, name, nullptr));
}

result<column_input> pending_or(error_record fallback) {
  py_ref exception = take_pending();
  if (exception) return error_record::taken(std::move(exception));
  return fallback;
}

// The struct in a capsule of that name; null (and no exception pending)
// for anything else, whose refusal then names the export method rather
// than the interpreter's capsule check.
template <class T>
T* capsule_pointer(PyObject* capsule, const char* name) {
  if (!PyCapsule_IsValid(capsule, name)) return nullptr;
  return static_cast<T*>(PyCapsule_GetPointer(capsule, name));
}

result<column_input> from_array_export(PyObject* column) {
  const py_ref pair = call_export(column, "__arrow_c_array__");
  if (!pair) return pending_or(bad_capsule("__arrow_c_array__"));
  if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) return bad_capsule("__arrow_c_array__");
  PyObject* schema_capsule = PyTuple_GET_ITEM(pair.get(), 0);
  PyObject* array_capsule = PyTuple_GET_ITEM(pair.get(), 1);
  auto* schema = capsule_pointer<ArrowSchema>(schema_capsule, "arrow_schema");
  auto* array = schema != nullptr ? capsule_pointer<ArrowArray>(array_capsule, "arrow_array") : nullptr;
  if (array == nullptr) return bad_capsule("__arrow_c_array__");
  // Taking the structs over leaves their releases null, so the capsules'
  // destructors then release nothing.
  result<arrow_source, column_error> source = arrow_source::from_array(schema, array);
  if (!source.ok()) return arrow_refusal(std::move(source.error()));
  return arrow_input(std::move(source.value()));
}

result<column_input> from_stream_export(PyObject* column) {
  const py_ref capsule = call_export(column, "__arrow_c_stream__");
  if (!capsule) return pending_or(bad_capsule("__arrow_c_stream__"));
  auto* stream = capsule_pointer<ArrowArrayStream>(capsule.get(), "arrow_array_stream");
  if (stream == nullptr) return bad_capsule("__arrow_c_stream__");
  // Reading a stream may call back into the producer, which may take the
  // interpreter lock itself: release it meanwhile.
  result<arrow_source, column_error> source = [&] {
    PyThreadState* state = PyEval_SaveThread();
    result<arrow_source, column_error> s = arrow_source::from_stream(stream);
    take_lock_back(state);
    return s;
  }();
  if (!source.ok()) return arrow_refusal(std::move(source.error()));
  return arrow_input(std::move(source.value()));
}

// 1 when `object` has the attribute, 0 when not, -1 with the exception
// that looking it up raised (anything but AttributeError: it may be a
// signal handler's, which must not be lost).
int has_attribute(PyObject* object, const char* name) { return PyObject_HasAttrStringWithError(object, name); }

}  // namespace

result<bool> validate_column(PyObject* column) {
  // A pyarrow object: its type is defined in a module of the pyarrow package.
  const py_ref module =
      py_ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(column)), "__module__"));
  if (!module) return pending_error();
  const char* name = PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8(module.get()) : "";
  if (name == nullptr) return pending_error();
  const std::string_view package(name);
  if (package != "pyarrow" && !package.starts_with("pyarrow.")) return false;
  const int validates = has_attribute(column, "validate");
  if (validates < 0) return pending_error();
  if (validates == 0) return false;
  const py_ref method = py_ref::steal(PyObject_GetAttrString(column, "validate"));
  if (!method) return pending_error();
  const py_ref no_arguments = py_ref::steal(PyTuple_New(0));
  const py_ref full = py_ref::steal(Py_BuildValue("{s:O}", "full", Py_True));
  if (!no_arguments || !full) return pending_error();
  const py_ref done = py_ref::steal(PyObject_Call(method.get(), no_arguments.get(), full.get()));
  if (done) return true;
  py_ref cause = take_pending();
  if (!cause || !PyErr_GivenExceptionMatches(cause.get(), PyExc_ValueError))
    return cause ? error_record::taken(std::move(cause)) : no_exception_set();
  const py_ref words = py_ref::steal(PyObject_Str(cause.get()));
  const char* text = words ? PyUnicode_AsUTF8(words.get()) : nullptr;
  if (text == nullptr) return pending_error();
  return validation_refusal(failed_validation(text), std::move(cause));
}

void take_lock_back(PyThreadState* state) noexcept {
  if (Py_IsFinalizing()) {
    for (;;) pause();
  }
  PyEval_RestoreThread(state);
}

error_record pending_error() {
  py_ref exception = take_pending();
  if (!exception) return no_exception_set();
  return error_record::taken(std::move(exception));
}

void gather_objects(PyObject* const* items, std::size_t count, text_span* spans) {
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* item = items[i];
    text_span& s = spans[i];
    s = {nullptr, span_null, 0};
    if (item == nullptr || item == Py_None) continue;
    if (!PyUnicode_Check(item)) {
      const bool number = PyFloat_Check(item) || (PyLong_Check(item) && !PyBool_Check(item));
      s.size = number ? span_null : span_not_text;
      continue;
    }
    if (PyUnicode_IS_COMPACT_ASCII(item)) {
      // Compact ASCII strings are their own UTF-8 form, after the header.
      static_assert(sizeof(PyASCIIObject) >= 16);
      s = {reinterpret_cast<const char*>(reinterpret_cast<PyASCIIObject*>(item) + 1),
           static_cast<std::size_t>(PyUnicode_GET_LENGTH(item)), sizeof(PyASCIIObject)};
      continue;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
    if (utf8 == nullptr) {
      take_pending();  // a lone surrogate: no UTF-8 form
      s.size = span_invalid;
      continue;
    }
    s = {utf8, static_cast<std::size_t>(size), 0};
  }
}

result<column_input> read_column(PyObject* column) {
  // A list first: the commonest input of all and the cheapest check.
  if (PyList_Check(column)) {
    column_input input;
    // A snapshot holds every item, whatever another thread does to the
    // list while the lock is released.
    input.owner = kestrel::checked(PyList_GetSlice(column, 0, PyList_GET_SIZE(column)));
    const std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(input.owner.get()));
    input.spans.reset(static_cast<text_span*>(allocate((n != 0 ? n : 1) * sizeof(text_span))));
    gather_objects(&PyList_GET_ITEM(input.owner.get(), 0), n, input.spans.get());
    column_part part;
    part.texts.kind = layout::spans;
    part.texts.length = n;
    part.texts.spans = input.spans.get();
    part.length = n;
    input.parts.push_back(part);
    input.rows = n;
    return input;
  }
  if (std::optional<result<column_input>> numpy = read_numpy(column)) return std::move(*numpy);
  const int array = has_attribute(column, "__arrow_c_array__");
  if (array < 0) return pending_error();
  if (array > 0) return from_array_export(column);
  const int stream = has_attribute(column, "__arrow_c_stream__");
  if (stream < 0) return pending_error();
  if (stream > 0) return from_stream_export(column);
  return not_a_column(column);
}

}  // namespace kestrel::columns
