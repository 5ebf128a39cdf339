#ifndef TAMSORN_PYTHON_METHOD_ENTRY_H_
#define TAMSORN_PYTHON_METHOD_ENTRY_H_

#include <Python.h>

#include <exception>
#include <utility>

#include "python/py_error.h"
#include "python/py_ref.h"

namespace tamsorn::python {

// What every entry from the interpreter does around a body: the body runs
// with the interpreter lock held and returns its new reference or its
// error; the error becomes the interpreter's current exception only after
// the body has returned, so its borrow is already released.
//
// The panic trap: a C++ exception leaving the body (std::bad_alloc, an
// internal failure of the engine) unwinds it, releasing what it holds, and
// is raised as pyo3_runtime.PanicException rather than crossing into the
// interpreter.
template <typename Body>
PyObject* enter(Body&& body) noexcept {
  PyResult<PyRef> result = [&]() -> PyResult<PyRef> {
    try {
      return std::forward<Body>(body)();
    } catch (const std::exception& failure) {
      return std::unexpected(PyError::panic(failure.what()));
    } catch (...) {
      return std::unexpected(PyError::panic("panic from C++ code"));
    }
  }();
  if (result) return result->release();
  result.error().restore();
  return nullptr;
}

}  // namespace tamsorn::python

#endif  // TAMSORN_PYTHON_METHOD_ENTRY_H_
