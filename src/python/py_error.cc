#include "python/py_error.h"

#include <optional>
#include <string>
#include <utility>

#include "python/thread_end.h"
#include "python/type_name.h"
#include "python/utf8.h"

namespace tamsorn::python {
namespace {

// The binding layer's exception for internal failures. It derives from
// BaseException so that `except Exception` does not swallow it. Made on
// first use and kept for the process.
PyObject* panic_exception_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = calling_python([] {
      return PyErr_NewExceptionWithDoc(
          "pyo3_runtime.PanicException",
          "The exception raised when the extension's own code fails "
          "internally.\n\nLike SystemExit, it derives from BaseException so "
          "that it is not caught by an `except Exception` clause.",
          PyExc_BaseException, nullptr);
    });
  }
  return type;
}

// str() of an exception object, the way it reads in another message.
std::string exception_text(PyObject* value) {
  CallerRef text(PyRef::steal_from([&] { return PyObject_Str(value); }));
  std::optional<std::string> utf8;
  if (text) utf8 = utf8_text(text.get());
  if (utf8) return *std::move(utf8);
  calling_python([&] { PyErr_WriteUnraisable(value); });
  std::string unprintable = "<unprintable ";
  unprintable += type_name(value);
  unprintable += " object>";
  return unprintable;
}

}  // namespace

PyError PyError::new_error(PyObject* type, std::string message) {
  return PyError(Made{type, std::move(message), PyRef()});
}

PyError PyError::fetch() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  return PyError(Fetched{PyRef::steal(type), PyRef::steal(value),
                         PyRef::steal(traceback)});
}

PyError PyError::panic(std::string message) {
  PyObject* type = panic_exception_type();
  if (type == nullptr) return fetch();
  return new_error(type, std::move(message));
}

PyError PyError::api_call_failed() {
  if (PyErr_Occurred()) calling_python([] { PyErr_Print(); });
  return panic("Python API call failed");
}

PyError PyError::caused_by(PyError cause) {
  PyRef cause_value = cause.into_value();
  if (!cause_value) return fetch();
  PyRef value = into_value();
  if (!value) return fetch();
  PyException_SetCause(value.get(), cause_value.release());
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value.get()));
  return PyError(Fetched{PyRef::borrow(type), std::move(value), PyRef()});
}

PyError PyError::name_argument(std::string_view name) {
  std::string prefix = "argument '";
  prefix += name;
  prefix += "': ";
  if (auto* made = std::get_if<Made>(&error_)) {
    if (made->type != PyExc_TypeError) return std::move(*this);
    made->message.insert(0, prefix);
    return std::move(*this);
  }
  auto& fetched = std::get<Fetched>(error_);
  if (fetched.type.get() != PyExc_TypeError) return std::move(*this);
  CallerRef value(into_value());  // the caller's, replaced: released here
  if (!value) return fetch();
  PyError named =
      new_error(PyExc_TypeError, prefix + exception_text(value.get()));
  std::get<Made>(named.error_).cause =
      PyRef::steal(PyException_GetCause(value.get()));
  return named;
}

PyRef PyError::into_value() {
  if (auto* made = std::get_if<Made>(&error_)) {
    // A message may quote bytes that are not UTF-8: SQLite's texts quote
    // names from the file as they are stored, the system's may be in
    // another encoding. Each invalid byte shows as U+FFFD, so that the
    // exception raised is still the one documented.
    PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(
        made->message.data(), static_cast<Py_ssize_t>(made->message.size()),
        "replace"));
    if (!message) return PyRef();
    PyRef value = PyRef::steal_from([&] {
      return PyObject_CallFunctionObjArgs(made->type, message.get(), nullptr);
    });
    if (value && made->cause) {
      PyException_SetCause(value.get(), made->cause.release());
    }
    return value;
  }
  auto& fetched = std::get<Fetched>(error_);
  PyObject* type = fetched.type.release();
  PyObject* value = fetched.value.release();
  PyObject* traceback = fetched.traceback.release();
  calling_python([&] { PyErr_NormalizeException(&type, &value, &traceback); });
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
}

void PyError::restore() {
  if (auto* fetched = std::get_if<Fetched>(&error_)) {
    PyErr_Restore(fetched->type.release(), fetched->value.release(),
                  fetched->traceback.release());
    return;
  }
  PyRef value = into_value();
  if (!value) return;  // the interpreter's own error (MemoryError) stands
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.get())),
                  value.get());
}

}  // namespace tamsorn::python
