// Failing items explained, and their messages (see messages.hpp).
#include "messages.hpp"

#include "token.hpp"

namespace kestrel {

std::string_view tag_name(reason why) noexcept { return row_of(why).tag; }

item_explanation explain_item(std::string_view text, const conversion& c) noexcept {
  item_explanation e;
  bool has_tag;
  if (plain_token plain; read_plain_token<false>(text, plain) || read_long_plain_token<false>(text, plain)) {
    e.value = plain.value;
    has_tag = plain.tag_length != 0;
    // The plain reader's tag ends the text.
    if (has_tag) e.key = text.substr(text.size() - plain.tag_length);
    e.decimal = plain_reading(plain, nullptr).decimal;
  } else {
    const token_outcome token = read_token(text);
    if (token.kind == token_kind::null_token) {
      e.why = reason::null;
      return e;
    }
    if (token.kind == token_kind::unreadable_token) {
      e.why = reason::unreadable;
      return e;
    }
    e.value = token.value;
    has_tag = token.has_tag;
    e.key = token.unit_tag;
    e.decimal = token.decimal;
  }
  if (c.require_tag && !has_tag) {
    e.why = reason::missing_unit;
    e.key = {};
    return e;
  }
  if (!has_tag) e.key = c.fallback_unit_key;
  e.spec = c.units->find(e.key);
  if (e.spec == nullptr) {
    e.why = reason::unknown_unit;
  } else if (e.value < e.spec->min) {  // a NaN bound never triggers
    e.why = reason::below_min;
    e.bound = e.spec->min;
  } else if (e.value > e.spec->max) {
    e.why = reason::above_max;
    e.bound = e.spec->max;
  }
  return e;
}

namespace {

constexpr bool is_blank(char ch) noexcept { return ch == ' ' || ch == '\t'; }

constexpr char lower_ascii(char ch) noexcept { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; }

// The bounds written as symbols, longest first where one begins another.
constexpr std::string_view bound_symbols[] = {
    "<=", ">=", "=<", "=>", "<", ">",
    "\u2264", "\u2265",  // ≤ ≥
    "\u2266", "\u2267",  // ≦ ≧
    "\u2a7d", "\u2a7e",  // ⩽ ⩾
};

// The bounds written as words, each word after the first after blanks.
constexpr std::string_view bound_words[] = {
    "at least", "at most", "less than", "more than", "greater than", "fewer than", "up to",
    "no more than", "no less than", "not more than", "not less than", "under", "over", "below", "above",
    "min", "max", "min.", "max.", "minimum", "maximum",
};

// The length of `words` (any case, blanks between words) at the start of
// `text` followed by at least one blank, or 0.
std::size_t words_at(std::string_view text, std::string_view words) noexcept {
  std::size_t at = 0;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (words[k] == ' ') {
      if (at >= text.size() || !is_blank(text[at])) return 0;
      while (at < text.size() && is_blank(text[at])) ++at;
      continue;
    }
    if (at >= text.size() || lower_ascii(text[at]) != words[k]) return 0;
    ++at;
  }
  return at < text.size() && is_blank(text[at]) ? at : 0;
}

}  // namespace

std::size_t bound_prefix(std::string_view text) noexcept {
  std::size_t at = 0;
  while (at < text.size() && is_blank(text[at])) ++at;
  const std::string_view rest = text.substr(at);
  std::size_t length = 0;
  for (std::string_view symbol : bound_symbols) {
    if (rest.starts_with(symbol)) {
      length = symbol.size();
      break;
    }
  }
  for (std::size_t k = 0; length == 0 && k < std::size(bound_words); ++k) length = words_at(rest, bound_words[k]);
  if (length == 0) return 0;
  at += length;
  while (at < text.size() && is_blank(text[at])) ++at;
  return at;
}

owned_text failure_message(const item_explanation& e, std::size_t index) {
  const std::string_view tag = tag_name(e.why);
  if (tag.empty() || !raises(e.why)) return owned_text();
  owned_text message(tag);
  message.push_back('|');
  message.commit(display_index(index, message.grow(display_index_max)));
  const std::string_view fields = row_of(e.why).fields;
  if (fields == "index|unit") {
    message.push_back('|');
    message.append(e.key);
  } else if (fields == "index|value|bound") {
    message.push_back('|');
    message.commit(display_number(e.value, message.grow(display_number_max)));
    message.push_back('|');
    message.commit(display_number(e.bound, message.grow(display_number_max)));
  }
  return message;
}

owned_text failure_message(std::string_view text, const conversion& c, std::size_t index) {
  return failure_message(explain_item(text, c), index);
}

}  // namespace kestrel
