#ifndef TAMSORN_PYTHON_METHODS_H_
#define TAMSORN_PYTHON_METHODS_H_

#include <Python.h>

#include "python/py_error.h"
#include "python/py_ref.h"

namespace tamsorn::python {

// The bodies of the class's constructor and methods, run by the method
// entry. Each returns a new reference or the exception to raise.

// Tamsorn(path): opens the database file before the instance exists.
PyResult<PyRef> construct(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// insert(id, vector, metadata=None) -> None
PyResult<PyRef> insert(PyObject* self, PyObject* args, PyObject* kwargs);
// delete(id) -> None, also for an id that is not stored
PyResult<PyRef> delete_(PyObject* self, PyObject* args, PyObject* kwargs);
// get(id) -> metadata text of the newest record with id, or None
PyResult<PyRef> get(PyObject* self, PyObject* args, PyObject* kwargs);
// search(query, k) -> [(id, score, metadata text or None)], best first
PyResult<PyRef> search(PyObject* self, PyObject* args, PyObject* kwargs);
// get_all() -> [(id, metadata text or None)], in list order
PyResult<PyRef> get_all(PyObject* self);

}  // namespace tamsorn::python

#endif  // TAMSORN_PYTHON_METHODS_H_
