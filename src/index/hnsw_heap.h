#ifndef TAMSORN_INDEX_HNSW_HEAP_H_
#define TAMSORN_INDEX_HNSW_HEAP_H_

#include <cstddef>
#include <utility>
#include <vector>

namespace tamsorn {

// A binary heap whose top is the item that `Before` ranks first, kept in a
// vector that the caller lends it, so that storage can serve one heap after
// another without being allocated again.
//
// The graph index orders pairs by metric value and lets a NaN value tie
// with anything, so its orders need not be transitive. The standard heap
// algorithms require a strict weak order; this one only asks `Before` which
// of two items goes up, never relies on the answers being consistent, and
// never indexes outside its items.
template <class T, class Before>
class Heap {
 public:
  // Starts empty: clears `items`, which must outlive the heap.
  Heap(Before before, std::vector<T>& items)
      : before_(std::move(before)), items_(items) {
    items_.clear();
  }

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  const T& top() const { return items_.front(); }

  void push(T item) {
    items_.push_back(std::move(item));
    std::size_t child = items_.size() - 1;
    while (child > 0) {
      std::size_t parent = (child - 1) / 2;
      if (!before_(items_[child], items_[parent])) break;
      std::swap(items_[child], items_[parent]);
      child = parent;
    }
  }

  T pop() {
    T first = std::move(items_.front());
    items_.front() = std::move(items_.back());
    items_.pop_back();
    std::size_t parent = 0;
    for (;;) {
      std::size_t best = parent;
      for (std::size_t child = 2 * parent + 1;
           child <= 2 * parent + 2 && child < items_.size(); ++child) {
        if (before_(items_[child], items_[best])) best = child;
      }
      if (best == parent) break;
      std::swap(items_[parent], items_[best]);
      parent = best;
    }
    return first;
  }

 private:
  Before before_;
  std::vector<T>& items_;
};

}  // namespace tamsorn

#endif  // TAMSORN_INDEX_HNSW_HEAP_H_
