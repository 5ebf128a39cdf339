#ifndef TAMSORN_PYTHON_BORROW_FLAG_H_
#define TAMSORN_PYTHON_BORROW_FLAG_H_

#include <atomic>
#include <cstddef>

namespace tamsorn::python {

// Guards one instance against overlapping calls: Python code run inside a
// call (an item's __float__, a finalizer) may call the same instance again.
// 0 is free, all bits set is one exclusive holder, anything else counts the
// shared holders. A conflict is refused at once; nothing ever waits.
class BorrowFlag {
 public:
  bool try_share() {
    std::size_t seen = flag_.load(std::memory_order_relaxed);
    do {
      if (seen == kExclusive) return false;
    } while (!flag_.compare_exchange_weak(
        seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return true;
  }
  void unshare() { flag_.fetch_sub(1, std::memory_order_release); }

  bool try_take() {
    std::size_t free = 0;
    return flag_.compare_exchange_strong(
        free, kExclusive, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void give_back() { flag_.store(0, std::memory_order_release); }

 private:
  static constexpr std::size_t kExclusive = ~std::size_t{0};

  std::atomic<std::size_t> flag_{0};
};

}  // namespace tamsorn::python

#endif  // TAMSORN_PYTHON_BORROW_FLAG_H_
