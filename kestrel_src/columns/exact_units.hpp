// The column module's exact units: the rounding= and exact_units=
// arguments of normalize() read into the engine's exact_table (exact.hpp).
#pragma once

#include "binding/errors.hpp"
#include "engine/exact.hpp"
#include "engine/unit_map.hpp"

namespace kestrel::columns {

// The exact table of a call over `units`: every key first exact in its
// floats' own values (with the target's mult and offset), then the keys of
// `exact_units` (None, or a dict of key -> (factor numerator, factor
// denominator, offset numerator, offset denominator), ints, the factor and
// offset towards the target) as given.
result<exact_table> to_exact_table(PyObject* exact_units, const unit_map& units, double target_mult,
                                   double target_offset);

}  // namespace kestrel::columns
