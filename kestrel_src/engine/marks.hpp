// Number marks: the decimal comma and digit grouping ("1 234,5 kg",
// "1,234.5 kg", "12,5kg"). rewrite_marks turns the number at the start of
// an item text into the plain form read_token reads ("1234.5 kg"), or says
// that the marks are misplaced (the item is then unreadable), or that the
// text needs no rewrite. Plain C++, no interpreter; nothing here allocates
// or throws.
//
// The rules, on the text without its leading White_Space:
//
//   * The number ends at the first White_Space character or the first byte
//     that starts a unit ("%", a letter, a non-ASCII byte; an "e"/"E" after
//     the first byte and followed by a digit or a sign continues the
//     number), whichever comes first. What follows is the tag, left
//     untouched: it may hold points and commas. (The token reader ends a
//     number at a unit only when the text has no White_Space; a text whose
//     glued tag runs into White_Space, "12,5kg x", is unreadable either way.)
//     A space-like group mark (" ", U+00A0, U+202F) counts as part of the
//     number, not as White_Space, exactly where it is a group: right after
//     an integer digit (only digits and groups since the sign), followed by
//     exactly three ASCII digits and then not a digit. So "12 345 kg" is
//     12345 kg while "12 kg" and "1 2345" split as before.
//   * The number is: an optional sign; integer digits, in groups when any
//     group mark appears (one to three leading digits, then groups of a mark
//     and exactly three digits); optionally the decimal mark and fraction
//     digits (never grouped); at least one digit in all; optionally an
//     exponent ("e"/"E", an optional sign, digits).
//   * A number that does not match and holds a mark (the decimal mark, a
//     point, or the group mark) is misplaced. One without any mark is left
//     to the token reader as it is ("inf", "kg 5", "--1").
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "bytes.hpp"
#include "plain_token.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrel {

// The marks of one call. Build them with make_number_marks.
struct number_marks {
  char decimal = '.';           // '.' or ','
  std::uint8_t group_size = 0;  // bytes of the group mark; 0 for none
  bool group_is_space = false;  // the mark is White_Space (" ", U+00A0, U+202F)
  char group[3] = {0, 0, 0};    // the group mark's UTF-8 bytes
};

// Checks and stores a decimal mark ('.' or ',') and a group mark (empty for
// none, else the UTF-8 of one of ",", ".", " ", "'", "_", U+00A0, U+202F,
// and not the decimal mark). False, leaving `out` untouched, otherwise.
bool make_number_marks(char decimal, std::string_view thousands, number_marks& out) noexcept;

// True for the default marks, under which no text needs a rewrite: callers
// skip rewrite_marks altogether then.
constexpr bool plain_marks(const number_marks& m) noexcept { return m.decimal == '.' && m.group_size == 0; }

enum class marks_kind : std::uint8_t {
  unchanged,  // read the text as it is
  rewritten,  // read out[0, size) instead
  misplaced,  // the item is unreadable
};

struct marks_outcome {
  marks_kind kind = marks_kind::unchanged;
  std::size_t size = 0;  // meaningful only when rewritten
};

namespace detail {
// The general steps (marks.cpp), for every text the shape below does not take.
marks_outcome rewrite_general(std::string_view text, const number_marks& marks, char* out) noexcept;
marks_outcome rewrite_general_padded(std::string_view text, const number_marks& marks, char* out) noexcept;

namespace marks_fast {

// Copies n <= 16 bytes with at most four loads and stores, no call.
[[gnu::always_inline]] inline void copy_short(char* out, const unsigned char* from, std::size_t n) noexcept {
  if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(out, &a, 8);
    std::memcpy(out + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(out, &a, 4);
    std::memcpy(out + n - 4, &b, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(from[i]);
  }
}

// Writes the n <= 16 bytes [begin, end) to out with the byte at `at` made a
// point, as one sixteen-byte store that ends where the text ends: the 16
// bytes before `end` are readable and those before out + n writable. The
// token reader's loads of the same bytes then read the store back at once.
[[gnu::always_inline]] inline void copy_with_point(char* out, const unsigned char* end, std::size_t n,
                                                   std::size_t at) noexcept {
  const std::size_t index = 16 - n + at;
#if defined(__SSE2__)
  static constexpr unsigned char positions[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
  const __m128i here = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(positions)),
                                      _mm_set1_epi8(static_cast<char>(index)));
  const __m128i patched = _mm_or_si128(_mm_andnot_si128(here, v), _mm_and_si128(here, _mm_set1_epi8('.')));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 16), patched);
#else
  unsigned char bytes[16];
  std::memcpy(bytes, end - 16, 16);
  bytes[index] = '.';
  std::memcpy(out + n - 16, bytes, 16);
#endif
}

// The decimal comma without a group mark, for the commonest shapes: up to
// sixteen bytes, an optional sign, digits and an optional comma with more
// digits all within one eight-byte word, then the end, a space, or a tag
// starting with "%" or a letter other than "e"/"E". The word's bytes are
// classified at once (plain_token.hpp), so that the varying digit counts
// cost no branch. False when the text is of another shape: the general
// steps below then decide. With `padded`, see copy_with_point.
template <bool padded>
[[gnu::always_inline]] inline bool comma_shape(const unsigned char* begin, const unsigned char* end, char* out,
                                               marks_outcome& outcome) noexcept {
  const std::size_t n = static_cast<std::size_t>(end - begin);
  if (n - 1 >= 16) return false;  // empty, or longer than sixteen bytes
  const unsigned char* const p = begin + (*begin == '+' || *begin == '-');
  const std::size_t left = static_cast<std::size_t>(end - p);
  std::uint64_t x;  // the eight bytes from p on, zeros past the end (not digits)
  if constexpr (padded) {
    const std::size_t m = left < 8 ? left : 8;
    std::memcpy(&x, p + m - 8, 8);
    x = m == 0 ? 0 : x >> ((64 - 8 * m) & 63);
  } else {
    x = left >= 8 ? 0 : load_short(p, left);
    if (left >= 8) std::memcpy(&x, p, 8);
  }
  const std::uint64_t other = non_digits(x);
  const unsigned whole = first_byte(other);  // integer digits
  const unsigned at_whole = whole & 7;
  const bool comma = ((x >> (8 * at_whole)) & 0xFF) == ',';
  const unsigned used = first_byte(other & ~((std::uint64_t{comma} * 0xFF) << (8 * at_whole)));
  const unsigned char next = static_cast<unsigned char>(x >> (8 * (used & 7)));
  const unsigned char folded = static_cast<unsigned char>(next | 0x20);
  const bool ends = (used == left) | (next == ' ') | (next == '%') |
                    ((static_cast<unsigned char>(folded - 'a') < 26) & (folded != 'e'));
  // A number of eight bytes or more, none at all, or one that runs on.
  if (!((whole != 8) & (used != 8) & (used != unsigned{comma}) & ends)) return false;
  if (comma) {
    const std::size_t at = static_cast<std::size_t>(p - begin) + whole;
    if constexpr (padded) {
      copy_with_point(out, end, n, at);
    } else {
      copy_short(out, begin, n);
      out[at] = '.';
    }
    outcome = {marks_kind::rewritten, n};
  }
  return true;
}

// The shape above, taken inline in the caller's loop: a text that starts
// with White_Space or another byte above 0x20 is left to the general steps.
template <bool padded>
[[gnu::always_inline]] inline bool take_comma_shape(std::string_view text, const number_marks& m, char* out,
                                                    marks_outcome& outcome) noexcept {
  const auto* const b = reinterpret_cast<const unsigned char*>(text.data());
  return m.decimal == ',' && m.group_size == 0 && !text.empty() && b[0] > 0x20 && b[0] < 0x80 &&
         comma_shape<padded>(b, b + text.size(), out, outcome);
}

#if defined(__SSE2__)
// Digit groups under a one-byte group mark, for the commonest shapes: a text
// of up to 24 bytes with sixteen readable bytes before it, an optional sign,
// then one to three digits and groups of the mark and three digits (or
// digits without any group), optionally the decimal mark and one or more
// fraction digits, at most fifteen digits in all and within the first
// sixteen bytes; then a plain token's tail (nothing, or a separator and a
// tag of one to eight bytes without space-like bytes; plain_token.hpp).
// This is what the general steps read such a text as: a group is the mark,
// exactly three digits, then no digit. The text is read straight into
// `out`, as read_plain_token reads its rewrite, without writing it: the
// window's bytes are classified with SSE2 into one bit per byte, the
// digits, taken out of the window as a 128-bit word with the marks removed,
// make an integer below 2^53, exact as a double, and one division by an
// exact power of ten rounds it correctly, as the token reader's exact
// reading of the same decimal does. False for any other text
// (rewrite_marks then serves).
//
// A longer text's window is its first sixteen bytes, and what lies past it
// reads as no digit: a number that reaches the window's end is taken only
// when the byte after it starts the tail, which is read from the text, and
// one whose integer part ends at byte 12 or later not at all.
[[gnu::always_inline]] inline bool read_grouped_token(std::string_view text, const number_marks& m,
                                                      plain_token& out) noexcept {
  const std::size_t n = text.size();
  if (n - 1 >= 24 || m.group_size != 1) return false;
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + n;
  const unsigned char b0 = *begin;
  const bool negative = b0 == '-';
  if (!(static_cast<unsigned char>(b0 - '0') < 10 || negative || b0 == '+')) return false;
  // Bit j stands for byte j of the window; the text starts at bit `first`.
  const bool whole = n <= 16;
  const unsigned char* const window = whole ? end - 16 : begin;
  const unsigned first = whole ? static_cast<unsigned>(16 - n) : 0;
  const unsigned in_text = (0xFFFFu << first) & 0xFFFFu;
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window));
  const auto bits = [in_text](__m128i flags) noexcept {
    return static_cast<unsigned>(_mm_movemask_epi8(flags)) & in_text;
  };
  const unsigned digit =
      bits(_mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1))));
  const unsigned mark = bits(_mm_cmpeq_epi8(v, _mm_set1_epi8(m.group[0])));
  const unsigned decimal_mark = bits(_mm_cmpeq_epi8(v, _mm_set1_epi8(m.decimal)));
  const unsigned group_starts = mark & (digit >> 1) & (digit >> 2) & (digit >> 3) & ~(digit >> 4);
  const unsigned not_digit = ~digit | 0x10000u;

  // The number: the lead digits, the groups that follow one another, the
  // decimal mark and the fraction.
  const unsigned start = first + (b0 == '-' || b0 == '+');
  const unsigned lead = static_cast<unsigned>(std::countr_zero(not_digit >> start));
  const unsigned groups_at = start + lead;
  const unsigned chain = group_starts >> groups_at;
  const unsigned linked = (chain & 1) | (chain >> 3 & 2) | (chain >> 6 & 4) | (chain >> 9 & 8);
  const unsigned groups = static_cast<unsigned>(std::countr_zero(~linked));
  const unsigned integer_end = groups_at + 4 * groups;
  const unsigned point = (decimal_mark >> integer_end) & 1;
  const unsigned fraction_begin = integer_end + point;
  const unsigned fraction = static_cast<unsigned>(std::countr_zero(not_digit >> fraction_begin));
  const unsigned number_end = fraction_begin + fraction;
  const unsigned count = lead + 3 * groups + fraction;  // its digits
  // In a longer text, whether a mark from byte 12 on starts a group depends
  // on bytes past the window: such a text is left to the rewrite.
  if ((groups != 0 && lead - 1 >= 3) || (point && fraction == 0) || count - 1 >= 15 || (!whole && integer_end >= 12))
    return false;

  // What follows: nothing, or a separator and a tag, as the plain reader takes them.
  const std::size_t tail = n - (number_end - first);
  std::uint64_t tag_word = 0;
  std::size_t tag_length = 0;
  if (tail != 0) {
    if (tail > 8) return false;
    std::uint64_t last;
    std::memcpy(&last, end - 8, 8);  // within the text, or in the sixteen bytes before it
    const std::uint64_t w = last >> ((64 - 8 * tail) & 63);
    const tail_start after = read_tail_start(w);
    tag_length = tail - after.separator;
    tag_word = w >> (8 * after.separator);
    if (!(after.tag_may_start & (tag_length - 1 < 8) & no_space_like(tag_word, tag_length))) return false;
  }

  // The digits alone: the point's byte and each mark out, the highest
  // first, so that the lower positions hold; the digits then run from `start`.
  unsigned __int128 x;
  std::memcpy(&x, window, 16);
  const auto take_out = [&x](unsigned at) noexcept {
    const unsigned __int128 below = (static_cast<unsigned __int128>(1) << (8 * at)) - 1;
    x = (x & below) | ((x >> 8) & ~below);
  };
  if (point) take_out(integer_end);
  for (unsigned g = groups; g-- != 0;) take_out(groups_at + 4 * g);
  x >>= 8 * start;
  const auto low = static_cast<std::uint64_t>(x), high = static_cast<std::uint64_t>(x >> 64);
  static constexpr double powers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  static constexpr std::uint64_t scales[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
  std::uint64_t integer;
  if (count <= 8) {
    integer = eight_digits(low << ((8 * (8 - count)) & 63));
  } else {
    integer = eight_digits(low) * scales[count - 8] + eight_digits(high << ((8 * (16 - count)) & 63));
  }
  const double value = static_cast<double>(integer) / powers[fraction];
  out = {std::bit_cast<double>(std::bit_cast<std::uint64_t>(value) ^ (std::uint64_t{negative} << 63)), tag_word,
         tag_length, integer, -static_cast<std::int64_t>(fraction)};
  return true;
}

#endif

}  // namespace marks_fast
}  // namespace detail

// Reads a text with a one-byte group mark and sixteen readable bytes before
// it straight into a plain token, as read_plain_token reads its rewrite,
// for the commonest shapes (see marks_fast::read_grouped_token); false for
// any other text, which rewrite_marks_padded then rewrites.
[[gnu::always_inline]] inline bool read_grouped_token_padded(std::string_view text, const number_marks& marks,
                                                             plain_token& out) noexcept {
#if defined(__SSE2__)
  return detail::marks_fast::read_grouped_token(text, marks, out);
#else
  (void)text, (void)marks, (void)out;
  return false;
#endif
}

// Rewrites one item text (valid UTF-8) under `marks` into `out`, which has
// room for at least text.size() bytes: a rewrite is never longer than the
// text. The rewrite is the number in plain form (sign, digits, a point and
// the fraction digits, the exponent as written), then the rest of the text
// from the end of the number on, unchanged.
[[gnu::always_inline]] inline marks_outcome rewrite_marks(std::string_view text, const number_marks& marks,
                                                          char* out) noexcept {
  marks_outcome outcome;
  if (detail::marks_fast::take_comma_shape<false>(text, marks, out, outcome)) return outcome;
  return detail::rewrite_general(text, marks, out);
}

// The same, for a text with sixteen readable bytes before it and an `out`
// with sixteen writable bytes before it, which it may overwrite: short
// rewrites are then written with one sixteen-byte store, which the token
// reader's whole-word loads of the same bytes read back without a stall.
[[gnu::always_inline]] inline marks_outcome rewrite_marks_padded(std::string_view text, const number_marks& marks,
                                                                 char* out) noexcept {
  marks_outcome outcome;
  if (detail::marks_fast::take_comma_shape<true>(text, marks, out, outcome)) return outcome;
  return detail::rewrite_general_padded(text, marks, out);
}

}  // namespace kestrel
