#ifndef TAMSORN_PYTHON_UTF8_H_
#define TAMSORN_PYTHON_UTF8_H_

#include <Python.h>

#include <optional>
#include <string>

namespace tamsorn::python {

// A copy of the UTF-8 encoding of `text`, a str. Nothing, with the
// interpreter's error set, when it cannot be encoded (a lone surrogate gives
// UnicodeEncodeError).
std::optional<std::string> utf8_text(PyObject* text);

}  // namespace tamsorn::python

#endif  // TAMSORN_PYTHON_UTF8_H_
