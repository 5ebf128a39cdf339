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

  // Both operations move the item in hand through a hole instead of swapping
  // it down the path, but ask `Before` the same questions in the same order
  // as swapping would, so the items end in the same places.
  void push(T item) {
    items_.push_back(item);
    T* const items = items_.data();
    std::size_t child = items_.size() - 1;
    while (child > 0) {
      const std::size_t parent = (child - 1) / 2;
      if (!before_(item, items[parent])) break;
      items[child] = std::move(items[parent]);
      child = parent;
    }
    items[child] = std::move(item);
  }

  T pop() {
    T first = std::move(items_.front());
    T last = std::move(items_.back());
    items_.pop_back();
    T* const items = items_.data();
    const std::size_t count = items_.size();
    if (count == 0) return first;
    // `last` sits, in effect, at `parent`; it goes down while a child ranks
    // before it, to the child that ranks first.
    std::size_t parent = 0;
    for (;;) {
      const std::size_t left = 2 * parent + 1;
      if (left >= count) break;
      std::size_t best = parent;
      const T* best_item = &last;
      if (before_(items[left], last)) {
        best = left;
        best_item = &items[left];
      }
      if (left + 1 < count && before_(items[left + 1], *best_item)) {
        best = left + 1;
      }
      if (best == parent) break;
      items[parent] = std::move(items[best]);
      parent = best;
    }
    items[parent] = std::move(last);
    return first;
  }

 private:
  Before before_;
  std::vector<T>& items_;
};

}  // namespace tamsorn

#endif  // TAMSORN_INDEX_HNSW_HEAP_H_
