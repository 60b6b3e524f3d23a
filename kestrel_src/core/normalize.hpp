// The list pass of _kestrel_core: one loop over a Python list that takes
// each item's text in place and runs it through the per-item engine
// (engine/item.hpp).
#pragma once

#include "binding/errors.hpp"
#include "engine/item.hpp"
#include "engine/memory.hpp"
#include "engine/unit_map.hpp"

#include <cstdint>
#include <string_view>

namespace kestrel {

// `strings` is a borrowed list; the pass takes ownership of `units`.
// Returns one double per visited position, or the ValueError record of the
// first failing item in mode 0.
result<double_buffer> fast_fused_normalize(PyObject* strings, unit_map units, double target_mult, double target_offset,
                                           error_mode on_error_mode, bool require_tag,
                                           std::string_view fallback_unit_key);

}  // namespace kestrel
