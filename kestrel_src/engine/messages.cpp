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
    "<=",     ">=",     "=<", "=>", "<", ">", "\u2264", "\u2265",  // ≤ ≥
    "\u2266", "\u2267",                                            // ≦ ≧
    "\u2a7d", "\u2a7e",                                            // ⩽ ⩾
};

// The bounds written as words, each word after the first after blanks.
constexpr std::string_view bound_words[] = {
    "at least",     "at most",      "less than",     "more than",     "greater than", "fewer than", "up to",
    "no more than", "no less than", "not more than", "not less than", "under",        "over",       "below",
    "above",        "min",          "max",           "min.",          "max.",         "minimum",    "maximum",
};

// The bounds written as words after their quantity ("5 kg or more").
constexpr std::string_view bound_words_after[] = {
    "or more",  "or less",   "or greater", "or fewer",  "or larger", "or smaller", "or above",  "or below", "or over",
    "or under", "or higher", "or lower",   "and above", "and below", "and over",   "and under", "and up",
};

// The bounds written as words between a number and its unit ("5 or more kg"): those of
// `bound_words_after` that people write there.
constexpr std::string_view bound_words_between[] = {"or more", "or less", "or fewer"};

constexpr bool is_ascii_letter(char ch) noexcept { return lower_ascii(ch) >= 'a' && lower_ascii(ch) <= 'z'; }

// The start of `words` (any case, blanks between words) ending `text` at
// `end`, after at least one blank; or 0.
std::size_t words_before(std::string_view text, std::size_t end, std::string_view words) noexcept {
  std::size_t at = end;
  for (std::size_t k = words.size(); k-- > 0;) {
    if (words[k] == ' ') {
      if (at == 0 || !is_blank(text[at - 1])) return 0;
      while (at > 0 && is_blank(text[at - 1])) --at;
      continue;
    }
    if (at == 0 || lower_ascii(text[at - 1]) != words[k]) return 0;
    --at;
  }
  return at > 0 && is_blank(text[at - 1]) ? at : 0;
}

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

std::size_t bound_suffix(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0 && is_blank(text[end - 1])) --end;
  std::size_t at = 0;
  if (end > 0 && text[end - 1] == '+') {
    at = end - 1;
  } else {
    for (std::size_t k = 0; at == 0 && k < std::size(bound_words_after); ++k)
      at = words_before(text, end, bound_words_after[k]);
  }
  while (at > 0 && is_blank(text[at - 1])) --at;
  return at;
}

std::size_t bound_plus(std::string_view text) noexcept {
  const std::size_t at = text.find('+');
  if (at == std::string_view::npos || at == 0 || text[at - 1] < '0' || text[at - 1] > '9')
    return std::string_view::npos;
  std::size_t next = at + 1;
  while (next < text.size() && is_blank(text[next])) ++next;
  // A unit starts with a letter or a non-ASCII character: "5+/-0.1" and "5+3" are no bounds.
  if (next < text.size() && !is_ascii_letter(text[next]) && static_cast<unsigned char>(text[next]) < 0x80)
    return std::string_view::npos;
  return at;
}

bound_gap bound_between(std::string_view text) noexcept {
  for (std::size_t at = 1; at < text.size(); ++at) {
    if (!is_blank(text[at]) || text[at - 1] < '0' || text[at - 1] > '9') continue;
    std::size_t words = at;
    while (words < text.size() && is_blank(text[words])) ++words;
    const std::string_view rest = text.substr(words);
    std::size_t length = 0;
    for (std::size_t k = 0; length == 0 && k < std::size(bound_words_between); ++k)
      length = words_at(rest, bound_words_between[k]);
    if (length == 0) continue;
    std::size_t unit = words + length;
    while (unit < text.size() && is_blank(text[unit])) ++unit;
    if (unit < text.size()) return {at, unit};
  }
  return {};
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
