#ifndef TAMSORN_PYTHON_TYPE_NAME_H_
#define TAMSORN_PYTHON_TYPE_NAME_H_

#include <Python.h>

#include <string>

namespace tamsorn::python {

// The `__qualname__` of `object`'s type, for error texts; a fixed text when
// it cannot be read.
std::string type_name(PyObject* object);

}  // namespace tamsorn::python

#endif  // TAMSORN_PYTHON_TYPE_NAME_H_
