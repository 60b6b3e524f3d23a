// The normalisation pass: one loop over the list that reads each item as a
// measurement token, resolves its unit, applies the bounds and the error
// policy, and converts the value into the target unit.
#pragma once

#include "lib/errors.hpp"
#include "memory.hpp"
#include "unit_map.hpp"

#include <cstdint>
#include <string_view>

namespace kestrel {

// How failures of single items are handled: 0 raises, 2 clamps bound
// violations (and yields NaN for the rest), anything else yields NaN.
using error_mode = std::uint8_t;

// `strings` is a borrowed list; the pass takes ownership of `units`.
// Returns one double per visited position, or the ValueError record of the
// first failing item in mode 0.
result<double_buffer> fast_fused_normalize(PyObject* strings, unit_map units, double target_mult,
                                           double target_offset, error_mode on_error_mode,
                                           bool require_tag, std::string_view fallback_unit_key);

}  // namespace kestrel
