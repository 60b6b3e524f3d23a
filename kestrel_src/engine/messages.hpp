// The machine-readable messages of failing items: the tag name, then its
// fields, each after a "|" ("PARSE_ERROR|3", "UNIT_ERROR|0|stone",
// "AXIOM_MIN|2|-5|0"). Built only on the failure path.
#pragma once

#include <cstddef>
#include <string_view>

#include "item.hpp"
#include "memory.hpp"

namespace kestrel {

// The message of the item at `index` whose text convert_item failed in
// mode 0. The text is read again here, so that the hot loop carries no
// more than the reason. Returns an empty text when the item does not fail.
owned_text failure_message(std::string_view text, const conversion& c, std::size_t index);

// The tag name of a failure reason ("PARSE_ERROR", …; reasons.hpp); empty for the others.
std::string_view tag_name(reason why) noexcept;

}  // namespace kestrel
