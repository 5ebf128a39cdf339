#ifndef TAMSORN_INDEX_HNSW_VISITED_H_
#define TAMSORN_INDEX_HNSW_VISITED_H_

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tamsorn {

// The visited set of one layer search, over the dense slot numbers that the
// index gives its nodes. A slot counts as visited when its mark equals the
// current generation, so starting a new set costs one increment instead of
// clearing a hash set. Each thread keeps its own marks (see `for_thread`),
// which lets readers of one index search side by side.
class VisitedSet {
 public:
  // The calling thread's set, emptied and able to hold slots below `slots`.
  static VisitedSet& for_thread(std::uint32_t slots) {
    thread_local VisitedSet set;
    set.restart(slots);
    return set;
  }

  // Marks `slot`; true when it was marked already.
  bool test_and_mark(std::uint32_t slot) {
    if (marks_[slot] == generation_) return true;
    marks_[slot] = generation_;
    return false;
  }

 private:
  void restart(std::uint32_t slots) {
    if (marks_.size() < slots) marks_.resize(slots, 0);
    if (++generation_ == 0) {  // wrapped: old marks could match again
      std::fill(marks_.begin(), marks_.end(), 0);
      generation_ = 1;
    }
  }

  std::vector<std::uint32_t> marks_;
  std::uint32_t generation_ = 0;
};

}  // namespace tamsorn

#endif  // TAMSORN_INDEX_HNSW_VISITED_H_
