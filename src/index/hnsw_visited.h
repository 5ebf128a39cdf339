#ifndef TAMSORN_INDEX_HNSW_VISITED_H_
#define TAMSORN_INDEX_HNSW_VISITED_H_

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tamsorn {

// The visited set of one layer search, over the dense slot numbers that the
// index gives its nodes. A slot counts as visited when its mark equals the
// set's generation, so starting a new set costs one increment instead of
// clearing a hash set. Each thread keeps its own marks, which lets readers
// of one index search side by side.
class VisitedSet {
 public:
  // An empty set on the calling thread's marks, able to hold slots below
  // `slots`. It is valid until the thread's next call.
  static VisitedSet for_thread(std::uint32_t slots) {
    thread_local Marks marks;
    if (marks.values.size() < slots) marks.values.resize(slots, 0);
    if (++marks.generation == 0) {  // wrapped: old marks could match again
      std::fill(marks.values.begin(), marks.values.end(), 0);
      marks.generation = 1;
    }
    return VisitedSet(marks.values.data(), marks.generation);
  }

  // Marks `slot`; true when it was marked already.
  bool test_and_mark(std::uint32_t slot) {
    if (marks_[slot] == generation_) return true;
    marks_[slot] = generation_;
    return false;
  }

 private:
  // One byte a mark: a search tests a mark for every list entry it reads,
  // in no order the cache can guess, so the marks should stay in the
  // nearest cache. The price is a clear of all marks every 255 sets.
  using Mark = std::uint8_t;
  struct Marks {
    std::vector<Mark> values;
    Mark generation = 0;
  };

  // The generation is copied so that the compiler need not reload it after
  // every store to a mark.
  VisitedSet(Mark* marks, Mark generation)
      : marks_(marks), generation_(generation) {}

  Mark* marks_;
  Mark generation_;
};

}  // namespace tamsorn

#endif  // TAMSORN_INDEX_HNSW_VISITED_H_
