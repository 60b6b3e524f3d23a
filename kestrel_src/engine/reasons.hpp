// The reasons: what became of one item, one row each in the table below.
// A reason's code is its row's position; the codes are part of the column
// module's face (its reason codes) and of kestrel.Reason: append, never
// renumber. The column module exports the table (_kestrel_columns.REASONS)
// and kestrel.Reason is built from it.
//
// Adding a reason is one line in KESTREL_REASONS: its name, the tag of its
// failure message ("" when it has none), whether errors="raise" raises it,
// the fields its message carries after the tag (by the names of
// NormalizeError's attributes, "|" between them), and what it means.
//
// The list module (_kestrel_core) gives only the rows up to invalid_text;
// the rows after it are the column module's and the package's own: a unit
// of another dimension (decided by the package's tag pass, handed to the
// column module as refused tags), an item that is not a text, and a bound.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrel {

// X(name, tag, raises, fields, meaning)
#define KESTREL_REASONS(X)                                                                                      \
  X(converted, "", false, "", "read and converted; the value is the result")                                    \
  X(null, "", false, "", "blank, \"none\", \"nan\" (any case), a null slot, None or a number item")             \
  X(unreadable, "PARSE_ERROR", true, "index", "not a number followed by an optional unit")                      \
  X(missing_unit, "MISSING_UNIT_TAG", true, "index", "no unit given while one is required")                     \
  X(unknown_unit, "UNIT_ERROR", true, "index|unit", "a unit that is not in the table")                          \
  X(below_min, "AXIOM_MIN", true, "index|value|bound", "below the unit's minimum; NaN")                         \
  X(above_max, "AXIOM_MAX", true, "index|value|bound", "above the unit's maximum; NaN")                         \
  X(clamped, "", false, "", "outside the unit's bounds and brought to the bound (errors=\"clamp\")")            \
  X(invalid_text, "", false, "", "bytes that are not UTF-8, or a lone surrogate; NaN in every mode")            \
  X(wrong_dimension, "DIMENSION_ERROR", true, "index|unit", "a unit of another dimension than the target's")    \
  X(not_text, "NOT_TEXT", true, "index", "an item that is neither a str, a number nor None (bool, bytes, ...)") \
  X(bound_text, "BOUND_TEXT", true, "index", "a bound such as \"<5 kg\" or \"at least 5 kg\", not a value")

enum class reason : std::uint8_t {
#define KESTREL_REASON_ENUM(name, tag, raises, fields, meaning) name,
  KESTREL_REASONS(KESTREL_REASON_ENUM)
#undef KESTREL_REASON_ENUM
};

struct reason_row {
  std::string_view name;
  std::string_view tag;     // of the failure message; empty when there is none
  bool raises;              // errors="raise" (mode 0) raises it
  std::string_view fields;  // of the message after the tag, "|" between them
  std::string_view meaning;
};

inline constexpr reason_row reason_table[] = {
#define KESTREL_REASON_ROW(name, tag, raises, fields, meaning) {#name, tag, raises, fields, meaning},
    KESTREL_REASONS(KESTREL_REASON_ROW)
#undef KESTREL_REASON_ROW
};

inline constexpr int reason_count = sizeof reason_table / sizeof reason_table[0];
static_assert(reason_count <= 32, "raising_reasons is one 32-bit mask");

constexpr const reason_row& row_of(reason why) noexcept { return reason_table[static_cast<int>(why)]; }

// The reasons that mode 0 raises, one bit per code, so that the per-item
// test is a shift and a mask.
inline constexpr std::uint32_t raising_reasons = [] {
  std::uint32_t mask = 0;
  for (int r = 0; r < reason_count; ++r)
    if (reason_table[r].raises) mask |= std::uint32_t{1} << r;
  return mask;
}();

// Whether mode 0 raises for this reason.
constexpr bool raises(reason why) noexcept { return (raising_reasons >> static_cast<int>(why)) & 1u; }

}  // namespace kestrel
