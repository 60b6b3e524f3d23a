// Failure messages of single items (see messages.hpp).
#include "messages.hpp"

#include "token.hpp"

namespace kestrel {

std::string_view tag_name(reason why) noexcept { return row_of(why).tag; }

owned_text failure_message(std::string_view text, const conversion& c, std::size_t index) {
  // The same steps as convert_item in mode 0, with the general reader
  // (which the plain reader always agrees with).
  const token_outcome token = read_token(text);
  reason why = reason::converted;
  std::string_view key;
  double value = token.value;
  double bound = 0;
  if (token.kind == token_kind::null_token) return owned_text();
  if (token.kind == token_kind::unreadable_token) {
    why = reason::unreadable;
  } else if (c.require_tag && !token.has_tag) {
    why = reason::missing_unit;
  } else {
    key = token.has_tag ? token.unit_tag : c.fallback_unit_key;
    const unit_spec* spec = c.units->find(key);
    if (spec == nullptr) {
      why = reason::unknown_unit;
    } else if (value < spec->min) {
      why = reason::below_min;
      bound = spec->min;
    } else if (value > spec->max) {
      why = reason::above_max;
      bound = spec->max;
    } else {
      return owned_text();
    }
  }
  owned_text message(tag_name(why));
  message.push_back('|');
  message.commit(display_index(index, message.grow(display_index_max)));
  if (why == reason::unknown_unit) {
    message.push_back('|');
    message.append(key);
  } else if (why == reason::below_min || why == reason::above_max) {
    message.push_back('|');
    message.commit(display_number(value, message.grow(display_number_max)));
    message.push_back('|');
    message.commit(display_number(bound, message.grow(display_number_max)));
  }
  return message;
}

}  // namespace kestrel
