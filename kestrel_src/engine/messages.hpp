// What became of one failing item, explained, and its machine-readable
// message: the tag name, then its fields, each after a "|" ("PARSE_ERROR|3",
// "UNIT_ERROR|0|stone", "AXIOM_MIN|2|-5|0"). Cold: built only for failing
// items, never on the per-item path.
#pragma once

#include <cstddef>
#include <string_view>

#include "item.hpp"
#include "memory.hpp"

namespace kestrel {

// One item read again, as convert_item reads it in mode 0: the reason it
// fails (converted when it does not), the unit key it looked up (its tag,
// or the fallback key; empty when the item ends before the lookup), that
// key's entry (null for an unknown unit), the value as read and its exact
// decimal, and for below_min and above_max the bound crossed.
struct item_explanation {
  reason why = reason::converted;
  std::string_view key;  // a view into the text or into c's fallback key
  const unit_spec* spec = nullptr;
  double value = 0;
  double bound = 0;
  decimal_reading decimal{};
};

// Explains one valid UTF-8 item text under `c`, with the plain reader first
// and the general reader after it (which agree, so the key is a view into
// `text` either way). Null items come back as reason::null.
item_explanation explain_item(std::string_view text, const conversion& c) noexcept;

// The length of the bound in front of a text ("<", "<=", "≥", "at least",
// "no more than", …, and the blanks after it), or 0 when it has none. A
// text of that shape whose rest reads as a quantity is a bound, not a value.
std::size_t bound_prefix(std::string_view text) noexcept;

// The length of the quantity before a bound written after it ("5 kg or
// more", "5 kg+", without the blanks between), or 0 when it has none.
std::size_t bound_suffix(std::string_view text) noexcept;

// Where a plus stands right after a number, before its unit or the end
// ("5+ kg", "5+kg"): a bound once the plus is taken out, if the rest reads.
// std::string_view::npos when there is none ("+5 kg", "5+3 kg", "5+/-0.1").
std::size_t bound_plus(std::string_view text) noexcept;

// Bound words between a number and its unit ("5 or more kg", "5 OR LESS kg",
// "2 or fewer items"): where the number ends and where the unit starts, the
// words and the blanks around them between; both npos when there are none.
// A bound once the words are taken out, if the rest ("5 kg") reads.
struct bound_gap {
  std::size_t number_end = std::string_view::npos;
  std::size_t unit_start = std::string_view::npos;
};
bound_gap bound_between(std::string_view text) noexcept;

// The message of the item at `index` that `e` explains, or an empty text
// when it does not fail with a message.
owned_text failure_message(const item_explanation& e, std::size_t index);

// The message of the item at `index` whose text convert_item failed in
// mode 0 (the list module's messages: explain_item, then the message).
// The text is read again here, so that the hot loop carries no more than
// the reason. Returns an empty text when the item does not fail.
owned_text failure_message(std::string_view text, const conversion& c, std::size_t index);

// The tag name of a failure reason ("PARSE_ERROR", …; reasons.hpp); empty for the others.
std::string_view tag_name(reason why) noexcept;

}  // namespace kestrel
