#ifndef TAMSORN_PYTHON_METHOD_ENTRY_H_
#define TAMSORN_PYTHON_METHOD_ENTRY_H_

#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <string>
#include <utility>

#include "python/py_error.h"
#include "python/py_ref.h"
#include "python/thread_end.h"

namespace tamsorn::python {

// A panic's text. Out of memory even for that, the process ends here, as
// it would on any exception that the trap cannot turn into a Python one.
inline std::string panic_text(const char* text) noexcept { return text; }

// The panic trap: a C++ exception leaving the body (std::bad_alloc, an
// internal failure of the engine) unwinds it, releasing what it holds, and
// becomes pyo3_runtime.PanicException rather than crossing into the
// interpreter. The unwind of a thread that the interpreter ends is no
// failure of the body and passes on (see thread_end.h).
template <typename Body>
TAMSORN_HANDLES_FORCED_UNWIND PyResult<PyRef> run_trapped(Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const abi::__forced_unwind&) {
    note_thread_ending();
    throw;
  } catch (const std::exception& failure) {
    return std::unexpected(PyError::panic(panic_text(failure.what())));
  } catch (...) {
    return std::unexpected(PyError::panic(panic_text("panic from C++ code")));
  }
}

// What every entry from the interpreter does around a body: the body runs
// with the interpreter lock held and returns its new reference or its
// error; the error becomes the interpreter's current exception only after
// the body has returned, so its borrow is already released.
//
// Not noexcept, so that a thread's forced unwind can leave through it; no
// other exception does.
template <typename Body>
PyObject* enter(Body&& body) {
  PyResult<PyRef> result = run_trapped(std::forward<Body>(body));
  if (result) return result->release();
  result.error().restore();
  return nullptr;
}

}  // namespace tamsorn::python

#endif  // TAMSORN_PYTHON_METHOD_ENTRY_H_
