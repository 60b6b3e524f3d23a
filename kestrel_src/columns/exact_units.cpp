// The exact units argument of the column module (see exact_units.hpp).
#include "columns/exact_units.hpp"

#include <cstdint>
#include <vector>

#include "binding/py_ref.hpp"
#include "columns/face_errors.hpp"
#include "columns/inputs.hpp"

namespace kestrel::columns {
namespace {

// An int's magnitude as limbs (room for exact_bits_max bits and one limb
// more, so that a larger one is seen as such) and its sign.
struct integer_limbs {
  std::uint64_t limbs[exact_bits_max / 64 + 1] = {};
  integer_view view;
};

// False, with no error set, when `object` is not an int; true with an
// error set when it cannot be read.
bool read_integer(PyObject* object, integer_limbs& out, bool& too_large) {
  too_large = false;
  if (!PyLong_Check(object) || PyBool_Check(object)) return false;
  const int sign = PyObject_RichCompareBool(object, py_ref::steal(PyLong_FromLong(0)).get(), Py_LT);
  if (sign < 0) return true;
  const py_ref magnitude = py_ref::steal(PyNumber_Absolute(object));
  if (!magnitude) return true;
  const Py_ssize_t needed = PyLong_AsNativeBytes(magnitude.get(), out.limbs, sizeof(out.limbs),
                                                 Py_ASNATIVEBYTES_LITTLE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER);
  if (needed < 0) return true;
  too_large = static_cast<std::size_t>(needed) > sizeof(out.limbs);
  out.view = integer_view{out.limbs, sizeof(out.limbs) / 8, sign == 1};
  return true;
}

}  // namespace

result<exact_table> to_exact_table(PyObject* exact_units, const unit_map& units, double target_mult,
                                   double target_offset) {
  exact_table table(units);
  // Every key the exact units do not cover is exact in its floats' own values.
  std::vector<bool> covered(units.slots());
  const auto from_floats = [&]() {
    units.for_each_entry([&](std::size_t slot, const unit_spec& spec) {
      if (!covered[slot]) table.set_from_floats(slot, spec.mult, spec.offset, target_mult, target_offset);
    });
  };
  if (exact_units == nullptr || exact_units == Py_None) {
    from_floats();
    return table;
  }
  if (!PyDict_Check(exact_units)) return with_argument_prefix("exact_units", type_mismatch(exact_units, "dict"));
  // A snapshot of the items: reading the ints runs no Python code, but the
  // comparison of a subclass of int could.
  const py_ref items = py_ref::steal(PyDict_Items(exact_units));
  if (!items) return pending_error();
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    PyObject* value = PyTuple_GET_ITEM(item, 1);
    if (!PyUnicode_Check(key)) return with_argument_prefix("exact_units", type_mismatch(key, "str"));
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (text == nullptr) return pending_error();
    const unit_spec* spec = units.find({text, static_cast<std::size_t>(size)});
    if (spec == nullptr) return exact_unit_not_in_table(key);
    if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 4) return bad_exact_unit(key);
    integer_limbs parts[4];
    for (Py_ssize_t k = 0; k < 4; ++k) {
      bool too_large = false;
      if (!read_integer(PyTuple_GET_ITEM(value, k), parts[k], too_large)) return bad_exact_unit(key);
      if (PyErr_Occurred() != nullptr) return pending_error();
      if (too_large) return exact_unit_refused(key);
    }
    const std::size_t slot = units.slot_index(spec);
    if (!table.set(slot, parts[0].view, parts[1].view, parts[2].view, parts[3].view)) return exact_unit_refused(key);
    covered[slot] = true;
  }
  from_floats();
  return table;
}

}  // namespace kestrel::columns
