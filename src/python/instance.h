#ifndef TAMSORN_PYTHON_INSTANCE_H_
#define TAMSORN_PYTHON_INSTANCE_H_

#include <Python.h>

#include "core/tamsorn.h"
#include "python/borrow_flag.h"
#include "python/py_error.h"
#include "python/py_ref.h"

namespace tamsorn::python {

// The memory of one instance of the Python class Tamsorn: the object header,
// the engine, the borrow flag. The interpreter allocates it; `new_instance`
// constructs the fields and `destroy_instance` ends them.
struct Instance {
  PyObject header;
  union {
    Tamsorn engine;  // alive from new_instance to destroy_instance
  };
  BorrowFlag borrow_flag;
};

// The class, once made (null before), kept for the process.
PyTypeObject* tamsorn_class();
void remember_tamsorn_class(PyTypeObject* type);

// A new instance of `type` that owns `engine`. When the interpreter cannot
// allocate it, the engine is released at once, closing its file.
PyResult<PyRef> new_instance(PyTypeObject* type, Tamsorn engine);

// The destruction slot: releases the engine (closing the file and its lock)
// and frees the object.
void destroy_instance(PyObject* self);

}  // namespace tamsorn::python

#endif  // TAMSORN_PYTHON_INSTANCE_H_
