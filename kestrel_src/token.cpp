// Measurement token reading and number text (see token.hpp).
//
// Sections, in order: White_Space in UTF-8, the token reader, the decimal
// reader (grammar scan, exact fast path, correctly rounded fallback), and the
// two displays. Nothing here allocates, throws, or touches the interpreter.
#include "token.hpp"

#include "bytes.hpp"

#include <fast_float/fast_float.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <dragonbox/dragonbox.h>

namespace kestrel {
namespace detail {

// ---------------------------------------------------------------------------
// White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000. In UTF-8 these are six single bytes,
// two two-byte sequences (C2 85, C2 A0) and the rest three-byte sequences
// led by E1, E2 or E3.

constexpr bool ascii_space(unsigned char b) noexcept {
  return b == 0x20 || (b >= 0x09 && b <= 0x0D);
}

// Byte length of the White_Space character that starts at p, or 0.
inline std::size_t space_at(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char b = *p;
  if (b < 0x80) return ascii_space(b) ? 1 : 0;
  const std::size_t left = static_cast<std::size_t>(end - p);
  if (b == 0xC2) return (left >= 2 && (p[1] == 0x85 || p[1] == 0xA0)) ? 2 : 0;
  if (left < 3) return 0;
  const unsigned char b1 = p[1], b2 = p[2];
  switch (b) {
    case 0xE1: return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;                // U+1680
    case 0xE2:
      if (b1 == 0x80)                                                    // U+2000..U+202F
        return (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
      return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;                         // U+205F
    case 0xE3: return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;                // U+3000
    default: return 0;
  }
}

// Byte length of the White_Space character that ends just before p, or 0.
// The text is valid UTF-8, so a lead byte found at p-2 or p-3 really starts
// the character that ends at p.
inline std::size_t space_before(const unsigned char* begin, const unsigned char* p) noexcept {
  const std::size_t left = static_cast<std::size_t>(p - begin);
  const unsigned char b = p[-1];
  if (b < 0x80) return ascii_space(b) ? 1 : 0;
  if (left >= 2 && p[-2] == 0xC2) return space_at(p - 2, p);
  if (left >= 3 && space_at(p - 3, p) == 3) return 3;
  return 0;
}

// Bytes that can start a White_Space character: controls, space, non-ASCII.
constexpr bool maybe_space(unsigned char b) noexcept { return b <= 0x20 || b >= 0x80; }

constexpr bool ascii_letter(unsigned char b) noexcept {
  return static_cast<unsigned char>((b | 0x20) - 'a') < 26;
}
constexpr bool ascii_digit(unsigned char b) noexcept {
  return static_cast<unsigned char>(b - '0') < 10;
}
constexpr bool unit_start(unsigned char b) noexcept {
  return b == '%' || b >= 0x80 || ascii_letter(b);
}

// Compares [p, p + n) with the lower-case ASCII word w, folding A-Z only.
inline bool equals_folded(const unsigned char* p, const char* w, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char b = p[i];
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b | 0x20);
    if (b != static_cast<unsigned char>(w[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Decimal reading.

// Where the digits of a numeral lie, its exponent as folded, and (when it
// has at most 19 digits in all) its digits as one integer.
struct numeral {
  const unsigned char* int_begin;
  const unsigned char* int_end;
  const unsigned char* frac_begin;
  const unsigned char* frac_end;
  std::int64_t exponent;  // signed; see exponent_fold_limit
  std::uint64_t w;        // all digits as an integer; meaningful only when !long_digits
  bool long_digits;       // more than 19 digits, counting leading zeros
};

// Exponent digits fold as e <- 10e + d only while e is below this limit;
// later digits are consumed and ignored. fast_float folds at another limit,
// which is why the exact fallback below rewrites the exponent itself.
constexpr std::int64_t exponent_fold_limit = 65536;

// Accumulates a run of digits into w (wrapping harmlessly when the run is
// long: such numerals are detected by their length and read otherwise).
inline const unsigned char* digit_run(const unsigned char* p, const unsigned char* end,
                                      std::uint64_t& w) noexcept {
  std::uint64_t acc = w;
  for (; p != end; ++p) {
    const unsigned d = static_cast<unsigned>(*p) - '0';
    if (d > 9) break;
    acc = 10 * acc + d;
  }
  w = acc;
  return p;
}

// Scans the longest numeral at the start of [p, end) (after the sign): the
// exponent is taken only when "e"/"E" is followed by digits, with or
// without a sign. Returns where the numeral stops, or null when it has no
// digits at all.
inline const unsigned char* scan_numeral_prefix(const unsigned char* p, const unsigned char* end,
                                                numeral& n) noexcept {
  std::uint64_t w = 0;
  const unsigned char* const int_begin = p;
  p = digit_run(p, end, w);
  const unsigned char* const int_end = p;
  const unsigned char* frac_begin = p;
  const unsigned char* frac_end = p;
  if (p != end && *p == '.') {
    frac_begin = ++p;
    p = frac_end = digit_run(p, end, w);
  }
  if (int_begin == int_end && frac_begin == frac_end) return nullptr;
  n.int_begin = int_begin;
  n.int_end = int_end;
  n.frac_begin = frac_begin;
  n.frac_end = frac_end;
  n.w = w;
  n.long_digits = (int_end - int_begin) + (frac_end - frac_begin) > 19;
  n.exponent = 0;
  if (p != end && (*p | 0x20) == 'e') {
    const unsigned char* q = p + 1;
    bool negative = false;
    if (q != end && (*q == '+' || *q == '-')) negative = *q++ == '-';
    if (q != end && ascii_digit(*q)) {
      std::int64_t e = 0;
      for (; q != end && ascii_digit(*q); ++q)
        if (e < exponent_fold_limit) e = 10 * e + (*q - '0');
      n.exponent = negative ? -e : e;
      p = q;
    }
  }
  return p;
}

// Scans a whole numeral (after the sign); false when the text is not one.
inline bool scan_numeral(const unsigned char* p, const unsigned char* end, numeral& n) noexcept {
  return scan_numeral_prefix(p, end, n) == end;
}

constexpr double exact_powers_of_ten[] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr std::uint64_t max_exact_integer = std::uint64_t{1} << 53;

// The correctly rounded fallback. It writes the significant digits (at most
// 768 of them, then a sticky "1" when a nonzero digit was dropped: 767 digits
// decide any rounding, so this never changes the result) with an exponent
// small enough for any reader into a fixed buffer, and lets fast_float round
// it. Magnitudes far outside the binary64 range are settled before that.
double read_numeral_exactly(const numeral& n) noexcept {
  constexpr std::size_t kept_digits = 768;
  char buffer[kept_digits + 1 + 24];
  std::size_t used = 0;
  bool dropped_nonzero = false;
  std::int64_t dropped = 0;   // digits after the kept ones, sticky digit aside
  std::int64_t total = 0;     // significant digits seen
  std::int64_t trailing_zeros = 0;
  const auto take = [&](unsigned char d) noexcept {
    if (total == 0 && d == '0') return;  // a leading zero
    ++total;
    trailing_zeros = d == '0' ? trailing_zeros + 1 : 0;
    if (used < kept_digits) buffer[used++] = static_cast<char>(d);
    else {
      ++dropped;
      dropped_nonzero |= d != '0';
    }
  };
  for (const unsigned char* p = n.int_begin; p != n.int_end; ++p) take(*p);
  for (const unsigned char* p = n.frac_begin; p != n.frac_end; ++p) take(*p);
  if (total == 0) return 0.0;

  // value = kept digits x 10^scale (plus the sticky part).
  std::int64_t scale = n.exponent - static_cast<std::int64_t>(n.frac_end - n.frac_begin) + dropped;
  if (dropped == 0) {
    // Drop trailing zeros (there is a nonzero digit before them).
    used -= static_cast<std::size_t>(trailing_zeros);
    scale += trailing_zeros;
  } else if (dropped_nonzero) {
    buffer[used++] = '1';
    scale -= 1;
  }
  // The value lies in [10^(magnitude-1), 10^magnitude).
  const std::int64_t magnitude = scale + static_cast<std::int64_t>(used);
  if (magnitude > 310) return std::numeric_limits<double>::infinity();
  if (magnitude < -330) return 0.0;

  buffer[used++] = 'e';
  std::int64_t e = scale;
  if (e < 0) {
    buffer[used++] = '-';
    e = -e;
  }
  char digits[24];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + e % 10);
    e /= 10;
  } while (e != 0);
  while (count != 0) buffer[used++] = digits[--count];

  double value = 0.0;
  const auto result = fast_float::from_chars(buffer, buffer + used, value);
  // fast_float 3.x reports overflow and underflow as success with inf or 0;
  // later versions report result_out_of_range. Settle both the same way.
  if (result.ec == std::errc::result_out_of_range)
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return value;
}

// The first 19 significant digits of a long numeral as an integer, and the
// decimal exponent of the last of them; false when it has more.
inline bool significant_digits(const numeral& n, std::uint64_t& w, std::int64_t& q) noexcept {
  w = 0;
  int significant = 0;
  std::int64_t skipped_int = 0;  // integer digits after the 19th
  for (const unsigned char* p = n.int_begin; p != n.int_end; ++p) {
    if (significant == 0 && *p == '0') continue;
    if (significant == 19) {
      if (*p != '0') return false;
      ++skipped_int;
      continue;
    }
    w = 10 * w + (*p - '0');
    ++significant;
  }
  std::int64_t used_frac = 0;
  for (const unsigned char* p = n.frac_begin; p != n.frac_end; ++p) {
    ++used_frac;
    if (significant == 0 && *p == '0') continue;
    if (significant == 19) {
      --used_frac;
      if (*p != '0') return false;
      continue;
    }
    w = 10 * w + (*p - '0');
    ++significant;
  }
  q = n.exponent + skipped_int - used_frac;
  return true;
}

// Value of a scanned numeral, before the sign.
inline double numeral_value(const numeral& n) noexcept {
  // 1. The digits as an integer w, and the decimal exponent q of its last
  //    digit; numerals with more than 19 significant digits take the exact
  //    fallback.
  std::uint64_t w = n.w;
  std::int64_t q = n.exponent - static_cast<std::int64_t>(n.frac_end - n.frac_begin);
  if (n.long_digits && !significant_digits(n, w, q)) return read_numeral_exactly(n);
  if (w == 0) return 0.0;

  // 2. Exact fast path: w and 10^|q| are exact binary64 values, so one
  //    rounded operation gives the correctly rounded result.
  if (w <= max_exact_integer) {
    if (q >= -22 && q <= 22) {
      const double d = static_cast<double>(w);
      return q < 0 ? d / exact_powers_of_ten[-q] : d * exact_powers_of_ten[q];
    }
    if (q > 22 && q <= 22 + 15) {
      std::uint64_t v = w;
      for (std::int64_t i = 22; i < q && v <= max_exact_integer; ++i) v *= 10;
      if (v <= max_exact_integer) return static_cast<double>(v) * 1e22;
    }
  }
#if !defined(FASTFLOAT_VERSION_MAJOR) || FASTFLOAT_VERSION_MAJOR <= 8
  // 3. The Eisel-Lemire step on the exact w, as fast_float itself takes it;
  //    it declines (a negative power) only when it cannot decide.
  const fast_float::adjusted_mantissa am = fast_float::compute_float<fast_float::binary_format<double>>(q, w);
  if (am.power2 >= 0) {
    double value;
    fast_float::to_float(false, am, value);
    return value;
  }
#endif
  // 4. Correctly rounded fallback.
  return read_numeral_exactly(n);
}

}  // namespace detail

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool read_decimal(std::string_view text, double& out) noexcept {
  using namespace detail;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p == end) return false;

  double value;
  const std::size_t left = static_cast<std::size_t>(end - p);
  if (ascii_letter(*p)) {
    if ((left == 3 && equals_folded(p, "inf", 3)) || (left == 8 && equals_folded(p, "infinity", 8)))
      value = std::numeric_limits<double>::infinity();
    else if (left == 3 && equals_folded(p, "nan", 3))
      value = std::numeric_limits<double>::quiet_NaN();
    else
      return false;
  } else {
    numeral n;
    if (!scan_numeral(p, end, n)) return false;
    value = numeral_value(n);
  }
  out = negative ? -value : value;
  return true;
}

namespace detail {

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


// The eight bytes of [begin, end) from p on, zero-filled past the end. With
// `padded`, eight bytes before `end` are readable whatever the text's
// length, and the word comes from one load without a branch.
template <bool padded>
inline std::uint64_t load_word(const unsigned char* begin, const unsigned char* end,
                               const unsigned char* p) noexcept {
  const std::size_t left = static_cast<std::size_t>(end - p);
  std::uint64_t x;
  if constexpr (padded) {
    const bool full = left >= 8;
    std::memcpy(&x, full ? p : end - 8, 8);
    // Shift the bytes from p down, in two steps so that 64 bits can go.
    const unsigned drop = full ? 0 : static_cast<unsigned>(8 * (8 - left));
    return (x >> (drop / 2)) >> (drop - drop / 2);
  } else {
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

// The length of the separator that starts the little-endian word w: one
// ASCII space, a no-break space (C2 A0), a narrow no-break space (E2 80 AF)
// or an ideographic space (E3 80 80); 0 for anything else.
inline unsigned plain_separator(std::uint64_t w) noexcept {
  const std::uint64_t three = w & 0xFFFFFF;
  return unsigned{(w & 0xFF) == ' '} + 2 * unsigned{(w & 0xFFFF) == 0xA0C2} +
         3 * static_cast<unsigned>((three == 0x8080E3) | (three == 0xAF80E2));
}

// The value of a plain number: at most eight digits (the first in the low
// byte of `digits`, `count` of them) are exact as a double, and so is
// 10^fraction, so one division rounds correctly.
inline double plain_value(bool negative, std::uint64_t digits, unsigned count,
                          unsigned fraction) noexcept {
  const double value = static_cast<double>(eight_digits(digits << ((8 * (8 - count)) & 63))) /
                       exact_powers_of_ten[fraction];
  return negative ? -value : value;
}

// The plainest and commonest tokens, with no trimming or splitting to do:
// an optional sign, a number of at most eight digits and a point within
// one eight-byte word, then nothing, or a tag of at most eight bytes after
// one common separator (see plain_separator) or glued on with a first byte
// that is "%", a letter other than "e"/"E", or non-ASCII; the number's
// last byte and the text's end are at most eight bytes apart, and the tag
// holds no byte that space_like_bytes flags. The number is read from one
// word without a loop, and the shape is checked without branches, so that
// a mix of shapes costs no mispredictions. Returns false when the text is
// not of that shape (the general steps then read it); when true, `out` is
// what the general steps give.
template <bool padded>
inline bool read_plain_token(const unsigned char* begin, const unsigned char* end,
                             token_outcome& out) noexcept {
  const unsigned char* p = begin;
  const bool negative = *p == '-';
  p += *p == '-' || *p == '+';
  // 1. The number: the integer digits, then a point, then fraction digits,
  //    all in the word at p (bytes past the end read as zero, a non-digit).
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
    x = load_word<false>(begin, end, p);
  }
  const std::uint64_t other = non_digits(x);
  const unsigned whole = first_byte(other);  // 0..8
  const unsigned at = whole & 7;
  const bool point = whole < 8 && ((x >> (8 * at)) & 0xFF) == '.';
  // With the point's byte counted as a digit, the number runs to the first
  // other byte; without a point that is where the integer digits stop.
  const unsigned used = first_byte(other & ~((std::uint64_t{point} * 0xFF) << (8 * at)));
  const unsigned count = used - point;                          // its digits
  const unsigned fraction = used - whole - point;
  // The digits with the point taken out: the bytes above it move down one.
  const std::uint64_t keep = ((std::uint64_t{1} << (8 * at)) - 1) | (std::uint64_t{point} - 1);
  const std::uint64_t digits = (x & keep) | ((x >> 8) & ~keep);

  // 2. What follows the number: nothing, or a separator and a tag.
  const unsigned char* const rest = p + used;
  const std::size_t tail = static_cast<std::size_t>(end - rest);
  if (tail == 0) {  // a bare number
    if (!((left != 0) & (count != 0))) return false;
    out.kind = token_kind::reading;
    out.value = plain_value(negative, digits, count, fraction);
    return true;
  }
  if (tail > 8) return false;
  // The bytes from `rest` to the end.
  const std::uint64_t w = padded ? last >> ((64 - 8 * tail) & 63) : load_word<false>(begin, end, rest);
  const unsigned char b = static_cast<unsigned char>(w);
  const unsigned separator = plain_separator(w);
  const bool glued = (b == '%') | (ascii_letter(b) & ((b | 0x20) != 'e')) | (b >= 0x80);
  const std::size_t length = tail - separator;  // of the tag
  // Tag bytes, in place: the word from the tag on, its bytes past the end
  // masked off (an empty or too long tag fails the range test instead).
  const std::uint64_t in_tag = ~std::uint64_t{0} >> ((8 * (8 - length)) & 63);
  const bool tag_ok = ((separator != 0) | glued) & (length - 1 < 8) &
                      ((space_like_bytes(w >> (8 * separator)) & in_tag) == 0);
  if (!((left != 0) & (count != 0) & tag_ok)) return false;
  out.kind = token_kind::reading;
  out.value = plain_value(negative, digits, count, fraction);
  out.has_tag = true;
  out.unit_tag = std::string_view(reinterpret_cast<const char*>(rest + separator), length);
  return true;
}

// How a token is read: without the fast paths (the reference the fuzzer
// compares with), with them, or with them and whole-word loads of a text
// that has eight readable bytes before it.
enum class reader { reference, fast, padded };

// Reads a token; the three readers always agree.
template <reader how>
inline token_outcome read_token_impl(std::string_view text) noexcept {
  constexpr bool fast = how != reader::reference;
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  token_outcome outcome;
  if constexpr (fast) {
    if (begin != end && read_plain_token<how == reader::padded>(begin, end, outcome))
      return outcome;
  }

  // 1. Trim White_Space at both ends.
  for (std::size_t n; begin != end && maybe_space(*begin) && (n = space_at(begin, end)) != 0;)
    begin += n;
  for (std::size_t n; begin != end && maybe_space(end[-1]) && (n = space_before(begin, end)) != 0;)
    end -= n;
  const std::size_t length = static_cast<std::size_t>(end - begin);

  // 2. Null tokens: empty, "none" or "nan" in any ASCII case.
  if (length == 0 || (length == 4 && equals_folded(begin, "none", 4)) ||
      (length == 3 && equals_folded(begin, "nan", 3))) {
    outcome.kind = token_kind::null_token;
    return outcome;
  }

  // Fast path for the common shape: a numeral, then the end, White_Space,
  // or a unit-starting byte that cannot continue the number. It gives what
  // the general steps below give: the numeral chars hold no White_Space and
  // no unit-starting byte but exponent markers, so the split falls exactly
  // where the numeral stops; and a number text that runs on from there into
  // a unit-starting byte can never be a number.
  if constexpr (fast) {
    const unsigned char* p = begin;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    numeral n;
    if (const unsigned char* stop = scan_numeral_prefix(p, end, n)) {
      const unsigned char* tag_begin = nullptr;
      if (stop == end) {
        tag_begin = end;
      } else if (const std::size_t w = maybe_space(*stop) ? space_at(stop, end) : 0; w != 0) {
        tag_begin = stop + w;
        for (std::size_t m; (m = space_at(tag_begin, end)) != 0;) tag_begin += m;
      } else if (unit_start(*stop) &&
                 !((*stop | 0x20) == 'e' && stop + 1 != end &&
                   (ascii_digit(stop[1]) || stop[1] == '+' || stop[1] == '-'))) {
        for (const unsigned char* q = stop; q != end; ++q)
          if (maybe_space(*q) && space_at(q, end) != 0) return outcome;  // unreadable
        tag_begin = stop;
      }
      if (tag_begin != nullptr) {
        const double value = numeral_value(n);
        outcome.kind = token_kind::reading;
        outcome.value = negative ? -value : value;
        if (tag_begin != end) {
          outcome.has_tag = true;
          outcome.unit_tag = std::string_view(reinterpret_cast<const char*>(tag_begin),
                                              static_cast<std::size_t>(end - tag_begin));
        }
        return outcome;
      }
    }
  }

  // 3. General steps. One scan finds both splits. The whitespace form (any White_Space in
  //    the text) ends the number at the first White_Space character, and
  //    the tag starts after the run that follows it. Otherwise the glued
  //    form splits at the first unit-starting byte ("%", a letter, any byte
  //    from 0x80): at offset 0 always, later except for an "e"/"E" followed
  //    by a digit or a sign, which is the number's exponent marker.
  const unsigned char* split = nullptr;
  const unsigned char* tag = end;
  const unsigned char* glued = nullptr;
  for (const unsigned char* p = begin; p != end; ++p) {
    const unsigned char b = *p;
    if (maybe_space(b)) {
      if (const std::size_t n = space_at(p, end); n != 0) {
        split = p;
        tag = p + n;
        for (std::size_t m; (m = space_at(tag, end)) != 0;) tag += m;
        break;
      }
    }
    if (glued == nullptr && unit_start(b) &&
        !(p != begin && (b | 0x20) == 'e' && p + 1 != end &&
          (ascii_digit(p[1]) || p[1] == '+' || p[1] == '-')))
      glued = p;
  }
  if (split == nullptr) split = tag = glued != nullptr ? glued : end;

  // 5. Read the number text.
  double value;
  const std::string_view number(reinterpret_cast<const char*>(begin),
                                static_cast<std::size_t>(split - begin));
  if (!read_decimal(number, value) || std::isnan(value)) return outcome;
  outcome.kind = token_kind::reading;
  outcome.value = value;
  if (tag != end) {
    outcome.has_tag = true;
    outcome.unit_tag = std::string_view(reinterpret_cast<const char*>(tag),
                                        static_cast<std::size_t>(end - tag));
  }
  return outcome;
}

token_outcome read_token_reference(std::string_view text) noexcept {
  return read_token_impl<reader::reference>(text);
}

}  // namespace detail

token_outcome read_token(std::string_view text) noexcept {
  return detail::read_token_impl<detail::reader::fast>(text);
}

token_outcome read_token_after_header(std::string_view text) noexcept {
  return detail::read_token_impl<detail::reader::padded>(text);
}

// ---------------------------------------------------------------------------
// Displays.

std::size_t display_index(std::size_t i, char* out) noexcept {
  char digits[display_index_max];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + i % 10);
    i /= 10;
  } while (i != 0);
  for (std::size_t k = 0; k < count; ++k) out[k] = digits[count - 1 - k];
  return count;
}

std::size_t display_number(double x, char* out) noexcept {
  namespace policy = jkj::dragonbox::policy;
  if (std::isnan(x)) {
    std::memcpy(out, "NaN", 3);
    return 3;
  }
  std::size_t used = 0;
  if (std::signbit(x)) out[used++] = '-';
  if (std::isinf(x)) {
    std::memcpy(out + used, "inf", 3);
    return used + 3;
  }
  if (x == 0.0) {
    out[used++] = '0';
    return used;
  }
  // Shortest digits that read back as x, the nearest of them, and an exact
  // tie between two candidates going to the larger one.
  const auto decimal = jkj::dragonbox::to_decimal(
      x, policy::sign::ignore, policy::trailing_zero::remove,
      policy::decimal_to_binary_rounding::nearest_to_even,
      policy::binary_to_decimal_rounding::away_from_zero);
  char digits[20];
  int n = 0;
  for (std::uint64_t s = decimal.significand; s != 0; s /= 10) digits[n++] = static_cast<char>('0' + s % 10);
  for (int i = 0; i < n / 2; ++i) {
    const char t = digits[i];
    digits[i] = digits[n - 1 - i];
    digits[n - 1 - i] = t;
  }
  // Positional layout of 0.d1...dn x 10^k.
  const int k = decimal.exponent + n;
  if (k <= 0) {
    out[used++] = '0';
    out[used++] = '.';
    std::memset(out + used, '0', static_cast<std::size_t>(-k));
    used += static_cast<std::size_t>(-k);
    std::memcpy(out + used, digits, static_cast<std::size_t>(n));
    used += static_cast<std::size_t>(n);
  } else if (k < n) {
    std::memcpy(out + used, digits, static_cast<std::size_t>(k));
    used += static_cast<std::size_t>(k);
    out[used++] = '.';
    std::memcpy(out + used, digits + k, static_cast<std::size_t>(n - k));
    used += static_cast<std::size_t>(n - k);
  } else {
    std::memcpy(out + used, digits, static_cast<std::size_t>(n));
    used += static_cast<std::size_t>(n);
    std::memset(out + used, '0', static_cast<std::size_t>(k - n));
    used += static_cast<std::size_t>(k - n);
  }
  return used;
}

}  // namespace kestrel
