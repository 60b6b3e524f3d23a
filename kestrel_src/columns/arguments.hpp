// The arguments of the column module's entries, which take the fast-call
// convention: bound by position and by keyword to one entry's parameters
// without the tuple, the dict and the per-call name objects of
// PyArg_ParseTupleAndKeywords (most of a one-item call's cost).
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

#include "binding/errors.hpp"

namespace kestrel::columns {

// One entry's parameters: `names` in order, the first `positional` of them
// passable by position (the first `required` of those required), the rest
// keyword-only.
struct parameters {
  std::string_view function;  // as messages name it: "normalize()"
  const std::string_view* names;
  std::size_t count;
  std::size_t positional;
  std::size_t required;
};

// The most parameters an entry has.
inline constexpr std::size_t parameters_max = 32;

template <std::size_t N>
constexpr parameters make_parameters(std::string_view function, const std::string_view (&names)[N],
                                     std::size_t positional, std::size_t required) {
  static_assert(N <= parameters_max);
  return {function, names, N, positional, required};
}

// Binds the call's arguments to p's parameters: out[k] the argument of
// names[k] (borrowed), left as it was when not given. The TypeError of
// too many positional arguments, an unknown keyword, an argument given
// twice or a required one missing.
result<bool> bind_arguments(const parameters& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            PyObject** out);

}  // namespace kestrel::columns
