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
// thread_end.h). Its release must run no Python code, as the destructor is
// noexcept: a reference that may be the last one to an object of the
// caller's is handed on, or released by a CallerRef.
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

// A reference that may be the last one to an object of the caller's (an
// item or an iterator that the caller's methods made, an exception that its
// code raised), so that releasing it may run the caller's Python code: a
// __del__, a generator's finally, a weakref callback. That code may end the
// thread, whose unwind must then leave through the destructor, which is
// therefore not noexcept. The noexcept destructors of std::expected,
// std::optional and std::variant would end the process there instead, so a
// CallerRef does not move: it lives and goes in the scope that made it.
class CallerRef {
 public:
  explicit CallerRef(PyRef ref) : ref_(std::move(ref)) {}
  CallerRef(const CallerRef&) = delete;
  CallerRef& operator=(const CallerRef&) = delete;
  ~CallerRef() noexcept(false) {
    PyObject* object = ref_.release();
    if (object != nullptr && !thread_is_ending()) {
      calling_python([&] { Py_DECREF(object); });
    }
  }

  PyObject* get() const { return ref_.get(); }
  explicit operator bool() const { return static_cast<bool>(ref_); }

 private:
  PyRef ref_;
};

}  // namespace tamsorn::python

#endif  // TAMSORN_PYTHON_PY_REF_H_
