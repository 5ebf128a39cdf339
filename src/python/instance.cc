/*
 * Keeps the class made at module initialisation and builds and ends its instances: the type's own
 * allocation and free slots handle the memory, the engine and borrow flag are constructed in place
 * after allocation, and the engine is destroyed before the memory is freed.
 */
#include "python/instance.h"

#include <memory>
#include <utility>

namespace tamsorn::python {
namespace {

PyTypeObject* the_class = nullptr;

template <typename Function>
Function type_slot(PyTypeObject* type, int slot) {
  return reinterpret_cast<Function>(PyType_GetSlot(type, slot));
}

}  // namespace

PyTypeObject* tamsorn_class() { return the_class; }

void remember_tamsorn_class(PyTypeObject* type) { the_class = type; }

PyResult<PyRef> new_instance(PyTypeObject* type, Tamsorn engine) {
  auto allocate = type_slot<allocfunc>(type, Py_tp_alloc);
  PyRef self = PyRef::steal(allocate(type, 0));
  if (!self) return std::unexpected(PyError::fetch());
  auto* instance = reinterpret_cast<Instance*>(self.get());
  // The union leaves engine unconstructed, so it is constructed in place rather than assigned to.
  std::construct_at(&instance->engine, std::move(engine));
  std::construct_at(&instance->borrow_flag);
  return self;
}

void destroy_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  std::destroy_at(&reinterpret_cast<Instance*>(self)->engine);
  type_slot<freefunc>(type, Py_tp_free)(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

}  // namespace tamsorn::python
