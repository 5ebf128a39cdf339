#ifndef TAMSORN_PYTHON_PY_REF_H_
#define TAMSORN_PYTHON_PY_REF_H_

#include <Python.h>

#include <utility>

#include "python/thread_end.h"

namespace tamsorn::python {

// One owned (strong) reference to a Python object, or none. It is released
// when the PyRef goes, so it must go while the interpreter lock is held,
// which is always the case inside a method, except on the way out of a
// thread that the interpreter ends: then it is left unreleased (see
// thread_end.h).
class PyRef {
 public:
  PyRef() = default;
  // Takes over a reference that the caller owns (a "new reference").
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Takes over the new reference that `call` returns, a call into the
  // interpreter that may run Python code (see calling_python).
  template <typename Call>
  static PyRef steal_from(Call&& call) {
    return PyRef(calling_python(std::forward<Call>(call)));
  }
  // Adds a reference of its own to a borrowed object.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(other.release()) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyRef old(std::exchange(object_, other.release()));
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() {
    if (object_ != nullptr && !thread_is_ending()) Py_DECREF(object_);
  }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller, who now owns it.
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}

  PyObject* object_ = nullptr;
};

}  // namespace tamsorn::python

#endif  // TAMSORN_PYTHON_PY_REF_H_
