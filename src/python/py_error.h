#ifndef TAMSORN_PYTHON_PY_ERROR_H_
#define TAMSORN_PYTHON_PY_ERROR_H_

#include <Python.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "python/py_ref.h"

namespace tamsorn::python {

// A Python exception that a call has decided to raise, held as a value until
// the call has released its borrow. Only then does the method entry make it
// the interpreter's current exception (`restore`).
//
// Each operation below but the factories consumes the error it is called on.
//
// It is either one of this module's own (a type and a message, whose
// exception object is made only when it is raised, so that its `args` hold
// the message alone) or one the interpreter raised, taken as it is.
class PyError {
 public:
  // An exception of `type`, one of the interpreter's exception types or the
  // panic type, which all live as long as the process. The message is
  // UTF-8; bytes that are not show as U+FFFD.
  static PyError new_error(PyObject* type, std::string message);
  // Takes the interpreter's current exception, which must be set.
  static PyError fetch();
  // An internal failure, raised as pyo3_runtime.PanicException.
  static PyError panic(std::string message);
  // The interpreter could not make a result object: its error is printed
  // and the call fails as an internal failure.
  static PyError api_call_failed();

  // Sets the exception's cause (`__cause__`) to `cause`'s exception object.
  PyError caused_by(PyError cause);

  // A failure of exactly TypeError becomes a new TypeError whose text names
  // the argument, with the old one's cause; every other exception,
  // subclasses of TypeError included, passes unchanged.
  PyError name_argument(std::string_view name);

  // Makes this the interpreter's current exception.
  void restore();

 private:
  struct Made {
    PyObject* type;
    std::string message;
    PyRef cause;
  };
  struct Fetched {
    PyRef type;
    PyRef value;
    PyRef traceback;
  };

  explicit PyError(Made made) : error_(std::move(made)) {}
  explicit PyError(Fetched fetched) : error_(std::move(fetched)) {}

  // The exception object, made now when it does not exist yet; null (with
  // the interpreter's error set) when it cannot be made.
  PyRef into_value();

  std::variant<Made, Fetched> error_;
};

template <typename T>
using PyResult = std::expected<T, PyError>;

// Leaves the enclosing function with the error of `result`, if it holds one.
#define TAMSORN_RETURN_IF_ERROR(result) \
  if (!(result)) return std::unexpected(std::move((result).error()))

}  // namespace tamsorn::python

#endif  // TAMSORN_PYTHON_PY_ERROR_H_
