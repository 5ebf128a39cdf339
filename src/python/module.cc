// The extension module `tamsorn`: its initialisation entry and the class
// Tamsorn made from a type specification.

#include <Python.h>

#include <optional>
#include <utility>

#include "python/instance.h"
#include "python/method_entry.h"
#include "python/methods.h"
#include "python/py_error.h"
#include "python/py_ref.h"

namespace tamsorn::python {
namespace {

using BodyWithArguments = PyResult<PyRef> (*)(PyObject*, PyObject*, PyObject*);

template <BodyWithArguments Body>
PyObject* with_arguments(PyObject* self, PyObject* args, PyObject* kwargs) {
  return enter([&] { return Body(self, args, kwargs); });
}

PyObject* without_arguments(PyObject* self, PyObject*) {
  return enter([&] { return get_all(self); });
}

PyObject* new_tamsorn(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return enter([&] { return construct(type, args, kwargs); });
}

// The method table stores every entry as a two-argument function; the
// calling flags tell the interpreter the real signature.
template <typename Function>
PyCFunction as_method(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

constexpr int kWithArguments = METH_VARARGS | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"insert", as_method(with_arguments<insert>), kWithArguments,
     "insert($self, id, vector, metadata=None)\n--\n\n"},
    {"search", as_method(with_arguments<search>), kWithArguments,
     "search($self, query, k)\n--\n\n"},
    {"get", as_method(with_arguments<get>), kWithArguments,
     "get($self, id)\n--\n\n"},
    {"get_all", as_method(without_arguments), METH_NOARGS,
     "get_all($self)\n--\n\n"},
    {"delete", as_method(with_arguments<delete_>), kWithArguments,
     "delete($self, id)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The class name, its text signature, "\n--\n\n" and the (empty) docstring:
// the interpreter reads the signature from the front of the doc.
char class_doc[] = "Tamsorn(path)\n--\n\n";

PyType_Slot class_slots[] = {
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_new, reinterpret_cast<void*>(new_tamsorn)},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_instance)},
    {Py_tp_doc, class_doc},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Default flags alone: no subclassing, no instance dictionary or weak
// references, and nothing for the cyclic collector to track.
PyType_Spec class_spec = {
    .name = "Tamsorn",
    .basicsize = sizeof(Instance),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = class_slots,
};

// The interpreter warns (DeprecationWarning) about a type whose name has no
// module in front; the class keeps its bare name and gets its __module__
// right after, so that warning is silenced while it is made.
PyResult<PyTypeObject*> make_class() {
  PyRef warnings =
      PyRef::steal_from([] { return PyImport_ImportModule("warnings"); });
  if (!warnings) return std::unexpected(PyError::fetch());
  PyRef guard = PyRef::steal_from([&] {
    return PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr);
  });
  if (!guard) return std::unexpected(PyError::fetch());
  PyRef entered = PyRef::steal_from([&] {
    return PyObject_CallMethod(guard.get(), "__enter__", nullptr);
  });
  if (!entered) return std::unexpected(PyError::fetch());
  PyRef ignored = PyRef::steal_from([&] {
    return PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore",
                               PyExc_DeprecationWarning);
  });
  PyRef type;
  if (ignored) {
    type = PyRef::steal_from([] { return PyType_FromSpec(&class_spec); });
  }
  std::optional<PyError> failure;
  if (!type) failure = PyError::fetch();
  PyRef exited = PyRef::steal_from([&] {
    return PyObject_CallMethod(guard.get(), "__exit__", "OOO", Py_None,
                               Py_None, Py_None);
  });
  if (failure) return std::unexpected(*std::move(failure));
  if (!exited) return std::unexpected(PyError::fetch());
  PyRef module_name = PyRef::steal(PyUnicode_FromString("tamsorn"));
  if (!module_name || PyObject_SetAttrString(type.get(), "__module__",
                                             module_name.get()) != 0) {
    return std::unexpected(PyError::fetch());
  }
  return reinterpret_cast<PyTypeObject*>(type.release());
}

PyResult<PyRef> add_class(PyObject* module) {
  if (tamsorn_class() == nullptr) {
    PyResult<PyTypeObject*> made = make_class();
    if (!made) {
      return std::unexpected(
          PyError::new_error(PyExc_RuntimeError,
                             "An error occurred while initializing class "
                             "Tamsorn")
              .caused_by(std::move(made.error())));
    }
    remember_tamsorn_class(*made);
  }
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      return std::unexpected(PyError::fetch());
    }
    PyErr_Clear();
    all = PyRef::steal_from([] { return PyList_New(0); });
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) {
      return std::unexpected(PyError::fetch());
    }
  }
  PyRef name = PyRef::steal(PyUnicode_FromString("Tamsorn"));
  if (!name || PyList_Append(all.get(), name.get()) != 0 ||
      PyObject_SetAttrString(module, "Tamsorn",
                             reinterpret_cast<PyObject*>(tamsorn_class())) !=
          0) {
    return std::unexpected(PyError::fetch());
  }
  return PyRef::borrow(module);
}

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tamsorn",
    .m_doc = "",  // __doc__ is an empty str, not None
    .m_size = 0,  // no per-module state
    .m_methods = nullptr,
    .m_slots = nullptr,  // single-phase initialisation
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

// The module, once initialised; kept for the process.
PyObject* the_module = nullptr;

PyResult<PyRef> initialise() {
  if (the_module != nullptr) {
    return std::unexpected(PyError::new_error(
        PyExc_ImportError,
        "PyO3 modules compiled for CPython 3.8 or older may only be "
        "initialized once per interpreter process"));
  }
  PyRef module = PyRef::steal(PyModule_Create(&module_definition));
  if (!module) return std::unexpected(PyError::fetch());
  PyResult<PyRef> added = add_class(module.get());
  TAMSORN_RETURN_IF_ERROR(added);
  the_module = PyRef::borrow(module.get()).release();
  return module;
}

}  // namespace
}  // namespace tamsorn::python

PyMODINIT_FUNC PyInit_tamsorn() {
  return tamsorn::python::enter(tamsorn::python::initialise);
}
