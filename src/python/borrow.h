#ifndef TAMSORN_PYTHON_BORROW_H_
#define TAMSORN_PYTHON_BORROW_H_

#include <Python.h>

#include <expected>
#include <type_traits>
#include <utility>

#include "core/tamsorn.h"
#include "python/conversions.h"
#include "python/instance.h"
#include "python/py_error.h"

namespace tamsorn::python {

// One call's hold on an instance's engine, shared (readers) or exclusive
// (writers), released when the Borrow goes: before the method entry raises
// the call's exception, so a failed call never leaves the instance held.
template <bool kExclusive>
class Borrow {
 public:
  using Engine = std::conditional_t<kExclusive, Tamsorn, const Tamsorn>;

  static PyResult<Borrow> take(PyObject* receiver) {
    if (!PyObject_TypeCheck(receiver, tamsorn_class())) {
      return std::unexpected(cannot_convert(receiver, "Tamsorn"));
    }
    auto* instance = reinterpret_cast<Instance*>(receiver);
    if constexpr (kExclusive) {
      if (!instance->borrow_flag.try_take()) {
        return std::unexpected(
            PyError::new_error(PyExc_RuntimeError, "Already borrowed"));
      }
    } else {
      if (!instance->borrow_flag.try_share()) {
        return std::unexpected(
            PyError::new_error(PyExc_RuntimeError, "Already mutably borrowed"));
      }
    }
    return Borrow(instance);
  }

  Borrow(Borrow&& other) noexcept
      : instance_(std::exchange(other.instance_, nullptr)) {}
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow() {
    if (instance_ == nullptr) return;
    if constexpr (kExclusive) {
      instance_->borrow_flag.give_back();
    } else {
      instance_->borrow_flag.unshare();
    }
  }

  Engine& engine() const { return instance_->engine; }

 private:
  explicit Borrow(Instance* instance) : instance_(instance) {}

  Instance* instance_;
};

using SharedBorrow = Borrow<false>;
using ExclusiveBorrow = Borrow<true>;

}  // namespace tamsorn::python

#endif  // TAMSORN_PYTHON_BORROW_H_
