// Number marks (see marks.hpp): the check of a call's marks and the rewrite
// of one item's number into the plain form. One scan reads the number under
// the marks; only when the byte after it does not end a number does a
// second scan find where the number ends, to tell a misplaced mark from a
// text without any.
#include "marks.hpp"

#include <cstring>

namespace kestrel {
namespace detail {
namespace {

using byte = unsigned char;

constexpr bool ascii_digit(byte b) noexcept { return static_cast<byte>(b - '0') < 10; }
constexpr bool ascii_letter(byte b) noexcept { return static_cast<byte>((b | 0x20) - 'a') < 26; }
constexpr bool unit_start(byte b) noexcept { return b == '%' || b >= 0x80 || ascii_letter(b); }
constexpr bool maybe_space(byte b) noexcept { return b <= 0x20 || b >= 0x80; }

// Byte length of the White_Space character at p, or 0: the same 25 code
// points as the token reader (six single bytes, C2 85, C2 A0, and
// three-byte sequences led by E1, E2 or E3).
inline std::size_t space_at(const byte* p, const byte* end) noexcept {
  const byte b = *p;
  if (b < 0x80) return (b == 0x20 || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
  const std::size_t left = static_cast<std::size_t>(end - p);
  if (b == 0xC2) return (left >= 2 && (p[1] == 0x85 || p[1] == 0xA0)) ? 2 : 0;
  if (left < 3) return 0;
  const byte b1 = p[1], b2 = p[2];
  switch (b) {
    case 0xE1: return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
    case 0xE2:
      if (b1 == 0x80) return (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
      return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;
    case 0xE3: return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
    default: return 0;
  }
}

// Whether the group mark (one to three bytes, all readable at p) is at p;
// compared byte by byte, which for so few bytes beats a call.
inline bool mark_at(const byte* p, const number_marks& m) noexcept {
  const auto* g = reinterpret_cast<const byte*>(m.group);
  return p[0] == g[0] && (m.group_size < 2 || p[1] == g[1]) && (m.group_size < 3 || p[2] == g[2]);
}

// A group at p, before `end`: the group mark, exactly three digits, then
// the end or a byte that is not a digit.
inline bool group_at(const byte* p, const byte* end, const number_marks& m) noexcept {
  const std::size_t n = m.group_size;
  if (static_cast<std::size_t>(end - p) < n + 3 || !mark_at(p, m)) return false;
  const byte* d = p + n;
  return ascii_digit(d[0]) && ascii_digit(d[1]) && ascii_digit(d[2]) && (d + 3 == end || !ascii_digit(d[3]));
}

// Whether [p, end) holds a mark: a point, the decimal mark or the group mark.
inline bool holds_mark(const byte* p, const byte* end, const number_marks& m) noexcept {
  for (; p != end; ++p) {
    if (*p == '.' || *p == static_cast<byte>(m.decimal)) return true;
    if (m.group_size != 0 && static_cast<std::size_t>(end - p) >= m.group_size && mark_at(p, m)) return true;
  }
  return false;
}

// Whether the byte at p (before end) starts a unit: "%", a letter, a
// non-ASCII byte, but not an "e"/"E" after the first byte that is followed
// by a digit or a sign (an exponent marker).
inline bool unit_starts_at(const byte* begin, const byte* p, const byte* end) noexcept {
  const byte b = *p;
  return unit_start(b) &&
         !(p != begin && (b | 0x20) == 'e' && p + 1 != end && (ascii_digit(p[1]) || p[1] == '+' || p[1] == '-'));
}

// Where the number of the text [begin, end), which starts with no
// White_Space, stops: at the first White_Space that is not a group of the
// integer digits, or the first byte that starts a unit.
inline const byte* number_end(const byte* begin, const byte* end, const number_marks& m) noexcept {
  const byte* const body = begin + (begin != end && (*begin == '+' || *begin == '-'));
  bool in_integer = true;  // only digits and groups since the sign
  for (const byte* p = begin; p != end;) {
    const byte b = *p;
    if (m.group_is_space && in_integer && p > body && ascii_digit(p[-1]) && group_at(p, end, m)) {
      p += m.group_size;
      continue;
    }
    if ((maybe_space(b) && space_at(p, end) != 0) || unit_starts_at(begin, p, end)) return p;
    if (p >= body && !ascii_digit(b)) in_integer = false;
    ++p;
  }
  return end;
}

// Copies n bytes; most numbers are short, for which a loop beats a call.
inline char* put(char* o, const byte* from, std::size_t n) noexcept {
  if (n > 16) std::memcpy(o, from, n);
  else marks_fast::copy_short(o, from, n);
  return o + n;
}

}  // namespace
}  // namespace detail

bool make_number_marks(char decimal, std::string_view thousands, number_marks& out) noexcept {
  if (decimal != '.' && decimal != ',') return false;
  static constexpr std::string_view allowed[] = {",", ".", " ", "'", "_", "\xC2\xA0", "\xE2\x80\xAF"};
  number_marks m;
  m.decimal = decimal;
  if (!thousands.empty()) {
    bool known = false;
    for (const std::string_view a : allowed) known |= thousands == a;
    if (!known || (thousands.size() == 1 && thousands[0] == decimal)) return false;
    m.group_size = static_cast<std::uint8_t>(thousands.size());
    std::memcpy(m.group, thousands.data(), thousands.size());
    m.group_is_space = thousands == " " || thousands.size() > 1;
  }
  out = m;
  return true;
}

namespace detail {
namespace {

template <bool padded>
marks_outcome rewrite(std::string_view text, const number_marks& m, char* out) noexcept {
  const auto* begin = reinterpret_cast<const byte*>(text.data());
  const auto* const end = begin + text.size();
  for (std::size_t n; begin != end && maybe_space(*begin) && (n = space_at(begin, end)) != 0;) begin += n;
  marks_outcome outcome;
  if (m.decimal == ',' && m.group_size == 0 && marks_fast::comma_shape<padded>(begin, end, out, outcome))
    return outcome;

  // The number under the marks, as far as it goes.
  const byte* p = begin;
  const bool signed_ = p != end && (*p == '+' || *p == '-');
  p += signed_;
  const byte* const int_begin = p;
  while (p != end && ascii_digit(*p)) ++p;
  const std::size_t lead = static_cast<std::size_t>(p - int_begin);
  std::size_t groups = 0;
  while (m.group_size != 0 && group_at(p, end, m)) {
    p += m.group_size + 3;
    ++groups;
  }
  const byte* const int_end = p;
  const byte* frac_begin = p;
  const byte* frac_end = p;
  bool has_point = false;
  if (p != end && *p == static_cast<byte>(m.decimal)) {
    has_point = true;
    frac_begin = ++p;
    while (p != end && ascii_digit(*p)) ++p;
    frac_end = p;
  }
  bool matches = (groups == 0 || (lead >= 1 && lead <= 3)) && (int_end != int_begin || frac_end != frac_begin);
  const byte* const exponent = p;
  if (matches && p != end && (*p | 0x20) == 'e' && p + 1 != end && (ascii_digit(p[1]) || p[1] == '+' || p[1] == '-')) {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    const byte* const digits = p;
    while (p != end && ascii_digit(*p)) ++p;
    matches = p != digits;
  }
  // The number must end here: at the end, White_Space or a unit.
  matches &= p == end || (maybe_space(*p) && space_at(p, end) != 0) || unit_starts_at(begin, p, end);
  if (!matches) {
    if (begin != end && holds_mark(begin, number_end(begin, end, m), m)) outcome.kind = marks_kind::misplaced;
    return outcome;
  }
  if (groups == 0 && !(has_point && m.decimal != '.')) return outcome;  // already plain

  // The plain form: sign, integer digits without their marks, the point and
  // the fraction, then the rest of the text from the exponent on.
  char* o = out;
  if (signed_) *o++ = static_cast<char>(*begin);
  o = put(o, int_begin, lead);
  for (const byte* g = int_begin + lead; g != int_end; g += m.group_size + 3) o = put(o, g + m.group_size, 3);
  if (has_point) {
    *o++ = '.';
    o = put(o, frac_begin, static_cast<std::size_t>(frac_end - frac_begin));
  }
  o = put(o, exponent, static_cast<std::size_t>(end - exponent));
  outcome.kind = marks_kind::rewritten;
  outcome.size = static_cast<std::size_t>(o - out);
  return outcome;
}

}  // namespace
}  // namespace detail

namespace detail {

marks_outcome rewrite_general(std::string_view text, const number_marks& marks, char* out) noexcept {
  return rewrite<false>(text, marks, out);
}

marks_outcome rewrite_general_padded(std::string_view text, const number_marks& marks, char* out) noexcept {
  return rewrite<true>(text, marks, out);
}

}  // namespace detail

}  // namespace kestrel
