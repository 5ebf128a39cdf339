/*
 * Reads the qualified name of an object's type for error texts, with a fixed text as fallback.
 */
#include "python/type_name.h"

#include <optional>
#include <string>

#include "python/py_ref.h"
#include "python/thread_end.h"
#include "python/utf8.h"

namespace tamsorn::python {

std::string type_name(PyObject* object) {
  // A metaclass may answer anything, even raise.
  CallerRef name(PyRef::steal_from([&] {
    return PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)),
                                  "__qualname__");
  }));
  std::optional<std::string> text;
  if (name && PyUnicode_Check(name.get())) text = utf8_text(name.get());
  if (text) return *std::move(text);
  // Clears whatever error the lookup or the encoding left, so that it does not outlive this
  // fallback.
  calling_python([] { PyErr_Clear(); });
  return "<failed to extract type name>";
}

}  // namespace tamsorn::python
