// The normalisation pass (see normalize.hpp) and its tag messages.
#include "normalize.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include "lib/failure.hpp"
#include "lib/py_ref.hpp"
#include "plain_token.hpp"
#include "token.hpp"

namespace kestrel {
namespace {

// The one NaN the module produces, whatever NaN the arithmetic made.
constexpr double canonical_nan = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});

enum class tag { parse_error, missing_unit_tag, unit_error, axiom_min, axiom_max };

// Builds the message of a mode-0 failure: the tag name, then the fields,
// each after a "|". Only called on the failure path.
[[gnu::cold, gnu::noinline]] error_record tag_message(tag kind, std::size_t index,
                                                      std::string_view key = {}, double value = 0,
                                                      double bound = 0) {
  static constexpr std::string_view names[] = {"PARSE_ERROR", "MISSING_UNIT_TAG", "UNIT_ERROR",
                                               "AXIOM_MIN", "AXIOM_MAX"};
  owned_text text(names[static_cast<int>(kind)]);
  text.push_back('|');
  text.commit(display_index(index, text.grow(display_index_max)));
  if (kind == tag::unit_error) {
    text.push_back('|');
    text.append(key);
  } else if (kind == tag::axiom_min || kind == tag::axiom_max) {
    text.push_back('|');
    text.commit(display_number(value, text.grow(display_number_max)));
    text.push_back('|');
    text.commit(display_number(bound, text.grow(display_number_max)));
  }
  return error_record::deferred(PyExc_ValueError, std::move(text));
}

// The UTF-8 text of a str item, read in place; false when it has none.
// `in_object` tells that the text lies inside the string object itself,
// after its header.
inline bool item_text(PyObject* item, std::string_view& text, bool& in_object) {
  // Compact ASCII strings are their own UTF-8 form.
  in_object = PyUnicode_IS_COMPACT_ASCII(item);
  if (in_object) {
    // The text of a compact ASCII string follows its header.
    text = std::string_view(reinterpret_cast<const char*>(reinterpret_cast<PyASCIIObject*>(item) + 1),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(item)));
    return true;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
  if (utf8 == nullptr) {
    take_pending();  // a lone surrogate: the item becomes NaN, no exception stays set
    return false;
  }
  text = std::string_view(utf8, static_cast<std::size_t>(size));
  return true;
}

// Looks up a unit tag. A short tag of a text inside its string object is
// packed with one load of the eight bytes that end with it: they lie within
// the object, whose header comes before the text.
inline const unit_spec* find_tag(const unit_map& units, std::string_view tag, bool in_object) {
  const std::size_t n = tag.size();
  if (n > unit_map::short_key) return units.find(tag);
  static_assert(sizeof(PyASCIIObject) >= unit_map::short_key);
  std::uint64_t word;
  if (in_object) {
    std::memcpy(&word, tag.data() + n - 8, 8);
    word >>= 8 * (8 - n);  // a tag is never empty
  } else {
    word = unit_map::pack(tag.data(), n);
  }
  return units.find_short(word, n);
}

// How the failure of one item is handled: raised (mode 0), bound violations
// clamped and the rest NaN (mode 2), or every failure NaN (other modes).
enum class policy { raise, clamp, nan };

// Stands in for an unknown unit when failures become NaN: its NaN factor
// makes the item's result NaN without a branch.
constexpr unit_spec unknown_unit{std::numeric_limits<double>::quiet_NaN(), 0.0,
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::infinity()};

// On x86-64 the pass is compiled twice, for the baseline and for CPUs with
// AVX2 and BMI2 (x86-64-v3: shifts by a variable count without the fixed
// count register, three-operand vector forms), and the loader picks one.
// (GCC on glibc, which resolves the choice when the module is loaded.)
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__GLIBC__) && \
    !defined(KESTREL_NO_CLONES)
#define KESTREL_PASS_CLONES [[gnu::target_clones("arch=x86-64-v3", "default")]]
#else
#define KESTREL_PASS_CLONES
#endif

template <policy how>
KESTREL_PASS_CLONES result<double_buffer> run_pass(PyObject* strings, const unit_map& units, double target_mult,
                               double target_offset, bool require_tag,
                               std::string_view fallback_unit_key) {
  constexpr bool raise = how == policy::raise;
  const py_ref list = py_ref::borrow(strings);
  const std::size_t start_length = static_cast<std::size_t>(PyList_GET_SIZE(strings));
  if (start_length > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(double)) fail("capacity overflow");
  double_buffer out(start_length);
  // What an unknown unit resolves to: nothing when failures are raised.
  const unit_spec* const absent = raise ? nullptr : &unknown_unit;
  const unit_spec* fallback_spec = units.find(fallback_unit_key);
  if (fallback_spec == nullptr) fallback_spec = absent;
  // Dividing by exactly 1 and subtracting exactly +0 change no value (-0
  // included), so the usual target of a unit table skips both.
  const bool divide = target_mult != 1.0;
  const bool subtract = std::bit_cast<std::uint64_t>(target_offset) != 0;

  // For each position, below both the starting and the current length:
  //   1. non-str items and texts without UTF-8 become NaN;
  //   2. read the token, plain shapes first; null tokens become NaN,
  //      unreadable ones fail;
  //   3. pick the unit key (tag or fallback) and look it up;
  //   4. check min, then max, against the possibly clamped value;
  //   5. convert ((v + offset) * mult) / target_mult - target_offset, each
  //      step rounded, in that order.
  // Unless failures are raised, steps 3 to 5 take no branch on the data: an
  // unknown unit, a value out of bounds and a NaN result are all settled by
  // selecting values.
  for (std::size_t i = 0;; ++i) {
    const std::size_t current = static_cast<std::size_t>(PyList_GET_SIZE(strings));
    if (i >= (current < start_length ? current : start_length)) break;
    const py_ref item = py_ref::borrow(PyList_GET_ITEM(strings, static_cast<Py_ssize_t>(i)));

    std::string_view text;
    bool in_object = false;
    if (!PyUnicode_Check(item.get()) || !item_text(item.get(), text, in_object)) {
      out.push_back(canonical_nan);
      continue;
    }
    double v;
    bool has_tag;
    std::string_view unit_tag;  // when has_tag
    const unit_spec* spec;
    if (plain_token plain; in_object ? read_plain_token<true>(text, plain)
                                     : read_plain_token<false>(text, plain)) {
      v = plain.value;
      has_tag = plain.tag_length != 0;
      unit_tag = std::string_view(text.data() + text.size() - plain.tag_length, plain.tag_length);
      // The tag comes packed: no second look at its bytes.
      spec = has_tag ? units.find_short(plain.tag_word, plain.tag_length, absent) : fallback_spec;
    } else {
      const token_outcome token = read_token_after_plain(text);
      if (token.kind != token_kind::reading) {
        if (raise && token.kind == token_kind::unreadable_token) return tag_message(tag::parse_error, i);
        out.push_back(canonical_nan);
        continue;
      }
      v = token.value;
      has_tag = token.has_tag;
      unit_tag = token.unit_tag;
      // The fallback key's entry was looked up once, before the loop.
      spec = has_tag ? find_tag(units, unit_tag, in_object) : fallback_spec;
      if (spec == nullptr) spec = absent;
    }
    if (require_tag && !has_tag) {
      if (raise) return tag_message(tag::missing_unit_tag, i);
      out.push_back(canonical_nan);
      continue;
    }

    bool failed = false;  // the item fails and becomes NaN
    if constexpr (raise) {
      if (spec == nullptr) return tag_message(tag::unit_error, i, has_tag ? unit_tag : fallback_unit_key);
      if (v < spec->min) return tag_message(tag::axiom_min, i, {}, v, spec->min);  // a NaN bound never triggers
      if (v > spec->max) return tag_message(tag::axiom_max, i, {}, v, spec->max);
    } else {
      if constexpr (how == policy::clamp) {
        v = v < spec->min ? spec->min : v;
        v = v > spec->max ? spec->max : v;
      } else {
        failed = (v < spec->min) | (v > spec->max);
      }
    }
    double r = (v + spec->offset) * spec->mult;
    if (divide) r /= target_mult;
    if (subtract) r -= target_offset;
    // NaN when the item failed or the arithmetic made a NaN, by a mask
    // rather than a branch.
    const std::uint64_t keep = std::uint64_t{0} - ((r == r) & !failed);
    out.push_back(std::bit_cast<double>((std::bit_cast<std::uint64_t>(r) & keep) |
                                        (std::bit_cast<std::uint64_t>(canonical_nan) & ~keep)));
  }
  return out;
}

}  // namespace

result<double_buffer> fast_fused_normalize(PyObject* strings, unit_map units, double target_mult,
                                           double target_offset, error_mode on_error_mode,
                                           bool require_tag, std::string_view fallback_unit_key) {
  // One loop per policy, so that the mode is never tested per item.
  switch (on_error_mode) {
    case 0:
      return run_pass<policy::raise>(strings, units, target_mult, target_offset, require_tag,
                                     fallback_unit_key);
    case 2:
      return run_pass<policy::clamp>(strings, units, target_mult, target_offset, require_tag,
                                     fallback_unit_key);
    default:
      return run_pass<policy::nan>(strings, units, target_mult, target_offset, require_tag,
                                   fallback_unit_key);
  }
}

}  // namespace kestrel
