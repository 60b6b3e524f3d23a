// The correctly rounded conversion (see exact.hpp): the routes per item, the
// fixed-size big integers of the slow path, and the preparation of a unit's
// exact factor and offset into its route.
#include "exact.hpp"

#include "powers_of_ten.hpp"

#include <dragonbox/dragonbox.h>
#include <fast_float/fast_float.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

namespace kestrel {
namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t two_53 = std::uint64_t{1} << 53;

// The plain rows' factor of a unit without a quick route.
constexpr double no_factor = std::numeric_limits<double>::quiet_NaN();

inline double with_sign(double x, bool negative) noexcept {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) ^ (std::uint64_t{negative} << 63));
}

inline double signed_zero(bool negative) noexcept { return negative ? -0.0 : 0.0; }

// ---------------------------------------------------------------------------
// Big integers of fixed capacity: magnitudes as 64-bit limbs, least
// significant first, on the stack. Every operation that would go past the
// capacity reports it; the callers bound their sizes first, so none does.

struct big {
  static constexpr std::size_t capacity = 512;  // 32768 bits
  std::size_t size = 0;                         // no leading zero limb
  std::uint64_t limb[capacity];

  big() noexcept = default;
  // Copies only the limbs in use.
  big(const big& other) noexcept : size(other.size) { std::memcpy(limb, other.limb, size * 8); }
  big& operator=(const big& other) noexcept {
    size = other.size;
    std::memmove(limb, other.limb, size * 8);
    return *this;
  }

  void set(std::uint64_t x) noexcept {
    size = x != 0;
    limb[0] = x;
  }
  void set(integer_view v) noexcept {
    size = v.size < capacity ? v.size : capacity;
    std::memcpy(limb, v.limbs, size * 8);
    trim();
  }
  void trim() noexcept {
    while (size != 0 && limb[size - 1] == 0) --size;
  }
  bool zero() const noexcept { return size == 0; }
  std::size_t bits() const noexcept {
    return size == 0 ? 0 : 64 * size - static_cast<std::size_t>(std::countl_zero(limb[size - 1]));
  }
  void mul_small(std::uint64_t m) noexcept {
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < size; ++i) {
      const u128 p = static_cast<u128>(limb[i]) * m + carry;
      limb[i] = static_cast<std::uint64_t>(p);
      carry = static_cast<std::uint64_t>(p >> 64);
    }
    if (carry != 0 && size < capacity) limb[size++] = carry;
    trim();
  }
  void add_small(std::uint64_t x) noexcept {
    for (std::size_t i = 0; i < size && x != 0; ++i) {
      const std::uint64_t s = limb[i] + x;
      x = s < x;
      limb[i] = s;
    }
    if (x != 0 && size < capacity) limb[size++] = x;
  }
  void mul_pow10(std::uint64_t k) noexcept {
    if (size == 0) return;
    for (; k >= 19; k -= 19) mul_small(powers_of_ten_u64[19]);
    if (k != 0) mul_small(powers_of_ten_u64[k]);
  }
  void mul_pow5(std::uint64_t k) noexcept {
    constexpr std::uint64_t five_27 = 7450580596923828125u;  // 5^27
    if (size == 0) return;
    for (; k >= 27; k -= 27) mul_small(five_27);
    std::uint64_t p = 1;
    for (; k != 0; --k) p *= 5;
    mul_small(p);
  }
  void shift_left(std::size_t n) noexcept {
    if (size == 0 || n == 0) return;
    const std::size_t words = n / 64, bits_ = n % 64;
    std::size_t grown = size + words + 1;
    if (grown > capacity) grown = capacity;
    for (std::size_t i = grown; i-- > 0;) {
      const std::size_t from = i - words;
      std::uint64_t hi = i >= words && from < size ? limb[from] : 0;
      std::uint64_t lo = i >= words + 1 && from - 1 < size ? limb[from - 1] : 0;
      limb[i] = bits_ == 0 ? hi : (hi << bits_) | (lo >> (64 - bits_));
    }
    size = grown;
    trim();
  }
  // The number of zero bits below the lowest one (the value is not zero).
  std::size_t trailing_zeros() const noexcept {
    std::size_t i = 0;
    while (limb[i] == 0) ++i;
    return 64 * i + static_cast<std::size_t>(std::countr_zero(limb[i]));
  }
  void shift_right(std::size_t n) noexcept {
    const std::size_t words = n / 64, bits_ = n % 64;
    if (words >= size) {
      size = 0;
      return;
    }
    for (std::size_t i = 0; i + words < size; ++i) {
      const std::uint64_t lo = limb[i + words];
      const std::uint64_t hi = i + words + 1 < size ? limb[i + words + 1] : 0;
      limb[i] = bits_ == 0 ? lo : (lo >> bits_) | (hi << (64 - bits_));
    }
    size -= words;
    trim();
  }
  void shift_right_1() noexcept {
    for (std::size_t i = 0; i < size; ++i) limb[i] = (limb[i] >> 1) | (i + 1 < size ? limb[i + 1] << 63 : 0);
    trim();
  }
};

int compare(const big& x, const big& y) noexcept {
  if (x.size != y.size) return x.size < y.size ? -1 : 1;
  for (std::size_t i = x.size; i-- > 0;)
    if (x.limb[i] != y.limb[i]) return x.limb[i] < y.limb[i] ? -1 : 1;
  return 0;
}

// x -= y, for x >= y.
void subtract(big& x, const big& y) noexcept {
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < x.size; ++i) {
    const std::uint64_t yi = i < y.size ? y.limb[i] : 0;
    const std::uint64_t d = x.limb[i] - yi - borrow;
    borrow = (x.limb[i] < yi) | ((x.limb[i] == yi) & borrow);
    x.limb[i] = d;
  }
  x.trim();
}

// x += y.
void add(big& x, const big& y) noexcept {
  const std::size_t n = x.size > y.size ? x.size : y.size;
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t xi = i < x.size ? x.limb[i] : 0, yi = i < y.size ? y.limb[i] : 0;
    const u128 s = static_cast<u128>(xi) + yi + carry;
    x.limb[i] = static_cast<std::uint64_t>(s);
    carry = static_cast<std::uint64_t>(s >> 64);
  }
  x.size = n;
  if (carry != 0 && n < big::capacity) x.limb[x.size++] = carry;
}

// out = x * y (out distinct from both).
void multiply(const big& x, const big& y, big& out) noexcept {
  out.size = x.size + y.size;
  if (x.size == 0 || y.size == 0 || out.size > big::capacity) {
    out.size = 0;
    return;
  }
  std::memset(out.limb, 0, out.size * 8);
  for (std::size_t i = 0; i < x.size; ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < y.size; ++j) {
      const u128 p = static_cast<u128>(x.limb[i]) * y.limb[j] + out.limb[i + j] + carry;
      out.limb[i + j] = static_cast<std::uint64_t>(p);
      carry = static_cast<std::uint64_t>(p >> 64);
    }
    out.limb[i + y.size] = carry;
  }
  out.trim();
}

// A signed big integer: a magnitude and a sign.
struct signed_big {
  big magnitude;
  bool negative = false;
};

// x += y, signs included; an exact zero is +0 (as x + (-x) is in IEEE).
void add_signed(signed_big& x, const signed_big& y) noexcept {
  if (x.negative == y.negative) {
    add(x.magnitude, y.magnitude);
    return;
  }
  const int order = compare(x.magnitude, y.magnitude);
  if (order >= 0) {
    subtract(x.magnitude, y.magnitude);
    if (x.magnitude.zero()) x.negative = false;
  } else {
    big t = y.magnitude;
    subtract(t, x.magnitude);
    x.magnitude = t;
    x.negative = y.negative;
  }
}

// A magnitude of at most two limbs as one 128-bit word, and back.
u128 low_u128(const big& x) noexcept {
  return x.size == 0 ? 0 : x.size == 1 ? u128{x.limb[0]} : (u128{x.limb[1]} << 64) | x.limb[0];
}
void set_u128(big& out, u128 x) noexcept {
  out.limb[0] = static_cast<std::uint64_t>(x);
  out.limb[1] = static_cast<std::uint64_t>(x >> 64);
  out.size = out.limb[1] != 0 ? 2 : out.limb[0] != 0 ? 1 : 0;
}
int trailing_zeros_u128(u128 x) noexcept {  // x != 0
  const auto low = static_cast<std::uint64_t>(x);
  return low != 0 ? std::countr_zero(low) : 64 + std::countr_zero(static_cast<std::uint64_t>(x >> 64));
}

// The binary64 nearest to n / q (n > 0, q > 0), ties to even, with
// overflow to inf and gradual underflow.
double round_quotient(big& n, big& q) noexcept {
  // Scale so that n / q lies in [2^54, 2^56): the quotient then holds 55 or
  // 56 bits and the remainder says whether anything is left.
  const long shift = 55 - (static_cast<long>(n.bits()) - static_cast<long>(q.bits()));
  if (shift > 0) n.shift_left(static_cast<std::size_t>(shift));
  else q.shift_left(static_cast<std::size_t>(-shift));
  std::uint64_t quotient = 0;
  bool sticky = false;
  if (n.size <= 2 && q.size <= 2) {
    // Both within 128 bits (every unit of a table, nearly): one division.
    const u128 wide_n = low_u128(n), wide_q = low_u128(q);
    quotient = static_cast<std::uint64_t>(wide_n / wide_q);
    sticky = wide_n % wide_q != 0;
  } else {
    big t = q;
    t.shift_left(56);
    for (int k = 56; k >= 0; --k) {
      quotient <<= 1;
      if (compare(n, t) >= 0) {
        subtract(n, t);
        quotient |= 1;
      }
      t.shift_right_1();
    }
    sticky = !n.zero();
  }
  // value = quotient x 2^-shift; keep 53 bits, or fewer below the normal range.
  const long length = 64 - std::countl_zero(quotient);
  long drop = length - 53;
  if (shift - 1074 > drop) drop = shift - 1074;
  if (drop > 60) return 0.0;  // below half the smallest subnormal
  std::uint64_t kept = quotient >> drop;
  const std::uint64_t rest = quotient & ((std::uint64_t{1} << drop) - 1);
  const std::uint64_t half = std::uint64_t{1} << (drop - 1);
  if (rest > half || (rest == half && (sticky || (kept & 1) != 0))) ++kept;
  return std::ldexp(static_cast<double>(kept), static_cast<int>(drop - shift));
}

void load(big& out, const std::uint64_t* arena, std::uint32_t at, std::uint16_t size) noexcept {
  out.set(integer_view{arena + at, size, false});
}

// log2(10), a little above and below, for bounds that must hold.
constexpr double log2_10_high = 3.3219280948873627, log2_10_low = 3.3219280948873618;

// The slow path on D = (-1)^negative x m x 10^e, m a big integer.
[[gnu::noinline]] double slow_value(bool negative, big& m, std::int64_t e, const exact_unit& u,
                                    const std::uint64_t* arena) noexcept {
  big a, b, c;
  load(a, arena, u.big_a, u.size_a);
  load(b, arena, u.big_b, u.size_b);
  load(c, arena, u.big_c, u.size_c);
  const bool product_negative = negative != u.negative_a;
  if (m.zero() || a.zero()) {
    if (b.zero()) return signed_zero(product_negative);
    m.set(0);
  }
  // log2 |D a / c| lies in [low, high].
  const double m_bits = static_cast<double>(m.bits()), a_bits = static_cast<double>(a.bits()),
               c_bits = static_cast<double>(c.bits()), b_bits = static_cast<double>(b.bits());
  const double ten = static_cast<double>(e);
  const double low = (m_bits - 1) + (ten >= 0 ? ten * log2_10_low : ten * log2_10_high) + (a_bits - 1) - c_bits - 1;
  const double high = m_bits + (ten >= 0 ? ten * log2_10_high : ten * log2_10_low) + a_bits - (c_bits - 1) + 1;
  if (!m.zero()) {
    if (b.zero()) {
      if (low > 1100) return with_sign(std::numeric_limits<double>::infinity(), product_negative);
      if (high < -1100) return signed_zero(product_negative);
    } else {
      // log2 |b / c| lies in [b_low, b_high].
      const double b_low = (b_bits - 1) - c_bits, b_high = b_bits - (c_bits - 1);
      if (low > 1100 && low > b_high + 2) return with_sign(std::numeric_limits<double>::infinity(), product_negative);
      // A product this small cannot move b / c across a midpoint between two
      // floats (those differ from b / c, a rational over c, by at least
      // 2^-(bits(c) + 1075)): only its sign counts, so it is replaced by a
      // product as small with a small exponent.
      const double negligible = -c_bits - 1090;
      (void)b_low;
      if (high < negligible) {
        m.set(1);
        e = static_cast<std::int64_t>(std::floor((negligible - a_bits + c_bits - 4) / log2_10_low)) - 1;
      }
    }
  }
  // n / q = (m a 10^e + b) / c, over integers.
  signed_big n, term;
  big q = c;
  multiply(m, a, n.magnitude);
  n.negative = product_negative;
  term.magnitude = b;
  term.negative = u.negative_b;
  if (e >= 0) {
    n.magnitude.mul_pow10(static_cast<std::uint64_t>(e));
  } else {
    term.magnitude.mul_pow10(static_cast<std::uint64_t>(-e));
    q.mul_pow10(static_cast<std::uint64_t>(-e));
  }
  if (n.magnitude.zero()) n.negative = term.negative;
  add_signed(n, term);
  if (n.magnitude.zero()) return 0.0;
  return with_sign(round_quotient(n.magnitude, q), n.negative);
}

// Leading significant digits kept of a numeral longer than this; the rest
// is settled by bracketing (see decimal_slow).
constexpr std::size_t long_digits_kept = 1100;

// Out of line and cold: its big integers take tens of kilobytes of stack,
// which the fast routes' frame must not carry.
[[gnu::noinline, gnu::cold]] double decimal_slow(const decimal_reading& d, const exact_unit& u,
                                                 const std::uint64_t* arena) noexcept {
  big m;
  if (d.digits.empty()) {
    m.set(d.mantissa);
    return slow_value(d.negative, m, d.exponent, u, arena);
  }
  // The digits as one integer, nineteen at a time.
  m.set(0);
  std::size_t taken = 0, skipped = 0;
  bool dropped_nonzero = false;
  std::uint64_t chunk = 0;
  unsigned in_chunk = 0;
  for (const char ch : d.digits) {
    if (ch == '.') continue;
    if (taken == 0 && ch == '0') continue;
    if (taken == long_digits_kept) {
      ++skipped;
      dropped_nonzero |= ch != '0';
      continue;
    }
    ++taken;
    chunk = chunk * 10 + static_cast<unsigned>(ch - '0');
    if (++in_chunk == 19) {
      m.mul_small(powers_of_ten_u64[19]);
      if (m.zero()) m.set(chunk);
      else m.add_small(chunk);
      chunk = 0;
      in_chunk = 0;
    }
  }
  if (in_chunk != 0) {
    m.mul_small(powers_of_ten_u64[in_chunk]);
    if (m.zero()) m.set(chunk);
    else m.add_small(chunk);
  }
  const std::int64_t e = d.exponent + static_cast<std::int64_t>(skipped);
  if (!dropped_nonzero) return slow_value(d.negative, m, e, u, arena);
  // More digits than kept, and not all zero: D lies strictly between the
  // kept digits K and K plus one unit in their last place, and is taken as
  // K.1 (one more digit, a sticky one). That gives D's own result unless D
  // is within 10^-1100 (relative) of a point where the rounding changes.
  m.mul_small(10);
  m.add_small(1);
  return slow_value(d.negative, m, e - 1, u, arena);
}

// 10^k as 128-bit integers, k = 0..38.
constexpr auto pow10_u128 = [] {
  struct table {
    u128 p[39];
  } t{};
  t.p[0] = 1;
  for (int k = 1; k < 39; ++k) t.p[k] = t.p[k - 1] * 10;
  return t;
}();

// x 2^k into `out`, true when that is exact: x and the result are normal
// floats (and k within the exponent range). The result's exponent is
// taken from x's before the product: a product that lands below 2^-1022
// is rounded again, on the subnormals' grid, and can round up to 2^-1022
// itself.
inline bool times_power_of_two(double x, std::int64_t k, double& out) noexcept {
  constexpr double smallest_normal = 0x1p-1022, largest = std::numeric_limits<double>::max();
  if (k < -1022 || k > 1023 || !(x >= smallest_normal && x <= largest)) return false;
  const auto binary = static_cast<std::int64_t>((std::bit_cast<std::uint64_t>(x) >> 52) & 0x7FF) - 1023;
  if (binary + k < -1022) return false;
  out = x * std::bit_cast<double>(static_cast<std::uint64_t>(1023 + k) << 52);
  return out <= largest;
}

double decimal_to_double_exactly(u128 w, std::int64_t q, int n) noexcept;

// The binary64 nearest to w x 10^q (w > 0), before the sign.
inline double decimal_to_double(u128 w, std::int64_t q) noexcept {
  if (w <= two_53 && q >= -22 && q <= 22) {
    const double x = static_cast<double>(static_cast<std::uint64_t>(w));
    return q < 0 ? x / exact_powers_of_ten[-q] : x * exact_powers_of_ten[q];
  }
  // The number of digits of w.
  const auto digit_count = [w]() noexcept {
    int n = 1;
    while (n < 39 && w >= pow10_u128.p[n]) ++n;
    return n;
  };
#if !defined(FASTFLOAT_VERSION_MAJOR) || FASTFLOAT_VERSION_MAJOR <= 8
  // The Eisel-Lemire step, as fast_float takes it: on w when it fits 64
  // bits, else on its first 19 digits and that plus one, which bracket w.
  if (w >> 64 == 0) {
    const auto am = fast_float::compute_float<fast_float::binary_format<double>>(q, static_cast<std::uint64_t>(w));
    if (am.power2 >= 0) {
      double value;
      fast_float::to_float(false, am, value);
      return value;
    }
  } else {
    // w's top 64 bits: w = top 2^k + rest, so w 10^q lies from top 10^q 2^k
    // up to (top + 1) 10^q 2^k; when both ends round alike, so does w 10^q,
    // and the power of two is exact while the result stays normal.
    const int k = 64 - std::countl_zero(static_cast<std::uint64_t>(w >> 64));
    const auto top = static_cast<std::uint64_t>(w >> k);
    if (top != UINT64_MAX) {
      const auto am = fast_float::compute_float<fast_float::binary_format<double>>(q, top);
      const auto am_next = fast_float::compute_float<fast_float::binary_format<double>>(q, top + 1);
#if KESTREL_PLANTED_BUG == 1
      // The fuzzer's planted bug (fuzz/run.sh --planted): the bits cut off are ignored.
      if (am.power2 >= 0) {
#else
      if (am.power2 >= 0 && am.power2 == am_next.power2 && am.mantissa == am_next.mantissa) {
#endif
        double value;
        fast_float::to_float(false, am, value);
        if (double scaled; times_power_of_two(value, k, scaled)) return scaled;
      }
    }
  }
#endif
  return decimal_to_double_exactly(w, q, digit_count());
}

// The last step of decimal_to_double, when the quick ones cannot decide:
// fast_float's own exact path on the digits of w (n of them) written out.
[[gnu::noinline, gnu::cold]] double decimal_to_double_exactly(u128 w, std::int64_t q, int n) noexcept {
  // w x 10^q lies in [10^(n+q-1), 10^(n+q)).
  const std::int64_t magnitude = q + n;
  if (magnitude > 310) return std::numeric_limits<double>::infinity();
  if (magnitude < -330) return 0.0;
  // fast_float's own exact path, on the digits written out.
  char buffer[64];
  char digits[40];
  int count = 0;
  for (u128 x = w; x != 0; x /= 10) digits[count++] = static_cast<char>('0' + static_cast<unsigned>(x % 10));
  int used = 0;
  while (count != 0) buffer[used++] = digits[--count];
  buffer[used++] = 'e';
  std::int64_t e = q;
  if (e < 0) {
    buffer[used++] = '-';
    e = -e;
  }
  char exponent[24];
  int k = 0;
  do {
    exponent[k++] = static_cast<char>('0' + e % 10);
    e /= 10;
  } while (e != 0);
  while (k != 0) buffer[used++] = exponent[--k];
  double value = 0.0;
  const auto result = fast_float::from_chars(buffer, buffer + used, value);
  if (result.ec == std::errc::result_out_of_range)
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return value;
}

// The ratio route: (m a 10^e + b) / c when every integer stays within 2^53;
// false when one does not.
inline bool ratio_value(bool negative, std::uint64_t m, std::int64_t e, const exact_unit& u, double& out) noexcept {
  if (m > two_53 || e < -19 || e > 19) return false;
  const bool product_negative = negative != (u.a < 0);
  u128 product = static_cast<u128>(m) * static_cast<std::uint64_t>(u.a < 0 ? -u.a : u.a);
  u128 term = static_cast<std::uint64_t>(u.b < 0 ? -u.b : u.b);
  u128 q = static_cast<std::uint64_t>(u.c);
  if (e >= 0) {
    if (product > two_53) return false;
    product *= powers_of_ten_u64[e];
  } else {
    term *= powers_of_ten_u64[-e];
    q *= powers_of_ten_u64[-e];
  }
  if (q > two_53 || product > (u128{1} << 100) || term > (u128{1} << 100)) return false;
  const bool term_negative = u.b < 0;
  u128 sum;
  bool sum_negative;
  if (product_negative == term_negative) {
    sum = product + term;
    sum_negative = product_negative;
  } else if (product >= term) {
    sum = product - term;
    sum_negative = product_negative;
  } else {
    sum = term - product;
    sum_negative = term_negative;
  }
  if (sum > two_53) return false;
  if (sum == 0) {
    out = m == 0 && u.b == 0 ? signed_zero(product_negative) : 0.0;
    return true;
  }
  const double x =
      static_cast<double>(static_cast<std::uint64_t>(sum)) / static_cast<double>(static_cast<std::uint64_t>(q));
  out = with_sign(x, sum_negative);
  return true;
}

// x 10^k, false when it would not fit.
inline bool times_pow10(u128& x, std::int64_t k) noexcept {
  for (; k > 0; k -= 19) {
    if (__builtin_mul_overflow(x, static_cast<u128>(powers_of_ten_u64[k < 19 ? k : 19]), &x)) return false;
  }
  return true;
}

// x 2^k, false when it would not fit.
inline bool times_pow2(u128& x, std::int64_t k) noexcept {
  if (k == 0 || x == 0) return true;
  if (k >= 128 || (x >> (128 - k)) != 0) return false;
  x <<= k;
  return true;
}

// The scaled route: D f + c = N 10^q 2^r over the smaller of the scales,
// N exact in 128 bits; false when a number would not fit, or when the power
// of two could meet the subnormal range or the overflow (the big-integer
// path then settles it).
inline bool scaled_value(const decimal_reading& d, const exact_unit& u, double& out) noexcept {
  const bool product_negative = d.negative != u.factor_negative;
  u128 product = static_cast<u128>(d.mantissa) * u.p;
  std::int64_t q = d.exponent + u.s, r = u.t;
  bool negative = product_negative;
  u128 n = product;
  if (u.offset_c != 0) {
    u128 term = u.offset_c;
    const std::int64_t q_min = q < u.v ? q : u.v, r_min = r < u.u ? r : u.u;
    if (q - q_min > 38 || u.v - q_min > 38) return false;
    if (!times_pow10(product, q - q_min) || !times_pow2(product, r - r_min) || !times_pow10(term, u.v - q_min) ||
        !times_pow2(term, u.u - r_min))
      return false;
    q = q_min;
    r = r_min;
    if (product_negative == u.offset_negative || product == 0) {
      if (__builtin_add_overflow(product, term, &n)) return false;
      negative = product == 0 ? u.offset_negative : product_negative;
    } else if (product >= term) {
      n = product - term;
    } else {
      n = term - product;
      negative = u.offset_negative;
    }
    if (n == 0) {
      out = 0.0;  // an exact zero of a sum is +0
      return true;
    }
  } else if (n == 0) {
    out = signed_zero(product_negative);
    return true;
  }
  const double x = decimal_to_double(n, q);
  if (r != 0) {
    double y;
    if (!times_power_of_two(x, r, y)) return false;
    out = with_sign(y, negative);
    return true;
  }
  out = with_sign(x, negative);
  return true;
}

// ---------------------------------------------------------------------------
// Preparing a unit.

// A signed big from a view, or false when it is too large.
bool load_view(integer_view v, signed_big& out) noexcept {
  std::size_t n = v.size;
  while (n != 0 && v.limbs[n - 1] == 0) --n;
  if (n * 64 > exact_bits_max + 64) return false;
  out.magnitude.set(integer_view{v.limbs, n, false});
  if (out.magnitude.bits() > exact_bits_max) return false;
  out.negative = v.negative && !out.magnitude.zero();
  return true;
}

// The greatest common divisor of two magnitudes (binary method).
void gcd(const big& x_in, const big& y_in, big& out) noexcept {
  if (x_in.zero()) {
    out = y_in;
    return;
  }
  if (y_in.zero()) {
    out = x_in;
    return;
  }
  if (x_in.size <= 2 && y_in.size <= 2) {
    // Within 128 bits, as the factors of nearly every unit: the same
    // method on two words.
    u128 x = low_u128(x_in), y = low_u128(y_in);
    const int twos = std::min(trailing_zeros_u128(x), trailing_zeros_u128(y));
    x >>= trailing_zeros_u128(x);
    while (y != 0) {
      y >>= trailing_zeros_u128(y);
      if (x > y) std::swap(x, y);
      y -= x;
    }
    set_u128(out, x << twos);
    return;
  }
  big a = x_in, b = y_in;
  big* x = &a;
  big* y = &b;
  const std::size_t tx = x->trailing_zeros(), ty = y->trailing_zeros();
  const std::size_t twos = tx < ty ? tx : ty;
  x->shift_right(tx);
  y->shift_right(ty);
  while (!y->zero()) {
    y->shift_right(y->trailing_zeros());
    if (compare(*x, *y) > 0) std::swap(x, y);
    subtract(*y, *x);
  }
  x->shift_left(twos);
  out = *x;
}

// x = quotient y + rest, 0 <= rest < y (y > 0), bit by bit (restoring
// division; only for tables, once per unit).
void divide(const big& x, const big& y, big& quotient, big& rest) noexcept {
  quotient.set(0);
  rest = x;
  if (x.bits() < y.bits()) return;
  const std::size_t span = x.bits() - y.bits();
  big t = y;
  t.shift_left(span);
  quotient.size = span / 64 + 1;
  std::memset(quotient.limb, 0, quotient.size * 8);
  for (std::size_t k = span + 1; k-- > 0;) {
    if (compare(rest, t) >= 0) {
      subtract(rest, t);
      quotient.limb[k / 64] |= std::uint64_t{1} << (k % 64);
    }
    t.shift_right_1();
  }
  quotient.trim();
}

// x / y for y dividing x exactly.
void divide_exactly(const big& x, const big& y, big& out) noexcept {
  out.set(0);
  if (x.bits() < y.bits()) return;
  // A power of two: a shift.
  if (const std::size_t tz = y.trailing_zeros(); y.bits() == tz + 1) {
    out = x;
    out.shift_right(tz);
    return;
  }
  // A one-limb divisor: short division.
  if (y.size == 1) {
    out.size = x.size;
    std::uint64_t rest = 0;
    for (std::size_t i = x.size; i-- > 0;) {
      const u128 cur = (static_cast<u128>(rest) << 64) | x.limb[i];
      out.limb[i] = static_cast<std::uint64_t>(cur / y.limb[0]);
      rest = static_cast<std::uint64_t>(cur % y.limb[0]);
    }
    out.trim();
    return;
  }
  // Otherwise bit by bit (restoring division).
  big rest;
  divide(x, y, out, rest);
}

bool fits_53(const big& x) noexcept { return x.bits() <= 53; }

std::uint64_t low_word(const big& x) noexcept { return x.size == 0 ? 0 : x.limb[0]; }

// A binary64 (finite) as a signed integer times 2^exponent.
void split_double(double x, signed_big& mantissa, int& exponent) noexcept {
  int e = 0;
  const double f = std::frexp(std::fabs(x), &e);  // |x| = f 2^e, f in [0.5, 1)
  const auto m = static_cast<std::uint64_t>(std::ldexp(f, 53));
  mantissa.magnitude.set(m);
  mantissa.negative = std::signbit(x) && m != 0;
  exponent = m == 0 ? 0 : e - 53;
}

// The float nearest to (-1)^negative n / d (d > 0) as hi, and the float
// nearest to what is left as lo: n / d = hi + lo within |n / d| 2^-106.
void nearest_pair(const big& n, bool negative, const big& d, double& hi, double& lo) noexcept {
  hi = lo = 0.0;
  if (n.zero()) return;
  big n1 = n, d1 = d;
  hi = round_quotient(n1, d1);
  if (hi == 0.0 || !std::isfinite(hi)) {
    hi = with_sign(hi, negative);
    return;
  }
  // hi = M 2^k; n / d - hi = (n 2^-k - M d) / (d 2^-k), or with k >= 0
  // (n - M d 2^k) / d.
  signed_big split;
  int k = 0;
  split_double(hi, split, k);
  signed_big left, right;
  big den = d;
  left.magnitude = n;
  multiply(split.magnitude, d, right.magnitude);
  right.negative = true;
  if (k >= 0) {
    right.magnitude.shift_left(static_cast<std::size_t>(k));
  } else {
    left.magnitude.shift_left(static_cast<std::size_t>(-k));
    den.shift_left(static_cast<std::size_t>(-k));
  }
  add_signed(left, right);
  if (!left.magnitude.zero()) lo = with_sign(round_quotient(left.magnitude, den), left.negative);
  hi = with_sign(hi, negative);
  lo = with_sign(lo, negative);
}

// n / d = odd x 10^s x 2^t when d = 2^x 5^y: the odd part of n (at most
// `bits` bits, else false), s = -y and t = y - x + (the twos of n). False
// when d has another prime factor.
template <class Word>
bool terminating(big n, big d, Word& odd, std::int32_t& s, std::int32_t& t, std::size_t bits) noexcept {
  if (n.zero()) {
    odd = 0;
    s = t = 0;
    return true;
  }
  long twos = 0, fives = 0, n_twos = 0;
  while ((n.limb[0] & 1) == 0) {
    n.shift_right_1();
    ++n_twos;
  }
  while ((d.limb[0] & 1) == 0) {
    d.shift_right_1();
    ++twos;
  }
  while (!(d.size == 1 && d.limb[0] == 1)) {
    // d / 5, when 5 divides it.
    big q;
    q.size = d.size;
    std::uint64_t rest = 0;
    for (std::size_t i = d.size; i-- > 0;) {
      const u128 cur = (static_cast<u128>(rest) << 64) | d.limb[i];
      q.limb[i] = static_cast<std::uint64_t>(cur / 5);
      rest = static_cast<std::uint64_t>(cur % 5);
    }
    if (rest != 0) return false;
    q.trim();
    d = q;
    ++fives;
  }
  if (n.bits() > bits) return false;
  odd = static_cast<Word>(n.size == 0 ? 0 : (n.size == 1 ? u128{n.limb[0]} : (u128{n.limb[1]} << 64) | n.limb[0]));
  s = static_cast<std::int32_t>(-fives);
  t = static_cast<std::int32_t>(fives - twos + n_twos);
  return true;
}

// The plain rows' split of g = (-1)^negative b 10^k / a (a > 0) for
// quick_plain_value: shift, g cut towards zero to a multiple of 2^j, and
// rest, the float nearest to g - shift, with j as small as keeps x + shift
// exact for every integer |x| <= 2^27: 2^27 + |g| <= 2^(53 + j), j <= 0
// (so x is a multiple of 2^j too), |shift| <= |g| and x + shift a multiple
// of 2^j of at most 2^(53 + j). False when g is too large for any such
// grid (about 2^52 or more), or its rest is not zero but below 2^-100.
bool offset_split(const big& a, const big& b, bool negative, std::size_t k, double& shift, double& rest) noexcept {
  big n = b, d = a;
  n.mul_pow10(k);
  // A power of two at or above 2^27 + |g|: from |g| rounded (monotone, so
  // |g| < 2^27 when it rounds below 2^27, else |g| < 2^(e + 1) when it
  // rounds below 2^(e + 1)).
  big n1 = n, d1 = d;
  const double g = n.zero() ? 0.0 : round_quotient(n1, d1);
  if (!(g < 0x1p60)) return false;
  int top = 28;
  if (g >= 0x1p27) {
    int e = 0;
    std::frexp(g, &e);  // g in [2^(e - 1), 2^e)
    top = e + 1;
  }
  if (top > 53) return false;
  const int j = top - 53;
  n.shift_left(static_cast<std::size_t>(-j));
  big q, r;
  divide(n, d, q, r);  // |g| 2^-j = q + r / d
  shift = with_sign(std::ldexp(static_cast<double>(low_word(q)), j), negative);
  double rest_hi = 0.0, rest_lo = 0.0;
  d.shift_left(static_cast<std::size_t>(-j));
  nearest_pair(r, negative, d, rest_hi, rest_lo);
  rest = rest_hi;
  return rest == 0.0 || std::fabs(rest) >= 0x1p-100;
}

}  // namespace

bool exact_table::set(std::size_t slot, integer_view fn, integer_view fd, integer_view cn, integer_view cd) {
  signed_big f_num, f_den, c_num, c_den;
  if (!load_view(fn, f_num) || !load_view(fd, f_den) || !load_view(cn, c_num) || !load_view(cd, c_den)) return false;
  if (f_den.magnitude.zero() || c_den.magnitude.zero()) return false;
  // Denominators positive, fractions reduced.
  if (f_den.negative) {
    f_den.negative = false;
    f_num.negative = !f_num.negative && !f_num.magnitude.zero();
  }
  if (c_den.negative) {
    c_den.negative = false;
    c_num.negative = !c_num.negative && !c_num.magnitude.zero();
  }
  big g, t;
  gcd(f_num.magnitude, f_den.magnitude, g);
  divide_exactly(f_num.magnitude, g, t);
  f_num.magnitude = t;
  divide_exactly(f_den.magnitude, g, t);
  f_den.magnitude = t;
  if (c_num.magnitude.zero()) c_den.magnitude.set(1);
  gcd(c_num.magnitude, c_den.magnitude, g);
  divide_exactly(c_num.magnitude, g, t);
  c_num.magnitude = t;
  divide_exactly(c_den.magnitude, g, t);
  c_den.magnitude = t;
  // Over one denominator: a = fn (l / fd), b = cn (l / cd), c = l, with l
  // the least common multiple of fd and cd.
  big l, a, b, k;
  gcd(f_den.magnitude, c_den.magnitude, g);
  divide_exactly(f_den.magnitude, g, t);
  multiply(t, c_den.magnitude, l);
  divide_exactly(l, f_den.magnitude, k);
  multiply(f_num.magnitude, k, a);
  divide_exactly(l, c_den.magnitude, k);
  if (c_num.magnitude.zero()) b.set(0);
  else multiply(c_num.magnitude, k, b);
  if (a.bits() > exact_bits_max || b.bits() > exact_bits_max || l.bits() > exact_bits_max) return false;

  exact_unit u;
  u.negative_a = f_num.negative;
  u.negative_b = c_num.negative;
  const auto store = [&](const big& x, std::uint32_t& at, std::uint16_t& size) {
    at = static_cast<std::uint32_t>(arena_.size());
    size = static_cast<std::uint16_t>(x.size);
    arena_.insert(arena_.end(), x.limb, x.limb + x.size);
  };
  store(a, u.big_a, u.size_a);
  store(b, u.big_b, u.size_b);
  store(l, u.big_c, u.size_c);

  u.route = exact_route::general;
  if (b.zero() && compare(a, l) == 0 && !u.negative_a) {
    u.route = exact_route::same;
  } else if (terminating(f_num.magnitude, f_den.magnitude, u.p, u.s, u.t, 64) &&
             terminating(c_num.magnitude, c_den.magnitude, u.offset_c, u.v, u.u, 127)) {
    u.route = exact_route::scaled;
    u.factor_negative = f_num.negative;
    u.offset_negative = c_num.negative;
  }
  if (u.route == exact_route::general && fits_53(a) && fits_53(b) && fits_53(l)) {
    u.route = exact_route::ratio;
    u.a = static_cast<std::int64_t>(low_word(a)) * (u.negative_a ? -1 : 1);
    u.b = static_cast<std::int64_t>(low_word(b)) * (u.negative_b ? -1 : 1);
    u.c = static_cast<std::int64_t>(low_word(l));
  }
  units_[slot] = u;
  set_quick(slot);
  return true;
}

exact_table::exact_table(std::size_t slots)
    : units_(slots), quick_(slots * quick_stride), scaled_(slots), plain_(slots * 2) {
  static_assert(scaled_decimals == 8 && plain_width<false> * scaled_decimals == 2 * 8,
                "a block without offsets fills two lines");
  for (std::size_t j = 0; j < slots; ++j)
    for (std::size_t k = 0; k < scaled_decimals; ++k) plain_[2 * j + k / 4].at[2 * (k % 4) + plain_hi] = no_factor;
}

exact_table::exact_table(const unit_map& units) : exact_table(units.slots()) {
  if (units.slots() != 0) {
    const auto entry = reinterpret_cast<std::uintptr_t>(units.first_entry());
    first_entry_ = entry;
    quick_distance_ = reinterpret_cast<std::uintptr_t>(quick_.data()) - entry;
    plain_distance_ = reinterpret_cast<std::uintptr_t>(plain_.data()) - 2 * entry;
  }
}

void exact_table::set_quick(std::size_t slot) {
  const exact_unit& u = units_[slot];
  exact_quick q;
  big a, b, c;
  load(a, arena_.data(), u.big_a, u.size_a);
  load(b, arena_.data(), u.big_b, u.size_b);
  load(c, arena_.data(), u.big_c, u.size_c);
  nearest_pair(a, u.negative_a, c, q.fh, q.fl);
  nearest_pair(b, u.negative_b, c, q.ch, q.cl);
  // Far enough from the ends of the range that every product and residual
  // of the route is exact or normal (see quick_value).
  const auto in_range = [](double x) { return std::fabs(x) >= 0x1p-800 && std::fabs(x) <= 0x1p800; };
  const bool quick = in_range(q.fh) && (b.zero() || in_range(q.ch));
  if (!quick) {
    q = exact_quick{};
    q.kind = quick_kind::rest;
  } else {
    q.kind = b.zero() ? quick_kind::paired : quick_kind::offset;
  }
  // One route per call: once a unit has an offset, every paired unit takes
  // the offset's formula (with ch = cl = 0 it gives the same bits), and the
  // plain blocks widen to hold the offsets' splits (zeros for the units
  // without one).
  if (q.kind == quick_kind::offset && !offsets_) {
    offsets_ = true;
    for (exact_quick& other : quick_)
      if (other.kind == quick_kind::paired) other.kind = quick_kind::offset;
    std::vector<plain_line> wide(plain_.size() * 2);
    for (std::size_t j = 0; j < plain_.size() / 2; ++j)
      for (std::size_t k = 0; k < scaled_decimals; ++k) {
        const double* pair = &plain_[2 * j + k / 4].at[2 * (k % 4)];
        double* to = &wide[4 * j + k / 2].at[4 * (k % 2)];
        to[plain_hi] = pair[plain_hi];
        to[plain_lo] = pair[plain_lo];
      }
    plain_ = std::move(wide);
    plain_distance_ = reinterpret_cast<std::uintptr_t>(plain_.data()) - 4 * first_entry_;
  }
  if (q.kind == quick_kind::paired && offsets_) q.kind = quick_kind::offset;
  // This slot's block: decimal count k at width x k doubles from its start.
  const std::size_t width = offsets_ ? plain_width<true> : plain_width<false>;
  double* const block = plain_[slot * width].at;  // width lines of eight doubles
  if (!quick) {
    for (std::size_t k = 0; k < scaled_decimals; ++k) {
      for (std::size_t i = 0; i < width; ++i) block[width * k + i] = 0.0;
      block[width * k + plain_hi] = no_factor;
    }
  } else {
    q.bound = std::fabs(q.ch) * quick_error;
    q.limit = two_53;
    // f 10^-k = (fh + fl) / d, d = 10^k exact, as a pair: hi = fh / d
    // rounded, fh - hi d exact (one FMA), and lo the rest over d, rounded
    // twice. hi + lo is within 2^-103 |f 10^-k|, far inside quick_error,
    // and costs a few float operations a unit rather than big quotients
    // (a table of 200 units is built once per call).
    scaled_factors& scaled = scaled_[slot];
    for (std::size_t k = 0; k < scaled_decimals; ++k) {
      const double d = exact_powers_of_ten[k];
      const double hi = q.fh / d;
      const double rest = std::fma(-hi, d, q.fh);
      scaled.hi[k] = hi;
      scaled.lo[k] = (rest + q.fl) / d;
      double* const at = block + width * k;
      at[plain_hi] = scaled.hi[k];
      at[plain_lo] = scaled.lo[k];
      if (offsets_) {
        // The split of g = c 10^k / f (zeros without an offset); a unit
        // whose g does not fit the grid leaves this k to the other routes.
        double shift = 0.0, rest_of_g = 0.0;
        if (!b.zero() && !offset_split(a, b, u.negative_a != u.negative_b, k, shift, rest_of_g)) {
          at[plain_hi] = no_factor;
          shift = rest_of_g = 0.0;
        }
        at[plain_shift] = shift;
        at[plain_rest] = rest_of_g;
      }
    }
    q.scaled = &scaled;
  }
  quick_[slot * quick_stride] = q;
}

void exact_table::set_from_floats(std::size_t slot, double mult, double offset, double target_mult,
                                  double target_offset) {
  if (!std::isfinite(mult) || !std::isfinite(offset) || !std::isfinite(target_mult) || !std::isfinite(target_offset) ||
      target_mult == 0.0)
    return;
  // Each float is X 2^x. f = M 2^m / (T 2^t); c = (O 2^o) f - (P 2^p)
  //   = (O M 2^(o+m) - P T 2^(p+t)) / (T 2^t).
  signed_big M, O, T, P;
  int m, o, t, p;
  split_double(mult, M, m);
  split_double(offset, O, o);
  split_double(target_mult, T, t);
  split_double(target_offset, P, p);
  const bool t_negative = T.negative;
  signed_big fn = M, fd = T;
  fd.negative = false;
  fn.negative = M.negative != t_negative && !M.magnitude.zero();
  if (m > t) fn.magnitude.shift_left(static_cast<std::size_t>(m - t));
  else fd.magnitude.shift_left(static_cast<std::size_t>(t - m));
  int base = o + m;
  if (p + t < base) base = p + t;
  if (t < base) base = t;
  signed_big left, right, cd = T;
  multiply(O.magnitude, M.magnitude, left.magnitude);
  left.negative = (O.negative != M.negative) != t_negative && !left.magnitude.zero();
  left.magnitude.shift_left(static_cast<std::size_t>(o + m - base));
  multiply(P.magnitude, T.magnitude, right.magnitude);
  right.negative = !((P.negative != T.negative) != t_negative) && !right.magnitude.zero();
  right.magnitude.shift_left(static_cast<std::size_t>(p + t - base));
  add_signed(left, right);
  cd.negative = false;
  cd.magnitude.shift_left(static_cast<std::size_t>(t - base));
  const auto view = [](const signed_big& x) { return integer_view{x.magnitude.limb, x.magnitude.size, x.negative}; };
  set(slot, view(fn), view(fd), view(left), view(cd));
}

namespace {

// 10^e x 2^-shift as a pair hi + lo with hi in [1, 2), for e from -600 to
// 600: the exponents of the far route (far_value), past the paired range,
// up to where no product with a quick route's factor (2^-800 to 2^800)
// can be a normal float. Built as paired_powers is (each_power_of_ten:
// 600 truncated steps lose less than 2^-117).
struct wide_power {
  detail::paired_power pair;
  int shift;
};
constexpr int wide_power_min = -600, wide_power_max = 600;

constexpr auto wide_powers = [] {
  struct table {
    wide_power at[wide_power_max - wide_power_min + 1];
  } t{};
  // m 2^-127 lies in [1, 2): hi, lo of that, and the shift back.
  detail::each_power_of_ten(wide_power_min, wide_power_max, [&t](int e, u128 m, int x) {
    t.at[e - wide_power_min] = {detail::split_power(m, -127), x + 127};
  });
  return t;
}();

// 2^k as a float, k from -1022 to 1023.
inline double power_of_two(int k) noexcept { return std::bit_cast<double>(static_cast<std::uint64_t>(1023 + k) << 52); }

// The quick route's test for D = +-m x 10^e past the paired range of
// exponents, for a unit without an offset: D f formed as in quick_value
// but with 10^e x 2^-shift, rounded there towards both ends of its error
// bound, and the power of two put back. Both roundings agree with those of
// D f itself while the result is a normal float (a power of two commutes
// with rounding there); an overflow is kept too (the scaled value rounds
// to 2^(1024 - shift) exactly when D f rounds past the largest float). A
// subnormal or zero result is left to the exact routes.
bool far_value(const exact_quick& q, std::uint64_t m, std::int64_t e, bool negative, double& out) noexcept {
  if (q.kind > quick_kind::offset || q.ch != 0.0 || q.cl != 0.0 || !(m - 1 < (std::uint64_t{1} << 62))) return false;
  // Past the table, |D f| is above 10^600 2^-800 > 2^1196, or below
  // 2^62 10^-601 2^800 < 2^-1130, less than half the smallest subnormal.
  const bool negative_product = negative != std::signbit(q.fh);
  if (e > wide_power_max) {
    out = with_sign(std::numeric_limits<double>::infinity(), negative_product);
    return true;
  }
  if (e < wide_power_min) {
    out = signed_zero(negative_product);
    return true;
  }
  const wide_power& power = wide_powers.at[e - wide_power_min];
  double p, c;
  detail::paired_product(q, m, power.pair, std::uint64_t{negative} << 63, p, c);
  double high;
  if (!detail::rounded_at_both_ends<false>(q, p, c, high)) return false;
  // A result below 2^-1022 rounds on the subnormals' coarser grid: refused
  // by high's own binary exponent, before any rounding of the product.
  const int binary = static_cast<int>((std::bit_cast<std::uint64_t>(high) >> 52) & 0x7FF) - 1023;
  if (binary + power.shift < -1022) return false;
  // Then in two steps, each a power of two within the exponent range: the
  // value between lies between high and the result, both normal (or the
  // result past the largest float, which the last step makes infinite).
  const int first = power.shift / 2;
  out = high * power_of_two(first) * power_of_two(power.shift - first);
  return true;
}

// The quick route for D = +-m x 10^e (a reading past 2^53 or with an
// exponent), and past its exponents the far one.
bool quick_or_far(const exact_quick& q, std::uint64_t m, std::int64_t e, bool negative, double& out) noexcept {
  if (e < detail::paired_power_min || e > detail::paired_power_max) return far_value(q, m, e, negative, out);
  return quick_value(q, m, e, negative ? -1.0 : 1.0, out);  // all that quick_value takes of a reading past 2^53
}

// A long numeral D (its digits, past 19) bracketed by its first digits K:
// D lies from K 10^e to (K + 1) 10^e, e the exponent of K's last digit,
// and D f + c is monotone in D, so when the quick route gives one float
// for both ends, that float is D's. K takes digits while it stays below
// 2^62 (18 or 19 of them), which leaves about one item in a few hundred
// to the big integers.
bool bracketed_value(const decimal_reading& d, const exact_quick& q, double& out) noexcept {
  if (q.kind > quick_kind::offset) return false;
  constexpr std::uint64_t most = ((std::uint64_t{1} << 62) - 11) / 10;  // so that K + 1 < 2^62
  std::uint64_t k = 0;
  std::int64_t exponent = d.exponent;  // of the last digit
  bool taking = true;
  for (const char ch : d.digits) {
    if (ch == '.') continue;
    if (taking && k <= most) {
      k = k * 10 + static_cast<unsigned>(ch - '0');
    } else {
      taking = false;
      ++exponent;  // a digit left out: K's last digit is one place higher
    }
  }
  double low, high;
  if (!quick_or_far(q, k, exponent, d.negative, low) || !quick_or_far(q, k + 1, exponent, d.negative, high))
    return false;
  if (std::bit_cast<std::uint64_t>(low) != std::bit_cast<std::uint64_t>(high)) return false;
  out = low;
  return true;
}

}  // namespace

namespace detail {
double exact_value_rest(const decimal_reading& d, double reading, const exact_unit& u, const exact_quick& q,
                        const std::uint64_t* arena) noexcept {
  if (u.route == exact_route::same) return reading;
  // Past the quick route's exponents, its far form (the quick route itself
  // has not decided these).
  if (double r; d.digits.empty() && (d.exponent < detail::paired_power_min || d.exponent > detail::paired_power_max) &&
                far_value(q, d.mantissa, d.exponent, d.negative, r))
    return r;
  switch (u.route) {
    case exact_route::scaled:
      if (double r; d.digits.empty() && scaled_value(d, u, r)) return r;
      break;
    case exact_route::ratio:
      if (double r; d.digits.empty() && ratio_value(d.negative, d.mantissa, d.exponent, u, r)) return r;
      break;
    default: break;
  }
  if (double r; !d.digits.empty() && bracketed_value(d, q, r)) return r;
  return decimal_slow(d, u, arena);
}

}  // namespace detail

double exact_value_of_double(double x, const exact_unit& u, const std::uint64_t* arena) noexcept {
  // The shortest digits that read back as x, as a text of the bound would
  // give them: a bound of -459.67 is the decimal -459.67.
  namespace policy = jkj::dragonbox::policy;
  decimal_reading d;
  d.negative = std::signbit(x);
  if (x != 0.0) {
    const auto decimal = jkj::dragonbox::to_decimal(x, policy::sign::ignore, policy::trailing_zero::remove);
    d.mantissa = decimal.significand;
    d.exponent = decimal.exponent;
  }
  return exact_value(d, x, u, exact_quick{}, arena);
}

namespace detail {
double exact_value_slow(const decimal_reading& d, const exact_unit& u, const std::uint64_t* arena) noexcept {
  return decimal_slow(d, u, arena);
}
}  // namespace detail

}  // namespace kestrel
