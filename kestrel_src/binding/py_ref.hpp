// Owning references to Python objects. A py_ref releases its reference when
// it goes out of scope, on every path, so no error path releases by hand.
// Borrowed references stay plain PyObject* pointers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace kestrel {

class py_ref {
 public:
  py_ref() noexcept = default;
  // Takes over a new reference (which may be null).
  static py_ref steal(PyObject* p) noexcept { return py_ref(p); }
  // Takes a new reference to a borrowed object.
  static py_ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return py_ref(p);
  }
  py_ref(py_ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  py_ref& operator=(py_ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  py_ref(const py_ref&) = delete;
  py_ref& operator=(const py_ref&) = delete;
  ~py_ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller.
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit py_ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace kestrel
