/*
 * Keeps the best candidates in a heap whose front is the worst kept, replacing that worst one with
 * better arrivals.
 */
#include "core/best_hits.h"

#include <algorithm>

namespace tamsorn {

void BestHits::take(Candidate candidate) {
  if (kept_.size() < capacity_) {
    kept_.push_back(candidate);
    std::ranges::push_heap(kept_, order_);
  } else if (order_(candidate, kept_.front())) {
    // pop_heap moves the worst kept candidate to the back, where the new one overwrites it before
    // re-heaping.
    std::ranges::pop_heap(kept_, order_);
    kept_.back() = candidate;
    std::ranges::push_heap(kept_, order_);
  }
}

}  // namespace tamsorn
