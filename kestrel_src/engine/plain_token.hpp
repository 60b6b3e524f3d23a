// The plain-token fast path: the commonest token shapes ("12.5kg",
// "12.5 kg", "-3", "40%", "21 °C") read from whole eight-byte words, without
// loops or data-dependent branches, with the unit tag handed back already
// packed for the unit table. Texts of any other shape are refused, and the
// general token reader (token.cpp) reads them.
//
// Kept in a header, and always inlined, so that the pass inlines it into
// its loop (into each CPU-specific copy of it) whatever else the loop holds.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "bytes.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrel {

// A plain token as read: its value (never NaN) and its tag, if any, which
// is the last `tag_length` bytes of the text (0 for a bare number) and at
// most eight bytes, packed as unit_map::pack packs it. The number's exact
// decimal is +-mantissa x 10^exponent, the sign that of `value`.
struct plain_token {
  double value;
  std::uint64_t tag_word;
  std::size_t tag_length;
  std::uint64_t mantissa;
  std::int64_t exponent;
};

namespace detail {

inline constexpr double plain_powers_of_ten[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};

// Eight ASCII digits in a little-endian word (first digit in the low byte)
// as their value; zero bytes count as leading zeros.
inline std::uint64_t eight_digits(std::uint64_t x) noexcept {
  x = (x & 0x0F0F0F0F0F0F0F0FULL) * 2561 >> 8;
  x = (x & 0x00FF00FF00FF00FFULL) * 6553601 >> 16;
  return (x & 0x0000FFFF0000FFFFULL) * 42949672960001ULL >> 32;
}

// The bytes of x that are not ASCII digits are nonzero in the result.
inline std::uint64_t non_digits(std::uint64_t x) noexcept {
  const std::uint64_t high = (x & 0xF0F0F0F0F0F0F0F0ULL) ^ 0x3030303030303030ULL;
  const std::uint64_t low = ((x & 0x0F0F0F0F0F0F0F0FULL) + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL;
  return high | low;
}

// Index of the lowest nonzero byte, or 8. The top bit keeps the count
// defined without a branch on zero (baseline x86-64 has no tzcnt), and the
// zero word then adds the missing one.
inline unsigned first_byte(std::uint64_t x) noexcept {
  return static_cast<unsigned>(std::countr_zero(x | (std::uint64_t{1} << 63))) / 8 + (x == 0);
}

// The integer of a plain number's digits: at most eight (the first in the
// low byte of `digits`, `count` of them).
inline std::uint64_t plain_mantissa(std::uint64_t digits, unsigned count) noexcept {
  return eight_digits(digits << ((8 * (8 - count)) & 63));
}

// The value of a plain number: its digits' integer is exact as a double,
// and so is 10^fraction, so one division rounds correctly. The sign goes on
// by flipping the sign bit, not by a branch.
inline double plain_value(bool negative, std::uint64_t mantissa, unsigned fraction) noexcept {
  const double v = static_cast<double>(mantissa) / plain_powers_of_ten[fraction];
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) ^ (std::uint64_t{negative} << 63));
}

// The bytes of x whose low seven bits are at most 0x20 (0x00..0x20 and
// 0x80..0xA0) have their high bit set in the result, and no others. The
// UTF-8 form of every White_Space character holds such a byte (ASCII ones
// are such bytes; the others end in 0x85 or 0xA0 or hold a byte 0x80..0x9F),
// so a text without one holds no White_Space. Tags such as "°C" or "µm"
// (C2 B0, C2 B5) pass.
inline std::uint64_t space_like_bytes(std::uint64_t x) noexcept {
  return ~((x & 0x7F7F7F7F7F7F7F7FULL) + 0x5F5F5F5F5F5F5F5FULL) & 0x8080808080808080ULL;
}

// What the byte after a plain number may start, by its value: bits 0..23
// the one separator that starts with it, as a little-endian pattern (an
// ASCII space 20, a no-break space C2 A0, a narrow no-break space E2 80 AF,
// an ideographic space E3 80 80), bits 24..25 that separator's length, bit
// 26 set when the byte can start a glued tag ("%", a letter other than
// "e"/"E", or any byte from 0x80).
inline constexpr std::array<std::uint32_t, 256> after_number = [] {
  std::array<std::uint32_t, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    const bool letter = (b | 0x20) >= 'a' && (b | 0x20) <= 'z';
    if (b == '%' || b >= 0x80 || (letter && (b | 0x20) != 'e')) table[b] |= 1u << 26;
  }
  table[0x20] |= 0x20u | 1u << 24;
  table[0xC2] |= 0xA0C2u | 2u << 24;
  table[0xE2] |= 0xAF80E2u | 3u << 24;
  table[0xE3] |= 0x8080E3u | 3u << 24;
  return table;
}();

// How the bytes after a number begin, given as the little-endian word w:
// the length of the separator there (0 when there is none), and whether a
// tag may start there (after that separator, or glued on).
struct tail_start {
  unsigned separator;
  bool tag_may_start;
};
inline tail_start read_tail_start(std::uint64_t w) noexcept {
  const std::uint32_t kind = after_number[w & 0xFF];
  const unsigned separator_length = kind >> 24 & 3;
  const std::uint64_t separator_mask = (std::uint64_t{1} << (8 * separator_length)) - 1;
  const unsigned separator = ((w & separator_mask) == (kind & 0xFFFFFF)) * separator_length;
  return {separator, separator != 0 || (kind >> 26 & 1) != 0};
}

// True when the `length` bytes at the start of x (1..8) hold no byte that
// space_like_bytes flags.
inline bool no_space_like(std::uint64_t x, std::size_t length) noexcept {
  return (space_like_bytes(x) & (~std::uint64_t{0} >> ((8 * (8 - length)) & 63))) == 0;
}

// The eight bytes of [begin, end) from p on, zero-filled past the end, for
// a text without readable bytes before it.
inline std::uint64_t word_at(const unsigned char* begin, const unsigned char* end, const unsigned char* p) noexcept {
  const std::size_t left = static_cast<std::size_t>(end - p);
  std::uint64_t x;
  if (left >= 8) {
    std::memcpy(&x, p, 8);
    return x;
  }
  if (end - begin >= 8 && left != 0) {
    std::memcpy(&x, end - 8, 8);  // the last eight bytes, shifted down to p
    return x >> (8 * (8 - left));
  }
  return load_short(p, left);
}

#if defined(__SSE2__)
// The padded reader with SSE2 (part of every x86-64): the sixteen bytes
// that end with the text are classified at once, into one bit per byte for
// digits, points and space-like bytes, and the token's parts are found by
// counting bits. Texts longer than sixteen bytes are refused.
template <char point_mark = '.'>
[[gnu::always_inline]] inline bool read_plain_token_sse2(std::string_view text, plain_token& out) noexcept {
  const std::size_t n = text.size();
  if (n - 1 >= 16) return false;  // empty, or longer than the window
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + n;
  // Byte j of the window is end[j - 16]; the text starts at byte 16 - n.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
  // Bytes 0x80..0xFF compare as negative: neither digits nor points.
  const unsigned digit = static_cast<unsigned>(_mm_movemask_epi8(
      _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)))));
  const unsigned dot = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(point_mark))));
  // Low seven bits at most 0x20, as space_like_bytes flags them.
  const unsigned spacy = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmplt_epi8(_mm_and_si128(v, _mm_set1_epi8(0x7F)), _mm_set1_epi8(0x21))));
  // Bytes that are not digits, with the end of the window as one more.
  const unsigned other = ~digit | 0x10000u;

  // 1. The sign, the integer digits, an optional point, the fraction digits.
  const unsigned char b0 = *begin;
  const bool negative = b0 == '-';
  const unsigned s = static_cast<unsigned>(16 - n) + (b0 == '-' || b0 == '+');  // the number's byte
  const unsigned whole_end = s + static_cast<unsigned>(std::countr_zero(other >> s));
  const unsigned point = (dot >> whole_end) & 1;
  const unsigned after_point = whole_end + point;
  const unsigned number_end = after_point + static_cast<unsigned>(std::countr_zero(other >> after_point));
  const unsigned count = number_end - s - point;  // its digits
  const unsigned fraction = number_end - after_point;
  // The number must fit in one eight-byte word, as the other readers take it.
  const bool number_ok = (count != 0) & (number_end - s <= 8);

  // 2. The number's word: eight bytes from byte s, those past the text's
  //    end zero (from the word that ends with the text when s > 8).
  const unsigned a = s < 8 ? s : 8;
  std::uint64_t x;
  std::memcpy(&x, end - 16 + a, 8);
  x >>= (8 * (s - a)) & 63;
  const unsigned at = (whole_end - s) & 7;  // the point's byte in x
  const std::uint64_t keep = ((std::uint64_t{1} << (8 * at)) - 1) | (std::uint64_t{point} - 1);
  const std::uint64_t digits = (x & keep) | ((x >> 8) & ~keep);

  // 3. What follows: nothing, or a separator and a tag of one to eight
  //    bytes without space-like bytes.
  const unsigned tail = 16 - number_end;
  const std::uint64_t mantissa = plain_mantissa(digits, count);
  const std::int64_t exponent = -static_cast<std::int64_t>(fraction);
  if (tail == 0) {
    if (!number_ok) return false;
    out = {plain_value(negative, mantissa, fraction), 0, 0, mantissa, exponent};
    return true;
  }
  std::uint64_t last;
  std::memcpy(&last, end - 8, 8);
  const std::uint64_t w = last >> ((64 - 8 * tail) & 63);
  const tail_start start = read_tail_start(w);
  const unsigned length = tail - start.separator;
  const bool tag_ok =
      start.tag_may_start & (length - 1 < 8) & (tail <= 8) & ((spacy >> (number_end + start.separator)) == 0);
  if (!(number_ok & tag_ok)) return false;
  out = {plain_value(negative, mantissa, fraction), w >> (8 * start.separator), length, mantissa, exponent};
  return true;
}
#endif

// The reader from whole eight-byte words, for any CPU; see read_plain_token.
// With `padded`, eight bytes before the text are readable: every word then
// comes from one load without a branch.
template <bool padded, char point_mark = '.'>
[[gnu::always_inline]] inline bool read_plain_token_words(std::string_view text, plain_token& out) noexcept {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  if (begin == end) return false;
  // 1. The sign, and the word of the number: the bytes from p on (those
  //    past the end read as zero, a non-digit).
  const bool negative = *begin == '-';
  const unsigned char* const p = begin + (*begin == '-' || *begin == '+');
  const std::size_t left = static_cast<std::size_t>(end - p);
  std::uint64_t x, last = 0;
  if constexpr (padded) {
    // The word that ends with the text serves for the tag below; x comes
    // from p when eight bytes are left, else from that same word, shifted
    // down (a lone sign, left == 0, is refused at the end).
    std::memcpy(&last, end - 8, 8);
    const std::size_t m = left < 8 ? left : 8;
    std::memcpy(&x, p + m - 8, 8);
    x >>= (64 - 8 * m) & 63;
  } else {
    x = word_at(begin, end, p);
  }

  // 2. The number: integer digits, an optional point, fraction digits. With
  //    the point's byte counted as a digit, the number runs to the first
  //    other byte. (When all eight bytes are digits, `at` is 0, a digit.)
  const std::uint64_t other = non_digits(x);
  const unsigned whole = first_byte(other);  // integer digits, 0..8
  const unsigned at = whole & 7;
  const bool point = ((x >> (8 * at)) & 0xFF) == static_cast<unsigned char>(point_mark);
  const unsigned used = first_byte(other & ~((std::uint64_t{point} * 0xFF) << (8 * at)));
  const unsigned count = used - point;  // its digits
  const unsigned fraction = used - whole - point;
  // The digits with the point taken out: the bytes above it move down one.
  const std::uint64_t keep = ((std::uint64_t{1} << (8 * at)) - 1) | (std::uint64_t{point} - 1);
  const std::uint64_t digits = (x & keep) | ((x >> 8) & ~keep);

  // 3. What follows: nothing (a bare number), or a separator and a tag. w
  //    holds the bytes from the number's end to the text's end (meaningful
  //    up to eight).
  const unsigned char* const rest = p + used;
  const std::size_t tail = static_cast<std::size_t>(end - rest);
  const bool number_ok = (left != 0) & (count != 0);
  const std::uint64_t mantissa = plain_mantissa(digits, count);
  const std::int64_t exponent = -static_cast<std::int64_t>(fraction);
  if (tail == 0) {
    if (!number_ok) return false;
    out = {plain_value(negative, mantissa, fraction), 0, 0, mantissa, exponent};
    return true;
  }
  const std::uint64_t w = padded ? last >> ((64 - 8 * tail) & 63) : word_at(begin, end, rest);
  const tail_start start = read_tail_start(w);
  const std::size_t length = tail - start.separator;  // of the tag
  const std::uint64_t tag_word = w >> (8 * start.separator);
  // An empty or too long tag fails the range test.
  const bool tag_ok = start.tag_may_start & (length - 1 < 8) & (tail <= 8) & no_space_like(tag_word, length);
  if (!(number_ok & tag_ok)) return false;
  out = {plain_value(negative, mantissa, fraction), tag_word, length, mantissa, exponent};
  return true;
}

}  // namespace detail

// Reads a plain token: an optional sign, a number of at most eight digits
// and a point within one eight-byte word, then nothing, or a tag of one to
// eight bytes after one separator (see after_number) or glued on, holding
// no byte that space_like_bytes flags, and ending the text. Returns false
// when the text is empty or not of that shape (the general reader then
// reads it); when true, `out` is what the general reader gives.
//
// With `padded`, sixteen bytes before the text are readable (as in a
// string object, whose 40-byte header precedes its text): on x86-64 the
// whole text (up to sixteen bytes) is then classified with SSE2, elsewhere
// every word comes from one load without a branch.
//
// `point_mark` is the byte of the decimal point: with ',' the reader takes
// "12,5kg" as it takes "12.5kg" (the column kernel's decimal comma; a text
// it refuses then goes through marks.hpp).
template <bool padded, char point_mark = '.'>
[[gnu::always_inline]] inline bool read_plain_token(std::string_view text, plain_token& out) noexcept {
#if defined(__SSE2__)
  if constexpr (padded) return detail::read_plain_token_sse2<point_mark>(text, out);
#endif
  return detail::read_plain_token_words<padded, point_mark>(text, out);
}

}  // namespace kestrel
