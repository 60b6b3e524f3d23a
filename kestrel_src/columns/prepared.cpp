// The unit tables of a normalize() call and the Prepared object that holds
// them between calls (see prepared.hpp).
#include "columns/prepared.hpp"

#include <bit>
#include <cstdint>

#include "binding/convert.hpp"
#include "columns/exact_units.hpp"
#include "columns/face_errors.hpp"
#include "columns/inputs.hpp"

namespace kestrel::columns {

result<unit_tables> read_unit_tables(PyObject* unit_map_arg, PyObject* mult_arg, PyObject* offset_arg,
                                     PyObject* rounding_arg, PyObject* exact_units_arg) {
  const auto refuse = [](const char* parameter, error_record& error) {
    return with_argument_prefix(parameter, std::move(error));
  };
  unit_tables tables;
  result<unit_map> units = to_unit_map(unit_map_arg);
  if (!units.ok()) return refuse("unit_map", units.error());
  tables.units = std::move(units.value());
  result<double> target_mult = to_double(mult_arg);
  if (!target_mult.ok()) return refuse("target_mult", target_mult.error());
  tables.target_mult = target_mult.value();
  result<double> target_offset = to_double(offset_arg);
  if (!target_offset.ok()) return refuse("target_offset", target_offset.error());
  tables.target_offset = target_offset.value();
  // rounding="exact" (correctly rounded, exact_units for the factors the
  // caller knows exactly) or "steps" (the step-by-step formula, the default).
  if (rounding_arg != nullptr) {
    if (PyUnicode_Check(rounding_arg) && PyUnicode_EqualToUTF8(rounding_arg, "exact")) tables.exact_rounding = true;
    else if (!(PyUnicode_Check(rounding_arg) && PyUnicode_EqualToUTF8(rounding_arg, "steps")))
      return bad_rounding(rounding_arg);
  }
  if (tables.exact_rounding) {
    result<exact_table> exact = to_exact_table(exact_units_arg, tables.units, tables.target_mult, tables.target_offset);
    if (!exact.ok()) return std::move(exact.error());
    tables.exact = std::move(exact.value());
  }
  return tables;
}

result<bool> matches_prepared(const unit_tables& tables, PyObject* mult_arg, PyObject* offset_arg,
                              PyObject* rounding_arg, PyObject* exact_units_arg) {
  const auto same_float = [](PyObject* arg, double made_for, const char* parameter) -> result<bool> {
    result<double> value = to_double(arg);
    if (!value.ok()) return with_argument_prefix(parameter, std::move(value.error()));
    if (std::bit_cast<std::uint64_t>(value.value()) != std::bit_cast<std::uint64_t>(made_for))
      return prepared_mismatch(parameter);
    return true;
  };
  if (result<bool> same = same_float(mult_arg, tables.target_mult, "target_mult"); !same.ok()) return same;
  if (result<bool> same = same_float(offset_arg, tables.target_offset, "target_offset"); !same.ok()) return same;
  if (rounding_arg != nullptr) {
    const bool exact = PyUnicode_Check(rounding_arg) && PyUnicode_EqualToUTF8(rounding_arg, "exact");
    if (!exact && !(PyUnicode_Check(rounding_arg) && PyUnicode_EqualToUTF8(rounding_arg, "steps")))
      return bad_rounding(rounding_arg);
    if (exact != tables.exact_rounding) return prepared_mismatch("rounding");
  }
  if (exact_units_arg != nullptr && exact_units_arg != Py_None) return prepared_mismatch("exact_units");
  return true;
}

namespace {

// A Prepared object: its tables, and what it was made from (copies of the
// dicts, so that a caller's later change to its own dict is not seen).
struct prepared_object {
  PyObject_HEAD
  unit_tables* tables;
  PyObject* unit_map;     // dict
  PyObject* exact_units;  // dict or None
};

prepared_object& as_prepared(PyObject* self) { return *reinterpret_cast<prepared_object*>(self); }

int prepared_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_prepared(self).unit_map);
  Py_VISIT(as_prepared(self).exact_units);
  return 0;
}

int prepared_clear(PyObject* self) {
  Py_CLEAR(as_prepared(self).unit_map);
  Py_CLEAR(as_prepared(self).exact_units);
  return 0;
}

void prepared_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  prepared_clear(self);
  delete as_prepared(self).tables;
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* prepared_target_mult(PyObject* self, void*) noexcept {
  return PyFloat_FromDouble(as_prepared(self).tables->target_mult);
}

PyObject* prepared_target_offset(PyObject* self, void*) noexcept {
  return PyFloat_FromDouble(as_prepared(self).tables->target_offset);
}

PyObject* prepared_rounding(PyObject* self, void*) noexcept {
  return PyUnicode_FromString(as_prepared(self).tables->exact_rounding ? "exact" : "steps");
}

PyObject* prepared_unit_map(PyObject* self, void*) noexcept {
  // A copy again: the object's own dict is what its tables were made from.
  return PyDict_Copy(as_prepared(self).unit_map);
}

// Pickled as the call to prepare() that makes it again (a worker builds
// its own tables).
PyObject* prepared_reduce(PyObject* self, PyObject*) noexcept {
  const prepared_object& p = as_prepared(self);
  PyObject* owner = PyType_GetModule(Py_TYPE(self));
  if (owner == nullptr) return nullptr;
  const py_ref prepare = py_ref::steal(PyObject_GetAttrString(owner, "prepare"));
  if (!prepare) return nullptr;
  const py_ref rounding = py_ref::steal(prepared_rounding(self, nullptr));
  if (!rounding) return nullptr;
  return Py_BuildValue("O(OddOO)", prepare.get(), p.unit_map, p.tables->target_mult, p.tables->target_offset,
                       rounding.get(), p.exact_units);
}

PyGetSetDef prepared_getset[] = {
    {"target_mult", prepared_target_mult, nullptr, "The target factor the tables were made for.", nullptr},
    {"target_offset", prepared_target_offset, nullptr, "The target offset the tables were made for.", nullptr},
    {"rounding", prepared_rounding, nullptr, "'exact' or 'steps'.", nullptr},
    {"unit_map", prepared_unit_map, nullptr, "A copy of the unit dictionary the tables were made from.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef prepared_methods[] = {
    {"__reduce__", prepared_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot prepared_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(prepared_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(prepared_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(prepared_clear)},
    {Py_tp_getset, prepared_getset},
    {Py_tp_methods, prepared_methods},
    {Py_tp_doc,
     const_cast<char*>("The unit tables of one unit dictionary, target and rounding, made once by prepare() and "
                       "passed to normalize() in place of unit_map (and exact_units).")},
    {0, nullptr},
};

}  // namespace

// Made only by prepare(): the tables are built from its arguments.
PyType_Spec prepared_spec = {
    "_kestrel_columns.Prepared", sizeof(prepared_object), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    prepared_slots};

result<py_ref> make_prepared(PyObject* type, PyObject* unit_map_arg, PyObject* mult_arg, PyObject* offset_arg,
                             PyObject* rounding_arg, PyObject* exact_units_arg) {
  result<unit_tables> tables = read_unit_tables(unit_map_arg, mult_arg, offset_arg, rounding_arg, exact_units_arg);
  if (!tables.ok()) return std::move(tables.error());
  // The dicts were read as dicts above; exact_units only under rounding="exact".
  const bool exact = tables.value().exact_rounding;
  py_ref unit_map = kestrel::checked(PyDict_Copy(unit_map_arg));
  py_ref exact_units = exact && exact_units_arg != Py_None ? kestrel::checked(PyDict_Copy(exact_units_arg))
                                                           : py_ref::steal(Py_NewRef(Py_None));
  auto* owned = new unit_tables(std::move(tables.value()));
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  py_ref object = py_ref::steal(t->tp_alloc(t, 0));
  if (!object) {
    delete owned;
    return pending_error();
  }
  prepared_object& p = as_prepared(object.get());
  p.tables = owned;
  p.unit_map = unit_map.release();
  p.exact_units = exact_units.release();
  return object;
}

const unit_tables& tables_of(PyObject* prepared) noexcept { return *as_prepared(prepared).tables; }

}  // namespace kestrel::columns
