// Binding the column module's fast-call arguments (see arguments.hpp).
#include "columns/arguments.hpp"

#include "columns/face_errors.hpp"

namespace kestrel::columns {

result<bool> bind_arguments(const parameters& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            PyObject** out) {
  const auto given = static_cast<std::size_t>(nargs);
  if (given > p.positional) return too_many_arguments(p.function, p.positional, given);
  for (std::size_t k = 0; k < given; ++k) out[k] = args[k];
  // Set by a keyword: the positions past the positional arguments.
  bool named[parameters_max] = {};
  const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t j = 0; j < keywords; ++j) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, j);
    Py_ssize_t size = 0;
    // An identifier's UTF-8 form is its own bytes, kept by the object.
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (text == nullptr) {
      take_pending();
      return unknown_keyword(p.function, name);
    }
    const std::string_view keyword(text, static_cast<std::size_t>(size));
    std::size_t k = 0;
    while (k < p.count && p.names[k] != keyword) ++k;
    if (k == p.count) return unknown_keyword(p.function, name);
    if (k < given || named[k]) return argument_given_twice(p.function, keyword);
    named[k] = true;
    out[k] = args[nargs + j];
  }
  for (std::size_t k = given; k < p.required; ++k)
    if (!named[k]) return missing_argument(p.function, p.names[k]);
  return true;
}

}  // namespace kestrel::columns
