// Error records, texts of objects and types, and the argument error
// messages (see errors.hpp).
#include "binding/errors.hpp"

#include "engine/token.hpp"

namespace kestrel {
namespace {

// Takes a pending exception that the caller has decided to discard (an
// InternalFailure among them is still resumed).
void discard_pending() { take_pending(); }

void append_index(owned_text& out, std::size_t i) { out.commit(display_index(i, out.grow(display_index_max))); }

void append_code_point(owned_text& out, Py_UCS4 c) {
  char* p = out.grow(4);
  std::size_t n;
  if (c < 0x80) {
    p[0] = static_cast<char>(c);
    n = 1;
  } else if (c < 0x800) {
    p[0] = static_cast<char>(0xC0 | (c >> 6));
    p[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    p[0] = static_cast<char>(0xE0 | (c >> 12));
    p[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    p[2] = static_cast<char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    p[0] = static_cast<char>(0xF0 | (c >> 18));
    p[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    p[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    p[3] = static_cast<char>(0x80 | (c & 0x3F));
    n = 4;
  }
  out.commit(n);
}

error_record type_error(owned_text text) { return error_record::deferred(PyExc_TypeError, std::move(text)); }

constexpr std::string_view function_text = "fast_fused_normalize()";

}  // namespace

void raise_record(error_record record) noexcept {
  if (record.is_taken()) {
    PyErr_SetRaisedException(record.take_exception().release());
    return;
  }
  const std::string_view message = record.message();
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text == nullptr) {
    PyErr_WriteUnraisable(nullptr);
    fail_in_guard("PyObject pointer is null");
  }
  const py_ref text_ref = py_ref::steal(text);
  if (!record.is_internal()) {
    PyErr_SetObject(record.type(), text);
    return;
  }
  PyObject* type = internal_failure_type();
  PyObject* args = PyTuple_New(1);
  if (args == nullptr) {
    PyErr_WriteUnraisable(nullptr);
    fail_in_guard("PyObject pointer is null");
  }
  const py_ref args_ref = py_ref::steal(args);
  PyTuple_SET_ITEM(args, 0, Py_NewRef(text));
  PyErr_SetObject(type, args);
}

// ---------------------------------------------------------------------------

owned_text lossy_utf8(PyObject* str) {
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size))
    return owned_text(std::string_view(utf8, static_cast<std::size_t>(size)));
  discard_pending();
  // Only lone surrogates have no UTF-8 form; each becomes the three U+FFFD
  // that decoding its surrogatepass bytes with replacement would give.
  owned_text out;
  const int kind = PyUnicode_KIND(str);
  const void* data = PyUnicode_DATA(str);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(str);
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDFFF) {
      for (int k = 0; k < 3; ++k) append_code_point(out, 0xFFFD);
    } else {
      append_code_point(out, c);
    }
  }
  return out;
}

owned_text display_text(PyObject* object) {
  if (PyObject* str = PyObject_Str(object)) {
    const py_ref ref = py_ref::steal(str);
    return lossy_utf8(str);
  }
  PyErr_WriteUnraisable(object);
  PyObject* name = PyType_GetName(Py_TYPE(object));
  if (name == nullptr) {
    discard_pending();
    return owned_text("<unprintable object>");
  }
  const py_ref name_ref = py_ref::steal(name);
  owned_text out("<unprintable ");
  out.append(lossy_utf8(name).view());
  out.append(" object>");
  return out;
}

owned_text type_name_text(PyTypeObject* type) {
  PyObject* name = PyType_GetQualName(type);
  if (name == nullptr) {
    discard_pending();
    return owned_text("<failed to extract type name>");
  }
  const py_ref ref = py_ref::steal(name);
  return lossy_utf8(name);
}

// ---------------------------------------------------------------------------

error_record too_many_positional(std::size_t given) {
  owned_text text(function_text);
  text.append(" takes 7 positional arguments but ");
  append_index(text, given);
  text.append(" were given");
  return type_error(std::move(text));
}

error_record unexpected_keyword(PyObject* name) {
  owned_text text(function_text);
  text.append(" got an unexpected keyword argument '");
  text.append(display_text(name).view());
  text.push_back('\'');
  return type_error(std::move(text));
}

error_record multiple_values(std::string_view keyword) {
  owned_text text(function_text);
  text.append(" got multiple values for argument '");
  text.append(keyword);
  text.push_back('\'');
  return type_error(std::move(text));
}

error_record missing_arguments(const std::array<PyObject*, 7>& slots) {
  std::size_t count = 0;
  for (PyObject* slot : slots) count += slot == nullptr;
  owned_text text(function_text);
  text.append(" missing ");
  append_index(text, count);
  text.append(count == 1 ? " required positional argument: " : " required positional arguments: ");
  // 'a'; 'a' and 'b'; 'a', 'b', and 'c'
  std::size_t written = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] != nullptr) continue;
    if (written != 0) {
      if (count > 2) text.push_back(',');
      text.append(written + 1 == count ? " and " : " ");
    }
    text.push_back('\'');
    text.append(parameter_names[i]);
    text.push_back('\'');
    ++written;
  }
  return type_error(std::move(text));
}

error_record type_mismatch(PyObject* object, std::string_view target) {
  owned_text text;
  if (object == Py_None) {
    text.append("'None' is not an instance of '");
  } else {
    text.push_back('\'');
    text.append(type_name_text(Py_TYPE(object)).view());
    text.append("' object is not an instance of '");
  }
  text.append(target);
  text.push_back('\'');
  return type_error(std::move(text));
}

error_record tuple_length_mismatch(std::size_t expected, std::size_t length) {
  owned_text text("expected tuple of length ");
  append_index(text, expected);
  text.append(", but got tuple of length ");
  append_index(text, length);
  return error_record::deferred(PyExc_ValueError, std::move(text));
}

error_record mode_out_of_range() {
  return error_record::deferred(PyExc_OverflowError, owned_text("out of range integral type conversion attempted"));
}

error_record no_bool_conversion(PyTypeObject* type) {
  owned_text text("object of type '");
  text.append(display_text(reinterpret_cast<PyObject*>(type)).view());
  text.append("' does not define a '__bool__' conversion");
  return type_error(std::move(text));
}

error_record no_exception_set() {
  return error_record::deferred(PyExc_SystemError, owned_text("attempted to fetch exception but none was set"));
}

error_record with_argument_prefix(std::string_view parameter, error_record inner) {
  owned_text inner_text;
  py_ref cause;
  if (inner.is_taken()) {
    PyObject* exception = inner.exception();
    if (Py_TYPE(exception) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) return inner;
    inner_text = display_text(exception);
    cause = py_ref::steal(PyException_GetCause(exception));
  } else {
    if (inner.is_internal() || inner.type() != PyExc_TypeError) return inner;
    inner_text = owned_text(inner.message());
  }
  owned_text text("argument '");
  text.append(parameter);
  text.append("': ");
  text.append(inner_text.view());
  const py_ref str = checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  py_ref outer = checked(PyObject_CallOneArg(PyExc_TypeError, str.get()));
  // Setting the cause (even none) also sets __suppress_context__.
  PyException_SetCause(outer.get(), cause.release());
  return error_record::taken(std::move(outer));
}

}  // namespace kestrel
