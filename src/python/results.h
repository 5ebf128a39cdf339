#ifndef TAMSORN_PYTHON_RESULTS_H_
#define TAMSORN_PYTHON_RESULTS_H_

#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "python/py_error.h"
#include "python/py_ref.h"

namespace tamsorn::python {

// The Python objects a method returns. When the interpreter cannot make
// one, the call fails as an internal failure and nothing partial escapes.

PyResult<PyRef> new_none();
PyResult<PyRef> new_text(std::string_view text);
// None for nothing.
PyResult<PyRef> new_optional_text(const std::optional<std::string>& text);
PyResult<PyRef> new_float(double value);

// A tuple that takes over `items`.
PyResult<PyRef> new_tuple(std::span<PyRef> items);

// A list with one item per row, made by `make_item(row)` in row order as
// the list is filled.
template <typename Row, typename MakeItem>
PyResult<PyRef> new_list(std::span<Row> rows, MakeItem make_item) {
  PyRef list = PyRef::steal_from(
      [&] { return PyList_New(static_cast<Py_ssize_t>(rows.size())); });
  if (!list) return std::unexpected(PyError::api_call_failed());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    PyResult<PyRef> item = make_item(rows[i]);
    TAMSORN_RETURN_IF_ERROR(item);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

}  // namespace tamsorn::python

#endif  // TAMSORN_PYTHON_RESULTS_H_
