#ifndef TAMSORN_STORAGE_SCHEDULER_H_
#define TAMSORN_STORAGE_SCHEDULER_H_

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <cstddef>

namespace tamsorn {

// oneTBB does not survive fork(): a child inherits the scheduler's state,
// locks held by busy workers included, but none of its threads, and can hang
// in its first parallel call. True in the process that asked first, the one
// whose scheduler it is; false in every child forked from it afterwards,
// where all work must stay on the calling thread.
bool parallel_scheduler_usable();

// Calls body(begin, end) over ranges that together cover [0, n) once: on
// the scheduler's threads where it is usable, else in one call here.
template <class Body>
void for_each_range(std::size_t n, const Body& body) {
  if (!parallel_scheduler_usable()) {
    body(std::size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      body(range.begin(), range.end());
                    });
}

template <class Iterator, class Less>
void sort_range(Iterator begin, Iterator end, const Less& less) {
  if (parallel_scheduler_usable()) {
    tbb::parallel_sort(begin, end, less);
  } else {
    std::sort(begin, end, less);
  }
}

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_SCHEDULER_H_
