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

// D in the unit's target, correctly rounded. The unit's route must not be
// "steps". `reading` is the value the token reader gave for D (its
// correctly rounded binary64), which the "same" route returns as it is.
double exact_value(const decimal_reading& d, double reading, const exact_unit& u,
                   const std::uint64_t* arena) noexcept;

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
