// Argument conversion (see convert.hpp).
#include "binding/convert.hpp"

#include "binding/failure.hpp"

namespace kestrel {
namespace {

// The pending exception of a failed interpreter call, as a taken record.
// A failed call that set none is the interpreter's own SystemError.
error_record pending_error() {
  py_ref exception = take_pending();
  if (!exception) return no_exception_set();
  return error_record::taken(std::move(exception));
}

// A tuple member that may be None: `absent` then, else the float rule.
result<double> to_bound(PyObject* member, double absent) {
  if (member == Py_None) return absent;
  return to_double(member);
}

result<unit_spec> to_unit_spec(PyObject* value) {
  if (!PyTuple_Check(value)) return type_mismatch(value, "tuple");
  const Py_ssize_t length = PyTuple_GET_SIZE(value);
  if (length != 4) return tuple_length_mismatch(4, static_cast<std::size_t>(length));
  unit_spec spec;
  result<double> mult = to_double(PyTuple_GET_ITEM(value, 0));
  if (!mult.ok()) return std::move(mult.error());
  spec.mult = mult.value();
  result<double> offset = to_double(PyTuple_GET_ITEM(value, 1));
  if (!offset.ok()) return std::move(offset.error());
  spec.offset = offset.value();
  result<double> min = to_bound(PyTuple_GET_ITEM(value, 2), spec.min);
  if (!min.ok()) return std::move(min.error());
  spec.min = min.value();
  result<double> max = to_bound(PyTuple_GET_ITEM(value, 3), spec.max);
  if (!max.ok()) return std::move(max.error());
  spec.max = max.value();
  return spec;
}

// True when the object's type is numpy's boolean scalar type, recognised by
// its module and type names; lookup errors count as no match.
bool is_numpy_bool(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  const py_ref module = py_ref::steal(PyType_GetModuleName(type));
  if (!module) {
    take_pending();
    return false;
  }
  if (!PyUnicode_Check(module.get()) || !PyUnicode_EqualToUTF8AndSize(module.get(), "numpy", 5)) return false;
  const py_ref name = py_ref::steal(PyType_GetName(type));
  if (!name) {
    take_pending();
    return false;
  }
  return PyUnicode_EqualToUTF8AndSize(name.get(), "bool_", 5) || PyUnicode_EqualToUTF8AndSize(name.get(), "bool", 4);
}

}  // namespace

result<PyObject*> to_list(PyObject* object) {
  if (!PyList_Check(object)) return type_mismatch(object, "list");
  return object;
}

result<unit_map> to_unit_map(PyObject* object) {
  if (!PyDict_Check(object)) return type_mismatch(object, "dict");
  const Py_ssize_t start_size = PyDict_GET_SIZE(object);
  if (!unit_map::can_reserve(static_cast<std::size_t>(start_size))) fail("Hash table capacity overflow");
  unit_map units;
  units.reserve(static_cast<std::size_t>(start_size));

  // Walk the dict's own entries. Conversion hooks can run Python code that
  // changes the dict, so the size and the count of entries visited are
  // checked before every fetch, the size first.
  const py_ref dict = py_ref::borrow(object);
  Py_ssize_t position = 0;
  Py_ssize_t visited = 0;
  for (;;) {
    if (PyDict_GET_SIZE(object) != start_size) fail("dictionary changed size during iteration");
    if (visited > start_size) fail("dictionary keys changed during iteration");
    PyObject* borrowed_key;
    PyObject* borrowed_value;
    if (!PyDict_Next(object, &position, &borrowed_key, &borrowed_value)) break;
    ++visited;
    const py_ref key = py_ref::borrow(borrowed_key);
    const py_ref value = py_ref::borrow(borrowed_value);

    if (!PyUnicode_Check(key.get())) return type_mismatch(key.get(), "str");
    Py_ssize_t key_size = 0;
    const char* key_text = PyUnicode_AsUTF8AndSize(key.get(), &key_size);
    if (key_text == nullptr) return pending_error();
    result<unit_spec> spec = to_unit_spec(value.get());
    if (!spec.ok()) return std::move(spec.error());
    // The key's UTF-8 stays valid while `key` is held; the map copies it.
    units.insert(std::string_view(key_text, static_cast<std::size_t>(key_size)), spec.value());
  }
  return units;
}

result<double> to_double(PyObject* object) {
  // Exact floats need no conversion call.
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0) {
    if (py_ref exception = take_pending()) return error_record::taken(std::move(exception));
  }
  return value;
}

result<std::uint8_t> to_error_mode(PyObject* object) {
  const long value = PyLong_AsLong(object);
  if (value == -1) {
    if (py_ref exception = take_pending()) return error_record::taken(std::move(exception));
  }
  if (value < 0 || value > 255) return mode_out_of_range();
  return static_cast<std::uint8_t>(value);
}

result<bool> to_flag(PyObject* object) {
  // Exact bools need no conversion call.
  if (PyBool_Check(object)) return object == Py_True;
  if (!is_numpy_bool(object)) return type_mismatch(object, "bool");
  PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
  if (number == nullptr || number->nb_bool == nullptr) return no_bool_conversion(Py_TYPE(object));
  const int truth = number->nb_bool(object);
  if (truth == 0 || truth == 1) return truth == 1;
  return pending_error();
}

result<std::string_view> to_utf8(PyObject* object) {
  if (!PyUnicode_Check(object)) return type_mismatch(object, "str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) return pending_error();
  return std::string_view(text, static_cast<std::size_t>(size));
}

}  // namespace kestrel
