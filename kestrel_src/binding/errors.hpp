// Error records and every message text of the call's own failures.
//
// A failure the module raises by its own rules travels to the boundary as a
// value: a deferred record (exception type and UTF-8 text, no Python object
// yet) or a taken record (an exception object taken from the interpreter).
// The texts of argument errors are all built here, one function per kind.
#pragma once

#include "binding/py_ref.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "engine/memory.hpp"
#include "engine/result.hpp"
#include "binding/failure.hpp"

namespace kestrel {

class error_record {
 public:
  // A deferred record of a built-in exception type (borrowed, static).
  static error_record deferred(PyObject* type, owned_text message) noexcept {
    error_record r;
    r.type_ = type;
    r.message_ = std::move(message);
    return r;
  }
  // A deferred record of the InternalFailure type.
  static error_record internal(owned_text message) noexcept {
    error_record r;
    r.internal_ = true;
    r.message_ = std::move(message);
    return r;
  }
  // A taken record: the exception object itself.
  static error_record taken(py_ref exception) noexcept {
    error_record r;
    r.exception_ = std::move(exception);
    return r;
  }

  bool is_taken() const noexcept { return static_cast<bool>(exception_); }
  bool is_internal() const noexcept { return internal_; }
  PyObject* type() const noexcept { return type_; }
  std::string_view message() const noexcept { return message_.view(); }
  PyObject* exception() const noexcept { return exception_.get(); }
  py_ref take_exception() noexcept { return std::move(exception_); }

 private:
  error_record() noexcept = default;
  PyObject* type_ = nullptr;
  bool internal_ = false;
  owned_text message_;
  py_ref exception_;
};

// The binding's results carry an error record unless they say otherwise.
template <class T, class E = error_record>
class result;

// Sets the record's exception as the interpreter's current one. A failure
// here cannot be turned into an exception and ends the process.
void raise_record(error_record record) noexcept;

// ---------------------------------------------------------------------------
// Texts of objects and types.

// UTF-8 of a str; lone surrogates show as three U+FFFD each.
owned_text lossy_utf8(PyObject* str);
// str() of an object, with "<unprintable {type} object>" when str() raises.
owned_text display_text(PyObject* object);
// The type's __qualname__, or "<failed to extract type name>".
owned_text type_name_text(PyTypeObject* type);

// ---------------------------------------------------------------------------
// Argument errors.

inline constexpr std::array<std::string_view, 7> parameter_names = {
    "strings", "unit_map", "target_mult", "target_offset", "on_error_mode", "require_tag", "fallback_unit_key"};

error_record too_many_positional(std::size_t given);
error_record unexpected_keyword(PyObject* name);
error_record multiple_values(std::string_view keyword);
error_record missing_arguments(const std::array<PyObject*, 7>& slots);

// "'None' is not an instance of '{target}'" or
// "'{type}' object is not an instance of '{target}'", as a TypeError.
error_record type_mismatch(PyObject* object, std::string_view target);
error_record tuple_length_mismatch(std::size_t expected, std::size_t length);
error_record mode_out_of_range();
error_record no_bool_conversion(PyTypeObject* type);
error_record no_exception_set();

// The argument prefix rule: an exception of exactly TypeError becomes a new
// TypeError "argument '{parameter}': {inner}" carrying the inner one's cause;
// every other record passes unchanged.
error_record with_argument_prefix(std::string_view parameter, error_record inner);

}  // namespace kestrel
