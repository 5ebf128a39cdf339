#ifndef TAMSORN_PYTHON_ARGUMENTS_H_
#define TAMSORN_PYTHON_ARGUMENTS_H_

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "python/py_error.h"

namespace tamsorn::python {

inline constexpr std::size_t kMostParameters = 3;

// What a callable takes. Every parameter may be given by position or by
// keyword; the first `required` ones must be given.
struct Parameters {
  std::string_view full_name;  // "Tamsorn.insert()", as the texts show it
  std::span<const std::string_view> names;
  std::size_t required;
};

// A call's arguments matched to a callable's parameters (borrowed from the
// call). Each conversion names its parameter when it fails with exactly
// TypeError.
class BoundArguments {
 public:
  PyResult<std::string> text(std::size_t i) const;
  PyResult<std::optional<std::string>> optional_text(std::size_t i) const;
  PyResult<std::vector<float>> floats(std::size_t i) const;
  PyResult<std::uint64_t> count(std::size_t i) const;

 private:
  friend PyResult<BoundArguments> bind_arguments(const Parameters&, PyObject*,
                                                 PyObject*);
  explicit BoundArguments(const Parameters& parameters)
      : parameters_(&parameters) {}

  template <typename T>
  PyResult<T> named(std::size_t i, PyResult<T> converted) const;

  const Parameters* parameters_;
  std::array<PyObject*, kMostParameters> values_{};  // null: not given
};

// Matches positional `args` (a tuple) and keyword `kwargs` (a dict, or
// null) to `parameters`, looking only at their number and names. Reports,
// in this order, too many positional arguments, the first bad keyword in
// call order, and the missing required parameters.
PyResult<BoundArguments> bind_arguments(const Parameters& parameters,
                                        PyObject* args, PyObject* kwargs);

}  // namespace tamsorn::python

#endif  // TAMSORN_PYTHON_ARGUMENTS_H_
