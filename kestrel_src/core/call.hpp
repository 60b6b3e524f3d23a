// The call entry of fast_fused_normalize (fast-call convention with keyword
// names): binds the seven arguments, converts them, runs the pass and
// returns a new list of floats.
#pragma once

#include "binding/py_ref.hpp"

namespace kestrel {

PyObject* call_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

}  // namespace kestrel
