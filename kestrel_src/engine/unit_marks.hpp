// Foot and inch marks ("5'7\"", "5' 7\"", "5'7", "6'", "69\"", "5'7''",
// "5 ft 7", "5ft 7in"), read as one decimal in one unit of a call's mark
// pair: the feet and inches (or arcminutes and arcseconds, minutes and
// seconds) that the package's typed shapes read the same texts as. Plain
// C++, no interpreter; nothing here allocates or throws.
//
// The reader takes only the commonest shapes, and only where the package
// reads them exactly so; any other text (white space around it or other
// than one ASCII space, a sign on a sum, an exponent, a number without a
// digit before its point, more than fifteen digits, a second part not
// below its limit) is refused, and the package's reader decides as before:
//
//   [sign] A [ ] second-mark                  A in the second unit ("69\"")
//   [sign] A [ ] first-mark                   A in the first unit ("6'")
//   W [ ] first [ ] B [ ] [second]            W first + B second ("5'7\"")
//
// A and B are ASCII decimals (digits, then optionally "." and digits), W
// whole digits; B below the pair's limit (12 inches). The first marks are
// "'", U+2032 and U+2019; the second ones '"', U+2033, U+201D and two of a
// first mark ("''", U+2032 U+2032, U+2019 U+2019). With `words` (the pair
// is the foot and the inch) the first mark of a sum may also be the word
// "ft", "feet" or "foot" and its second the word "in", "inch" or "inches",
// lower case as the table spells them. A sum is read as one decimal of the
// second unit, ratio x W + B, so that its value is one correct rounding of
// the exact quantity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "unit_map.hpp"

namespace kestrel {

// The mark pair of one call: its two units (entries of the call's table)
// and how they add up.
struct unit_marks {
  const unit_spec* first = nullptr;   // the foot
  const unit_spec* second = nullptr;  // the inch
  std::uint64_t ratio = 0;            // one first unit in second units: an integer, 2 to 3600
  std::uint64_t below = 0;            // the second part of a sum is below this (12 inches)
  bool words = false;                 // "ft"/"feet"/"foot" and "in"/"inch"/"inches" as marks
};

// A text the reader took: (-1)^negative x mantissa x 10^-decimals of `spec`,
// mantissa below 2^53.
struct unit_marks_reading {
  const unit_spec* spec = nullptr;
  bool negative = false;
  std::uint64_t mantissa = 0;
  unsigned decimals = 0;
};

namespace detail::unit_marks_steps {

using byte = unsigned char;

// A decimal at p: digits, then optionally "." and digits. Its digits make
// the mantissa and those after the point the decimals; false (p unmoved)
// without a digit first, with a point and no digit after it, or with more
// than fifteen digits.
inline bool read_decimal(const byte*& p, const byte* end, std::uint64_t& mantissa, unsigned& decimals,
                         bool& point) noexcept {
  const byte* q = p;
  std::uint64_t m = 0;
  unsigned digits = 0;
  while (q != end && static_cast<byte>(*q - '0') < 10) m = 10 * m + (*q++ - '0'), ++digits;
  if (digits == 0) return false;
  unsigned after = 0;
  point = q != end && *q == '.';
  if (point) {
    ++q;
    while (q != end && static_cast<byte>(*q - '0') < 10) m = 10 * m + (*q++ - '0'), ++after;
    if (after == 0) return false;
  }
  if (digits + after > 15) return false;
  mantissa = m;
  decimals = after;
  p = q;
  return true;
}

// The byte length of the first mark at p ("'", U+2032, U+2019), or 0.
inline std::size_t first_mark(const byte* p, const byte* end) noexcept {
  if (p == end) return 0;
  if (*p == '\'') return 1;
  return end - p >= 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xB2 || p[2] == 0x99) ? 3 : 0;
}

// The byte length of the second mark at p ('"', U+2033, U+201D, or two of
// one first mark), or 0.
inline std::size_t second_mark(const byte* p, const byte* end) noexcept {
  if (p == end) return 0;
  if (*p == '"') return 1;
  if (*p == '\'') return end - p >= 2 && p[1] == '\'' ? 2 : 0;
  if (end - p < 3 || p[0] != 0xE2 || p[1] != 0x80) return 0;
  if (p[2] == 0xB3 || p[2] == 0x9D) return 3;
  return (p[2] == 0xB2 || p[2] == 0x99) && end - p >= 6 && p[3] == 0xE2 && p[4] == 0x80 && p[5] == p[2] ? 6 : 0;
}

// Whether [p, end) starts with `word`; moves p past it.
inline bool take_word(const byte*& p, const byte* end, std::string_view word) noexcept {
  if (static_cast<std::size_t>(end - p) < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (p[k] != static_cast<byte>(word[k])) return false;
  p += word.size();
  return true;
}

// A foot word at p, followed by a digit or a space (a word at the end is a
// plain "5 ft", which is no sum).
inline bool foot_word(const byte*& p, const byte* end) noexcept {
  const byte* q = p;
  if (!take_word(q, end, "ft") && !take_word(q, end, "feet") && !take_word(q, end, "foot")) return false;
  if (q == end || !(*q == ' ' || static_cast<byte>(*q - '0') < 10)) return false;
  p = q;
  return true;
}

// An inch word that ends the text at p.
inline bool inch_word_to_end(const byte* p, const byte* end) noexcept {
  const std::string_view rest(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
  return rest == "in" || rest == "inch" || rest == "inches";
}

inline void skip_space(const byte*& p, const byte* end) noexcept { p += p != end && *p == ' '; }

}  // namespace detail::unit_marks_steps

// Reads `text` as one of the shapes above under the pair `m`; false for any
// other text.
inline bool read_unit_marks(std::string_view text, const unit_marks& m, unit_marks_reading& out) noexcept {
  using namespace detail::unit_marks_steps;
  const auto* p = reinterpret_cast<const byte*>(text.data());
  const auto* const end = p + text.size();
  const bool negative = p != end && *p == '-';
  const bool sign = p != end && (*p == '-' || *p == '+');
  p += sign;
  std::uint64_t a = 0;
  unsigned a_decimals = 0;
  bool a_point = false;
  if (!read_decimal(p, end, a, a_decimals, a_point)) return false;
  skip_space(p, end);
  // One quantity of the second unit, or of the first.
  if (const std::size_t n = second_mark(p, end); n != 0) {
    if (p + n != end) return false;
    out = {m.second, negative, a, a_decimals};
    return true;
  }
  std::size_t n = first_mark(p, end);
  if (n != 0) {
    p += n;
    if (p == end) {
      out = {m.first, negative, a, a_decimals};
      return true;
    }
  } else if (!(m.words && foot_word(p, end))) {
    return false;
  }
  // A sum: no sign, whole first part, a second part below the limit.
  if (sign || a_point) return false;
  skip_space(p, end);
  std::uint64_t b = 0;
  unsigned b_decimals = 0;
  bool b_point = false;
  if (!read_decimal(p, end, b, b_decimals, b_point)) return false;
  skip_space(p, end);
  if (p != end && !((n = second_mark(p, end)) != 0 && p + n == end) && !(m.words && inch_word_to_end(p, end)))
    return false;
  std::uint64_t scale = 1;
  for (unsigned k = 0; k < b_decimals; ++k) scale *= 10;
  if (b / scale >= m.below) return false;
  // ratio x a x 10^decimals + b below 2^53: a below 10^15 and ratio at most
  // 3600 need the bound checked.
  constexpr std::uint64_t limit = std::uint64_t{1} << 53;
  if (a != 0 && (a > (limit - 1) / m.ratio || a * m.ratio > (limit - 1 - b) / scale)) return false;
  out = {m.second, false, a * m.ratio * scale + b, b_decimals};
  return true;
}

}  // namespace kestrel
