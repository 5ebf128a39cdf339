#ifndef TAMSORN_PARALLEL_SCHEDULER_H_
#define TAMSORN_PARALLEL_SCHEDULER_H_

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "parallel/thread_order.h"

namespace tamsorn {

// oneTBB does not survive fork(): a child inherits the scheduler's state,
// locks held by busy workers included, but none of its threads, and can hang
// in its first parallel call. True in the process that asked first, the one
// whose scheduler it is; false in every child forked from it afterwards,
// where all work must stay on the calling thread.
bool parallel_scheduler_usable();

// Calls body(begin, end) over blocks of at most `block` indices that
// together cover [0, n) once, on the scheduler's threads, the calling
// thread taking part; returns when every block is done. The scheduler must
// be usable.
//
// The blocks are split off once, ahead (simple_partitioner): oneTBB's
// adaptive splitting keeps state that its threads share inside its library.
// The edges into the blocks are the copies of the loop's body that oneTBB
// hands over with them; the one out of them is entered by every block and
// left only by the caller, so that no block is ordered after another by it.
template <class Body>
void parallel_blocks(std::size_t n, std::size_t block, const Body& body) {
  char out_of_blocks;
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, block),
      HandedOver([&](const tbb::blocked_range<std::size_t>& range) {
        body(range.begin(), range.end());
        happens_before(&out_of_blocks);
      }),
      tbb::simple_partitioner());
  happens_after(&out_of_blocks);
}

// Calls body(begin, end) over ranges that together cover [0, n) once: on
// the scheduler's threads where it is usable, a few ranges for each, else in
// one call here.
template <class Body>
void for_each_range(std::size_t n, const Body& body) {
  if (!parallel_scheduler_usable()) {
    body(std::size_t{0}, n);
    return;
  }
  constexpr std::size_t kRangesPerThread = 16;
  const std::size_t ranges =
      kRangesPerThread *
      static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  parallel_blocks(n, std::max<std::size_t>(1, (n + ranges - 1) / ranges),
                  body);
}

namespace scheduler_internal {

// Parts of the items to sort up to this long are sorted on one thread.
inline constexpr std::ptrdiff_t kSortGrain = 512;

// The one edge of every parallel sort. A part's items were placed by the
// split that made it, on whatever thread, so each step on a part comes after
// every earlier step; the edge lives outside the parts, since reading a
// part's own fields is already a step on it.
inline char sort_edge;

template <class Iterator, class Less>
Iterator median_of_three(Iterator a, Iterator b, Iterator c,
                         const Less& less) {
  if (less(*a, *b)) {
    if (less(*b, *c)) return b;
    return less(*a, *c) ? c : a;
  }
  if (less(*a, *c)) return a;
  return less(*b, *c) ? c : b;
}

// A part of the items, split as quicksort splits: around a pivot, the items
// that order before it go to the first part and those that order after it
// to the second, while those equal to it, the pivot at least, are already
// in their final places between the two and belong to neither. So each part
// is smaller than the whole, and sorting every part sorts the whole.
template <class Iterator, class Less>
class SortRange {
 public:
  SortRange(Iterator begin, Iterator end, const Less& less)
      : begin_(begin), end_(end), less_(&less) {}

  SortRange(SortRange& whole, tbb::split) : less_(whole.less_) {
    happens_after(&sort_edge);
    const Less& less = *less_;
    const std::ptrdiff_t n = whole.end_ - whole.begin_;
    const Iterator b = whole.begin_;
    // Tukey's ninther: the median of three medians of three, spread over the
    // part. A copy, since the items move.
    const std::ptrdiff_t step = n / 8;
    const typename std::iterator_traits<Iterator>::value_type pivot =
        *median_of_three(
            median_of_three(b, b + step, b + 2 * step, less),
            median_of_three(b + 3 * step, b + 4 * step, b + 5 * step, less),
            median_of_three(b + 6 * step, b + 7 * step, b + (n - 1), less),
            less);
    const Iterator before_end = std::partition(
        whole.begin_, whole.end_,
        [&](const auto& item) { return less(item, pivot); });
    const Iterator equal_end =
        std::partition(before_end, whole.end_,
                       [&](const auto& item) { return !less(pivot, item); });
    begin_ = equal_end;
    end_ = whole.end_;
    whole.end_ = before_end;
    happens_before(&sort_edge);
  }

  bool empty() const {
    happens_after(&sort_edge);
    return begin_ == end_;
  }
  bool is_divisible() const {
    happens_after(&sort_edge);
    return end_ - begin_ > kSortGrain;
  }

  void sort() const {
    happens_after(&sort_edge);
    std::sort(begin_, end_, *less_);
    happens_before(&sort_edge);
  }

 private:
  Iterator begin_;
  Iterator end_;
  const Less* less_;
};

}  // namespace scheduler_internal

// Sorts [begin, end) by `less`, a strict weak order, as std::sort does; on
// the scheduler's threads where it is usable. The items must be copyable.
template <class Iterator, class Less>
void sort_range(Iterator begin, Iterator end, const Less& less) {
  if (!parallel_scheduler_usable()) {
    std::sort(begin, end, less);
    return;
  }
  using Range = scheduler_internal::SortRange<Iterator, Less>;
  happens_before(&scheduler_internal::sort_edge);
  // The body holds nothing: oneTBB copies it into each task after the split
  // that the task runs, unordered with it.
  tbb::parallel_for(Range(begin, end, less),
                    [](const Range& part) { part.sort(); },
                    tbb::simple_partitioner());
  happens_after(&scheduler_internal::sort_edge);
}

}  // namespace tamsorn

#endif  // TAMSORN_PARALLEL_SCHEDULER_H_
