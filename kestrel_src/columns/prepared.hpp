// The unit tables of a normalize() call: the unit map of its unit_map dict
// and, for rounding="exact", the exact table towards its target. They are
// read from the call's arguments, or made once by prepare() into a Prepared
// object that any number of calls (on any threads, with the interpreter
// lock released) read without building them again: nothing in one changes
// once it is made.
#pragma once

#include <Python.h>

#include "binding/errors.hpp"
#include "engine/exact.hpp"
#include "engine/unit_map.hpp"

namespace kestrel::columns {

struct unit_tables {
  unit_map units;
  exact_table exact;  // empty unless exact_rounding
  double target_mult = 1.0;
  double target_offset = 0.0;
  bool exact_rounding = false;
};

// The tables of unit_map (a dict of key -> (mult, offset, min, max)),
// target_mult and target_offset, rounding ("steps", "exact", or null for
// "steps") and exact_units (null or None, or the dict that to_exact_table
// reads); the refusal of the first argument that cannot be read, named.
result<unit_tables> read_unit_tables(PyObject* unit_map_arg, PyObject* mult_arg, PyObject* offset_arg,
                                     PyObject* rounding_arg, PyObject* exact_units_arg);

// For a call handed a Prepared object's tables: target_mult and
// target_offset must be the floats they were made for (bit for bit),
// rounding (when given) theirs, and exact_units None (the tables hold
// them); true, or the refusal naming the argument.
result<bool> matches_prepared(const unit_tables& tables, PyObject* mult_arg, PyObject* offset_arg,
                              PyObject* rounding_arg, PyObject* exact_units_arg);

// The Prepared type's spec (module.cpp makes the type from it and keeps it
// in the module's state).
extern PyType_Spec prepared_spec;

// prepare(unit_map, target_mult, target_offset, rounding="steps", exact_units=None):
// a new Prepared object of `type`, holding its tables and copies of the two
// dicts (which it pickles as); rounding may be null (omitted).
result<py_ref> make_prepared(PyObject* type, PyObject* unit_map_arg, PyObject* mult_arg, PyObject* offset_arg,
                             PyObject* rounding_arg, PyObject* exact_units_arg);

// The tables a Prepared object holds, for as long as the object lives.
const unit_tables& tables_of(PyObject* prepared) noexcept;

}  // namespace kestrel::columns
