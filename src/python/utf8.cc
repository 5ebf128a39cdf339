#include "python/utf8.h"

#include <optional>
#include <string>

#include "python/py_ref.h"

namespace tamsorn::python {

std::optional<std::string> utf8_text(PyObject* text) {
  // The stable ABI of 3.8 has no direct view of a str's UTF-8 form, so the
  // text goes through a bytes object.
  PyRef bytes = PyRef::steal(PyUnicode_AsUTF8String(text));
  if (!bytes) return std::nullopt;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) {
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace tamsorn::python
