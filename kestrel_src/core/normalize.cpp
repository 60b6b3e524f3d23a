// The list pass (see normalize.hpp): the items' texts read in place, each
// converted by the per-item engine.
#include "core/normalize.hpp"

#include "binding/failure.hpp"
#include "binding/py_ref.hpp"
#include "engine/clones.hpp"
#include "engine/messages.hpp"

namespace kestrel {
namespace {

// The UTF-8 text of a str item, read in place; false when it has none.
// `in_object` tells that the text lies inside the string object itself,
// after its header, so that sixteen bytes before it are readable.
inline bool item_text(PyObject* item, std::string_view& text, bool& in_object) {
  // Compact ASCII strings are their own UTF-8 form.
  in_object = PyUnicode_IS_COMPACT_ASCII(item);
  if (in_object) {
    static_assert(sizeof(PyASCIIObject) >= 16);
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

[[gnu::cold, gnu::noinline]] error_record item_failure(std::string_view text, const conversion& c, std::size_t index) {
  return error_record::deferred(PyExc_ValueError, failure_message(text, c, index));
}

// The pass is compiled per CPU level (engine/clones.hpp).
template <policy how>
KESTREL_CLONES result<double_buffer> run_pass(PyObject* strings, const conversion& c) {
  const py_ref list = py_ref::borrow(strings);
  const std::size_t start_length = static_cast<std::size_t>(PyList_GET_SIZE(strings));
  if (start_length > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(double)) fail("capacity overflow");
  double_buffer out(start_length);

  // For each position, below both the starting and the current length:
  // non-str items and texts without UTF-8 become NaN; every other text goes
  // through the engine.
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
    const item_result r = convert_item<how>(text, in_object, c);
    if constexpr (how == policy::raise) {
      if (raises(r.why)) return item_failure(text, c, i);
    }
    out.push_back(r.value);
  }
  return out;
}

}  // namespace

result<double_buffer> fast_fused_normalize(PyObject* strings, unit_map units, double target_mult, double target_offset,
                                           error_mode on_error_mode, bool require_tag,
                                           std::string_view fallback_unit_key) {
  const conversion c(units, target_mult, target_offset, policy_of(on_error_mode), require_tag, fallback_unit_key);
  // One loop per policy, so that the mode is never tested per item.
  switch (c.how) {
    case policy::raise: return run_pass<policy::raise>(strings, c);
    case policy::clamp: return run_pass<policy::clamp>(strings, c);
    default: return run_pass<policy::nan>(strings, c);
  }
}

}  // namespace kestrel
