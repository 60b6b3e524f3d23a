// Measurement token reading and number text (see token.hpp).
//
// Sections, in order: White_Space in UTF-8, the token reader, the decimal
// reader (grammar scan, exact fast path, correctly rounded fallback), and the
// two displays. Nothing here allocates, throws, or touches the interpreter.
#include "token.hpp"

#include "clones.hpp"
#include "plain_token.hpp"
#include "powers_of_ten.hpp"

#include <fast_float/fast_float.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(KESTREL_WIDE_CLASSES)
#include <immintrin.h>
#endif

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

constexpr bool ascii_space(unsigned char b) noexcept { return b == 0x20 || (b >= 0x09 && b <= 0x0D); }

// Byte length of the White_Space character that starts at p, or 0.
inline std::size_t space_at(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char b = *p;
  if (b < 0x80) return ascii_space(b) ? 1 : 0;
  const std::size_t left = static_cast<std::size_t>(end - p);
  if (b == 0xC2) return (left >= 2 && (p[1] == 0x85 || p[1] == 0xA0)) ? 2 : 0;
  if (left < 3) return 0;
  const unsigned char b1 = p[1], b2 = p[2];
  switch (b) {
    case 0xE1: return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
    case 0xE2:
      if (b1 == 0x80)  // U+2000..U+202F
        return (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
      return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;           // U+205F
    case 0xE3: return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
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

constexpr bool ascii_letter(unsigned char b) noexcept { return static_cast<unsigned char>((b | 0x20) - 'a') < 26; }
constexpr bool ascii_digit(unsigned char b) noexcept { return static_cast<unsigned char>(b - '0') < 10; }
constexpr bool unit_start(unsigned char b) noexcept { return b == '%' || b >= 0x80 || ascii_letter(b); }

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
// long: such numerals are detected by their length and read otherwise),
// eight at a time: each step takes the digits at the start of the next
// word (zero-filled past the end, and a zero byte is not a digit).
inline const unsigned char* digit_run(const unsigned char* p, const unsigned char* end, std::uint64_t& w) noexcept {
  static constexpr std::uint64_t scale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  std::uint64_t acc = w;
  for (;;) {
    const std::size_t left = static_cast<std::size_t>(end - p);
    std::uint64_t x;
    if (left >= 8) std::memcpy(&x, p, 8);
    else x = load_short(p, left);
    const unsigned k = first_byte(non_digits(x));  // digits at the start of x
    // Those digits moved to the top of the word, below them zeros.
    const std::uint64_t digits = k == 0 ? 0 : x << (64 - 8 * k);
    acc = acc * scale[k] + eight_digits(digits);
    p += k;
    if (k != 8) break;
  }
  w = acc;
  return p;
}

// Scans the longest numeral at the start of [p, end) (after the sign): the
// exponent is taken only when "e"/"E" is followed by digits, with or
// without a sign. Returns where the numeral stops, or null when it has no
// digits at all.
inline const unsigned char* scan_numeral_prefix(const unsigned char* p, const unsigned char* end, numeral& n) noexcept {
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

constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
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
  std::int64_t dropped = 0;  // digits after the kept ones, sticky digit aside
  std::int64_t total = 0;    // significant digits seen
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

// The first 19 significant digits of a long numeral as an integer w, and
// the decimal exponent q of the last of them; false when a nonzero digit
// follows them (w and q are then the numeral cut after its 19th
// significant digit, which it exceeds by less than one unit of that digit).
inline bool significant_digits(const numeral& n, std::uint64_t& w, std::int64_t& q) noexcept {
  w = 0;
  int significant = 0;
  std::int64_t skipped_int = 0;  // integer digits after the 19th
  for (const unsigned char* p = n.int_begin; p != n.int_end; ++p) {
    if (significant == 0 && *p == '0') continue;
    if (significant == 19) {
      if (*p != '0') {
        q = n.exponent + skipped_int + (n.int_end - p);
        return false;
      }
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
      if (*p != '0') {
        q = n.exponent + skipped_int - used_frac;
        return false;
      }
      continue;
    }
    w = 10 * w + (*p - '0');
    ++significant;
  }
  q = n.exponent + skipped_int - used_frac;
  return true;
}

// Value of the digits w (at most 19 of them, so exact) times 10^q, before
// the sign, correctly rounded; `exactly` gives it by the exact fallback,
// from the numeral's text, when the quick steps cannot decide.
template <class Fallback>
inline double decimal_value(std::uint64_t w, std::int64_t q, Fallback&& exactly) noexcept {
  if (w == 0) return 0.0;
#if !defined(FASTFLOAT_VERSION_MAJOR) || FASTFLOAT_VERSION_MAJOR <= 8
  // 2. The Eisel-Lemire step on the exact w, as fast_float itself takes it;
  //    it declines (a negative power) only when it cannot decide. It comes
  //    first for every w and q, although the exact path below is shorter
  //    for some: on numbers of mixed sizes, a branch between the two would
  //    go either way.
  const fast_float::adjusted_mantissa am = fast_float::compute_float<fast_float::binary_format<double>>(q, w);
  if (am.power2 >= 0) [[likely]] {
    double value;
    fast_float::to_float(false, am, value);
    return value;
  }
#endif
  // 3. Exact path: w and 10^|q| are exact binary64 values, so one rounded
  //    operation gives the correctly rounded result.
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
  // 4. Correctly rounded fallback.
  return exactly();
}

// Value of a numeral with more than 19 significant digits, before the
// sign, correctly rounded, from w and q of its first 19 (significant_digits
// false): the numeral lies strictly between w x 10^q and (w + 1) x 10^q, so
// when the Eisel-Lemire step rounds both to one double (rounding is
// monotone), that double is its value. Otherwise, or when the step cannot
// decide, `exactly` gives it from the numeral's text.
template <class Fallback>
inline double cut_value(std::uint64_t w, std::int64_t q, Fallback&& exactly) noexcept {
#if !defined(FASTFLOAT_VERSION_MAJOR) || FASTFLOAT_VERSION_MAJOR <= 8
  using format = fast_float::binary_format<double>;
  const fast_float::adjusted_mantissa low = fast_float::compute_float<format>(q, w);
  const fast_float::adjusted_mantissa high = fast_float::compute_float<format>(q, w + 1);
  if (low.power2 >= 0 && low.power2 == high.power2 && low.mantissa == high.mantissa) {
    double value;
    fast_float::to_float(false, low, value);
    return value;
  }
#else
  (void)w;
  (void)q;
#endif
  return exactly();
}

// Value of a scanned numeral, before the sign, and (into `d`) its exact
// decimal: its digits as one integer when at most 19 of them are
// significant, else the digit text itself. One look at a long numeral's
// digits serves both.
inline double numeral_reading(const numeral& n, bool negative, decimal_reading& d) noexcept {
  // 1. The digits as an integer w, and the decimal exponent q of its last
  //    digit; a numeral with more than 19 significant digits is bracketed
  //    by its first 19 (cut_value), and takes the exact fallback when that
  //    does not decide.
  d.negative = negative;
  std::uint64_t w = n.w;
  std::int64_t q = n.exponent - static_cast<std::int64_t>(n.frac_end - n.frac_begin);
  if (n.long_digits && !significant_digits(n, w, q)) {
    d.mantissa = 0;
    d.digits = std::string_view(reinterpret_cast<const char*>(n.int_begin),
                                static_cast<std::size_t>(n.frac_end - n.int_begin));
    d.exponent = n.exponent - static_cast<std::int64_t>(n.frac_end - n.frac_begin);
    return cut_value(w, q, [&n]() noexcept { return read_numeral_exactly(n); });
  }
  d.mantissa = w;
  d.exponent = q;
  d.digits = {};
  return decimal_value(w, q, [&n]() noexcept { return read_numeral_exactly(n); });
}

// ---------------------------------------------------------------------------
// Long plain numerals: "0.30000000000000004 kg", "6.02214076e23", the texts
// repr gives for any double, and "0.000202655792236328125". Up to 19
// significant digits (after any leading zeros) with an optional point, an
// optional exponent of one to five digits, then nothing or a tag as the
// plain-token reader takes it; 32 bytes at most. The text is classified
// sixteen bytes at a time, every part is found by counting bits, and the
// digit runs are read at once, sixteen digits each, so that no loop and no
// branch depends on where the point or the exponent lies. Any other text is
// refused and the general steps read it.

#if defined(__SSE2__)
// Bytes 0xFF from offset 16 on: the sixteen bytes at keep_last + k keep
// the last k bytes of a block.
alignas(16) inline constexpr unsigned char keep_last[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The values of two digit runs of at most sixteen digits each, given by
// where they end (the sixteen bytes before must be readable) and their
// lengths. Each run becomes sixteen digit lanes, first digit highest, then
// pairs, fours and eights of digits are formed by multiply-adds: 16-bit
// lanes throughout (9999 * 10000 + 9999 still fits a 32-bit lane).
inline void two_digit_runs(const unsigned char* a_end, unsigned a_length, const unsigned char* b_end, unsigned b_length,
                           std::uint64_t& a, std::uint64_t& b) noexcept {
  const __m128i zero = _mm_setzero_si128();
  const __m128i digit_zero = _mm_set1_epi8('0');
  const auto lanes = [&](const unsigned char* end, unsigned length) noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
    const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keep_last + length));
    return _mm_and_si128(_mm_sub_epi8(v, digit_zero), keep);
  };
  const __m128i da = lanes(a_end, a_length), db = lanes(b_end, b_length);
  const __m128i tens = _mm_set1_epi32(0x0001000A);           // 10, 1 per pair of 16-bit lanes
  const __m128i hundreds = _mm_set1_epi32(0x00010064);       // 100, 1
  const __m128i ten_thousands = _mm_set1_epi32(0x00012710);  // 10000, 1
  const auto fours = [&](__m128i d) noexcept {
    const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(d, zero), tens),
                                          _mm_madd_epi16(_mm_unpackhi_epi8(d, zero), tens));
    return _mm_madd_epi16(pairs, hundreds);
  };
  // Lanes: a's first eight digits, a's last eight, then b's.
  const __m128i eights = _mm_madd_epi16(_mm_packs_epi32(fours(da), fours(db)), ten_thousands);
  const auto x = static_cast<std::uint64_t>(_mm_cvtsi128_si64(eights));
  const auto y = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(eights, eights)));
  a = (x & 0xFFFFFFFF) * 100000000 + (x >> 32);
  b = (y & 0xFFFFFFFF) * 100000000 + (y >> 32);
}

#endif

// x with only its top k bytes kept (k at most 8).
inline std::uint64_t top_bytes(std::uint64_t x, unsigned k) noexcept {
  // Two shifts, so that k == 0 (a shift by 64 in all) stays defined.
  return x & ((~std::uint64_t{0} << (4 * (8 - k))) << (4 * (8 - k)));
}

// The byte classes of a long numeral's window (below), bit j for byte j.
struct window_classes {
  std::uint64_t digit;
  std::uint64_t dot;
  std::uint64_t minus;
  std::uint64_t sign;    // '+' or '-'
  std::uint64_t e_mark;  // 'e' or 'E'
};

#if defined(__SSE2__)
// The classes of the 32-byte window whose halves are at lo and hi, sixteen
// bytes at a time.
[[gnu::always_inline]] inline window_classes classes_sse2(const unsigned char* lo_at,
                                                          const unsigned char* hi_at) noexcept {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo_at));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi_at));
  const auto mask = [&](auto&& test) noexcept {
    return std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(test(lo)))} |
           std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(test(hi)))} << 16;
  };
  const auto equal = [](char c) noexcept {
    return [c](__m128i v) noexcept { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  };
  window_classes m;
  // Bytes 0x80..0xFF compare as negative: not digits.
  m.digit = mask([](__m128i v) noexcept {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
  });
  m.dot = mask(equal('.'));
  m.minus = mask(equal('-'));
  m.sign = m.minus | mask(equal('+'));
  m.e_mark =
      mask([](__m128i v) noexcept { return _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('e')); });
  return m;
}
#endif

#if defined(KESTREL_WIDE_CLASSES)
// The same classes with AVX2, the window's two halves in one register:
// each class is one compare and one mask of all 32 bytes.
[[gnu::target("arch=x86-64-v3"), gnu::always_inline]] inline window_classes classes_avx2(
    const unsigned char* lo_at, const unsigned char* hi_at) noexcept {
  const __m256i v =
      _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo_at))),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi_at)), 1);
  // (A lambda would not take the function's target: plain calls only.)
  window_classes m;
  // Bytes 0x80..0xFF compare as negative: not digits.
  const __m256i digit = _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8('0' - 1)),
                                         _mm256_cmpgt_epi8(_mm256_set1_epi8('9' + 1), v));
  const __m256i minus = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('-'));
  const __m256i sign = _mm256_or_si256(minus, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('+')));
  const __m256i e_mark = _mm256_cmpeq_epi8(_mm256_or_si256(v, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('e'));
  m.digit = static_cast<std::uint32_t>(_mm256_movemask_epi8(digit));
  m.dot = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('.'))));
  m.minus = static_cast<std::uint32_t>(_mm256_movemask_epi8(minus));
  m.sign = static_cast<std::uint32_t>(_mm256_movemask_epi8(sign));
  m.e_mark = static_cast<std::uint32_t>(_mm256_movemask_epi8(e_mark));
  return m;
}
#endif

#if defined(__SSE2__)
// The '0' bytes of the window w of a text of n bytes (as classes_sse2
// takes it), bit j for byte j.
inline std::uint64_t zero_digits(const unsigned char* w, std::size_t n) noexcept {
  const __m128i zero = _mm_set1_epi8('0');
  const auto mask = [zero](const unsigned char* at) noexcept {
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), zero)));
  };
  return std::uint64_t{mask(n > 16 ? w : w + 16)} | std::uint64_t{mask(w + 16)} << 16;
}
#endif

// Whether a text may be a long plain numeral at all: one to 32 bytes, the
// first a digit, a point or a sign.
[[gnu::always_inline]] inline bool long_plain_candidate(std::string_view text) noexcept {
  if (text.size() - 1 >= 32) return false;  // empty, or longer than the window
  const unsigned char b0 = static_cast<unsigned char>(text[0]);
  return ascii_digit(b0) || b0 == '.' || b0 == '+' || b0 == '-';
}

// The window: 32 bytes that end with the text, w[j] its byte j, the text
// at w[32 - n, 32). Bytes from w[16 - n] on may be read: sixteen before
// the text in the caller's memory, or in `copy`, a zeroed copy.
template <bool padded>
[[gnu::always_inline]] inline const unsigned char* long_window(std::string_view text,
                                                               unsigned char (&copy)[48]) noexcept {
  const std::size_t n = text.size();
  if constexpr (padded) {
    return reinterpret_cast<const unsigned char*>(text.data()) + n - 32;
  } else {
    std::memcpy(copy + 48 - n, text.data(), n);
    return copy + 16;
  }
}

// Where the halves of the window are classified from: a text of up to
// sixteen bytes lies in the upper half; the lower half is then loaded from
// the upper one again, and its bits lie before the text, where nothing
// looks.
[[gnu::always_inline]] inline const unsigned char* low_half(const unsigned char* w, std::size_t n) noexcept {
  return n > 16 ? w : w + 16;
}

// The long plain numeral in the window w of the text (long_plain_candidate
// holds), from the classes of its bytes.
[[gnu::always_inline]] inline bool read_long_plain_in(std::string_view text, const unsigned char* w,
                                                      const window_classes& m, plain_token& out) noexcept {
#if defined(__SSE2__)
  const std::size_t n = text.size();
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char b0 = *begin;
  const std::uint64_t digit = m.digit, dot = m.dot, minus = m.minus, sign = m.sign, e_mark = m.e_mark;

  // 1. The numeral's extent: from after the sign, the bytes that can be
  //    part of one (digits, points, exponent marks and signs). Its parts
  //    are all found from there at once, not one after the other, and then
  //    checked: its non-digits must be exactly one optional point before
  //    one optional exponent mark, and that mark's optional sign.
  const unsigned start = static_cast<unsigned>(32 - n);
  const unsigned s = start + (b0 == '+' || b0 == '-');
  const std::uint64_t part = digit | dot | sign | e_mark;  // no bit from 32 on
  const unsigned number_end = s + static_cast<unsigned>(std::countr_zero(~part >> s));
  const std::uint64_t inside = ((std::uint64_t{1} << number_end) - 1) & ~((std::uint64_t{1} << s) - 1);
  const std::uint64_t first_e = e_mark & inside & (std::uint64_t{0} - (e_mark & inside));
  const bool has_e = first_e != 0;
  // Without a mark, the end's bit stands in for it: no branch on whether
  // the numeral has an exponent.
  const unsigned mantissa_end = static_cast<unsigned>(std::countr_zero(first_e | std::uint64_t{1} << number_end));
  const std::uint64_t before_e = inside & ((std::uint64_t{1} << mantissa_end) - 1);
  const std::uint64_t first_dot = dot & before_e & (std::uint64_t{0} - (dot & before_e));
  const std::uint64_t exp_sign = sign & (first_e << 1);
  if ((~digit & inside) != (first_dot | first_e | exp_sign)) return false;

  const bool point = first_dot != 0;
  const unsigned int_end = static_cast<unsigned>(std::countr_zero(first_dot | std::uint64_t{1} << mantissa_end));
  const unsigned after_point = int_end + point;
  const unsigned frac_end = mantissa_end;
  const unsigned int_length = int_end - s, frac_length = frac_end - after_point;
  // One to 19 digits; or more, when leading zeros come first and at most
  // 19 significant digits follow them (from the first nonzero one on, the
  // point aside), so that their integer is exact, and each run has at most
  // 24 digits (it is read as its last sixteen digits and one word before
  // them; in 32 bytes only one run can be longer than sixteen). Few texts
  // have more than 19 digits, so their zeros are found only then.
  if (int_length + frac_length - 1 >= 19) [[unlikely]] {
    if (int_length + frac_length == 0 || (int_length + 7 | frac_length + 7) >= 32) return false;
    const unsigned first_significant = static_cast<unsigned>(
        std::countr_zero((digit & ~zero_digits(w, n) & before_e) | std::uint64_t{1} << mantissa_end));
    if (mantissa_end - first_significant - (point & (first_significant < int_end)) > 19) return false;
  }

  // 2. The exponent: one to five digits (below the folding limit, so its
  //    value is the plain one) after the mark and its sign. Its digits end
  //    the word that ends at number_end (after the text's first byte, so
  //    the word starts at or after w[16 - n]).
  // Without a mark the length is 0, and the test looks at 1 instead: by
  // masks, since a branch on whether there is an exponent would go either
  // way on mixed texts.
  const unsigned with_e = 0u - static_cast<unsigned>(has_e);
  const unsigned exp_length = (number_end - mantissa_end - 1 - (exp_sign != 0)) & with_e;
  if ((exp_length | (1 & ~with_e)) - 1 >= 5) return false;
  std::uint64_t exp_word;
  std::memcpy(&exp_word, w + number_end - 8, 8);
  const auto e = static_cast<std::int64_t>(eight_digits(top_bytes(exp_word, exp_length)));
  const bool exp_negative = (minus & exp_sign) != 0;

  // 3. What follows: nothing, or a separator and a tag, as the plain-token
  //    reader takes them.
  const unsigned tail = 32 - number_end;
  std::uint64_t tag_word = 0;
  std::size_t tag_length = 0;
  if (tail != 0) {
    std::uint64_t last;
    std::memcpy(&last, w + 24, 8);
    const std::uint64_t t = last >> ((64 - 8 * tail) & 63);
    const tail_start tail_begin = read_tail_start(t);
    tag_length = tail - tail_begin.separator;
    tag_word = t >> (8 * tail_begin.separator);
    if (!(tail_begin.tag_may_start & (tag_length - 1 < 8) & (tail <= 8) & no_space_like(tag_word, tag_length)))
      return false;
  }

  // 4. The digits as one integer (at most 19 of them: exact), and its
  //    value. The last sixteen digits (at most) of each run are read at
  //    once; a run of 17 to 19 digits (the other then has at most two) has
  //    its first one to three digits read from the word that ends there.
  std::uint64_t whole, fraction;
  const unsigned int_low = int_length < 16 ? int_length : 16, frac_low = frac_length < 16 ? frac_length : 16;
  two_digit_runs(w + int_end, int_low, w + frac_end, frac_low, whole, fraction);
  // With more than 19 digits after the point the integer digits are all
  // zeros, and so are the high digits below whenever their power would be
  // past 10^19: the powers are taken at most at 10^19, where the product
  // is 0 anyway.
  std::uint64_t digits = whole * powers_of_ten_u64[frac_length < 19 ? frac_length : 19] + fraction;
  if (int_length > 16 || frac_length > 16) [[unlikely]] {
    // The first one to eight digits end the word that ends sixteen digits
    // before the long run's end (after the text's first byte - 7, so at or
    // after w[16 - n]).
    const bool long_whole = int_length > 16;
    std::uint64_t high_word;
    std::memcpy(&high_word, w + (long_whole ? int_end : frac_end) - 24, 8);
    const std::uint64_t high = eight_digits(top_bytes(high_word, int_length - int_low + frac_length - frac_low));
    const unsigned scale = long_whole ? 16 + frac_length : 16;
    digits += high * powers_of_ten_u64[scale < 19 ? scale : 19];
  }
  // The sign by arithmetic: a branch on it would go either way.
  const std::int64_t exponent = (e ^ -std::int64_t{exp_negative}) + std::int64_t{exp_negative};
  const double value = decimal_value(digits, exponent - static_cast<std::int64_t>(frac_length), [&]() noexcept {
    numeral num;
    num.int_begin = begin + (s - start);
    num.int_end = begin + (int_end - start);
    num.frac_begin = begin + (after_point - start);
    num.frac_end = begin + (frac_end - start);
    num.exponent = exponent;
    num.w = digits;
    num.long_digits = false;
    return read_numeral_exactly(num);
  });
  out.value = b0 == '-' ? -value : value;
  out.tag_word = tag_word;
  out.tag_length = tag_length;
  out.mantissa = digits;
  out.exponent = exponent - static_cast<std::int64_t>(frac_length);
  return true;
#else
  (void)text;
  (void)w;
  (void)m;
  (void)out;
  return false;
#endif
}

// The long plain numeral reader, the classes taken sixteen bytes at a time.
template <bool padded>
[[gnu::always_inline]] inline bool read_long_plain(std::string_view text, plain_token& out) noexcept {
#if defined(__SSE2__)
  if (!long_plain_candidate(text)) return false;
  unsigned char copy[48] = {};
  const unsigned char* const w = long_window<padded>(text, copy);
  return read_long_plain_in(text, w, classes_sse2(low_half(w, text.size()), w + 16), out);
#else
  (void)text;
  (void)out;
  return false;
#endif
}

}  // namespace detail

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace detail {
// read_decimal, also giving the exact decimal of a finite numeral.
bool read_number(std::string_view text, double& out, decimal_reading& decimal) noexcept {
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
    else if (left == 3 && equals_folded(p, "nan", 3)) value = std::numeric_limits<double>::quiet_NaN();
    else return false;
  } else {
    numeral n;
    if (!scan_numeral(p, end, n)) return false;
    value = numeral_reading(n, negative, decimal);
  }
  out = negative ? -value : value;
  return true;
}
}  // namespace detail

bool read_decimal(std::string_view text, double& out) noexcept {
  decimal_reading unused;
  return detail::read_number(text, out, unused);
}

namespace detail {

// The token reader after the plain-token step: trimming, null tokens, the
// common numeral shapes (when `fast`), and the general steps.
template <bool fast>
token_outcome read_token_steps(std::string_view text) noexcept {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  token_outcome outcome;

  // 1. Trim White_Space at both ends.
  for (std::size_t n; begin != end && maybe_space(*begin) && (n = space_at(begin, end)) != 0;) begin += n;
  for (std::size_t n; begin != end && maybe_space(end[-1]) && (n = space_before(begin, end)) != 0;) end -= n;
  const std::size_t length = static_cast<std::size_t>(end - begin);

  // 2. Null tokens: empty, "none" or "nan" in any ASCII case.
  if (length == 0 || (length == 4 && equals_folded(begin, "none", 4)) ||
      (length == 3 && equals_folded(begin, "nan", 3))) {
    outcome.kind = token_kind::null_token;
    return outcome;
  }

  // Quick refusal of typos such as "kg 5", "l5 kg" or "..5": the number
  // text starts where the token does, and a number starts with a sign, a
  // digit, a point before a digit, or the "i"/"n" of "inf"/"nan".
  if constexpr (fast) {
    const unsigned char b = *begin;
    if (!(ascii_digit(b) || b == '+' || b == '-' || (b | 0x20) == 'i' || (b | 0x20) == 'n' ||
          (b == '.' && length > 1 && ascii_digit(begin[1]))))
      return outcome;  // unreadable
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
      } else if (unit_start(*stop) && !((*stop | 0x20) == 'e' && stop + 1 != end &&
                                        (ascii_digit(stop[1]) || stop[1] == '+' || stop[1] == '-'))) {
        for (const unsigned char* q = stop; q != end; ++q)
          if (maybe_space(*q) && space_at(q, end) != 0) return outcome;  // unreadable
        tag_begin = stop;
      }
      if (tag_begin != nullptr) {
        const double value = numeral_reading(n, negative, outcome.decimal);
        outcome.kind = token_kind::reading;
        outcome.value = negative ? -value : value;
        if (tag_begin != end) {
          outcome.has_tag = true;
          outcome.unit_tag =
              std::string_view(reinterpret_cast<const char*>(tag_begin), static_cast<std::size_t>(end - tag_begin));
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
        !(p != begin && (b | 0x20) == 'e' && p + 1 != end && (ascii_digit(p[1]) || p[1] == '+' || p[1] == '-')))
      glued = p;
  }
  if (split == nullptr) split = tag = glued != nullptr ? glued : end;

  // 5. Read the number text.
  double value;
  const std::string_view number(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(split - begin));
  if (!read_number(number, value, outcome.decimal) || std::isnan(value)) return outcome;
  outcome.kind = token_kind::reading;
  outcome.value = value;
  if (tag != end) {
    outcome.has_tag = true;
    outcome.unit_tag = std::string_view(reinterpret_cast<const char*>(tag), static_cast<std::size_t>(end - tag));
  }
  return outcome;
}

// The plain-token step, long plain numerals, then the general steps; the
// three readers always agree.
template <bool padded>
inline token_outcome read_token_fast(std::string_view text) noexcept {
  plain_token plain;
  if (!read_plain_token<padded>(text, plain) && !read_long_plain<padded>(text, plain))
    return read_token_steps<true>(text);
  token_outcome outcome;
  outcome.kind = token_kind::reading;
  outcome.value = plain.value;
  outcome.has_tag = plain.tag_length != 0;
  outcome.unit_tag = std::string_view(text.data() + text.size() - plain.tag_length, plain.tag_length);
  outcome.decimal.negative = std::signbit(plain.value);
  outcome.decimal.mantissa = plain.mantissa;
  outcome.decimal.exponent = plain.exponent;
  return outcome;
}

token_outcome read_token_reference(std::string_view text) noexcept { return read_token_steps<false>(text); }

}  // namespace detail

token_outcome read_token(std::string_view text) noexcept { return detail::read_token_fast<false>(text); }

token_outcome read_token_after_header(std::string_view text) noexcept { return detail::read_token_fast<true>(text); }

token_outcome read_token_after_plain(std::string_view text) noexcept { return detail::read_token_steps<true>(text); }

#if defined(KESTREL_WIDE_CLASSES)
// One copy per CPU level, as the loops that call it have: on x86-64-v3
// the window is classified with AVX2, and the masks and shifts take the
// BMI2 and VEX forms. The loader picks the copy the CPU can run.
namespace detail {
template <bool padded>
[[gnu::target("arch=x86-64-v3"), gnu::always_inline]] inline bool read_long_plain_avx2(std::string_view text,
                                                                                       plain_token& out) noexcept {
  if (!long_plain_candidate(text)) return false;
  unsigned char copy[48] = {};
  const unsigned char* const w = long_window<padded>(text, copy);
  return read_long_plain_in(text, w, classes_avx2(low_half(w, text.size()), w + 16), out);
}
[[gnu::target("default")]] bool long_plain_padded(std::string_view text, plain_token& out) noexcept {
  return read_long_plain<true>(text, out);
}
[[gnu::target("arch=x86-64-v3")]] bool long_plain_padded(std::string_view text, plain_token& out) noexcept {
  return read_long_plain_avx2<true>(text, out);
}
[[gnu::target("default")]] bool long_plain_unpadded(std::string_view text, plain_token& out) noexcept {
  return read_long_plain<false>(text, out);
}
[[gnu::target("arch=x86-64-v3")]] bool long_plain_unpadded(std::string_view text, plain_token& out) noexcept {
  return read_long_plain_avx2<false>(text, out);
}
}  // namespace detail

template <bool padded>
bool read_long_plain_token(std::string_view text, plain_token& out) noexcept {
  return padded ? detail::long_plain_padded(text, out) : detail::long_plain_unpadded(text, out);
}
#else
template <bool padded>
bool read_long_plain_token(std::string_view text, plain_token& out) noexcept {
  return detail::read_long_plain<padded>(text, out);
}
#endif
template bool read_long_plain_token<false>(std::string_view, plain_token&) noexcept;
template bool read_long_plain_token<true>(std::string_view, plain_token&) noexcept;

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
  const auto decimal = jkj::dragonbox::to_decimal(x, policy::sign::ignore, policy::trailing_zero::remove,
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
