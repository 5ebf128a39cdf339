#ifndef TAMSORN_STORAGE_PAGED_ARRAY_H_
#define TAMSORN_STORAGE_PAGED_ARRAY_H_

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace tamsorn {

// An array of elements in fixed pages. Growing never moves an element, so
// appending to an array of millions costs what appending to an empty one
// does, and no element is copied twice; reaching element i is one shift, one
// mask and two loads.
template <class T>
class PagedArray {
 public:
  std::size_t size() const { return size_; }

  const T& operator[](std::size_t i) const {
    return pages_[i >> kPageBits][i & kPageMask];
  }
  T& operator[](std::size_t i) { return pages_[i >> kPageBits][i & kPageMask]; }

  // Element i and those after it on its page, at most `count` of them: a
  // run that lies back to back in memory. Empty only when `count` is 0.
  std::span<const T> run(std::size_t i, std::size_t count) const {
    const std::size_t on_page = kPageSize - (i & kPageMask);
    return {&(*this)[i], std::min(count, on_page)};
  }

  // Room for one more element, so that the next push_back cannot fail.
  void reserve_one_more() {
    if (size_ == pages_.size() * kPageSize) {
      pages_.push_back(std::make_unique<T[]>(kPageSize));
    }
  }

  void push_back(T value) {
    reserve_one_more();
    (*this)[size_] = std::move(value);
    ++size_;
  }

  // Grows with default elements, or drops the elements from `size` on and
  // the pages no longer needed.
  void resize(std::size_t size) {
    while (pages_.size() * kPageSize < size) {
      pages_.push_back(std::make_unique<T[]>(kPageSize));
    }
    for (std::size_t i = size; i < size_; ++i) (*this)[i] = T();
    size_ = size;
    pages_.resize((size + kPageSize - 1) / kPageSize);
  }

 private:
  static constexpr std::size_t kPageBits = 12;
  static constexpr std::size_t kPageSize = std::size_t{1} << kPageBits;
  static constexpr std::size_t kPageMask = kPageSize - 1;

  std::vector<std::unique_ptr<T[]>> pages_;
  std::size_t size_ = 0;
};

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_PAGED_ARRAY_H_
