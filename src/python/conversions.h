#ifndef TAMSORN_PYTHON_CONVERSIONS_H_
#define TAMSORN_PYTHON_CONVERSIONS_H_

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/py_error.h"

namespace tamsorn::python {

// Conversions of one argument into the value the engine takes. A failure
// does not name the argument yet; BoundArguments does that.

// A str (or subclass) as UTF-8 text. Neither bytes nor path objects.
PyResult<std::string> to_text(PyObject* object);

// Nothing for a missing argument (null) or None; otherwise as to_text.
PyResult<std::optional<std::string>> to_optional_text(PyObject* object);

// Any sequence but a str, iterated, each item through the interpreter's
// float conversion and narrowed to the nearest 32-bit float.
PyResult<std::vector<float>> to_floats(PyObject* object);

// An int (or anything with __index__) from 0 to 2**64 - 1.
PyResult<std::uint64_t> to_count(PyObject* object);

// TypeError "'<type>' object cannot be converted to '<target>'".
PyError cannot_convert(PyObject* object, std::string_view target);

}  // namespace tamsorn::python

#endif  // TAMSORN_PYTHON_CONVERSIONS_H_
