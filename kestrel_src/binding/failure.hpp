// Internal failures: conditions ordinary use does not produce. Each one is
// reported on file descriptor 2 where it happens and then unwinds, as an
// internal_failure, to the failure guard at the edge of the module, which
// raises the process-wide InternalFailure exception (see guard.hpp).
#pragma once

#include "binding/py_ref.hpp"

#include <source_location>
#include <string_view>

#include "engine/memory.hpp"

namespace kestrel {

// What unwinds from the point of failure to the guard.
struct internal_failure {
  owned_text message;
  bool has_message = true;
};

// Writes a failure report for `message` (the current thread, the source
// location, the message, then a stack trace or the one-time hint).
void report_failure(std::string_view message, const std::source_location& where) noexcept;

// Writes a failure report for `message` and starts an internal failure.
[[noreturn]] void fail(std::string_view message, std::source_location where = std::source_location::current());

// The interpreter failed to create an object: hands its pending exception to
// sys.unraisablehook, then fails with "PyObject pointer is null".
[[noreturn]] void fail_null_object(std::source_location where = std::source_location::current());

// Returns `p` (a new reference) when it is not null, else fail_null_object().
inline py_ref checked(PyObject* p, std::source_location where = std::source_location::current()) {
  if (p == nullptr) fail_null_object(where);
  return py_ref::steal(p);
}

// Takes the interpreter's pending exception (an empty py_ref when none is
// pending). An exception of exactly the InternalFailure type is not returned:
// it is printed with a banner and resumed as a new internal failure.
py_ref take_pending();

// The process-wide InternalFailure type (borrowed), created on first use.
PyObject* internal_failure_type();

// Reports and ends the process for a failure while the guard raises.
[[noreturn]] void fail_in_guard(std::string_view message,
                                std::source_location where = std::source_location::current()) noexcept;

}  // namespace kestrel
