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
//   exact_table      the exact units of one call, one per unit table slot
//   exact_value      D in the target unit, correctly rounded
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

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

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
  // scaled without an offset, P at most 2^53 and 2^t normal: P 2^t as a
  // float (else 0), for the quick route of exact_value; and, with t = 0,
  // the largest mantissa m whose m P stays within 2^53 (else 0).
  double factor = 0.0;
  std::uint64_t exact_product_limit = 0;
  bool quick = false;  // the quick route applies: scaled, no offset, a float factor
  std::int64_t a = 0, b = 0, c = 1;  // ratio: |a|, |b|, c at most 2^53
  // general (and every route, for the exact bounds): offsets into the
  // arena of a, b and c as sign-magnitude limbs.
  std::uint32_t big_a = 0, big_b = 0, big_c = 0;
  std::uint16_t size_a = 0, size_b = 0, size_c = 0;
  bool negative_a = false, negative_b = false;
};

// The largest exact factor or offset taken, in bits of any of a, b and c
// (the exact values of any four floats fit); a larger one is refused when
// the table is built.
inline constexpr std::size_t exact_bits_max = 4096;

class exact_table {
 public:
  exact_table() = default;
  // Room for `slots` units (the unit table's capacity), all "steps".
  explicit exact_table(std::size_t slots) : units_(slots) {}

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
  std::size_t size() const noexcept { return units_.size(); }
  const std::uint64_t* arena() const noexcept { return arena_.data(); }

 private:
  std::vector<exact_unit> units_;
  std::vector<std::uint64_t> arena_;
};

namespace detail {
// exact_value past its quick steps.
double exact_value_rest(const decimal_reading& d, double reading, const exact_unit& u,
                        const std::uint64_t* arena) noexcept;

inline constexpr double quick_pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
inline constexpr double quick_inverse_pow10[] = {1e-0,  1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,
                                                 1e-8,  1e-9,  1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15,
                                                 1e-16, 1e-17, 1e-18, 1e-19, 1e-20, 1e-21, 1e-22};

// The quick steps of the scaled route without an offset, for a mantissa m
// and a power of ten 10^q that are exact floats (m <= 2^53, |q| <= 22):
//   - m P within 2^53: one IEEE operation on exact operands;
//   - else, with F = P 2^t a float: D = v + rho exactly (v the rounded m 10^q
//     and rho its residual, by an FMA), D F = p + e + rho F (p = v F rounded,
//     e its FMA residual), and p plus the small correction e + rho F rounds
//     like the exact sum unless that sum lies within the correction's error
//     bound of a midpoint between two floats.
// False when neither decides; the result is then left to the exact steps.
[[gnu::always_inline]] inline bool quick_scaled(std::uint64_t m, std::int64_t q, const exact_unit& u,
                                                double& out) noexcept {
  if (m > (std::uint64_t{1} << 53) || static_cast<std::uint64_t>(q + 22) > 44) return false;
  if (m <= u.exact_product_limit) {
    const double x = static_cast<double>(m * u.p);
    out = q < 0 ? x / quick_pow10[-q] : x * quick_pow10[q];
    return true;
  }
  if (m == 0) return false;
  const double mf = static_cast<double>(m);
  double v, rho;
  if (q < 0) {
    v = mf / quick_pow10[-q];
    rho = __builtin_fma(-v, quick_pow10[-q], mf) * quick_inverse_pow10[-q];  // D - v, nearly
  } else {
    v = mf * quick_pow10[q];
    rho = __builtin_fma(mf, quick_pow10[q], -v);  // D - v, exactly
  }
  const double p = v * u.factor;
  // Far from the ends of the range, where every residual is exact.
  if (!(p > 0x1p-960 && p < 0x1p1000)) return false;
  const double e = __builtin_fma(v, u.factor, -p);
  const double g = rho * u.factor;
  const double c = e + g;
  const double r = p + c;
  const double t = c - (r - p);  // p + c = r + t exactly (|c| < |p|)
  // The error of c: a few roundings of the correction terms.
  const double error = (__builtin_fabs(g) + __builtin_fabs(c)) * 0x1p-49;
  // Half the gap from r to the nearer of the floats next to it.
  const auto bits = __builtin_bit_cast(std::uint64_t, r);
  const double ulp = __builtin_bit_cast(double, (bits & 0x7FF0000000000000u) - (std::uint64_t{52} << 52));
  const double half = (bits & 0x000FFFFFFFFFFFFFu) == 0 ? ulp * 0.25 : ulp * 0.5;
  if (!(__builtin_fabs(t) + error < half)) return false;
  out = r;
  return true;
}
}  // namespace detail

// D in the unit's target, correctly rounded. The unit's route must not be
// "steps". `reading` is the value the token reader gave for D (its
// correctly rounded binary64), which the "same" route returns as it is.
[[gnu::always_inline]] inline double exact_value(const decimal_reading& d, double reading, const exact_unit& u,
                                                 const std::uint64_t* arena) noexcept {
  if (u.route == exact_route::same) return reading;
  if (u.quick && d.digits.empty()) {
    if (double x; detail::quick_scaled(d.mantissa, d.exponent + u.s, u, x))
      return __builtin_bit_cast(double, __builtin_bit_cast(std::uint64_t, x) ^
                                            (std::uint64_t{d.negative != u.factor_negative} << 63));
  }
  return detail::exact_value_rest(d, reading, u, arena);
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
