/*
 * Binds a call's positional tuple and keyword dict to a fixed list of named parameters, one slot
 * per name, and raises TypeErrors when the call does not fit. bind_arguments fills the slots in
 * order: positionals first, then keywords matched by UTF-8 name, then a check that every required
 * slot is set. A slot left unset stays null. The typed accessors convert one slot each and,
 * through named, attach that parameter's name to a failed conversion's error.
 */
#include "python/arguments.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/conversions.h"
#include "python/py_ref.h"
#include "python/utf8.h"

namespace tamsorn::python {
namespace {

PyError type_error(std::string message) {
  return PyError::new_error(PyExc_TypeError, std::move(message));
}

// With required 1, three names and four given, the message reads "f takes from 1 to 3 positional
// arguments but 4 were given"; the "from ... to" part is dropped when every parameter is required.
PyError too_many_positional(const Parameters& parameters, std::size_t given) {
  std::string message(parameters.full_name);
  message += " takes ";
  if (parameters.required < parameters.names.size()) {
    message += "from " + std::to_string(parameters.required) + " to ";
  }
  message += std::to_string(parameters.names.size()) +
             " positional arguments but " + std::to_string(given) +
             (given == 1 ? " was" : " were") + " given";
  return type_error(std::move(message));
}

PyError missing_required(const Parameters& parameters,
                         const std::vector<std::string_view>& missing) {
  std::string message(parameters.full_name);
  message += " missing " + std::to_string(missing.size()) +
             " required positional " +
             (missing.size() == 1 ? "argument" : "arguments") + ": ";
  // Two names join as 'a' and 'b'; three as 'a', 'b', and 'c'. The comma is added only when more
  // than two are missing.
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i != 0) {
      if (missing.size() > 2) message += ',';
      message += i + 1 == missing.size() ? " and " : " ";
    }
    message += '\'';
    message += missing[i];
    message += '\'';
  }
  return type_error(std::move(message));
}

// A keyword's name for a message; a name that is no valid UTF-8 shows its
// unencodable characters as '?'.
std::string printable_name(PyObject* keyword) {
  PyRef bytes =
      PyRef::steal(PyUnicode_AsEncodedString(keyword, "utf-8", "replace"));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (bytes && PyBytes_AsStringAndSize(bytes.get(), &data, &size) == 0) {
    return std::string(data, static_cast<std::size_t>(size));
  }
  // A failed encoding leaves a Python error pending; it is cleared so it does not stand beside the
  // TypeError this name goes into.
  PyErr_Clear();
  return "?";
}

// The parameter named by `keyword`, compared as UTF-8 bytes; nothing when
// no parameter has that name or the name cannot be encoded.
std::optional<std::size_t> parameter_named(const Parameters& parameters,
                                           PyObject* keyword) {
  std::optional<std::string> name;
  if (PyUnicode_Check(keyword)) name = utf8_text(keyword);
  // A non-string keyword and a name that fails to convert both end here; clearing drops any error
  // the conversion set, so the caller reports an unexpected keyword instead.
  if (!name) {
    PyErr_Clear();
    return std::nullopt;
  }
  for (std::size_t i = 0; i < parameters.names.size(); ++i) {
    if (parameters.names[i] == *name) return i;
  }
  return std::nullopt;
}

}  // namespace

PyResult<BoundArguments> bind_arguments(const Parameters& parameters,
                                        PyObject* args, PyObject* kwargs) {
  BoundArguments bound(parameters);
  auto positional = static_cast<std::size_t>(PyTuple_Size(args));
  if (positional > parameters.names.size()) {
    return std::unexpected(too_many_positional(parameters, positional));
  }
  for (std::size_t i = 0; i < positional; ++i) {
    // PyTuple_GetItem returns borrowed references, and the slots take none of their own.
    bound.values_[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
  }

  Py_ssize_t position = 0;
  PyObject* keyword = nullptr;
  PyObject* value = nullptr;
  // kwargs is null when the call passes no keywords.
  while (kwargs != nullptr &&
         PyDict_Next(kwargs, &position, &keyword, &value)) {
    std::optional<std::size_t> i = parameter_named(parameters, keyword);
    if (!i) {
      return std::unexpected(
          type_error(std::string(parameters.full_name) +
                     " got an unexpected keyword argument '" +
                     printable_name(keyword) + "'"));
    }
    // Dict keys are distinct, so a filled slot here was set positionally, as with f(1, a=2) where
    // a is the first parameter.
    if (bound.values_[*i] != nullptr) {
      return std::unexpected(type_error(std::string(parameters.full_name) +
                                        " got multiple values for argument '" +
                                        std::string(parameters.names[*i]) +
                                        "'"));
    }
    bound.values_[*i] = value;
  }

  std::vector<std::string_view> missing;
  // Slots below positional are already filled, and only the first required names must be set; with
  // two required, f(b=1) reports 'a' missing.
  for (std::size_t i = positional; i < parameters.required; ++i) {
    if (bound.values_[i] == nullptr) missing.push_back(parameters.names[i]);
  }
  if (!missing.empty()) {
    return std::unexpected(missing_required(parameters, missing));
  }
  return bound;
}

template <typename T>
PyResult<T> BoundArguments::named(std::size_t i, PyResult<T> converted) const {
  // A failed conversion is passed through name_argument with the parameter's name, so its message
  // can say which argument was wrong.
  if (converted) return converted;
  return std::unexpected(
      converted.error().name_argument(parameters_->names[i]));
}

PyResult<std::string> BoundArguments::text(std::size_t i) const {
  return named(i, to_text(values_[i]));
}

PyResult<std::optional<std::string>> BoundArguments::optional_text(
    std::size_t i) const {
  return named(i, to_optional_text(values_[i]));
}

PyResult<std::vector<float>> BoundArguments::floats(std::size_t i) const {
  return named(i, to_floats(values_[i]));
}

PyResult<std::uint64_t> BoundArguments::count(std::size_t i) const {
  return named(i, to_count(values_[i]));
}

}  // namespace tamsorn::python
