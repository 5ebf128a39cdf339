#ifndef TAMSORN_CORE_BEST_HITS_H_
#define TAMSORN_CORE_BEST_HITS_H_

#include <cmath>
#include <cstddef>
#include <vector>

namespace tamsorn {

// A scored record: its score and its position in the record list.
struct Candidate {
  float score;
  std::size_t position;
};

// The order of hits. Scores rank in the metric's direction, and equal
// scores (+0.0 and -0.0 included) in list order, which is what a stable
// sort by score gives. A NaN score compares equal to every score, so a
// stable sort by score alone has no consistent answer once NaN stands among
// numbers; here NaN ranks after every number, and NaNs among themselves in
// list order. That makes the order total, so the best k are one set
// whichever way the records were split among threads.
class HitOrder {
 public:
  explicit HitOrder(bool larger_first) : larger_first_(larger_first) {}

  // True when a candidate scored `score` ranks after one scored `kept`
  // whatever their positions: the strict half of the order, which most
  // candidates of a scan meet against the worst kept one, with no test for
  // NaN (a comparison with NaN is false here).
  bool ranks_after(float score, float kept) const {
    return larger_first_ ? score < kept : score > kept;
  }

  // True when `a` ranks before `b`.
  bool operator()(const Candidate& a, const Candidate& b) const {
    const bool a_nan = std::isnan(a.score);
    const bool b_nan = std::isnan(b.score);
    if (a_nan != b_nan) return b_nan;
    if (larger_first_ ? a.score > b.score : a.score < b.score) return true;
    if (larger_first_ ? b.score > a.score : b.score < a.score) return false;
    return a.position < b.position;
  }

 private:
  bool larger_first_;
};

// The best `capacity` candidates offered so far. A heap whose top is the
// worst kept candidate, so most offers cost one comparison: that test is
// inline, where the scan's loop can keep it in registers, and the rest,
// which few candidates reach, is not.
class BestHits {
 public:
  BestHits(std::size_t capacity, HitOrder order)
      : capacity_(capacity), order_(order) {}

  void offer(Candidate candidate) {
    if (kept_.size() == capacity_ &&
        (capacity_ == 0 ||
         order_.ranks_after(candidate.score, kept_.front().score))) {
      return;
    }
    take(candidate);
  }

  const std::vector<Candidate>& kept() const { return kept_; }

 private:
  // Keeps `candidate` if it ranks before the worst kept one, or while
  // fewer than `capacity` are kept.
  void take(Candidate candidate);

  std::size_t capacity_;
  HitOrder order_;
  std::vector<Candidate> kept_;
};

}  // namespace tamsorn

#endif  // TAMSORN_CORE_BEST_HITS_H_
