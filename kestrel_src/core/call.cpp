// The call entry (see call.hpp): binding, conversion in parameter order, the
// pass, and the result list.
#include "core/call.hpp"

#include <array>

#include "core/normalize.hpp"
#include "binding/convert.hpp"
#include "binding/guard.hpp"

namespace kestrel {
namespace {

using slots_t = std::array<PyObject*, 7>;

// Binds positional and keyword arguments to the seven parameter slots
// (borrowed references). Allocates nothing unless the call is refused.
std::optional<error_record> bind(PyObject* const* args, std::size_t nargs, PyObject* kwnames, slots_t& slots) {
  // 1. Positional count, before any keyword is looked at.
  if (nargs > slots.size()) return too_many_positional(nargs);
  for (std::size_t i = 0; i < nargs; ++i) slots[i] = args[i];
  // 2. Keywords in the caller's order; the first offending one decides.
  if (kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      PyObject* name = PyTuple_GET_ITEM(kwnames, k);
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(name, &size);
      if (text == nullptr) {
        take_pending();  // no UTF-8 form: unexpected
        return unexpected_keyword(name);
      }
      const std::string_view keyword(text, static_cast<std::size_t>(size));
      std::size_t index = 0;
      while (index < parameter_names.size() && parameter_names[index] != keyword) ++index;
      if (index == parameter_names.size()) return unexpected_keyword(name);
      if (slots[index] != nullptr) return multiple_values(keyword);
      slots[index] = args[nargs + static_cast<std::size_t>(k)];
    }
  }
  // 3. Every parameter is required.
  if (nargs < slots.size()) {
    for (PyObject* slot : slots)
      if (slot == nullptr) return missing_arguments(slots);
  }
  return std::nullopt;
}

// A new list holding one float per value, filled by index.
py_ref make_list(const double_buffer& values) {
  py_ref list = checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (item == nullptr) fail_null_object();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

result<py_ref> call(PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
  slots_t slots{};
  if (std::optional<error_record> refused = bind(args, nargs, kwnames, slots)) return std::move(*refused);

  // Convert in parameter order; the first failure ends the call.
  const auto refuse = [](std::size_t parameter, error_record& error) {
    return with_argument_prefix(parameter_names[parameter], std::move(error));
  };
  result<PyObject*> strings = to_list(slots[0]);
  if (!strings.ok()) return refuse(0, strings.error());
  result<unit_map> units = to_unit_map(slots[1]);
  if (!units.ok()) return refuse(1, units.error());
  result<double> target_mult = to_double(slots[2]);
  if (!target_mult.ok()) return refuse(2, target_mult.error());
  result<double> target_offset = to_double(slots[3]);
  if (!target_offset.ok()) return refuse(3, target_offset.error());
  result<std::uint8_t> mode = to_error_mode(slots[4]);
  if (!mode.ok()) return refuse(4, mode.error());
  result<bool> require_tag = to_flag(slots[5]);
  if (!require_tag.ok()) return refuse(5, require_tag.error());
  result<std::string_view> fallback = to_utf8(slots[6]);
  if (!fallback.ok()) return refuse(6, fallback.error());

  result<double_buffer> values =
      fast_fused_normalize(strings.value(), std::move(units.value()), target_mult.value(), target_offset.value(),
                           mode.value(), require_tag.value(), fallback.value());
  if (!values.ok()) return std::move(values.error());
  return make_list(values.value());
}

}  // namespace

PyObject* call_entry(PyObject* /*self: always null for a static method*/, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
  return guard_call([&]() { return call(args, static_cast<std::size_t>(nargs), kwnames); });
}

}  // namespace kestrel
