// Conversion of the bound call arguments into what the pass takes. Each
// converter returns the value or the error record of its first failure,
// before the argument prefix rule (which the call entry applies).
#pragma once

#include "binding/errors.hpp"

#include <cstdint>
#include <string_view>

#include "engine/unit_map.hpp"

namespace kestrel {

// A list or list subclass instance, passed on as it is.
result<PyObject*> to_list(PyObject* object);
// A dict of str keys and 4-tuples (mult, offset, min or None, max or None).
result<unit_map> to_unit_map(PyObject* object);
// An exact float read directly; anything else through the float protocol.
result<double> to_double(PyObject* object);
// An integer from 0 to 255.
result<std::uint8_t> to_error_mode(PyObject* object);
// Exactly True or False, or a numpy boolean scalar.
result<bool> to_flag(PyObject* object);
// A str's UTF-8 form, borrowed from the string object.
result<std::string_view> to_utf8(PyObject* object);

}  // namespace kestrel
