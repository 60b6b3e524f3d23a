// The per-item engine: one measurement text in, one value and its reason
// out. Token reading, the unit lookup, the bounds, the error policy and the
// conversion into the target unit, in plain C++ with no interpreter. Both
// faces (the list module and the column module) run every item through
// convert_item, so that their results are the same bits.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "exact.hpp"
#include "plain_token.hpp"
#include "reasons.hpp"
#include "token.hpp"
#include "unit_map.hpp"

namespace kestrel {

// How failures of single items are handled: 0 raises, 2 clamps bound
// violations (and yields NaN for the rest), anything else yields NaN.
using error_mode = std::uint8_t;

enum class policy : std::uint8_t { raise, clamp, nan };

constexpr policy policy_of(error_mode mode) noexcept {
  return mode == 0 ? policy::raise : mode == 2 ? policy::clamp : policy::nan;
}

// How step 4 rounds, fixed for a whole call so that a loop is compiled
// for it: each step rounded (the step-by-step formula), or correctly
// rounded (conversion::exact set) for a table whose units have no offset,
// or for one where some unit has one (every unit then takes the quick
// route's formula for a sum).
enum class rounding : std::uint8_t { steps, exact, exact_offsets };

// The correctly rounded kind of a call's exact table.
inline rounding rounding_of(const exact_table& table) noexcept {
  return table.has_offsets() ? rounding::exact_offsets : rounding::exact;
}

// The one NaN the engine produces, whatever NaN the arithmetic made.
inline constexpr double canonical_nan = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});

// Stands in for an unknown unit when failures become NaN: its NaN factor
// makes the item's result NaN without a branch.
inline constexpr unit_spec unknown_unit{std::numeric_limits<double>::quiet_NaN(), 0.0,
                                        -std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::infinity()};

// What every item of one call shares: the table, the target, the policy.
// The table must outlive it.
struct conversion {
  conversion(const unit_map& table, double mult, double offset, policy failures, bool require,
             std::string_view fallback) noexcept
      : units(&table),
        how(failures),
        absent(how == policy::raise ? nullptr : &unknown_unit),
        fallback_spec(table.find(fallback) != nullptr ? table.find(fallback) : absent),
        target_mult(mult),
        target_offset(offset),
        // Dividing by exactly 1 and subtracting exactly +0 change no value
        // (-0 included), so the usual target of a unit table skips both.
        divide(mult != 1.0),
        subtract(std::bit_cast<std::uint64_t>(offset) != 0),
        require_tag(require),
        fallback_unit_key(fallback) {}

  const unit_map* units;
  policy how;
  // What an unknown unit resolves to: nothing when failures are raised.
  const unit_spec* absent;
  // The fallback key's entry, looked up once.
  const unit_spec* fallback_spec;
  double target_mult;
  double target_offset;
  bool divide;
  bool subtract;
  bool require_tag;
  std::string_view fallback_unit_key;
  // When set, values are converted correctly rounded (exact.hpp), one exact
  // unit per slot of `units`; when null, by the step-by-step formula.
  const exact_table* exact = nullptr;
};

struct item_result {
  double value;  // NaN unless converted or clamped (or in mode 0 on a failure)
  reason why;
};

namespace detail {

// Looks up a unit tag in `units` (the unit_map, or a loop's short_finder
// of it). With `padded`, the eight bytes that end with a short tag are
// readable (the text has readable bytes before it), so the tag is packed
// with one load.
template <bool padded, class Units>
inline const unit_spec* find_tag(const Units& units, std::string_view tag) noexcept {
  const std::size_t n = tag.size();
  if (n > unit_map::short_key) return units.find(tag);
  std::uint64_t word;
  if constexpr (padded) {
    std::memcpy(&word, tag.data() + n - 8, 8);
    word >>= 8 * (8 - n);  // a tag is never empty
  } else {
    word = unit_map::pack(tag.data(), n);
  }
  return units.find_short(word, n, nullptr);
}

// The value with every bit taken from canonical_nan unless `keep`.
inline double nan_unless(bool keep, double r) noexcept {
  const std::uint64_t mask = std::uint64_t{0} - keep;
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(r) & mask) |
                               (std::bit_cast<std::uint64_t>(canonical_nan) & ~mask));
}

}  // namespace detail

// One item text as read, before its unit's bounds and factors: the value
// and the unit entry (null for an unknown unit when failures are raised),
// or the reason the item ends before that.
struct item_reading {
  double value;
  const unit_spec* spec;
  reason why;               // converted: go on; null, unreadable or missing_unit: done
  decimal_reading decimal;  // the exact decimal of a finite value
};

// The reading of a plain token in the unit `spec`.
[[gnu::always_inline]] inline item_reading plain_reading(const plain_token& plain, const unit_spec* spec) noexcept {
  return {plain.value, spec, reason::converted,
          decimal_reading{std::signbit(plain.value), plain.mantissa, plain.exponent, {}}};
}

// Step 2 of convert_item for a plain token: its tag (it comes packed: no
// second look at its bytes) looked up in `units` (c's table, or a loop's
// short_finder of it), or the fallback key's entry for a bare number;
// missing_unit when a tag is required and there is none.
template <class Units>
[[gnu::always_inline]] inline item_reading plain_item(const plain_token& plain, const conversion& c,
                                                      const Units& units) noexcept {
  const bool has_tag = plain.tag_length != 0;
  // The lookup before the test: the loop then holds one path to the
  // conversion (W1: 224 instructions per item against 229 the other way).
  const unit_spec* const spec =
      has_tag ? units.find_short(plain.tag_word, plain.tag_length, c.absent) : c.fallback_spec;
  if (c.require_tag && !has_tag) return {canonical_nan, nullptr, reason::missing_unit, {}};
  return plain_reading(plain, spec);
}

// Steps 1 and 2 of convert_item for a text that neither plain-token reader
// took: the general reader. `tagged` as read_item sets it.
template <bool padded, class Units>
[[gnu::always_inline]] inline item_reading read_general_item(std::string_view text, const conversion& c,
                                                             const Units& units, bool& tagged) noexcept {
  const token_outcome token = read_token_after_plain(text);
  tagged = token.kind == token_kind::reading && token.has_tag;
  if (token.kind != token_kind::reading)
    return {canonical_nan, nullptr, token.kind == token_kind::null_token ? reason::null : reason::unreadable, {}};
  if (c.require_tag && !token.has_tag) return {canonical_nan, nullptr, reason::missing_unit, {}};
  const unit_spec* spec = token.has_tag ? detail::find_tag<padded>(units, token.unit_tag) : c.fallback_spec;
  if (spec == nullptr) spec = c.absent;
  return {token.value, spec, reason::converted, token.decimal};
}

// Steps 1 and 2 of convert_item, the unit looked up in `units` (c's table,
// or a loop's short_finder of it). With `padded`, sixteen bytes before the
// text are readable. `tagged` is set to whether the text read as a
// quantity with a unit tag (false for a bare number, and for a text that
// did not read).
//
// With `long_first`, the long-numeral reader alone comes first: it reads
// every plain token too, as the plain-token reader does, so that a loop
// over texts that are mostly long numerals (a column whose texts average
// more than twelve bytes) takes one reader, not a branch between the two
// on each text's length that goes either way.
template <bool padded, bool long_first = false, class Units>
[[gnu::always_inline]] inline item_reading read_item(std::string_view text, const conversion& c, const Units& units,
                                                     bool& tagged) noexcept {
  plain_token plain;
  if (long_first ? read_long_plain_token<padded>(text, plain)
                 : read_plain_token<padded>(text, plain) || read_long_plain_token<padded>(text, plain)) {
    tagged = plain.tag_length != 0;
    return plain_item(plain, c, units);
  }
  return read_general_item<padded>(text, c, units, tagged);
}

template <bool padded, bool long_first = false, class Units>
[[gnu::always_inline]] inline item_reading read_item(std::string_view text, const conversion& c,
                                                     const Units& units) noexcept {
  bool tagged;
  return read_item<padded, long_first>(text, c, units, tagged);
}

// read_item for a text that read_plain_token refused.
template <bool padded, class Units>
[[gnu::always_inline]] inline item_reading read_item_after_plain(std::string_view text, const conversion& c,
                                                                 const Units& units) noexcept {
  if (plain_token plain; read_long_plain_token<padded>(text, plain)) return plain_item(plain, c, units);
  bool tagged;
  return read_general_item<padded>(text, c, units, tagged);
}

// Step 4 of convert_item: a value read in a unit, in the target unit, each
// step rounded (NaN when the arithmetic makes one, as any NaN). The column
// kernel holds `c` in a local copy, so the two flags are registers there.
[[gnu::always_inline]] inline double in_target(double v, const unit_spec& spec, const conversion& c) noexcept {
  double r = (v + spec.offset) * spec.mult;
  if (c.divide) r /= c.target_mult;
  if (c.subtract) r -= c.target_offset;
  return r;
}

namespace detail {
// exact_in_target past the quick route: out of line, as few items come
// here. The decimal comes in its parts, which the caller holds in registers.
// A NaN (a unit without an exact form whose floats make one) is the
// canonical one.
// With `quick`, the item has not been through quick_value (a plain token
// with offsets, whose plain rows leave out a unit with a large offset).
[[gnu::noinline]] inline double exact_in_target_rest(double v, std::uint64_t mantissa, std::int64_t exponent,
                                                     const char* digits, std::size_t digit_count, bool bound,
                                                     bool quick, const unit_spec& spec, const conversion& c) noexcept {
  const decimal_reading decimal{std::signbit(v), mantissa, exponent, {digits, digit_count}};
  double r;
  const exact_unit& u = c.exact->unit(c.units->slot_index(&spec));
  if (quick && !bound && quick_value(c.exact->quick_of(&spec), mantissa, exponent, v, r)) return r;
  if ((!std::isfinite(v) && (bound || (mantissa == 0 && digit_count == 0))) || u.route == exact_route::steps)
    r = in_target(v, spec, c);
  else if (bound) r = exact_value_of_double(v, u, c.exact->arena());
  else r = exact_value(decimal, v, u, c.exact->quick_of(&spec), c.exact->arena());
  return nan_unless(r == r, r);
}
}  // namespace detail

// Step 4 under c.exact: v in the target unit, correctly rounded, never a
// NaN other than canonical_nan. `decimal` is v's exact decimal, unless
// `bound`: v is then a float of its own (a bound), whose shortest digits
// are converted. The unit's quick route (exact.hpp) settles most items;
// the rest go out of line. With `plain` the decimal is a plain token's
// (no digit text), which takes the quick route's table of the unit by its
// decimals alone; `rounded` says which sum that route forms. An unknown
// unit's stand-in gives NaN, as its NaN factor does in the formula; a unit
// without an exact form (one with a non-finite float) and an infinity
// written as such ("inf") take the step-by-step formula; a numeral past
// the float range ("1e400") is still converted exactly.
template <rounding rounded, bool plain>
[[gnu::always_inline]] inline double exact_in_target(double v, const decimal_reading& decimal, bool bound,
                                                     const unit_spec& spec, const conversion& c) noexcept {
  static_assert(rounded != rounding::steps);
  if (&spec == &unknown_unit) return canonical_nan;
  double r;
  if constexpr (plain) {
    constexpr bool offsets = rounded == rounding::exact_offsets;
    if (!bound &&
        quick_plain_value<offsets>(c.exact->plain_of<offsets>(&spec), decimal.mantissa, decimal.exponent, v, r))
      return r;
    return detail::exact_in_target_rest(v, decimal.mantissa, decimal.exponent, nullptr, 0, bound, offsets, spec, c);
  } else {
    if (!bound && quick_value(c.exact->quick_of(&spec), decimal.mantissa, decimal.exponent, v, r)) return r;
    return detail::exact_in_target_rest(v, decimal.mantissa, decimal.exponent, decimal.digits.data(),
                                        decimal.digits.size(), bound, false, spec, c);
  }
}

// Step 4 by the conversion's rounding.
[[gnu::always_inline]] inline double value_in_target(double v, const decimal_reading* decimal, const unit_spec& spec,
                                                     const conversion& c) noexcept {
  if (c.exact == nullptr) return in_target(v, spec, c);
  return decimal != nullptr ? exact_in_target<rounding::exact, false>(v, *decimal, false, spec, c)
                            : exact_in_target<rounding::exact, false>(v, {}, true, spec, c);
}

// Steps 3 and 4 of convert_item, on a reading that goes on, step 4 as
// `rounded` says (anything but steps needs c.exact, and the kind of its
// table); the step-by-step loop is compiled without the exact route. With
// `plain` the reading is a plain token's (plain_item).
template <policy how, rounding rounded = rounding::steps, bool plain = false>
[[gnu::always_inline]] inline item_result finish_item(const item_reading& item, const conversion& c) noexcept {
  double v = item.value;
  const unit_spec* const spec = item.spec;
  reason why = reason::converted;
  bool failed = false;  // the item fails and becomes NaN
  if constexpr (how == policy::raise) {
    if (spec == nullptr) return {canonical_nan, reason::unknown_unit};
    if (v < spec->min) return {canonical_nan, reason::below_min};  // a NaN bound never triggers
    if (v > spec->max) return {canonical_nan, reason::above_max};
  } else {
    const bool below = v < spec->min;
    const bool above = v > spec->max;
    if constexpr (how == policy::clamp) {
      v = below ? spec->min : v;
      v = v > spec->max ? spec->max : v;
      why = (below | above) ? reason::clamped : why;
    } else {
      failed = below | above;
      why = below ? reason::below_min : above ? reason::above_max : why;
    }
    why = spec == &unknown_unit ? reason::unknown_unit : why;
  }
  if constexpr (rounded != rounding::steps) {
    // A clamped value is the bound, a float of its own. The exact route
    // makes no NaN but the canonical one, so only a failure is masked.
    const double r = exact_in_target<rounded, plain>(v, item.decimal, why == reason::clamped, *spec, c);
    return {detail::nan_unless(!failed, r), why};
  } else {
    const double r = in_target(v, *spec, c);
    // NaN when the item failed or the arithmetic made a NaN, by a mask
    // rather than a branch.
    return {detail::nan_unless((r == r) & !failed, r), why};
  }
}

// Steps 3 and 4 on any reading: one that ended before them (null,
// unreadable, missing_unit) is its own result.
template <policy how, rounding rounded = rounding::steps, bool plain = false>
[[gnu::always_inline]] inline item_result finish_reading(const item_reading& item, const conversion& c) noexcept {
  if (item.why != reason::converted) return {item.value, item.why};
  return finish_item<how, rounded, plain>(item, c);
}

// Converts one valid UTF-8 item text under policy `how` (which must be
// c.how). With `padded`, sixteen bytes before the text are readable: short
// texts are then read with whole-word loads.
//
//   1. read the token, plain shapes and long plain numerals first; null
//      tokens become NaN, unreadable ones fail;
//   2. pick the unit key (tag or fallback) and look it up;
//   3. check min, then max, against the possibly clamped value;
//   4. convert ((v + offset) * mult) / target_mult - target_offset, each
//      step rounded, in that order.
// Unless failures are raised, steps 2 to 4 take no branch on the data: an
// unknown unit, a value out of bounds and a NaN result are all settled by
// selecting values. In mode 0 a failing item returns at once with its
// reason; failure_message (messages.hpp) then describes it.
//
// The step-by-step loop holds one path from both readers to steps 3 and 4;
// the exact one finishes a plain token on a path of its own, which knows
// that its decimal is a short mantissa with at most seven decimals (unless
// `long_first`: read_item then reads plain tokens with the long reader).
template <policy how, bool padded, rounding rounded = rounding::steps, bool long_first = false, class Units>
[[gnu::always_inline]] inline item_result convert_item(std::string_view text, const conversion& c,
                                                       const Units& units) noexcept {
  if constexpr (rounded != rounding::steps && !long_first) {
    if (plain_token plain; read_plain_token<padded>(text, plain))
      return finish_reading<how, rounded, true>(plain_item(plain, c, units), c);
    return finish_reading<how, rounded>(read_item_after_plain<padded>(text, c, units), c);
  } else {
    return finish_reading<how, rounded>(read_item<padded, long_first>(text, c, units), c);
  }
}

template <policy how, bool padded, rounding rounded = rounding::steps>
[[gnu::always_inline]] inline item_result convert_item(std::string_view text, const conversion& c) noexcept {
  return convert_item<how, padded, rounded>(text, c, *c.units);
}

// The same, with `padded` known only at run time: only the reading is
// compiled twice, so a loop that meets both kinds of text holds one copy of
// steps 3 and 4 (and stays small enough for the compiler to inline the
// plain-token readers into it).
template <policy how>
[[gnu::always_inline]] inline item_result convert_item(std::string_view text, bool padded,
                                                       const conversion& c) noexcept {
  return finish_reading<how>(padded ? read_item<true>(text, c, *c.units) : read_item<false>(text, c, *c.units), c);
}

}  // namespace kestrel
