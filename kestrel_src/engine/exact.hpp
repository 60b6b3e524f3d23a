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
// The quick route (quick_value): "product" (f = P x 10^s with m P within
// 2^53: one IEEE operation on exact operands), "same" (the reading), and
// "fused": D x f + c from the reading v, its residual D - v (one FMA), and
// f and c as pairs of floats (hi + lo, within 2^-106 relative), checked by
// rounding the sum with an error bound below and above it: when both give
// one float, that float is the correctly rounded result (rounding is
// monotone). Only items within about 2^-90 relative of a rounding boundary
// go on to the exact routes.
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
  product,  // f = P x 10^s (P > 0), c = 0: m P exact, one IEEE operation; else as fused
  same,     // f = 1, c = 0: the reading
  fused,    // c = 0: v f as a float pair, checked against its error bound
  offset,   // the same with an offset
  rest,     // no quick route (a factor or offset beyond 2^+-800): exact_value
  steps,    // no exact form: the step-by-step formula
};

// One unit's quick route, 64 bytes (one unit_map slot, so that the
// descriptor of a looked-up entry is at a fixed distance from it).
struct exact_quick {
  double fh = 0.0, fl = 0.0;  // f = fh + fl within |f| 2^-106
  double ch = 0.0, cl = 0.0;  // c = ch + cl within |c| 2^-106
  double bound = 0.0;         // offset: |ch| x quick_error, the offset's share of the error bound
  std::uint64_t p = 0;        // product: P
  std::uint64_t limit = 0;    // product: m P <= 2^53 for 1 <= m <= limit
  std::int32_t e_low = 0;     // product: -22 - s, so that e - e_low indexes quick_scales
  quick_kind kind = quick_kind::steps;
};

// The largest exact factor or offset taken, in bits of any of a, b and c
// (the exact values of any four floats fit); a larger one is refused when
// the table is built.
inline constexpr std::size_t exact_bits_max = 4096;

class exact_table {
 public:
  exact_table() = default;
  // Room for `slots` units (the unit table's capacity), all "steps".
  explicit exact_table(std::size_t slots) : units_(slots), quick_(slots * quick_stride) {}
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
  std::size_t size() const noexcept { return units_.size(); }
  const std::uint64_t* arena() const noexcept { return arena_.data(); }

 private:
  // The descriptors lie as far apart as the unit table's entries.
  static constexpr std::size_t quick_stride = unit_map::entry_stride() / sizeof(exact_quick);
  static_assert(unit_map::entry_stride() % sizeof(exact_quick) == 0,
                "an exact_quick must tile a unit table slot");
  void set_quick(std::size_t slot);

  std::vector<exact_unit> units_;
  std::vector<exact_quick> quick_;
  std::vector<std::uint64_t> arena_;
  std::uintptr_t quick_distance_ = 0;  // from a slot's entry to its descriptor
};

namespace detail {
// exact_value past the "same" route.
double exact_value_rest(const decimal_reading& d, double reading, const exact_unit& u,
                        const std::uint64_t* arena) noexcept;

// Two factors for each power of ten 10^q, q = -22..22 at index q + 22:
// 10^q is scale_times[i] / scale_over[i], one of them exactly 1 (the
// second table right after the first, so that one address reaches both).
inline constexpr auto quick_scales = [] {
  struct table {
    double times[45], over[45];
  } t{};
  for (int q = -22; q <= 22; ++q) {
    t.times[q + 22] = q < 0 ? 1.0 : exact_powers_of_ten[q];
    t.over[q + 22] = q < 0 ? exact_powers_of_ten[-q] : 1.0;
  }
  return t;
}();
}  // namespace detail

// The relative error bound of the fused route: at least 32 times the error
// of its float pairs and their few roundings (below 2^-102 of the
// result's magnitude).
inline constexpr double quick_error = 0x1p-97;

// D = +-m x 10^e in the unit's target by its quick route, with v the
// reading of D (correctly rounded); false when the route does not decide
// (the exact routes then do). Past the "same" route, m = 0 never decides:
// a zero's sign, an "inf" text and a long numeral (whose mantissas are 0)
// are left to the exact routes.
[[gnu::always_inline]] inline bool quick_value(const exact_quick& q, std::uint64_t m, std::int64_t e, double v,
                                               double& out) noexcept {
  if (q.kind == quick_kind::product) {
    const auto j = static_cast<std::uint64_t>(e - q.e_low);
    if (m - 1 < q.limit && j <= 44) {
      const double x = static_cast<double>(static_cast<std::int64_t>(m * q.p));
      out = __builtin_copysign(x * detail::quick_scales.times[j] / detail::quick_scales.over[j], v);
      return true;
    }
  } else if (q.kind == quick_kind::same) {
    out = v;
    return true;
  } else if (q.kind > quick_kind::offset) {
    return false;
  }
  // The fused route, for 1 <= m <= 2^53 and -22 <= e <= 0: D = m / T with
  // T = 10^-e exact, so v = m / T rounded and D - v = (m - v T) / T, whose
  // numerator an FMA gives exactly.
  if (!(m - 1 < (std::uint64_t{1} << 53) && static_cast<std::uint64_t>(e + 22) <= 22)) return false;
  const double mf = __builtin_copysign(static_cast<double>(static_cast<std::int64_t>(m)), v);
  const double rho = __builtin_fma(-v, exact_powers_of_ten[-e], mf) * inverse_powers_of_ten[-e];
  // D f = (v + rho)(fh + fl) = p + c: p = v fh rounded, c the rest.
  double p = v * q.fh;
  double c = __builtin_fma(v, q.fh, -p);  // exactly v fh - p
  c = __builtin_fma(v, q.fl, c);
  c = __builtin_fma(rho, q.fh, c);
  double bound;
  if (q.kind == quick_kind::offset) {
    // p + ch = s + t exactly (two-sum), then the rest of c joins c.
    const double s = p + q.ch;
    const double back = s - p;
    const double t = (p - (s - back)) + (q.ch - back);
    c = (c + t) + q.cl;
    bound = __builtin_fma(__builtin_fabs(p), quick_error, q.bound);
    p = s;
  } else {
    bound = p * quick_error;  // signed as p: the two ends only swap
  }
  const double high = p + (c + bound);
  const double low = p + (c - bound);
  if (high != low) return false;
  out = high;
  return true;
}

// D in the unit's target, correctly rounded, by the exact routes. The
// unit's route must not be "steps". `reading` is the value the token
// reader gave for D (its correctly rounded binary64), which the "same"
// route returns as it is.
[[gnu::always_inline]] inline double exact_value(const decimal_reading& d, double reading, const exact_unit& u,
                                                 const std::uint64_t* arena) noexcept {
  if (u.route == exact_route::same) return reading;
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
