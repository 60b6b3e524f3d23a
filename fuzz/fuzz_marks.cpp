// libFuzzer harness for the number marks (kestrel_src/engine/marks.hpp):
// rewrite_marks, make_number_marks. No interpreter is involved. The last
// input byte picks the marks (a decimal mark and a group mark, or none);
// the rest, made valid UTF-8, is the item text. On every input:
//
//  * rewrite_marks is compared with a literal model written on code points
//    below (trimming, the number's extent with its group rule, the number
//    grammar as a regular expression, the plain form): same outcome, same
//    bytes; a rewrite is never longer than the text.
//  * Decimal comma: with decimal ',' and no group mark, the item reads
//    (rewrite, then read_token) exactly as read_token reads the text with
//    every ',' and '.' swapped: same kind, same bits, the same tag once
//    swapped back.
//  * The plain-token reader with ',' as its point (unpadded and padded)
//    reads each text it takes exactly as the decimal-comma marks do.
//  * The grouped reader (padded) reads each text it takes exactly as the
//    marks do.
//  * Grouping: when read_token reads the text as a plain numeral, the text
//    with its integer digits grouped under the chosen marks (and its point
//    turned into the decimal mark) reads the same under those marks, unless
//    the tag starts with a digit (a space-like group mark would join it).
//
//  * Foot and inch marks: read_unit_marks (engine/unit_marks.hpp) takes a
//    text exactly when a model written as regular expressions on its bytes
//    does (the three shapes, the marks' UTF-8, the words, the limits), with
//    the same unit, sign, mantissa and decimals; the pair (feet and inches
//    with their words, or sixty to one without) comes from the input too.
//
// Any disagreement prints what was expected and what came out, then aborts,
// so libFuzzer saves the input as a crash artifact.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <string_view>

#include "engine/marks.hpp"
#include "engine/plain_token.hpp"
#include "engine/token.hpp"
#include "engine/unit_marks.hpp"

namespace {

using kestrel::marks_kind;
using kestrel::number_marks;
using kestrel::token_kind;
using kestrel::token_outcome;

const std::uint8_t* g_data = nullptr;
std::size_t g_size = 0;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "\n*** marks invariant broken: %s\n%s\ninput (%zu bytes, hex): ", what, detail.c_str(), g_size);
  for (std::size_t i = 0; i < g_size; ++i) std::fprintf(stderr, "%02x", g_data[i]);
  std::fprintf(stderr, "\n");
  std::abort();
}

// ------------------------------------------------------------ code points

std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    const unsigned char c = b(i);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2) && !(c == 0xE0 && b(i + 1) < 0xA0) &&
               !(c == 0xED && b(i + 1) >= 0xA0)) {
      cp = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3) && !(c == 0xF0 && b(i + 1) < 0x90) &&
               !(c == 0xF4 && b(i + 1) >= 0x90)) {
      cp = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
      len = 4;
    } else {
      // An invalid byte: a character that matters here, picked by its value.
      static constexpr char32_t picks[] = {0x00A0, 0x202F, 0x2009, 0x3000, ',', '.', '\'', '_', ' ', 0xFFFD};
      cp = picks[c % (sizeof picks / sizeof picks[0])];
    }
    out += cp;
    i += len;
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  for (const char32_t c : s) {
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
  return out;
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
bool digit(char32_t c) { return c >= '0' && c <= '9'; }
bool letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool unit_start(char32_t c) { return c == '%' || c >= 0x80 || letter(c); }

// ------------------------------------------------------------- the model

struct choice {
  char decimal;
  char32_t group;  // 0 for none
};

constexpr choice kChoices[] = {
    {',', 0},    {'.', ','}, {',', '.'}, {',', ' '},    {'.', ' '},  {',', 0xA0}, {'.', 0x202F},
    {',', '\''}, {'.', '_'}, {',', 0},   {',', 0x202F}, {'.', '\''}, {',', '_'},  {'.', 0xA0},
};

bool space_group(const choice& m) { return m.group == ' ' || m.group == 0xA0 || m.group == 0x202F; }

// A group at t[i]: the mark, three digits, then the end or a non-digit.
bool group_at(std::u32string_view t, std::size_t i, std::size_t end, const choice& m) {
  if (m.group == 0 || i + 4 > end || t[i] != m.group) return false;
  if (!digit(t[i + 1]) || !digit(t[i + 2]) || !digit(t[i + 3])) return false;
  return i + 4 == end || !digit(t[i + 4]);
}

struct model_result {
  marks_kind kind = marks_kind::unchanged;
  std::string out;
};

std::string escape(char32_t c) {
  std::string s = encode(std::u32string(1, c));
  std::string r;
  for (const char ch : s) {
    if (std::strchr("\\^$.|?*+()[]{}", ch)) r += '\\';
    r += ch;
  }
  return r;
}

model_result model(std::string_view text, const choice& m) {
  std::u32string t = decode(text);  // the text is valid UTF-8: the same code points
  std::size_t b = 0, e = t.size();
  while (b < e && white_space(t[b])) ++b;
  while (e > b && white_space(t[e - 1])) --e;
  model_result r;
  if (b == e) return r;

  // The extent: up to the first White_Space that is not a group of the
  // integer digits, or the first unit-starting character (not an exponent
  // marker), whichever comes first.
  const std::size_t body = b + (t[b] == '+' || t[b] == '-');
  std::size_t stop = e;
  for (std::size_t i = b; i < e; ++i) {
    if (space_group(m) && i > body && digit(t[i - 1])) {
      bool integer = true;
      for (std::size_t k = body; k < i; ++k)
        if (!digit(t[k]) && !(t[k] == m.group && group_at(t, k, e, m))) integer = false;
      if (integer && group_at(t, i, e, m)) continue;
    }
    const bool exponent =
        i != b && (t[i] == 'e' || t[i] == 'E') && i + 1 < e && (digit(t[i + 1]) || t[i + 1] == '+' || t[i + 1] == '-');
    if (white_space(t[i]) || (unit_start(t[i]) && !exponent)) {
      stop = i;
      break;
    }
  }
  const std::u32string number = t.substr(b, stop - b);
  const std::string n8 = encode(number);

  std::string pattern = "[+-]?(";
  if (m.group != 0) pattern += "[0-9]{1,3}(" + escape(m.group) + "[0-9]{3})+|";
  pattern += "[0-9]*)(" + escape(static_cast<char32_t>(m.decimal)) + "[0-9]*)?([eE][+-]?[0-9]+)?";
  static std::string cached_pattern;
  static std::regex grammar;
  if (pattern != cached_pattern) {
    grammar = std::regex(pattern, std::regex::ECMAScript);
    cached_pattern = pattern;
  }
  bool has_digit = false;
  for (std::size_t i = 0; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) has_digit |= digit(number[i]);
  if (!has_digit || !std::regex_match(n8, grammar)) {
    for (const char32_t c : number)
      if (c == '.' || c == static_cast<char32_t>(m.decimal) || (m.group != 0 && c == m.group))
        r.kind = marks_kind::misplaced;
    return r;
  }
  std::u32string plain;
  bool changed = false;
  for (const char32_t c : number) {
    if (m.group != 0 && c == m.group) {
      changed = true;
    } else if (c == static_cast<char32_t>(m.decimal)) {
      plain += '.';
      changed |= m.decimal != '.';
    } else {
      plain += c;
    }
  }
  if (!changed) return r;
  r.kind = marks_kind::rewritten;
  r.out = encode(plain) + encode(std::u32string_view(t).substr(stop));
  return r;
}

// ---------------------------------------------------------------- checks

const char* kind_name(marks_kind k) {
  return k == marks_kind::unchanged ? "unchanged" : k == marks_kind::rewritten ? "rewritten" : "misplaced";
}

number_marks make(const choice& c) {
  number_marks m;
  const std::string g = c.group == 0 ? std::string() : encode(std::u32string(1, c.group));
  if (!kestrel::make_number_marks(c.decimal, g, m)) fail("make_number_marks refused", g);
  return m;
}

// The item read under marks: a misplaced number is unreadable.
token_outcome read_marked(const std::string& text, const number_marks& m, std::string& buffer) {
  buffer.assign(text.size(), '\0');
  const kestrel::marks_outcome o = kestrel::rewrite_marks(text, m, buffer.data());
  if (o.kind == marks_kind::misplaced) return {};
  if (o.kind == marks_kind::unchanged) return kestrel::read_token(text);
  buffer.resize(o.size);
  return kestrel::read_token(buffer);
}

std::string show(const token_outcome& t) {
  char buf[96];
  std::uint64_t bits;
  std::memcpy(&bits, &t.value, 8);
  std::snprintf(buf, sizeof buf, "kind %d value %016" PRIx64 " tag ", static_cast<int>(t.kind), bits);
  return buf + std::string(t.has_tag ? t.unit_tag : "(none)");
}

bool same(const token_outcome& a, const token_outcome& b, const std::string& b_tag) {
  if (a.kind != b.kind) return false;
  if (a.kind != token_kind::reading) return true;
  return std::memcmp(&a.value, &b.value, 8) == 0 && a.has_tag == b.has_tag && a.unit_tag == b_tag;
}

// A plain token of `text` as the token reader's outcome: its tag is the
// text's last tag_length bytes.
token_outcome as_reading(const kestrel::plain_token& plain, const std::string& text) {
  token_outcome t;
  t.kind = token_kind::reading;
  t.value = plain.value;
  t.has_tag = plain.tag_length != 0;
  t.unit_tag = std::string_view(text).substr(text.size() - plain.tag_length);
  return t;
}

std::string tag_of(const token_outcome& t) { return t.kind == token_kind::reading ? std::string(t.unit_tag) : ""; }

std::string swapped(std::string s) {
  for (char& c : s) c = c == ',' ? '.' : c == '.' ? ',' : c;
  return s;
}

void check_model(const std::string& text, const choice& c, const number_marks& m) {
  std::string out(text.size(), '\0');
  const kestrel::marks_outcome got = kestrel::rewrite_marks(text, m, out.data());
  if (got.kind == marks_kind::rewritten && got.size > text.size()) fail("rewrite longer than the text", text);
  if (text.size() > 256) return;  // the regular expression is for short texts
  const model_result want = model(text, c);
  out.resize(got.kind == marks_kind::rewritten ? got.size : 0);
  // The padded form: sixteen readable bytes before the text, sixteen
  // writable ones before the output; the same outcome and bytes.
  std::string padded_in(16, '\x7f');
  padded_in += text;
  std::string padded_out(16 + text.size(), '\0');
  const kestrel::marks_outcome p =
      kestrel::rewrite_marks_padded(std::string_view(padded_in).substr(16), m, padded_out.data() + 16);
  if (p.kind != got.kind ||
      (got.kind == marks_kind::rewritten && padded_out.compare(16, p.size, out.data(), got.size) != 0))
    fail("rewrite_marks_padded differs from rewrite_marks", text);
  if (got.kind != want.kind || out != want.out)
    fail("rewrite_marks differs from the model", std::string("text [") + text + "]\nwant " + kind_name(want.kind) +
                                                     " [" + want.out + "]\ngot  " + kind_name(got.kind) + " [" + out +
                                                     "]");
}

void check_comma(const std::string& text) {
  number_marks m;
  kestrel::make_number_marks(',', "", m);
  std::string buffer;
  const token_outcome got = read_marked(text, m, buffer);
  const std::string other = swapped(text);
  const token_outcome want = kestrel::read_token(other);
  const std::string want_tag =
      want.kind == token_kind::reading && want.has_tag ? swapped(std::string(want.unit_tag)) : "";
  if (!same(got, want, want_tag))
    fail("decimal comma reads otherwise than the swapped text",
         "text [" + text + "]\nswapped [" + other + "] " + show(want) + "\ngot " + show(got));
  // The plain-token reader with ',' as its point, unpadded and padded, reads
  // what it takes as the marks do.
  std::string padded(16, '\x7f');
  padded += text;
  const std::string_view after16 = std::string_view(padded).substr(16);
  for (int k = 0; k < 2; ++k) {
    kestrel::plain_token plain;
    const bool taken = k == 0 ? kestrel::read_plain_token<false, ','>(text, plain)
                              : kestrel::read_plain_token<true, ','>(after16, plain);
    if (!taken) continue;
    const token_outcome as_plain = as_reading(plain, text);
    if (!same(as_plain, got, tag_of(got)))
      fail("plain-token reader with a comma point differs from the marks",
           "text [" + text + "] padded " + std::to_string(k) + "\nplain " + show(as_plain) + "\nmarks " + show(got));
  }
}

// The grouped reader (padded) reads what it takes as the marks do.
void check_grouped_reader(const std::string& text, const number_marks& m) {
  std::string padded(16, '\x7f');
  padded += text;
  kestrel::plain_token plain;
  if (!kestrel::read_grouped_token_padded(std::string_view(padded).substr(16), m, plain)) return;
  std::string buffer;
  const token_outcome got = read_marked(text, m, buffer);
  const token_outcome as_plain = as_reading(plain, text);
  if (!same(as_plain, got, tag_of(got)))
    fail("grouped reader differs from the marks",
         "text [" + text + "]\ngrouped " + show(as_plain) + "\nmarks " + show(got));
}

void check_grouping(const std::string& text, const choice& c, const number_marks& m) {
  const token_outcome plain = kestrel::read_token(text);
  if (plain.kind != token_kind::reading) return;
  if (plain.has_tag && (plain.unit_tag[0] >= '0' && plain.unit_tag[0] <= '9')) return;
  // The plain numeral at the start of the trimmed text.
  std::size_t b = 0;
  const std::u32string t = decode(text);
  while (b < t.size() && white_space(t[b])) ++b;
  std::size_t i = b + (b < t.size() && (t[b] == '+' || t[b] == '-'));
  const std::size_t int_begin = i;
  while (i < t.size() && digit(t[i])) ++i;
  const std::size_t int_end = i;
  if (int_end == int_begin && !(i < t.size() && t[i] == '.')) return;  // "inf" and the like
  std::u32string grouped = t.substr(0, int_begin);
  const std::size_t n = int_end - int_begin;
  for (std::size_t k = 0; k < n; ++k) {
    if (c.group != 0 && k != 0 && (n - k) % 3 == 0) grouped += c.group;
    grouped += t[int_begin + k];
  }
  std::size_t rest = int_end;
  if (rest < t.size() && t[rest] == '.') {
    grouped += static_cast<char32_t>(c.decimal);
    ++rest;
  }
  // Only the number's own point changes; a tag with the decimal mark or the
  // group mark in it is left alone by the rule, but would not by this copy.
  grouped += t.substr(rest);
  const std::string g8 = encode(grouped);
  std::string buffer;
  const token_outcome got = read_marked(g8, m, buffer);
  if (!same(got, plain, std::string(plain.unit_tag)))
    fail("grouped text reads otherwise than the plain one",
         "plain [" + text + "] " + show(plain) + "\ngrouped [" + g8 + "] " + show(got));
}

}  // namespace

// ------------------------------------------------------------ foot and inch marks

// The model of read_unit_marks, on the bytes: a regular expression per
// shape, then the limits (digits, the second part below the limit, the
// sum below 2^53) on the captured digits.
void check_unit_marks(const std::string& text, bool feet) {
  static const kestrel::unit_spec first_unit{0.3048, 0, 0, 1e300}, second_unit{0.0254, 0, 0, 1e300};
  kestrel::unit_marks m;
  m.first = &first_unit;
  m.second = &second_unit;
  m.ratio = feet ? 12 : 60;
  m.below = feet ? 12 : 60;
  m.words = feet;
  kestrel::unit_marks_reading got;
  const bool took = kestrel::read_unit_marks(text, m, got);

  static const std::string prime = "(?:'|\xE2\x80\xB2|\xE2\x80\x99)";
  static const std::string second =
      "(?:\"|\xE2\x80\xB3|\xE2\x80\x9D|''|\xE2\x80\xB2\xE2\x80\xB2|\xE2\x80\x99\xE2\x80\x99)";
  static const std::string number = "([0-9]+)(?:\\.([0-9]+))?";
  static const std::regex one_second("^([+-]?)" + number + " ?" + second + "$");
  static const std::regex one_first("^([+-]?)" + number + " ?" + prime + "$");
  static const std::regex sum_marks("^([0-9]+) ?" + prime + " ?" + number + " ?(?:" + second + ")?$");
  static const std::regex sum_words("^([0-9]+) ?(?:" + prime + "|(?:ft|feet|foot)(?=[ 0-9])) ?" + number +
                                    " ?(?:" + second + "|in|inch|inches)?$");
  bool expected = false;
  kestrel::unit_marks_reading want;
  std::smatch g;
  const auto digits_of = [](const std::string& whole, const std::string& fraction) {
    unsigned __int128 v = 0;
    for (char ch : whole + fraction) v = 10 * v + static_cast<unsigned>(ch - '0');
    return v;
  };
  if (std::regex_match(text, g, one_second) || std::regex_match(text, g, one_first)) {
    const bool is_second = std::regex_match(text, one_second);
    if (g[2].length() + g[3].length() <= 15) {
      expected = true;
      want = {is_second ? m.second : m.first, g[1] == "-", static_cast<std::uint64_t>(digits_of(g[2], g[3])),
              static_cast<unsigned>(g[3].length())};
    }
  } else if (std::regex_match(text, g, feet ? sum_words : sum_marks)) {
    const std::string a = g[1], b_whole = g[2], b_fraction = g[3];
    if (a.size() <= 15 && b_whole.size() + b_fraction.size() <= 15 && digits_of(b_whole, "") < m.below) {
      unsigned __int128 scale = 1;
      for (std::size_t k = 0; k < b_fraction.size(); ++k) scale *= 10;
      const unsigned __int128 sum = digits_of(a, "") * m.ratio * scale + digits_of(b_whole, b_fraction);
      if (sum < (static_cast<unsigned __int128>(1) << 53)) {
        expected = true;
        want = {m.second, false, static_cast<std::uint64_t>(sum), static_cast<unsigned>(b_fraction.size())};
      }
    }
  }
  if (took != expected) fail("foot and inch marks: taken or not", "text: " + text + (took ? " (taken)" : " (refused)"));
  if (took && (got.spec != want.spec || got.negative != want.negative || got.mantissa != want.mantissa ||
               got.decimals != want.decimals))
    fail("foot and inch marks: reading",
         "text: " + text + " mantissa " + std::to_string(got.mantissa) + " want " + std::to_string(want.mantissa));
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_data = data;
  g_size = size;
  if (size == 0) return 0;
  const choice& c = kChoices[data[size - 1] % (sizeof kChoices / sizeof kChoices[0])];
  const std::string text = encode(decode(std::string_view(reinterpret_cast<const char*>(data), size - 1)));
  const number_marks m = make(c);
  check_model(text, c, m);
  check_comma(text);
  check_grouping(text, c, m);
  check_grouped_reader(text, m);
  check_unit_marks(text, (data[size - 1] & 0x80) != 0);
  return 0;
}
