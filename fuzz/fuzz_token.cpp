// libFuzzer harness for the plain C++ token code (kestrel_src/token.hpp):
// read_token, read_decimal, display_number, display_index, is_white_space.
// No interpreter is involved. Every input goes through all of them:
//
//  * read_token on the input (made valid UTF-8 first when it is not) is
//    compared with a slow, literal model of the trimming, null test and
//    splitting rules written below; a reading's tag must be a non-empty view
//    into the text that neither starts nor ends with White_Space, and its
//    value is never NaN.
//  * The plain-token readers and the long plain-numeral reader, each in
//    its padded and unpadded forms, agree with each other and with
//    read_token whenever they take a text, and the long reader takes
//    exactly the texts of its shape.
//  * read_decimal on the raw bytes is compared with a literal model of the
//    number grammar; an accepted numeral must give the same bits as glibc's
//    strtod (correctly rounded), an accepted special word its infinity or
//    NaN; a refused text leaves the output untouched. Reading is
//    deterministic, and display_number of the value reads back to the same
//    bits.
//  * The first 8 bytes, seen as a double x: display_number(x) must be the
//    positional text of the shortest digits nearest to x (exact ties to the
//    larger candidate), at most display_number_max bytes, without 'e', and
//    must read back to x. When byte 10 has bit 1 set, the exact decimal
//    midpoint between |x| and its upper neighbour, as is, cut short, or
//    extended by a far nonzero digit, is read with read_decimal and compared
//    with strtod (the hardest rounding cases).
//  * display_index of the same 8 bytes as a size_t matches std::to_chars;
//    is_white_space matches the table below for every code point (checked
//    once at start-up).
//
// Any disagreement prints what was expected and what came out, then aborts,
// so libFuzzer saves the input as a crash artifact.
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/plain_token.hpp"
#include "engine/token.hpp"

namespace {

using kestrel::token_kind;
using kestrel::token_outcome;

// ---------------------------------------------------------------- failures

const std::uint8_t* g_data = nullptr;
std::size_t g_size = 0;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "\n*** token invariant broken: %s\n%s\ninput (%zu bytes, hex): ", what, detail.c_str(), g_size);
  for (std::size_t i = 0; i < g_size; ++i) std::fprintf(stderr, "%02x", g_data[i]);
  std::fprintf(stderr, "\n");
  std::abort();
}

std::uint64_t bits_of(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

std::string hex_text(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string show_double(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g (bits %016" PRIx64 ")", x, bits_of(x));
  return buf;
}

// ------------------------------------------------------ White_Space model

bool model_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// Returns the length of the sequence at s[i], or 0 when it is invalid.
std::size_t utf8_length_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (len) {
    case 1: return b(i);
    case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default: return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Code points that invalid bytes are turned into, so that random bytes still
// reach the multi-byte White_Space and near-White_Space characters.
constexpr char32_t kReplacements[] = {0x0085, 0x00A0, 0x1680, 0x2000,  0x2001,   0x2002, 0x2003, 0x2004,
                                      0x2005, 0x2006, 0x2007, 0x2008,  0x2009,   0x200A, 0x2028, 0x2029,
                                      0x202F, 0x205F, 0x3000, 0x200B,  0x180E,   0x2060, 0xFEFF, 0x00B0,
                                      0x00B5, 0x00E9, 0x212A, 0x1F600, 0x10FFFF, 0x0080, 0x07FF, 0xFFFD};

// Returns the input when it is valid UTF-8, or a copy in which each invalid
// byte is replaced by one of kReplacements (chosen by the byte's value).
std::string as_valid_utf8(std::string_view s, bool& was_valid) {
  std::string out;
  was_valid = true;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_length_at(s, i);
    if (len == 0) {
      was_valid = false;
      const auto c = static_cast<unsigned char>(s[i]);
      append_utf8(out, kReplacements[c % (sizeof kReplacements / sizeof kReplacements[0])]);
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// ------------------------------------------------------ read_token model

bool ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool folds_to(std::string_view t, std::string_view word) {
  if (t.size() != word.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (fold(static_cast<unsigned char>(t[i])) != static_cast<unsigned char>(word[i])) return false;
  return true;
}

// Byte offset of the first White_Space character at or after `from`, or npos.
std::size_t find_white_space(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size();) {
    const std::size_t len = utf8_length_at(s, i);
    if (len == 0) return std::string_view::npos;  // not a character boundary
    if (model_white_space(decode_at(s, i, len))) return i;
    i += len;
  }
  return std::string_view::npos;
}

std::string_view trim_leading(std::string_view s) {
  while (!s.empty()) {
    const std::size_t len = utf8_length_at(s, 0);
    if (len == 0 || !model_white_space(decode_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  return s;
}

std::string_view trim_trailing(std::string_view s) {
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (utf8_length_at(s, start) != s.size() - start || !model_white_space(decode_at(s, start, s.size() - start)))
      break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

bool unit_starting(unsigned char c) { return c == '%' || ascii_letter(c) || c >= 0x80; }

token_outcome model_read_token(std::string_view text) {
  token_outcome r;
  const std::string_view t = trim_trailing(trim_leading(text));
  if (t.empty() || folds_to(t, "none") || folds_to(t, "nan")) {
    r.kind = token_kind::null_token;
    return r;
  }
  std::string_view number;
  std::string_view tag;
  if (const std::size_t m = find_white_space(t, 0); m != std::string_view::npos) {
    number = t.substr(0, m);
    tag = trim_leading(t.substr(m));
  } else {
    const auto at = [&](std::size_t j) { return static_cast<unsigned char>(t[j]); };
    std::size_t k = 0;
    if (unit_starting(at(0))) {
      k = 0;
    } else if (t.size() == 1) {
      k = 1;
    } else {
      k = t.size();
      for (std::size_t j = 1; j < t.size(); ++j) {
        if (!unit_starting(at(j))) continue;
        const bool exponent_marker = (at(j) == 'e' || at(j) == 'E') && j + 1 < t.size() &&
                                     (ascii_digit(at(j + 1)) || at(j + 1) == '+' || at(j + 1) == '-');
        if (exponent_marker) continue;
        k = j;
        break;
      }
    }
    number = t.substr(0, k);
    tag = t.substr(k);
  }
  double v = 0.0;
  if (!kestrel::read_decimal(number, v) || std::isnan(v)) {
    r.kind = token_kind::unreadable_token;
    return r;
  }
  r.kind = token_kind::reading;
  r.value = v;
  r.has_tag = !tag.empty();
  r.unit_tag = tag;
  return r;
}

const char* kind_name(token_kind k) {
  switch (k) {
    case token_kind::null_token: return "null_token";
    case token_kind::unreadable_token: return "unreadable_token";
    case token_kind::reading: return "reading";
  }
  return "(invalid kind)";
}

std::string show_outcome(const token_outcome& o, std::string_view text) {
  std::string s = kind_name(o.kind);
  if (o.kind == token_kind::reading) {
    s += " value " + show_double(o.value);
    if (o.has_tag) {
      s += " tag at offset " + std::to_string(o.unit_tag.data() - text.data()) + " size " +
           std::to_string(o.unit_tag.size()) + " hex " + hex_text(o.unit_tag);
    } else {
      s += " no tag";
    }
  }
  return s;
}

// The same outcome from another reader of the same text, which may lie at
// another address (its tag is then compared by offset).
void check_same_outcome(const token_outcome& want, std::string_view text, const token_outcome& got,
                        std::string_view got_text, const char* reader) {
  const auto offset = [](const token_outcome& o, std::string_view t) {
    return o.has_tag ? o.unit_tag.data() - t.data() : -1;
  };
  const bool same = got.kind == want.kind &&
                    (got.kind != token_kind::reading ||
                     (bits_of(got.value) == bits_of(want.value) && got.has_tag == want.has_tag &&
                      offset(got, got_text) == offset(want, text) && got.unit_tag.size() == want.unit_tag.size()));
  if (!same)
    fail("two token readers disagree", std::string(reader) + ", text hex " + hex_text(text) + "\n  it gave: " +
                                           show_outcome(got, got_text) + "\n  read_token: " + show_outcome(want, text));
}

// The plain-token readers: from words (unpadded, and padded with exactly
// the eight bytes it may read before a text) and the padded reader of the
// pass (padded with exactly sixteen bytes; SSE2 on x86-64, words elsewhere).
// They take the same texts, but for the SSE2 reader's refusal of texts over
// sixteen bytes, and give the same result; when they take a text, it is
// read_token's value and tag, the tag packed as the unit table packs keys.
void check_plain(const token_outcome& want, std::string_view text) {
  const auto after = [&](std::string& buffer, std::size_t pad) {
    buffer.assign(pad, '\xEE');
    buffer.append(text);
    return std::string_view(buffer.data() + pad, text.size());
  };
  std::string buffer8, buffer16;
  const std::string_view after8 = after(buffer8, 8), after16 = after(buffer16, 16);
  struct reading {
    const char* name;
    bool taken;
    kestrel::plain_token token;
  };
  reading readings[3] = {{"words, unpadded", false, {}}, {"words, padded", false, {}}, {"pass reader", false, {}}};
  readings[0].taken = kestrel::detail::read_plain_token_words<false>(text, readings[0].token);
  readings[1].taken = kestrel::detail::read_plain_token_words<true>(after8, readings[1].token);
  readings[2].taken = kestrel::read_plain_token<true>(after16, readings[2].token);
  const auto describe = [](const reading& r) {
    if (!r.taken) return std::string("refused");
    char line[96];
    std::snprintf(line, sizeof line, "value bits %016" PRIx64 ", tag word %016" PRIx64 ", tag length %zu",
                  bits_of(r.token.value), r.token.tag_word, r.token.tag_length);
    return std::string(line);
  };
  const reading& first = readings[0];
  for (const reading& other : readings) {
    const bool refused_long = !other.taken && text.size() > 16 && &other == &readings[2];
    if ((other.taken != first.taken && !refused_long) ||
        (other.taken && first.taken && std::memcmp(&other.token, &first.token, sizeof first.token) != 0))
      fail("the plain-token readers disagree", "text hex " + hex_text(text) + "\n  " + first.name + ": " +
                                                   describe(first) + "\n  " + other.name + ": " + describe(other));
  }
  if (!first.taken) return;
  const kestrel::plain_token& plain = first.token;
  const std::string_view tag = want.has_tag ? want.unit_tag : std::string_view();
  const bool same = want.kind == token_kind::reading && bits_of(plain.value) == bits_of(want.value) &&
                    plain.tag_length == tag.size() &&
                    (tag.empty() || tag.data() + tag.size() == text.data() + text.size()) &&
                    plain.tag_word == kestrel::load_short(tag.data(), tag.size());
  if (!same)
    fail(
        "the plain-token reader differs from read_token",
        "text hex " + hex_text(text) + "\n  plain: " + describe(first) + "\n  read_token: " + show_outcome(want, text));
}

// The long plain-numeral reader, unpadded and padded with exactly sixteen
// bytes: both forms take the same texts and give the same result, and when
// they take a text it is read_token's value and tag (packed as the
// plain-token readers pack it). Every text of at most 32 bytes that has the
// reader's shape must be taken: at most 19 significant digits with an optional
// point (leading zeros first, up to 24 digits on either side of it), an
// exponent of up to five digits, and the plain-token tail; the model of
// that shape is plain_long_shape below.
bool plain_long_shape(std::string_view text, const token_outcome& want) {
  if (text.empty() || text.size() > 32 || want.kind != token_kind::reading) return false;
  std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  const auto digits = [&]() {
    const std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  const std::size_t number_begin = i;
  const std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (whole + fraction == 0 || whole > 24 || fraction > 24) return false;
  // At most 19 significant digits: those from the first nonzero one on.
  std::size_t significant = 0;
  for (std::size_t k = number_begin; k < i; ++k)
    if (text[k] != '.' && (significant != 0 || text[k] != '0')) ++significant;
  if (significant > 19) return false;
  if (i < text.size() && (text[i] | 0x20) == 'e') {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t e = digits();
    if (e == 0 || e > 5) return false;
  }
  // The tail: nothing, or at most eight bytes of one separator (space,
  // U+00A0, U+202F, U+3000) and a tag of one to eight bytes, or a glued tag
  // that starts with "%", a letter other than e/E or a byte from 0x80; the
  // tag holds no byte whose low seven bits are at most 0x20.
  const std::string_view tail = text.substr(i);
  if (tail.empty()) return true;
  if (tail.size() > 8) return false;
  std::size_t sep = 0;
  for (std::string_view s : {std::string_view(" "), std::string_view("\xC2\xA0"), std::string_view("\xE2\x80\xAF"),
                             std::string_view("\xE3\x80\x80")})
    if (tail.substr(0, s.size()) == s) sep = s.size();
  const std::string_view tag = tail.substr(sep);
  if (tag.empty()) return false;
  const auto b = static_cast<unsigned char>(tag[0]);
  const bool letter = (b | 0x20) >= 'a' && (b | 0x20) <= 'z';
  if (sep == 0 && !(b == '%' || b >= 0x80 || (letter && (b | 0x20) != 'e'))) return false;
  for (unsigned char c : tag)
    if ((c & 0x7F) <= 0x20) return false;
  return true;
}

void check_long_plain(const token_outcome& want, std::string_view text) {
  std::string buffer(16, '\xEE');
  buffer.append(text);
  const std::string_view after16(buffer.data() + 16, text.size());
  kestrel::plain_token unpadded{}, padded{};
  const bool took_unpadded = kestrel::read_long_plain_token<false>(text, unpadded);
  const bool took_padded = kestrel::read_long_plain_token<true>(after16, padded);
  const auto describe = [](bool taken, const kestrel::plain_token& t) {
    if (!taken) return std::string("refused");
    char line[96];
    std::snprintf(line, sizeof line, "value bits %016" PRIx64 ", tag word %016" PRIx64 ", tag length %zu",
                  bits_of(t.value), t.tag_word, t.tag_length);
    return std::string(line);
  };
  if (took_unpadded != took_padded || (took_padded && std::memcmp(&unpadded, &padded, sizeof padded) != 0))
    fail("the long plain-numeral readers disagree", "text hex " + hex_text(text) +
                                                        "\n  unpadded: " + describe(took_unpadded, unpadded) +
                                                        "\n  padded: " + describe(took_padded, padded));
#if defined(__SSE2__)
  if (took_padded != plain_long_shape(text, want))
    fail(took_padded ? "the long plain-numeral reader took a text of another shape"
                     : "the long plain-numeral reader refused a text of its shape",
         "text hex " + hex_text(text) + "\n  read_token: " + show_outcome(want, text));
#endif
  if (!took_padded) return;
  const std::string_view tag = want.has_tag ? want.unit_tag : std::string_view();
  const bool same = want.kind == token_kind::reading && bits_of(padded.value) == bits_of(want.value) &&
                    padded.tag_length == tag.size() &&
                    (tag.empty() || tag.data() + tag.size() == text.data() + text.size()) &&
                    padded.tag_word == kestrel::load_short(tag.data(), tag.size());
  if (!same)
    fail("the long plain-numeral reader differs from read_token", "text hex " + hex_text(text) +
                                                                      "\n  long: " + describe(true, padded) +
                                                                      "\n  read_token: " + show_outcome(want, text));
}

void check_token(std::string_view text) {
  const token_outcome got = kestrel::read_token(text);
  // The reader without fast paths, and the reader for texts with sixteen
  // readable bytes before them (given exactly sixteen here, so that a read
  // further back is a sanitizer report), must agree with read_token.
  check_same_outcome(got, text, kestrel::detail::read_token_reference(text), text, "read_token_reference");
  {
    std::string padded(16, '\xEE');
    padded.append(text);
    const std::string_view after_header(padded.data() + 16, text.size());
    check_same_outcome(got, text, kestrel::read_token_after_header(after_header), after_header,
                       "read_token_after_header");
  }
  check_plain(got, text);
  check_long_plain(got, text);
  const token_outcome want = model_read_token(text);
  const auto detail = [&]() -> std::string {
    return "text hex " + hex_text(text) + "\n  read_token: " + show_outcome(got, text) +
           "\n  expected:   " + show_outcome(want, text);
  };
  if (got.kind != token_kind::null_token && got.kind != token_kind::unreadable_token && got.kind != token_kind::reading)
    fail("read_token gave an invalid kind", detail());
  if (got.kind == token_kind::reading) {
    if (std::isnan(got.value)) fail("a reading's value is NaN", detail());
    if (got.has_tag) {
      const char* begin = got.unit_tag.data();
      const char* end = begin + got.unit_tag.size();
      if (got.unit_tag.empty()) fail("a reading has an empty unit tag", detail());
      if (begin < text.data() || end > text.data() + text.size())
        fail("the unit tag is not a view into the text", detail());
      const auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
      if (continuation(*begin) || (end < text.data() + text.size() && continuation(*end)))
        fail("the unit tag does not start and end on character boundaries", detail());
      if (trim_leading(got.unit_tag).size() != got.unit_tag.size() ||
          trim_trailing(got.unit_tag).size() != got.unit_tag.size())
        fail("the unit tag starts or ends with White_Space", detail());
    } else if (!got.unit_tag.empty()) {
      fail("a reading without a tag carries a non-empty tag view", detail());
    }
  }
  if (got.kind != want.kind) fail("read_token kind differs from the model", detail());
  if (got.kind != token_kind::reading) return;
  if (bits_of(got.value) != bits_of(want.value)) fail("read_token value differs from the model", detail());
  if (got.has_tag != want.has_tag) fail("read_token tag presence differs from the model", detail());
  if (got.has_tag && (got.unit_tag.data() != want.unit_tag.data() || got.unit_tag.size() != want.unit_tag.size()))
    fail("read_token tag differs from the model", detail());
}

// ---------------------------------------------------- read_decimal model

enum class grammar { refused, special_inf, special_nan, numeral };

struct parsed_number {
  grammar kind = grammar::refused;
  bool negative = false;
  bool nonzero_digit = false;  // some digit of the numeral is not 0
  bool has_exponent = false;
  bool exponent_negative = false;
  std::size_t exponent_significant = 0;  // exponent digits after leading zeros
};

parsed_number model_grammar(std::string_view s) {
  parsed_number p;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) p.negative = s[i++] == '-';
  const std::string_view rest = s.substr(i);
  if (folds_to(rest, "inf") || folds_to(rest, "infinity")) {
    p.kind = grammar::special_inf;
    return p;
  }
  if (folds_to(rest, "nan")) {
    p.kind = grammar::special_nan;
    return p;
  }
  std::size_t digits = 0;
  const auto take_digits = [&] {
    while (i < s.size() && ascii_digit(static_cast<unsigned char>(s[i]))) {
      p.nonzero_digit |= s[i] != '0';
      ++digits;
      ++i;
    }
  };
  take_digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    take_digits();
  }
  if (digits == 0) return p;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    p.has_exponent = true;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) p.exponent_negative = s[i++] == '-';
    std::size_t exp_digits = 0;
    bool leading = true;
    while (i < s.size() && ascii_digit(static_cast<unsigned char>(s[i]))) {
      if (s[i] != '0') leading = false;
      if (!leading) ++p.exponent_significant;
      ++exp_digits;
      ++i;
    }
    if (exp_digits == 0) return p;
  }
  if (i != s.size()) return p;
  p.kind = grammar::numeral;
  return p;
}

constexpr std::uint64_t kUntouched = 0x7FF4DEADBEEF0123;  // a signalling NaN nobody produces

// Reads `s` with read_decimal and checks the result against the grammar
// model and, for numerals, strtod. Returns true and the value when accepted.
bool check_decimal(std::string_view s, double& value) {
  double out;
  std::memcpy(&out, &kUntouched, sizeof out);
  const bool ok = kestrel::read_decimal(s, out);
  const parsed_number p = model_grammar(s);
  const auto detail = [&]() -> std::string {
    return "text hex " + hex_text(s) + " (" + std::to_string(s.size()) +
           " bytes)\n  read_decimal: " + (ok ? "accepted, " + show_double(out) : "refused");
  };
  if (!ok) {
    if (bits_of(out) != kUntouched) fail("read_decimal refused but changed its output", detail());
    if (p.kind != grammar::refused) fail("read_decimal refused a text of the number grammar", detail());
    return false;
  }
  if (p.kind == grammar::refused) fail("read_decimal accepted a text outside the number grammar", detail());
  if (p.kind == grammar::special_inf) {
    if (!std::isinf(out) || std::signbit(out) != p.negative) fail("an infinity word read wrongly", detail());
  } else if (p.kind == grammar::special_nan) {
    if (!std::isnan(out) || std::signbit(out) != p.negative || !(bits_of(out) & (1ULL << 51)))
      fail("a nan word did not read as a quiet NaN with the sign given", detail());
  } else if (p.exponent_significant <= 5) {
    // The exponent is folded exactly, so the value is the correctly rounded
    // one, which glibc's strtod also gives.
    const std::string copy(s);
    char* end = nullptr;
    const double want = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) fail("strtod did not take the whole numeral", detail());
    if (bits_of(out) != bits_of(want))
      fail("read_decimal differs from the correctly rounded value",
           detail() + "\n  strtod:       " + show_double(want));
  } else if (s.size() < 60000) {
    // An exponent of six or more significant digits saturates at 65536 or
    // more, far beyond what the few digits of a fuzz input can offset.
    const double magnitude = !p.nonzero_digit || p.exponent_negative ? 0.0 : HUGE_VAL;
    const double want = p.negative ? -magnitude : magnitude;
    if (bits_of(out) != bits_of(want))
      fail("a huge exponent did not give infinity or zero", detail() + "\n  expected:     " + show_double(want));
  }
  // Deterministic, and the display of the value reads back to the same bits.
  double again = 0.0;
  if (!kestrel::read_decimal(s, again) || bits_of(again) != bits_of(out))
    fail("read_decimal gave a different answer the second time", detail());
  char text[kestrel::display_number_max + 1];
  const std::size_t n = kestrel::display_number(out, text);
  if (n > kestrel::display_number_max) fail("display_number wrote past display_number_max", detail());
  double back = 0.0;
  const std::string_view shown(text, n);
  if (!kestrel::read_decimal(shown, back))
    fail("the display of a value is not a number text", detail() + "\n  display: " + std::string(shown));
  if (std::isnan(out) ? !std::isnan(back) : bits_of(back) != bits_of(out))
    fail("the display of a value does not read back to it",
         detail() + "\n  display: " + std::string(shown) + "\n  reads as " + show_double(back));
  value = out;
  return true;
}

// ------------------------------------------------------ display_number model

struct decimal_digits {
  std::string digits;  // significant digits, no leading or trailing zeros
  int k = 0;           // value = 0.digits * 10^k
};

// Parses a positional display "d.ddd", "0.000ddd" or "ddd000" of a nonzero
// finite value and checks its layout. Returns false on a malformed text.
bool parse_display(std::string_view s, bool& negative, decimal_digits& d, std::string& why) {
  negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty()) return why = "empty", false;
  for (char c : s)
    if (!(ascii_digit(static_cast<unsigned char>(c)) || c == '.'))
      return why = "a byte other than a digit, '.' or a leading '-'", false;
  const std::size_t point = s.find('.');
  if (point != std::string_view::npos) {
    if (s.find('.', point + 1) != std::string_view::npos) return why = "two points", false;
    if (point == 0 || point + 1 == s.size()) return why = "a point without digits on both sides", false;
    if (s.back() == '0') return why = "a fraction ending in 0", false;
    if (s[0] == '0' && point != 1) return why = "a leading zero", false;
    const std::string_view whole = s.substr(0, point), frac = s.substr(point + 1);
    if (whole == "0") {
      const std::size_t zeros = frac.find_first_not_of('0');
      d.digits = std::string(frac.substr(zeros));
      d.k = -static_cast<int>(zeros);
    } else {
      d.digits = std::string(whole) + std::string(frac);
      d.k = static_cast<int>(whole.size());
    }
  } else {
    if (s[0] == '0') return why = "a leading zero", false;
    const std::size_t last = s.find_last_not_of('0');
    d.digits = std::string(s.substr(0, last + 1));
    d.k = static_cast<int>(s.size());
  }
  if (d.digits.find_first_not_of('0') != 0 || d.digits.back() == '0')
    return why = "significant digits with zeros at an end", false;
  return true;
}

// Splits printf/to_chars scientific text "d.ddde[+-]XX" of a positive value.
decimal_digits from_scientific(std::string_view s) {
  decimal_digits d;
  const std::size_t e = s.find_first_of("eE");
  for (char c : s.substr(0, e))
    if (c != '.') d.digits += c;
  d.k = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;
  const std::size_t last = d.digits.find_last_not_of('0');
  d.digits.resize(last == std::string::npos ? 0 : last + 1);
  return d;
}

std::string show_digits(const decimal_digits& d) { return "0." + d.digits + " * 10^" + std::to_string(d.k); }

// The digits display_number must give for a positive finite x: the shortest
// digits nearest to x within its rounding interval, an exact tie between two
// qualifying candidates going to the larger.
decimal_digits expected_digits(double x) {
  char buf[1200];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  decimal_digits want = from_scientific(std::string_view(buf, r.ptr - buf));
  const int n = static_cast<int>(want.digits.size());
  // An exact tie needs the exact decimal expansion of x to be n digits and a
  // final 5; the (n + 1)-digit rounding then ends in 5 too, which is cheap
  // to test before the exact expansion is written out.
  std::snprintf(buf, sizeof buf, "%.*e", n, x);
  const decimal_digits near = from_scientific(buf);
  if (near.digits.size() != static_cast<std::size_t>(n) + 1 || near.digits.back() != '5') return want;
  std::snprintf(buf, sizeof buf, "%.1100e", x);
  const decimal_digits exact = from_scientific(buf);
  if (exact.digits != near.digits || exact.k != near.k) return want;
  // x lies exactly halfway between `lower` and `lower` + 1 in the n-th digit.
  std::string upper = exact.digits.substr(0, n);
  int pos = n - 1;
  while (pos >= 0 && upper[pos] == '9') upper[pos--] = '0';
  if (pos < 0) return want;  // a carry would make a shorter candidate: no tie of length n
  ++upper[pos];
  const std::string probe = "0." + upper + "e" + std::to_string(exact.k);
  if (std::strtod(probe.c_str(), nullptr) == x) {
    decimal_digits d;
    d.digits = upper.substr(0, upper.find_last_not_of('0') + 1);
    d.k = exact.k;
    return d;
  }
  return want;
}

void check_display_number(double x) {
  char text[kestrel::display_number_max + 64];
  std::memset(text, 0x5A, sizeof text);
  const std::size_t n = kestrel::display_number(x, text);
  const std::string_view shown(text, n > kestrel::display_number_max ? kestrel::display_number_max : n);
  const auto detail = [&]() -> std::string {
    return "x = " + show_double(x) + "\n  display: \"" + std::string(shown) + "\"";
  };
  if (n > kestrel::display_number_max) fail("display_number is longer than display_number_max", detail());
  for (std::size_t i = n; i < sizeof text; ++i)
    if (text[i] != 0x5A) fail("display_number wrote beyond the length it returned", detail());
  if (shown.find_first_of("eE+") != std::string_view::npos) fail("display_number wrote 'e', 'E' or '+'", detail());
  if (std::isnan(x)) {
    if (shown != "NaN") fail("a NaN is not displayed as NaN", detail());
    return;
  }
  if (std::isinf(x)) {
    if (shown != (x > 0 ? "inf" : "-inf")) fail("an infinity is displayed wrongly", detail());
    return;
  }
  if (x == 0) {
    if (shown != (std::signbit(x) ? "-0" : "0")) fail("a zero is displayed wrongly", detail());
  } else {
    bool negative = false;
    decimal_digits got;
    std::string why;
    if (!parse_display(shown, negative, got, why)) fail("display_number layout is wrong", detail() + "\n  " + why);
    if (negative != std::signbit(x)) fail("display_number sign is wrong", detail());
    if (got.digits.size() > 17) fail("display_number wrote more than 17 significant digits", detail());
    const decimal_digits want = expected_digits(std::fabs(x));
    if (got.digits != want.digits || got.k != want.k)
      fail("display_number digits are not the shortest nearest ones",
           detail() + "\n  digits:   " + show_digits(got) + "\n  expected: " + show_digits(want));
  }
  double back = 0.0;
  if (!kestrel::read_decimal(shown, back) || bits_of(back) != bits_of(x))
    fail("display_number text does not read back to x", detail() + "\n  reads as " + show_double(back));
}

// -------------------------------------------------- hard decimal inputs

// Writes the exact decimal value of a long double as "d.ddd...e-XXX" with
// the trailing zeros of the fraction removed.
std::string exact_decimal(long double v) {
  // v = f * 2^q with a 64-bit significand: below 2^0 its lowest bit is
  // 2^(q - 64), and an odd multiple of 2^-j has j digits after the point.
  int q = 0;
  std::frexp(v, &q);
  const int low = q - 64;
  const int digits = low < 0 ? 22 + (-low * 7 + 9) / 10 : q * 31 / 100 + 2;
  static char buf[1400];
  std::snprintf(buf, sizeof buf, "%.*Le", digits < 1100 ? digits : 1100, v);
  std::string s(buf);
  const std::size_t e = s.find('e');
  std::size_t last = s.find_last_not_of('0', e - 1);
  if (s[last] == '.') --last;
  return s.substr(0, last + 1) + s.substr(e);
}

// The exact midpoint between |x| and its upper neighbour (both end points of
// a rounding interval), as is, cut to `cut` significant digits, and with a
// nonzero digit added `far` places after its last digit. Each must read as
// strtod reads it.
void check_midpoints(double x, unsigned cut, unsigned far, bool negative) {
  x = std::fabs(x);
  if (!std::isfinite(x)) return;
  const double up = std::nextafter(x, HUGE_VAL);
  const long double gap =
      std::isinf(up) ? static_cast<long double>(x) - std::nextafter(x, 0.0) : static_cast<long double>(up) - x;
  const long double mid = static_cast<long double>(x) + gap / 2;  // exact: 64-bit significand
  const std::string exact = exact_decimal(mid);
  const std::size_t e = exact.find('e');
  const std::string mantissa = exact.substr(0, e), exponent = exact.substr(e);
  const std::string sign = negative ? "-" : "";
  double v = 0.0;
  if (!check_decimal(sign + exact, v)) fail("an exact midpoint was refused", exact);
  // Ties go to the even neighbour.
  const double even = (bits_of(x) & 1) == 0 ? x : up;
  if (std::fabs(v) != even || std::signbit(v) != negative)
    fail("an exact midpoint did not round to the even neighbour", exact + "\n  got " + show_double(v));
  // Cut to fewer digits ("d." plus cut digits), and extended by a far digit.
  const std::size_t keep = std::min<std::size_t>(mantissa.size(), 2 + cut);
  std::string cut_text = mantissa.substr(0, keep);
  if (cut_text.back() == '.') cut_text.pop_back();
  check_decimal(sign + cut_text + exponent, v);
  // The added digit must stay below half a gap: at least 20 significant
  // digits before it keep it below 10^-19 of the value.
  std::string far_text = mantissa;
  if (far_text.find('.') == std::string::npos) far_text += '.';
  if (far_text.size() < 21) far_text.append(21 - far_text.size(), '0');
  far_text.append(far, '0');
  far_text += '1';
  if (!check_decimal(sign + far_text + exponent, v)) fail("an extended midpoint was refused", far_text);
  if (std::fabs(v) != (std::isinf(up) ? HUGE_VAL : up)) fail("a midpoint plus a far digit did not round up", far_text);
}

// ----------------------------------------------------- display_index, White_Space

void check_display_index(std::size_t i) {
  char got[kestrel::display_index_max + 16];
  std::memset(got, 0x5A, sizeof got);
  const std::size_t n = kestrel::display_index(i, got);
  char want[32];
  const auto r = std::to_chars(want, want + sizeof want, i);
  const std::string_view w(want, r.ptr - want);
  if (n > kestrel::display_index_max || std::string_view(got, n) != w)
    fail("display_index differs from the decimal digits",
         "index " + std::string(w) + " displayed as \"" + std::string(got, std::min(n, sizeof got)) + "\"");
  for (std::size_t k = n; k < sizeof got; ++k)
    if (got[k] != 0x5A) fail("display_index wrote beyond the length it returned", std::string(w));
}

void check_white_space(char32_t c) {
  if (kestrel::is_white_space(c) != model_white_space(c))
    fail("is_white_space is wrong", "code point " + std::to_string(static_cast<std::uint32_t>(c)));
}

}  // namespace

// Once per process: is_white_space over every code point.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (char32_t c = 0; c < 0x110000; ++c) check_white_space(c);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_data = data;
  g_size = size;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  bool valid = false;
  const std::string text = as_valid_utf8(raw, valid);
  check_token(text);

  double v = 0.0;
  check_decimal(raw, v);

  std::uint64_t word = 0;
  std::memcpy(&word, data, size < 8 ? size : 8);
  double x;
  std::memcpy(&x, &word, sizeof x);
  check_display_number(x);
  check_display_index(static_cast<std::size_t>(word));
  // The midpoint checks read texts of up to ~800 digits several times, so
  // they run only when byte 10 asks for them; bytes 8 to 10 pick the cut,
  // the distance of the far digit and the sign.
  if (size >= 11 && (data[10] & 2)) check_midpoints(x, data[8], data[9] % 64, data[10] & 1);
  return 0;
}
