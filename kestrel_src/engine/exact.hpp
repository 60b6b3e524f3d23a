// The correctly rounded conversion: the binary64 nearest to D x f + c (ties
// to even) for the exact decimal D that a text reads as and the exact
// rationals f and c of its unit towards the target. Plain C++, no
// interpreter, no allocation per item.
//
//   decimal_reading  D as the token reader saw it: sign, integer digits and
//                    the decimal exponent of the last one (or, past 19
//                    significant digits, the digit text itself)
//   exact_unit       one unit's f and c, prepared into the cheapest route
//                    that is exact for it (the same value, a terminating
//                    decimal factor, a small rational, or big integers)
//   exact_quick      one unit's quick route, chosen once per unit: most
//                    items are settled there with a few float operations
//   exact_table      the exact units of one call, one per unit table slot
//   quick_value      the quick route of one item, when it decides
//   exact_value      D in the target unit, correctly rounded, by the routes
//                    below (for the items the quick route leaves)
//
// The quick route (quick_value), one formula for every unit, so that a
// column of mixed units takes no branch on the unit: D x f + c with f and
// c as pairs of floats (hi + lo, within 2^-106 relative) and the sum
// rounded towards both ends of its error bound: when both give one float,
// that float is the correctly rounded result (rounding is monotone). D
// comes in one of two ways: a mantissa m below 2^53 with at most seven
// decimals (every plain token) takes m times f x 10^-k from the unit's own
// table of pairs, one product and two FMAs; any other takes D as a pair of
// floats, m times 10^e from a table of pairs. Only items within about
// 2^-90 relative of a rounding boundary go on to the exact routes. A long
// numeral (past 19 digits) is bracketed there by its first 18 or 19
// digits K and K + 1, each through the quick route, before any big
// integer is formed.
//
// Routes, fastest first: "same" (f = 1, c = 0: the reading itself, already
// correctly rounded); "scaled" (f = P x 10^s x 2^t and c = C x 10^v x 2^u,
// terminating in both bases, as every decimal factor and every float is:
// the sum over one scale exact in 128 bits, then one correctly rounded
// decimal-to-binary step, and the power of two applied exactly); "ratio"
// (f and c over one denominator, every integer within 2^53: one IEEE
// division); and the big-integer path, exact for every input, which the
// others fall back to whenever a number would not fit.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "powers_of_ten.hpp"
#include "unit_map.hpp"

namespace kestrel {

// A decimal D = (-1)^negative x mantissa x 10^exponent. When `digits` is
// not empty the mantissa did not fit in 64 bits: `digits` then holds all of
// the numeral's digits (and at most one '.', which is skipped), and
// `exponent` is the decimal exponent of its last digit.
struct decimal_reading {
  bool negative = false;
  std::uint64_t mantissa = 0;
  std::int64_t exponent = 0;
  std::string_view digits;
};

// A signed integer of any size as its magnitude's 64-bit limbs, least
// significant first, and its sign (the form the binding hands over).
struct integer_view {
  const std::uint64_t* limbs = nullptr;
  std::size_t size = 0;  // limbs; trailing zero limbs allowed
  bool negative = false;
};

enum class exact_route : std::uint8_t { same, scaled, ratio, general, steps };

// One unit's exact conversion: value = (D x a + b) / c, c > 0. Built by
// exact_table; the big integers live in the table's arena.
struct exact_unit {
  exact_route route = exact_route::steps;
  // scaled: f = (-1)^factor_negative P 10^s 2^t, c = (-1)^offset_negative C 10^v 2^u.
  bool factor_negative = false, offset_negative = false;
  std::int32_t s = 0, t = 0, v = 0, u = 0;
  std::uint64_t p = 0;
  unsigned __int128 offset_c = 0;
  std::int64_t a = 0, b = 0, c = 1;  // ratio: |a|, |b|, c at most 2^53
  // general (and every route, for the exact bounds): offsets into the
  // arena of a, b and c as sign-magnitude limbs.
  std::uint32_t big_a = 0, big_b = 0, big_c = 0;
  std::uint16_t size_a = 0, size_b = 0, size_c = 0;
  bool negative_a = false, negative_b = false;
};

enum class quick_kind : std::uint8_t {
  paired,  // c = 0: D f from D and f as float pairs, checked against its error bound
  offset,  // the same with an offset; every paired unit of a table that has an
           // offset takes it, so that one call's items take one route
  rest,    // no quick route (a factor or offset beyond 2^+-800): exact_value
  steps,   // no exact form: the step-by-step formula
};

// How many decimals a mantissa may have for a unit's table of scaled
// factors: a plain token has at most seven.
inline constexpr std::size_t scaled_decimals = 8;

// A unit's factor f x 10^-k as pairs hi + lo (within 2^-103 relative), k =
// 0..7 at index k.
struct scaled_factors {
  double hi[scaled_decimals], lo[scaled_decimals];
};

// A unit's table for plain tokens, one block per unit table slot: for k =
// 0..7 the pair hi + lo of f x 10^-k and, in a table with offsets, the
// split shift + rest of g = c 10^k / f (quick_plain_value), side by side
// (plain_width doubles a decimal count), so that an item reads one
// 64-byte line of it. A block is two or four of a slot's room, so that
// the block of a looked-up entry is one scaled addition away
// (exact_table::plain_of). A unit without a quick route has NaN in every
// hi, which no rounding test passes.
struct alignas(64) plain_line {
  double at[8];
};
template <bool offsets>
inline constexpr std::size_t plain_width = offsets ? 4 : 2;
// Where the doubles of decimal count k lie in a block.
inline constexpr std::size_t plain_hi = 0, plain_lo = 1, plain_shift = 2, plain_rest = 3;

// One unit's quick route, 64 bytes (one unit_map slot, so that the
// descriptor of a looked-up entry is at a fixed distance from it).
struct exact_quick {
  const scaled_factors* scaled = nullptr;  // paired and offset: the unit's table
  // m - 1 < limit takes the table (2^53 for a unit with a quick route, else
  // 0, so that this one test also sends the others on).
  std::uint64_t limit = 0;
  double fh = 0.0, fl = 0.0;  // f = fh + fl within |f| 2^-106
  double ch = 0.0, cl = 0.0;  // c = ch + cl within |c| 2^-106
  double bound = 0.0;         // offset: |ch| x quick_error, the offset's share of the error bound
  quick_kind kind = quick_kind::steps;
};
static_assert(sizeof(exact_quick) <= 64, "an exact_quick fills at most one unit table slot");

// The largest exact factor or offset taken, in bits of any of a, b and c
// (the exact values of any four floats fit); a larger one is refused when
// the table is built.
inline constexpr std::size_t exact_bits_max = 4096;

class exact_table {
 public:
  exact_table() = default;
  // Room for `slots` units (the unit table's capacity), all "steps".
  explicit exact_table(std::size_t slots);
  // Room for every slot of `units`, and quick_of for its entries.
  explicit exact_table(const unit_map& units);
  // Moved, never copied: quick_of counts on where the descriptors lie.
  exact_table(exact_table&&) noexcept = default;
  exact_table& operator=(exact_table&&) noexcept = default;
  exact_table(const exact_table&) = delete;
  exact_table& operator=(const exact_table&) = delete;

  // The unit in slot `slot` converts v into v x (fn / fd) + (cn / cd).
  // False (the slot unchanged) when a number needs more than exact_bits_max
  // bits or a denominator is zero.
  bool set(std::size_t slot, integer_view fn, integer_view fd, integer_view cn, integer_view cd);
  // The same for the float formula ((v + offset) x mult) / target_mult -
  // target_offset, exact in the floats' own values: f = mult / target_mult,
  // c = offset x f - target_offset. A unit with a non-finite float or a zero
  // target_mult stays "steps".
  void set_from_floats(std::size_t slot, double mult, double offset, double target_mult, double target_offset);

  const exact_unit& unit(std::size_t slot) const noexcept { return units_[slot]; }
  const exact_quick& quick(std::size_t slot) const noexcept { return quick_[slot * quick_stride]; }
  // The quick route of an entry that the unit table given to the
  // constructor returned: one addition to the entry's address.
  [[gnu::always_inline]] const exact_quick& quick_of(const unit_spec* spec) const noexcept {
    return *reinterpret_cast<const exact_quick*>(reinterpret_cast<std::uintptr_t>(spec) + quick_distance_);
  }
  // A plain token's block (plain_line) of the unit in slot `slot`, and of
  // an entry that the unit table given to the constructor returned (one
  // scaled addition: blocks lie 2 or 4 times as far apart as entries), in
  // the layout of the call's formula, with offsets when has_offsets.
  const double* plain(std::size_t slot) const noexcept { return plain_[slot * (offsets_ ? 4 : 2)].at; }
  template <bool offsets>
  [[gnu::always_inline]] const double* plain_of(const unit_spec* spec) const noexcept {
    return reinterpret_cast<const double*>(plain_distance_ +
                                           (offsets ? 4 : 2) * reinterpret_cast<std::uintptr_t>(spec));
  }
  std::size_t size() const noexcept { return units_.size(); }
  // Whether some unit has an offset: every unit with a quick route then
  // takes the offset's formula (quick_kind::offset).
  bool has_offsets() const noexcept { return offsets_; }
  const std::uint64_t* arena() const noexcept { return arena_.data(); }

 private:
  // The descriptors lie as far apart as the unit table's entries.
  static constexpr std::size_t quick_stride = unit_map::entry_stride() / sizeof(exact_quick);
  static_assert(unit_map::entry_stride() % sizeof(exact_quick) == 0, "an exact_quick must tile a unit table slot");
  static_assert(sizeof(plain_line) == unit_map::entry_stride(), "a plain_line fills one unit table slot");
  void set_quick(std::size_t slot);

  std::vector<exact_unit> units_;
  std::vector<exact_quick> quick_;
  std::vector<scaled_factors> scaled_;  // one per slot, for its descriptor
  std::vector<std::uint64_t> arena_;
  std::vector<plain_line> plain_;      // 2 lines a slot, 4 from the first offset on
  std::uintptr_t first_entry_ = 0;     // the unit table's slot 0 entry
  std::uintptr_t quick_distance_ = 0;  // from a slot's entry to its descriptor
  // A slot's block lies at plain_distance_ + 2 (or 4) x its entry's address.
  std::uintptr_t plain_distance_ = 0;
  bool offsets_ = false;  // some unit has an offset
};

namespace detail {
// exact_value past the "same" route.
double exact_value_rest(const decimal_reading& d, double reading, const exact_unit& u, const exact_quick& q,
                        const std::uint64_t* arena) noexcept;

// 10^e as a pair of floats hi + lo within 10^e 2^-105, e = -270..280 at
// index e + 270, computed here from a 128-bit mantissa carried from 10^0 by
// exact steps of x10 and /10, each truncated (280 of them lose less than
// 2^-118).
struct paired_power {
  double hi, lo;
};
inline constexpr int paired_power_min = -270, paired_power_max = 280;

// The float nearest to (-1)^negative x 2^exp2 (x > 0), or 0 below the
// normal range (a lo of paired_powers that small is below 2^-1022, within
// their error bound).
constexpr double make_double(bool negative, unsigned __int128 x, int exp2) {
  int n = 0;
  for (unsigned __int128 y = x; y != 0; y >>= 1) ++n;
  std::uint64_t top;
  if (n > 53) {
    const int shift = n - 53;
    top = static_cast<std::uint64_t>(x >> shift);
    const unsigned __int128 rest = x & ((static_cast<unsigned __int128>(1) << shift) - 1);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rest > half || (rest == half && (top & 1) != 0)) ++top;
    exp2 += shift;
    if (top == std::uint64_t{1} << 53) {
      top >>= 1;
      ++exp2;
    }
  } else {
    top = static_cast<std::uint64_t>(x) << (53 - n);
    exp2 -= 53 - n;
  }
  if (exp2 + 52 + 1023 <= 0) return negative ? -0.0 : 0.0;
  const auto biased = static_cast<std::uint64_t>(exp2 + 52 + 1023);
  return std::bit_cast<double>((std::uint64_t{negative} << 63) | (biased << 52) |
                               (top & ((std::uint64_t{1} << 52) - 1)));
}

// Calls store(e, m, x) with 10^e = m 2^x, bit 127 of m set, for e from 0 up
// to `highest` and from -1 down to `lowest`: a 128-bit mantissa carried from
// 10^0 by exact steps of x10 and /10, each truncated (n steps lose less than
// n 2^-127 relative).
template <class Store>
constexpr void each_power_of_ten(int lowest, int highest, const Store& store) {
  using u128 = unsigned __int128;
  u128 m = static_cast<u128>(1) << 127;
  int x = -127;
  store(0, m, x);
  for (int e = 1; e <= highest; ++e) {
    // m x 10 in 132 bits, then back to 128 (truncated).
    const u128 low = (m & ~std::uint64_t{0}) * 10, high = (m >> 64) * 10 + (low >> 64);
    int shift = 0;
    while ((high >> (64 + shift)) != 0) ++shift;
    m = (high << (64 - shift)) | ((low & ~std::uint64_t{0}) >> shift);
    x += shift;
    store(e, m, x);
  }
  m = static_cast<u128>(1) << 127;
  x = -127;
  for (int e = -1; e >= lowest; --e) {
    // floor(m 2^s / 10), s the shift that sets bit 127 again.
    const u128 q = m / 10, r = m % 10;
    int s = 0;
    while ((q << s) >> 127 == 0) ++s;
    m = (q << s) + ((r << s) / 10);
    x -= s;
    store(e, m, x);
  }
}

// m 2^x (bit 127 of m set) as hi + lo: hi the float nearest to it, lo the
// float nearest to the rest (its low 75 bits, below hi's last place).
constexpr paired_power split_power(unsigned __int128 m, int x) {
  using u128 = unsigned __int128;
  const u128 rest = m & ((static_cast<u128>(1) << 75) - 1);
  const u128 half = static_cast<u128>(1) << 74;
  const bool up = rest > half || (rest == half && ((m >> 75) & 1) != 0);
  const u128 lo = up ? (static_cast<u128>(1) << 75) - rest : rest;
  return {make_double(false, (m >> 75) + (up ? 1 : 0), x + 75), lo == 0 ? 0.0 : make_double(up, lo, x)};
}

inline constexpr auto paired_powers = [] {
  struct table {
    paired_power at[paired_power_max - paired_power_min + 1];
  } t{};
  each_power_of_ten(paired_power_min, paired_power_max,
                    [&t](int e, unsigned __int128 m, int x) { t.at[e - paired_power_min] = split_power(m, x); });
  return t;
}();
}  // namespace detail

// The relative error bound of the quick route: at least 32 times the
// error of its float pairs and their few roundings (below 2^-102 of the
// product's magnitude).
inline constexpr double quick_error = 0x1p-97;

// The widening of an offset-free sum's test. The exact value lies within
// |p| quick_error of p + c (p a float, the product rounded); the test
// rounds p + c (1 + quick_slack) and p + c (1 - quick_slack), each once
// (by an FMA). Let g be the gap from p to the next float on the side of c
// (g >= 2^-53 |p|). When |c| >= g / 4, |p| quick_error = 2^-97 |p| is at
// most quick_slack 2^-55 |p| <= quick_slack |c|: the exact value lies
// between the two ends, and when they round to one float so does it. When
// |c| < g / 4, the ends and the exact value all lie within g / 2 of p,
// closer than halfway to either neighbour: all round to p. Either way, two
// equal ends are the correctly rounded result.
//
// The same holds for any float p and c with the exact value within E of
// p + c, E <= 2^-50 |c| + 2^-101 |p| (c not small beside p, as with the
// plain rows' offset, quick_plain_value): when |c| >= g / 4, E <= (2^-50 +
// 2^-46) |c| < quick_slack |c|; when |c| < g / 4 (so |c| < 2^-54 |p|), E
// is below 2^-47 g, and the ends and the exact value all lie within g / 2
// of p. A p of zero leaves the first case (|c| >= g / 4 unless c is zero
// too, and then the exact value is zero).
inline constexpr double quick_slack = 0x1p-32;

namespace detail {
// D f as p + c (p a float, D f within |p| quick_error of p + c) for D =
// +-m x 10^e, 0 < m < 2^62, `power` 10^e (or 10^e times a power of two) as
// a pair, `sign` D's sign bit: D = dh + dl within |D| 2^-103 (mh the float
// nearest to m, ml the rest, exact as an integer, times the pair), then
// (dh + dl)(fh + fl), p = dh fh rounded and c the rest. Every residual is
// exact while p stays far from the ends of the float range.
[[gnu::always_inline]] inline void paired_product(const exact_quick& q, std::uint64_t m, const paired_power& power,
                                                  std::uint64_t sign, double& p, double& c) noexcept {
  const auto mi = static_cast<std::int64_t>(m);
  const double mh = static_cast<double>(mi);
  const double ml = static_cast<double>(mi - static_cast<std::int64_t>(mh));
  const double h = mh * power.hi;
  double l = __builtin_fma(mh, power.hi, -h);
  l = __builtin_fma(mh, power.lo, l);
  l = __builtin_fma(ml, power.hi, l);
  l = __builtin_fma(ml, power.lo, l);
  const double dh = std::bit_cast<double>(std::bit_cast<std::uint64_t>(h) ^ sign);
  const double dl = std::bit_cast<double>(std::bit_cast<std::uint64_t>(l) ^ sign);
  p = dh * q.fh;
  c = __builtin_fma(dh, q.fh, -p);  // exactly dh fh - p
  c = __builtin_fma(dh, q.fl, c);
  c = __builtin_fma(dl, q.fh, c);
}
}  // namespace detail

namespace detail {
// The offset-free form of the quick route's last step: p + c rounded
// towards both ends of the error bound (quick_slack); true, with that
// float, when both ends agree.
[[gnu::always_inline]] inline bool rounded_at_both_ends(double p, double c, double& out) noexcept {
  const double high = __builtin_fma(c, 1.0 + quick_slack, p);
  const double low = __builtin_fma(c, 1.0 - quick_slack, p);
  if (high != low) return false;
  out = high;
  return true;
}

// The quick route's last step: D f = p + c (within |p| quick_error), and
// with `offsets` the unit's offset ch + cl added, rounded towards both ends
// of the error bound; true, with that float, when both ends agree.
template <bool offsets>
[[gnu::always_inline]] inline bool rounded_at_both_ends(const exact_quick& q, double p, double c,
                                                        double& out) noexcept {
  if constexpr (offsets) {
    // p + ch = s + t exactly (two-sum), then the rests c and cl join t
    // (added first, beside the two-sum, which keeps one addition off its
    // path). The exact sum lies within `bound` of s + c.
    const double rests = c + q.cl;
    const double s = p + q.ch;
    const double back = s - p;
    const double t = (p - (s - back)) + (q.ch - back);
    c = t + rests;
    const double bound = __builtin_fma(__builtin_fabs(p), quick_error, q.bound);
    const double high = s + (c + bound);
    const double low = s + (c - bound);
    if (high != low) return false;
    out = high;
    return true;
  } else {
    return rounded_at_both_ends(p, c, out);
  }
}
}  // namespace detail

// D = +-m x 10^e in the unit's target by its quick route, with v the
// reading of D (correctly rounded, and so of D's sign); false when the
// route does not decide (the exact routes then do). m = 0 never decides: a
// zero's sign, an "inf" text and a long numeral (whose mantissas are 0) are
// left to the exact routes.
[[gnu::always_inline]] inline bool quick_value(const exact_quick& q, std::uint64_t m, std::int64_t e, double v,
                                               double& out) noexcept {
  const std::uint64_t k = 0 - static_cast<std::uint64_t>(e);  // the decimals, when e <= 0
  const std::uint64_t sign = std::bit_cast<std::uint64_t>(v) & 0x8000000000000000u;
  double p, c;  // D f = p + c within |p| quick_error
  if (m - 1 < q.limit && k < scaled_decimals) [[likely]] {
    // |D| f = m x (f 10^-k), m exact: p = m hi rounded, c the rest, then
    // D's sign put on both. Here |p| lies between 2^-830 and 2^860, where
    // every residual is exact.
    const double x = static_cast<double>(static_cast<std::int64_t>(m));
    p = x * q.scaled->hi[k];
    c = __builtin_fma(x, q.scaled->hi[k], -p);  // exactly x hi - p
    c = __builtin_fma(x, q.scaled->lo[k], c);
    p = std::bit_cast<double>(std::bit_cast<std::uint64_t>(p) ^ sign);
    c = std::bit_cast<double>(std::bit_cast<std::uint64_t>(c) ^ sign);
  } else {
    if (q.kind > quick_kind::offset) return false;
    if (!(m - 1 < (std::uint64_t{1} << 62) && e >= detail::paired_power_min && e <= detail::paired_power_max))
      return false;
    detail::paired_product(q, m, detail::paired_powers.at[e - detail::paired_power_min], sign, p, c);
    // Far enough from the ends of the range that every residual above is
    // exact (D itself lies between 10^-270 and 2^62 x 10^280).
    if (!(__builtin_fabs(p) >= 0x1p-900 && __builtin_fabs(p) <= 0x1p1000)) return false;
  }
  if (q.kind == quick_kind::offset) return detail::rounded_at_both_ends<true>(q, p, c, out);
  return detail::rounded_at_both_ends<false>(q, p, c, out);
}

// The largest mantissa of a plain token that the offset's plain rows take
// (every plain token has at most eight digits, below 2^27).
inline constexpr std::uint64_t plain_offset_mantissa = std::uint64_t{1} << 27;

// quick_value for a plain token (read_plain_token): D = +-m x 10^e with
// the decimals k = -e, at most seven, and the unit's pairs f x 10^-k in
// its plain block (exact_table::plain_of): no descriptor on the way, as a
// unit without a quick route has NaN for hi. The formula is fixed for the
// call: with `offsets` when the unit's table has offsets
// (exact_table::has_offsets), else without. The same bits as quick_value.
//
// With offsets, D f + c = (x + g) (f 10^-k) for g = c 10^k / f, and the
// block holds g split as g = shift + rest, shift on a grid of 2^j so
// coarse that x + shift is exact for every |x| <= 2^27 (exact_table::
// set_quick), rest the float nearest to what is left. So y = x + shift is
// exact, and D f + c = y (hi + lo) + rest hi, with the few terms left out
// (rest lo, rest's own rounding, the pair's error) below 2^-51 |rest hi|:
// p = y hi rounded, c = y hi - p exactly, plus y lo and rest hi by two
// FMAs, and the offset-free test on p + c. That test holds for any p and
// c whose error E is at most 2^-50 |c| + 2^-101 |p| (quick_slack): no
// two-sum, and no descriptor on the way. A unit whose g is too large for
// the grid (|g| about 2^52 or more) has NaN for that k's hi, which fails
// the test; so has one whose rest is not zero but below 2^-100, whose
// product with hi could lose its relative error.
template <bool offsets>
[[gnu::always_inline]] inline bool quick_plain_value(const double* block, std::uint64_t m, std::int64_t e, double v,
                                                     double& out) noexcept {
  const std::uint64_t k = 0 - static_cast<std::uint64_t>(e);
  const double* const at = block + plain_width<offsets> * k;
  if constexpr (offsets) {
    if (!(m - 1 < plain_offset_mantissa && k < scaled_decimals)) return false;
    // y = +-m + g's coarse part, exact; then (y + rest) x (hi + lo).
    const double y = __builtin_copysign(static_cast<double>(static_cast<std::int64_t>(m)), v) + at[plain_shift];
    const double p = y * at[plain_hi];
    double c = __builtin_fma(y, at[plain_hi], -p);  // exactly y hi - p
    c = __builtin_fma(y, at[plain_lo], c);
#if KESTREL_PLANTED_BUG == 2
    // The fuzzer's planted bug (fuzz/run.sh --planted offset): the rest of g is dropped.
#else
    c = __builtin_fma(at[plain_rest], at[plain_hi], c);
#endif
    return detail::rounded_at_both_ends(p, c, out);  // a NaN p passes no test
  } else {
    if (!(m - 1 < (std::uint64_t{1} << 53) && k < scaled_decimals)) return false;
    // D f = x (f 10^-k) with x = +-m exact, D's sign on x rather than on
    // the product and its rest: the same values, as rounding is symmetric.
    const double x = __builtin_copysign(static_cast<double>(static_cast<std::int64_t>(m)), v);
    const double p = x * at[plain_hi];
    double c = __builtin_fma(x, at[plain_hi], -p);  // exactly x hi - p
    c = __builtin_fma(x, at[plain_lo], c);
    return detail::rounded_at_both_ends(p, c, out);  // a NaN p passes no test
  }
}

// D in the unit's target, correctly rounded, by the exact routes. The
// unit's route must not be "steps". `reading` is the value the token
// reader gave for D (its correctly rounded binary64), which the "same"
// route returns as it is; `q` is the unit's quick route, which brackets a
// long numeral.
[[gnu::always_inline]] inline double exact_value(const decimal_reading& d, double reading, const exact_unit& u,
                                                 const exact_quick& q, const std::uint64_t* arena) noexcept {
  if (u.route == exact_route::same) return reading;
  return detail::exact_value_rest(d, reading, u, q, arena);
}

// A binary64 x (finite) in the unit's target, correctly rounded, x taken
// as its shortest decimal digits (a bound, as a text of it reads): the
// catalogue's bounds are decimals that became floats, and their shortest
// digits are those decimals.
double exact_value_of_double(double x, const exact_unit& u, const std::uint64_t* arena) noexcept;

namespace detail {
// The big-integer path alone, for any route but "steps" (the fuzzer checks
// the fast routes against it).
double exact_value_slow(const decimal_reading& d, const exact_unit& u, const std::uint64_t* arena) noexcept;
}  // namespace detail

}  // namespace kestrel
