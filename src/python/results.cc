/*
 * Builds the Python objects a method returns. Each new reference goes into a PyRef, and a null
 * result from the interpreter becomes an internal-failure PyError.
 */
#include "python/results.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamsorn::python {
namespace {

// A null object means the interpreter failed; api_call_failed prints its error and turns it into
// the panic exception.
PyResult<PyRef> made(PyObject* object) {
  if (object == nullptr) return std::unexpected(PyError::api_call_failed());
  return PyRef::steal(object);
}

}  // namespace

PyResult<PyRef> new_none() { return PyRef::borrow(Py_None); }

PyResult<PyRef> new_text(std::string_view text) {
  return made(PyUnicode_FromStringAndSize(
      text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyResult<PyRef> new_optional_text(const std::optional<std::string>& text) {
  return text ? new_text(*text) : new_none();
}

PyResult<PyRef> new_float(double value) {
  return made(PyFloat_FromDouble(value));
}

PyResult<PyRef> new_tuple(std::span<PyRef> items) {
  PyResult<PyRef> tuple = made(calling_python(
      [&] { return PyTuple_New(static_cast<Py_ssize_t>(items.size())); }));
  TAMSORN_RETURN_IF_ERROR(tuple);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // PyTuple_SetItem takes over each reference, so each item is released from its PyRef; if the
    // tuple cannot be made, the items stay in the caller's PyRefs.
    PyTuple_SetItem(tuple->get(), static_cast<Py_ssize_t>(i),
                    items[i].release());
  }
  return tuple;
}

}  // namespace tamsorn::python
