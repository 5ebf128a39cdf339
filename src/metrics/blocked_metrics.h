#ifndef TAMSORN_METRICS_BLOCKED_METRICS_H_
#define TAMSORN_METRICS_BLOCKED_METRICS_H_

// The blocked metrics, written once over a type of eight float lanes.
// Included only by the kernel translation units, each of which instantiates
// BlockedMetrics with its own lane type. Every helper is a member of the
// class template on purpose: the instantiations then have distinct symbols,
// so the copy compiled with -mavx2 can never stand in for the portable one.

#include <xmmintrin.h>

#include <cstddef>
#include <cstdint>

#include "metrics/metric_kernels.h"

namespace tamsorn {

// Lanes holds eight floats, lane i of a block in slot i, and provides
// Zero(), Load(const float*) of eight consecutive floats, the lane-wise
// operators +, - and *, and Low() and High(): lanes 0-3 and lanes 4-7 as SSE
// registers, and two counts of records that the batched cosine scores side
// by side, as many as keep all their sums in registers:
// kCosineRecordsSideBySide when it sums each record's products and squares,
// kDotRecordsSideBySide (a multiple of the first) when it sums products
// alone. Each lane-wise operation rounds exactly as the scalar one does, so
// lane i of a vector sum is the scalar lane sum si, bit for bit.
template <class Lanes>
class BlockedMetrics {
 public:
  static float Dot(const float* a, size_t na, const float* b,
                   size_t nb) noexcept {
    const Pairing pairs(na, nb);
    Lanes sum = Lanes::Zero();
    for (size_t j = 0; j < pairs.blocks; ++j) {
      sum = sum + Lanes::Load(a + 8 * j) * Lanes::Load(b + 8 * j);
    }
    return FinishDot(a, b, pairs, sum);
  }

  static float Cosine(const float* a, size_t na, const float* b,
                      size_t nb) noexcept {
    const Pairing pairs(na, nb);
    Lanes ab = Lanes::Zero();
    Lanes aa = Lanes::Zero();
    Lanes bb = Lanes::Zero();
    for (size_t j = 0; j < pairs.blocks; ++j) {
      const Lanes x = Lanes::Load(a + 8 * j);
      AddCosineBlock(x, b + 8 * j, ab, bb);
      aa = aa + x * x;
    }
    const float a_squares =
        AddSquares(Reduce(aa), a + pairs.a_tail, pairs.tail);
    return FinishCosine(a, b, pairs, ab, bb, Sqrt(a_squares));
  }

  // The root of the squares of all nb components of b: what Cosine sums
  // for b when its pairing covers every component of b, since each lane
  // then takes b's blocks in the same order.
  static float Norm(const float* b, size_t nb) noexcept {
    return Sqrt(Squares(b, nb / 8, b + nb / 8 * 8, nb % 8));
  }

  // scores[r] = Cosine(a, na, b[r].data, b[r].size) for every r below
  // count, bit for bit. One record alone keeps its sums waiting on the
  // latency of each add; here several records advance side by side, their
  // chains independent, and the query's own squares are summed once per
  // pairing rather than once per record. A record whose pairing covers all
  // its components brings the root of its squares along, so only the
  // products are summed for it: the common case, a query as long as the
  // records, takes that path for every record.
  //
  // The records side by side are not neighbours: the batch is cut into as
  // many equal runs as records go side by side, and record k of every run
  // is scored together, so that each run is read front to back. The
  // hardware fetches ahead along such streams by itself; neighbours side by
  // side would read one stretch of memory out of order, and it would stay
  // idle. The few records past the last whole run are scored one by one.
  static void CosineBatch(const float* a, size_t na, const NormedVector* b,
                          size_t count, float* scores) noexcept {
    QuerySquares squares(a, na);
    constexpr size_t kGroup = Lanes::kDotRecordsSideBySide;
    const size_t run = count / kGroup;
    for (size_t k = 0; k < run; ++k) {
      const size_t ahead = k + kFetchAhead < run ? kFetchAhead : 0;
      ScoreGroup<kGroup>(a, na, {b + k, run, ahead}, squares, scores + k);
    }
    for (size_t r = run * kGroup; r < count; ++r) {
      ScoreGroup<1>(a, na, {b + r, 1, 0}, squares, scores + r);
    }
  }

  static float Euclidean(const float* a, size_t na, const float* b,
                         size_t nb) noexcept {
    const Pairing pairs(na, nb);
    Lanes sum = Lanes::Zero();
    for (size_t j = 0; j < pairs.blocks; ++j) {
      const Lanes d = Lanes::Load(a + 8 * j) - Lanes::Load(b + 8 * j);
      sum = sum + d * d;
    }
    float total = Reduce(sum);
    for (size_t p = 0; p < pairs.tail; ++p) {
      const float d = a[pairs.a_tail + p] - b[pairs.b_tail + p];
      total = total + d * d;
    }
    return Sqrt(total);
  }

 private:
  // Whole blocks pair by position; each sequence's tail starts behind its
  // own last whole block, and the two tails pair from their starts.
  struct Pairing {
    Pairing(size_t na, size_t nb)
        : blocks(Min(na / 8, nb / 8)),
          a_tail(na / 8 * 8),
          b_tail(nb / 8 * 8),
          tail(Min(na % 8, nb % 8)) {}
    size_t blocks;
    size_t a_tail;
    size_t b_tail;
    size_t tail;
  };

  static constexpr size_t Min(size_t x, size_t y) { return x < y ? x : y; }

  // Records scored side by side: record r is b[r * stride], and its score
  // goes to scores[r * stride]. While they are scored, the records `ahead`
  // places further on in each run are fetched (with no records left ahead,
  // the records themselves, which costs next to nothing).
  struct Group {
    const NormedVector* b;
    size_t stride;
    size_t ahead;

    const NormedVector& operator[](size_t r) const { return b[r * stride]; }
    const NormedVector& Next(size_t r) const { return b[r * stride + ahead]; }
    // The group of the records from r on.
    Group From(size_t r) const { return {b + r * stride, stride, ahead}; }
  };

  // How many records further on in each run are fetched while the current
  // ones are scored: with the hardware's own fetching along the runs, a
  // short lead keeps memory busy without crowding out what is in use.
  static constexpr size_t kFetchAhead = 2;

  static void PrefetchLine(const void* address) {
    _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
  }

  // True when the pairing of a query of na components with each of the
  // kRecords vectors of `group` covers every component of the vector: it
  // has no more whole blocks than the query, nor a longer tail.
  template <size_t kRecords>
  static bool AllCovered(size_t na, const Group& group) {
    bool covered = true;
    for (size_t r = 0; r < kRecords; ++r) {
      covered &= group[r].size / 8 <= na / 8 && group[r].size % 8 <= na % 8;
    }
    return covered;
  }

  // Asks for every cache line of b's components.
  static void Prefetch(const NormedVector& b) {
    constexpr uintptr_t kCacheLine = 64;
    const auto begin = reinterpret_cast<uintptr_t>(b.data);
    const uintptr_t end = begin + size_t{b.size} * sizeof(float);
    for (uintptr_t line = begin & ~(kCacheLine - 1); line < end;
         line += kCacheLine) {
      PrefetchLine(reinterpret_cast<const void*>(line));
    }
  }

  // The squares of v's first `blocks` blocks in eight lane sums, reduced,
  // then those of the `tail_count` components at `tail`.
  static float Squares(const float* v, size_t blocks, const float* tail,
                       size_t tail_count) {
    Lanes sum = Lanes::Zero();
    for (size_t j = 0; j < blocks; ++j) {
      const Lanes x = Lanes::Load(v + 8 * j);
      sum = sum + x * x;
    }
    return AddSquares(Reduce(sum), tail, tail_count);
  }

  // The root of the query's sum of squares depends on the pairing only
  // through the number of whole blocks and of tail components (the query's
  // tail always starts at the same place), so it is kept for the last such
  // pair asked for: vectors of one length need it once.
  class QuerySquares {
   public:
    QuerySquares(const float* a, size_t na) : a_(a), a_tail_(na / 8 * 8) {}

    float RootFor(const Pairing& pairs) {
      if (!known_ || pairs.blocks != blocks_ || pairs.tail != tail_) {
        root_ = Sqrt(Squares(a_, pairs.blocks, a_ + a_tail_, pairs.tail));
        blocks_ = pairs.blocks;
        tail_ = pairs.tail;
        known_ = true;
      }
      return root_;
    }

   private:
    const float* a_;
    size_t a_tail_;
    bool known_ = false;
    size_t blocks_ = 0;
    size_t tail_ = 0;
    float root_ = 0.0f;
  };

  // The cosine of a with each of the kRecords vectors of `group` into
  // scores[r * group.stride].
  template <size_t kRecords>
  static void ScoreGroup(const float* a, size_t na, const Group& group,
                         QuerySquares& squares, float* scores) {
    if (AllCovered<kRecords>(na, group)) {
      DotGroup<kRecords>(a, na, group, squares, scores);
      return;
    }
    for (size_t r = 0; r < kRecords; ++r) Prefetch(group.Next(r));
    constexpr size_t kSide = Min(kRecords, Lanes::kCosineRecordsSideBySide);
    for (size_t s = 0; s < kRecords; s += kSide) {
      CosineGroup<kSide>(a, na, group.From(s), squares,
                         scores + s * group.stride);
    }
  }

  // The cosine of a with each of the kRecords vectors of `group`, whose
  // pairings cover all their components: the products alone, the roots of
  // the vectors' squares taken from the group. The blocks that every pair
  // has run side by side, one load of the query serving all; each pair then
  // finishes its own remaining blocks. A lane's sum still takes its blocks
  // in order, so the result is Cosine's to the bit.
  //
  // The records ahead are fetched a line of each every other block:
  // requests spread among the arithmetic keep memory busy throughout. With
  // vectors as long as those scored now, every line of theirs is asked for
  // when they are 64-byte aligned, as the arena places vectors of a
  // multiple of sixteen components.
  //
  // Every loop over the records is unrolled: indexed by constants, the sums
  // can live in registers (GCC otherwise keeps eight AVX sums in memory, and
  // the loop waits on each store).
  template <size_t kRecords>
  static void DotGroup(const float* a, size_t na, const Group& group,
                       QuerySquares& squares, float* scores) {
    size_t common = na / 8;
#pragma GCC unroll 8
    for (size_t r = 0; r < kRecords; ++r) {
      common = Min(common, group[r].size / 8);
    }
    Lanes ab[kRecords];
#pragma GCC unroll 8
    for (size_t r = 0; r < kRecords; ++r) ab[r] = Lanes::Zero();
    for (size_t j = 0; j < common; ++j) {
      if (j % 2 == 0) {
#pragma GCC unroll 8
        for (size_t r = 0; r < kRecords; ++r) {
          PrefetchLine(group.Next(r).data + 8 * j);
        }
      }
      const Lanes x = Lanes::Load(a + 8 * j);
#pragma GCC unroll 8
      for (size_t r = 0; r < kRecords; ++r) {
        ab[r] = ab[r] + x * Lanes::Load(group[r].data + 8 * j);
      }
    }
#pragma GCC unroll 8
    for (size_t r = 0; r < kRecords; ++r) {
      const NormedVector& b = group[r];
      const Pairing pairs(na, b.size);
      for (size_t j = common; j < pairs.blocks; ++j) {
        ab[r] = ab[r] + Lanes::Load(a + 8 * j) * Lanes::Load(b.data + 8 * j);
      }
      scores[r * group.stride] = Quotient(FinishDot(a, b.data, pairs, ab[r]),
                                          squares.RootFor(pairs), b.norm);
    }
  }

  // The cosine of a with each of the kRecords vectors of `group`, summing
  // their squares as well: for pairings that leave some of a vector out. As
  // DotGroup, the blocks that every pair has run side by side.
  template <size_t kRecords>
  static void CosineGroup(const float* a, size_t na, const Group& group,
                          QuerySquares& squares, float* scores) {
    size_t common = na / 8;
    for (size_t r = 0; r < kRecords; ++r) {
      common = Min(common, group[r].size / 8);
    }
    Lanes ab[kRecords];
    Lanes bb[kRecords];
    for (size_t r = 0; r < kRecords; ++r) {
      ab[r] = Lanes::Zero();
      bb[r] = Lanes::Zero();
    }
    for (size_t j = 0; j < common; ++j) {
      const Lanes x = Lanes::Load(a + 8 * j);
      for (size_t r = 0; r < kRecords; ++r) {
        AddCosineBlock(x, group[r].data + 8 * j, ab[r], bb[r]);
      }
    }
    for (size_t r = 0; r < kRecords; ++r) {
      const NormedVector& b = group[r];
      const Pairing pairs(na, b.size);
      for (size_t j = common; j < pairs.blocks; ++j) {
        AddCosineBlock(Lanes::Load(a + 8 * j), b.data + 8 * j, ab[r], bb[r]);
      }
      scores[r * group.stride] =
          FinishCosine(a, b.data, pairs, ab[r], bb[r], squares.RootFor(pairs));
    }
  }

  // One block of the query, x, against the block of b at `b`: the lane
  // sums of the products and of b's squares.
  static void AddCosineBlock(const Lanes& x, const float* b, Lanes& ab,
                             Lanes& bb) {
    const Lanes y = Lanes::Load(b);
    ab = ab + x * y;
    bb = bb + y * y;
  }

  // `sum` plus the squares of the `count` components at `p`, in order.
  static float AddSquares(float sum, const float* p, size_t count) {
    for (size_t i = 0; i < count; ++i) sum = sum + p[i] * p[i];
    return sum;
  }

  // The cosine from the lane sums of the whole blocks, their tails added,
  // and the root of a's squares.
  static float FinishCosine(const float* a, const float* b,
                            const Pairing& pairs, const Lanes& ab,
                            const Lanes& bb, float a_root) {
    const float b_squares =
        AddSquares(Reduce(bb), b + pairs.b_tail, pairs.tail);
    return Quotient(FinishDot(a, b, pairs, ab), a_root, Sqrt(b_squares));
  }

  // The sum of products from the lane sums of the whole blocks, the tail
  // pairs added.
  static float FinishDot(const float* a, const float* b, const Pairing& pairs,
                         const Lanes& ab) {
    float dot = Reduce(ab);
    for (size_t p = 0; p < pairs.tail; ++p) {
      dot = dot + a[pairs.a_tail + p] * b[pairs.b_tail + p];
    }
    return dot;
  }

  // dot / (a_root * b_root), or +0.0 when either root is zero: a sum of
  // squares is zero exactly when its root is, also when it underflowed to
  // zero; a NaN sum, whose root is NaN, is not zero.
  static float Quotient(float dot, float a_root, float b_root) {
    if (a_root == 0.0f || b_root == 0.0f) return 0.0f;
    return dot / (a_root * b_root);
  }

  // The square root instruction itself, correctly rounded like sqrtf. Not
  // std::sqrt: its float overload is an ordinary inline function (see the
  // file comment), and it would keep a call into the math library for
  // errno, which sums of squares never need.
  static float Sqrt(float x) {
    return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x)));
  }

  // (((s0 + s1) + s2) + s3) + (((s4 + s5) + s6) + s7), the two half-sums
  // formed side by side in lanes 0 and 1 of one register.
  static float Reduce(const Lanes& s) {
    const __m128 low = s.Low();                      // s0 s1 s2 s3
    const __m128 high = s.High();                    // s4 s5 s6 s7
    const __m128 even = _mm_unpacklo_ps(low, high);  // s0 s4 s1 s5
    const __m128 odd = _mm_unpackhi_ps(low, high);   // s2 s6 s3 s7
    __m128 halves = _mm_add_ps(even, _mm_movehl_ps(even, even));
    halves = _mm_add_ps(halves, odd);
    halves = _mm_add_ps(halves, _mm_movehl_ps(odd, odd));
    const __m128 second = _mm_shuffle_ps(halves, halves, 1);
    return _mm_cvtss_f32(_mm_add_ss(halves, second));
  }
};

// The kernel table of one instruction set, a constant so that the tables
// are in place before any code runs.
template <class Lanes>
constexpr MetricKernels blocked_kernels() {
  return {&BlockedMetrics<Lanes>::Dot, &BlockedMetrics<Lanes>::Cosine,
          &BlockedMetrics<Lanes>::Euclidean, &BlockedMetrics<Lanes>::Norm,
          &BlockedMetrics<Lanes>::CosineBatch};
}

}  // namespace tamsorn

#endif  // TAMSORN_METRICS_BLOCKED_METRICS_H_
