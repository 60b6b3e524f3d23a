// Failure reports on file descriptor 2, the module's own memory, the
// process-wide InternalFailure type and the resume rule (see failure.hpp).
#include "binding/failure.hpp"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "engine/token.hpp"
#include "binding/errors.hpp"

namespace kestrel {
namespace {

constexpr std::string_view trace_switch = "KESTREL_BACKTRACE";

// Reports from several threads are written whole, one at a time.
std::mutex report_mutex;
std::atomic<bool> hint_written{false};

void write_all(std::string_view s) noexcept {
  while (!s.empty()) {
    const ssize_t n = ::write(2, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_number(std::size_t n) noexcept {
  char digits[display_index_max];
  write_all({digits, display_index(n, digits)});
}

bool traces_enabled() noexcept {
  const char* value = std::getenv(trace_switch.data());
  return value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
}

// A stack trace when the switch is on; otherwise, once per process, how to
// turn it on. The report lock is held.
void write_trace_or_hint() noexcept {
  if (traces_enabled()) {
    write_all("kestrel: stack trace:\n");
    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, 2);
  } else if (!hint_written.exchange(true)) {
    write_all("kestrel: set KESTREL_BACKTRACE=1 to add a stack trace to these reports\n");
  }
}

// Source paths from the project root on, whatever the build directory.
std::string_view project_path(const char* file) noexcept {
  const std::string_view path(file);
  const std::size_t at = path.rfind("kestrel_src/");
  return at == std::string_view::npos ? path : path.substr(at);
}

}  // namespace

void report_failure(std::string_view message, const std::source_location& where) noexcept {
  const std::lock_guard<std::mutex> lock(report_mutex);
  char name[64] = "";
  pthread_getname_np(pthread_self(), name, sizeof name);
  write_all("kestrel: internal failure in thread '");
  write_all(name[0] != '\0' ? name : "<unnamed>");
  write_all("' at ");
  write_all(project_path(where.file_name()));
  write_all(":");
  write_number(where.line());
  write_all(":");
  write_number(where.column());
  write_all(": ");
  write_all(message);
  write_all("\n");
  write_trace_or_hint();
}

namespace {

[[noreturn]] void out_of_memory(std::size_t bytes) noexcept {
  {
    const std::lock_guard<std::mutex> lock(report_mutex);
    write_all("memory allocation of ");
    write_number(bytes);
    write_all(" bytes failed\n");
    write_trace_or_hint();
  }
  std::abort();
}

// The text of a resumed InternalFailure instance.
owned_text resumed_text(PyObject* exception) {
  PyObject* str = PyObject_Str(exception);
  if (str == nullptr) {
    Py_XDECREF(PyErr_GetRaisedException());
    return owned_text("Unwrapped panic from Python code");
  }
  const py_ref ref = py_ref::steal(str);
  return lossy_utf8(str);
}

constexpr const char* failure_type_name = "_kestrel_failure.InternalFailure";
constexpr const char* failure_type_doc =
    "Raised when a failure occurs in kestrel's compiled code called from Python.\n"
    "\n"
    "Like SystemExit, it derives from BaseException, not Exception, so that it\n"
    "will typically propagate all the way up the stack and make the interpreter\n"
    "exit instead of being caught by a handler for ordinary errors.";

std::atomic<PyObject*> failure_type{nullptr};
std::once_flag failure_type_once;

}  // namespace

// ---------------------------------------------------------------------------

void* allocate(std::size_t bytes) {
  void* block = std::malloc(bytes != 0 ? bytes : 1);
  if (block == nullptr) out_of_memory(bytes);
  return block;
}

void* reallocate(void* block, std::size_t bytes) {
  void* grown = std::realloc(block, bytes != 0 ? bytes : 1);
  if (grown == nullptr) out_of_memory(bytes);
  return grown;
}

void deallocate(void* block) noexcept { std::free(block); }

// ---------------------------------------------------------------------------

void fail(std::string_view message, std::source_location where) {
  report_failure(message, where);
  throw internal_failure{owned_text(message), true};
}

void fail_null_object(std::source_location where) {
  if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(nullptr);
  fail("PyObject pointer is null", where);
}

void fail_in_guard(std::string_view message, std::source_location where) noexcept {
  report_failure(message, where);
  report_failure("uncaught panic at ffi boundary", where);
  std::abort();
}

PyObject* internal_failure_type() {
  if (PyObject* type = failure_type.load(std::memory_order_acquire)) return type;
  // Never wait for another thread's creation while holding the interpreter
  // lock: release it around the one-time initialisation.
  PyThreadState* state = PyEval_SaveThread();
  std::call_once(failure_type_once, [&state]() noexcept {
    PyEval_RestoreThread(state);
    state = nullptr;
    PyObject* type = PyErr_NewExceptionWithDoc(failure_type_name, failure_type_doc, PyExc_BaseException, nullptr);
    if (type == nullptr) {
      PyErr_WriteUnraisable(nullptr);
      fail_in_guard("could not create the InternalFailure exception type");
    }
    failure_type.store(type, std::memory_order_release);
  });
  if (state != nullptr) PyEval_RestoreThread(state);
  return failure_type.load(std::memory_order_acquire);
}

py_ref take_pending() {
  py_ref exception = py_ref::steal(PyErr_GetRaisedException());
  if (!exception) return exception;
  PyObject* type = internal_failure_type();
  if (reinterpret_cast<PyObject*>(Py_TYPE(exception.get())) != type) return exception;

  // An InternalFailure came back out of caller code: print it and resume it
  // as a new failure with the same text, without a second report.
  owned_text text = resumed_text(exception.get());
  {
    const std::lock_guard<std::mutex> lock(report_mutex);
    write_all("kestrel: resuming an internal failure: InternalFailure was fetched from Python\n");
    write_all("Python stack trace below:\n");
  }
  PyErr_SetRaisedException(exception.release());
  PyErr_PrintEx(0);
  throw internal_failure{std::move(text), true};
}

}  // namespace kestrel
