#include "python/conversions.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/py_ref.h"
#include "python/thread_end.h"
#include "python/type_name.h"
#include "python/utf8.h"

namespace tamsorn::python {
namespace {

// A sequence's length only sizes the first allocation, and a sequence may
// claim any length it likes; beyond this many items the vector grows as the
// items actually arrive.
constexpr std::size_t kMostItemsReserved = std::size_t{1} << 20;

void reserve_for(PyObject* sequence, std::vector<float>& values) {
  Py_ssize_t length =
      calling_python([&] { return PySequence_Size(sequence); });
  if (length < 0) {
    // No length: nothing reserved. The error may hold objects of the
    // caller's, whose release may run its code.
    calling_python([] { PyErr_Clear(); });
    return;
  }
  values.reserve(
      std::min(static_cast<std::size_t>(length), kMostItemsReserved));
}

// IEEE 754 narrowing, nearest value with ties to even: a magnitude beyond
// the 32-bit range becomes the infinity of its sign, and NaN stays NaN.
float narrow(double value) { return static_cast<float>(value); }

// The number `item` stands for, or nothing with the Python error set.
std::optional<double> item_value(PyObject* item) {
  double value = calling_python([&] { return PyFloat_AsDouble(item); });
  if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
  return value;
}

// A list, the usual vector, is read by index, as its own iterator would,
// without an iterator object. Reading a float item runs no Python code, so
// the list stays as it is and the item needs no reference of its own. Any
// other item's __float__ or __index__ could change the list, even drop the
// item from it: that item is held meanwhile, and the length read again.
PyResult<std::vector<float>> list_floats(PyObject* list) {
  std::vector<float> values;
  reserve_for(list, values);
  Py_ssize_t size = PyList_Size(list);
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PyList_GetItem(list, i);  // borrowed
    std::optional<double> value;
    if (PyFloat_CheckExact(item)) {
      value = item_value(item);
    } else {
      CallerRef held(PyRef::borrow(item));
      value = item_value(held.get());
      size = PyList_Size(list);
    }
    if (!value) return std::unexpected(PyError::fetch());
    values.push_back(narrow(*value));
  }
  return values;
}

}  // namespace

PyError cannot_convert(PyObject* object, std::string_view target) {
  std::string message = "'";
  message += type_name(object);
  message += "' object cannot be converted to '";
  message += target;
  message += '\'';
  return PyError::new_error(PyExc_TypeError, std::move(message));
}

PyResult<std::string> to_text(PyObject* object) {
  if (!PyUnicode_Check(object)) {
    return std::unexpected(cannot_convert(object, "PyString"));
  }
  std::optional<std::string> text = utf8_text(object);
  if (!text) return std::unexpected(PyError::fetch());
  return *std::move(text);
}

PyResult<std::optional<std::string>> to_optional_text(PyObject* object) {
  if (object == nullptr || object == Py_None) return std::nullopt;
  return to_text(object);
}

PyResult<std::vector<float>> to_floats(PyObject* object) {
  // A str is a sequence of one-character strs; taking it item by item would
  // only fail later with a less helpful text.
  if (PyUnicode_Check(object)) {
    return std::unexpected(
        PyError::new_error(PyExc_TypeError, "Can't extract `str` to `Vec`"));
  }
  if (!PySequence_Check(object)) {
    return std::unexpected(cannot_convert(object, "Sequence"));
  }
  if (PyList_CheckExact(object)) return list_floats(object);
  std::vector<float> values;
  reserve_for(object, values);
  CallerRef iterator(
      PyRef::steal_from([&] { return PyObject_GetIter(object); }));
  if (!iterator) return std::unexpected(PyError::fetch());
  auto next_item = [&] {
    return CallerRef(
        PyRef::steal_from([&] { return PyIter_Next(iterator.get()); }));
  };
  while (CallerRef item = next_item()) {
    std::optional<double> value = item_value(item.get());
    if (!value) return std::unexpected(PyError::fetch());
    values.push_back(narrow(*value));
  }
  if (PyErr_Occurred()) return std::unexpected(PyError::fetch());
  return values;
}

PyResult<std::uint64_t> to_count(PyObject* object) {
  // Up to 3.9, __index__ may return a new object of a subclass of int.
  CallerRef integer(
      PyLong_Check(object)
          ? PyRef::borrow(object)
          : PyRef::steal_from([&] { return PyNumber_Index(object); }));
  if (!integer) return std::unexpected(PyError::fetch());
  unsigned long long value = PyLong_AsUnsignedLongLong(integer.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return std::unexpected(PyError::fetch());  // OverflowError, unchanged
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace tamsorn::python
