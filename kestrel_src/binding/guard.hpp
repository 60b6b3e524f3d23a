// The failure guard at the edge of every function the interpreter calls.
// The body returns a result or an error record, or an internal failure
// unwinds out of it; the guard turns each failure into exactly one Python
// exception, and no C++ exception ever reaches the interpreter.
#pragma once

#include <optional>
#include <source_location>
#include <utility>

#include "binding/errors.hpp"
#include "binding/failure.hpp"

namespace kestrel {

namespace detail {
inline constexpr std::string_view fallback_failure_text = "internal failure in kestrel's compiled code";

// Runs the body; on failure raises the exception and returns false.
template <class T, class Body>
bool run_guarded(Body&& body, T& out) noexcept {
  std::optional<error_record> error;
  try {
    result<T> r = body();
    if (r.ok()) {
      out = std::move(r.value());
      return true;
    }
    error.emplace(std::move(r.error()));
  } catch (internal_failure& failure) {
    error.emplace(
        error_record::internal(failure.has_message ? std::move(failure.message) : owned_text(fallback_failure_text)));
  } catch (...) {
    // Not the module's own kind of failure: report it like one.
    report_failure(fallback_failure_text, std::source_location::current());
    error.emplace(error_record::internal(owned_text(fallback_failure_text)));
  }
  raise_record(std::move(*error));
  return false;
}
}  // namespace detail

// For the call entry: a new reference, or null with one exception set.
template <class Body>
PyObject* guard_call(Body&& body) noexcept {
  py_ref out;
  return detail::run_guarded<py_ref>(std::forward<Body>(body), out) ? out.release() : nullptr;
}

// For the module's execution step: 0, or -1 with one exception set.
template <class Body>
int guard_exec(Body&& body) noexcept {
  int out = -1;
  return detail::run_guarded<int>(std::forward<Body>(body), out) ? out : -1;
}

}  // namespace kestrel
