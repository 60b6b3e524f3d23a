// The normalisation pass (see normalize.hpp) and its tag messages.
#include "normalize.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include "lib/failure.hpp"
#include "lib/py_ref.hpp"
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

}  // namespace

result<double_buffer> fast_fused_normalize(PyObject* strings, unit_map units, double target_mult,
                                           double target_offset, error_mode on_error_mode,
                                           bool require_tag, std::string_view fallback_unit_key) {
  const py_ref list = py_ref::borrow(strings);
  const std::size_t start_length = static_cast<std::size_t>(PyList_GET_SIZE(strings));
  if (start_length > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(double)) fail("capacity overflow");
  double_buffer out(start_length);
  const bool raise = on_error_mode == 0;
  const unit_spec* const fallback_spec = units.find(fallback_unit_key);
  // Dividing by exactly 1 and subtracting exactly +0 change no value (-0
  // included), so the usual target of a unit table skips both.
  const bool divide = target_mult != 1.0;
  const bool subtract = std::bit_cast<std::uint64_t>(target_offset) != 0;
  const bool clamp = on_error_mode == 2;

  // For each position, below both the starting and the current length:
  //   1. non-str items and texts without UTF-8 become NaN;
  //   2. read the token; null tokens become NaN, unreadable ones fail;
  //   3. pick the unit key (tag or fallback) and look it up;
  //   4. check min, then max, against the possibly clamped value;
  //   5. convert ((v + offset) * mult) / target_mult - target_offset, each
  //      step rounded, in that order.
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
    const token_outcome token = in_object ? read_token_after_header(text) : read_token(text);
    if (token.kind != token_kind::reading) {
      if (token.kind == token_kind::unreadable_token && raise) return tag_message(tag::parse_error, i);
      out.push_back(canonical_nan);
      continue;
    }
    if (require_tag && !token.has_tag) {
      if (raise) return tag_message(tag::missing_unit_tag, i);
      out.push_back(canonical_nan);
      continue;
    }
    // The fallback key's entry was looked up once, before the loop.
    const unit_spec* spec = token.has_tag ? find_tag(units, token.unit_tag, in_object) : fallback_spec;
    if (spec == nullptr) {
      if (raise) return tag_message(tag::unit_error, i, token.has_tag ? token.unit_tag : fallback_unit_key);
      out.push_back(canonical_nan);
      continue;
    }
    double v = token.value;
    if (v < spec->min) {  // a NaN bound never triggers
      if (raise) return tag_message(tag::axiom_min, i, {}, v, spec->min);
      if (!clamp) {
        out.push_back(canonical_nan);
        continue;
      }
      v = spec->min;
    }
    if (v > spec->max) {
      if (raise) return tag_message(tag::axiom_max, i, {}, v, spec->max);
      if (!clamp) {
        out.push_back(canonical_nan);
        continue;
      }
      v = spec->max;
    }
    double r = (v + spec->offset) * spec->mult;
    if (divide) r /= target_mult;
    if (subtract) r -= target_offset;
    out.push_back(r == r ? r : canonical_nan);
  }
  return out;
}

}  // namespace kestrel
