// Owned references and the boundary between C++ and the interpreter.
//
// Rules of use:
// - A `Ref` owns one strong reference or nothing. It is move-only, so no
//   increment hides in a copy; ownership is named at the call site with
//   `Ref::steal` (a new reference, or NULL) and `Ref::borrow` (a borrowed one).
// - `get()` lends the pointer; `release()` hands the reference back to the
//   interpreter and is used only at a `return`.
// - An empty `Ref` returned from a function means "failed, exception set",
//   always; a result that may be absent comes as `int f(..., Ref& out)`:
//   1 found, 0 absent (no exception), -1 failed.
// - Wherever Python code can run (any call, any attribute lookup, a
//   comparison, a hash), every object still needed afterwards is held by a
//   `Ref` of our own, and every size read before is read again after.
#pragma once

#include <exception>
#include <new>

#include "python.hpp"

namespace kel {

class Ref {
 public:
  Ref() noexcept = default;
  ~Ref() { Py_XDECREF(obj_); }

  [[nodiscard]] static Ref steal(PyObject* o) noexcept { return Ref(o); }
  [[nodiscard]] static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }

  Ref(Ref&& o) noexcept : obj_(o.release()) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) Py_XSETREF(obj_, o.release());
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  PyObject* get() const noexcept { return obj_; }
  [[nodiscard]] PyObject* release() noexcept {
    PyObject* o = obj_;
    obj_ = nullptr;
    return o;
  }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

 private:
  explicit Ref(PyObject* o) noexcept : obj_(o) {}
  PyObject* obj_ = nullptr;
};

/// Runs a slot body so that no C++ exception reaches the interpreter.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
    return nullptr;
  }
}

}  // namespace kel
