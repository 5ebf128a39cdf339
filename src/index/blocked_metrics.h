#ifndef TAMSORN_INDEX_BLOCKED_METRICS_H_
#define TAMSORN_INDEX_BLOCKED_METRICS_H_

// The blocked metrics, written once over a type of eight float lanes.
// Included only by the kernel translation units, each of which instantiates
// BlockedMetrics with its own lane type. Every helper is a member of the
// class template on purpose: the instantiations then have distinct symbols,
// so the copy compiled with -mavx2 can never stand in for the portable one.

#include <xmmintrin.h>

#include <cstddef>
#include <cstdint>

#include "index/metric_kernels.h"

namespace tamsorn {

// Lanes holds eight floats, lane i of a block in slot i, and provides
// Zero(), Load(const float*) of eight consecutive floats, the lane-wise
// operators +, - and *, and Low() and High(): lanes 0-3 and lanes 4-7 as SSE
// registers, and kRecordsSideBySide: how many records the batched cosine
// scores at once, as many as keep all their sums in registers. Each
// lane-wise operation rounds exactly as the scalar one does, so lane i of a
// vector sum is the scalar lane sum si, bit for bit.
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
    float total = Reduce(sum);
    for (size_t p = 0; p < pairs.tail; ++p) {
      total = total + a[pairs.a_tail + p] * b[pairs.b_tail + p];
    }
    return total;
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
    return FinishCosine(a, b, pairs, ab, bb, a_squares);
  }

  // scores[r] = Cosine(a, na, b[r], nb[r]) for every r below count, bit
  // for bit. One record alone keeps its sums waiting on the latency of each
  // add; here several records advance side by side, their chains
  // independent, and the query's own squares are summed once per pairing
  // rather than once per record.
  static void CosineBatch(const float* a, size_t na, const float* const* b,
                          const size_t* nb, size_t count,
                          float* scores) noexcept {
    QuerySquares squares(a, na);
    constexpr size_t kGroup = Lanes::kRecordsSideBySide;
    size_t r = 0;
    for (; r + kGroup <= count; r += kGroup) {
      Prefetch(b, nb, r + kPrefetchAhead,
               Min(count, r + kPrefetchAhead + kGroup));
      CosineGroup<kGroup>(a, na, b + r, nb + r, squares, scores + r);
    }
    for (; r < count; ++r) {
      CosineGroup<1>(a, na, b + r, nb + r, squares, scores + r);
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

  static size_t Min(size_t x, size_t y) { return x < y ? x : y; }

  // How many vectors ahead of those being scored a batch fetches into the
  // cache. Scoring runs far faster than memory delivers; with the next
  // vectors on their way meanwhile, the two overlap, and the requests are
  // spread among the arithmetic rather than issued in bursts.
  static constexpr size_t kPrefetchAhead = 16;

  // Asks for every cache line of the vectors b[first] to b[last - 1].
  static void Prefetch(const float* const* b, const size_t* nb, size_t first,
                       size_t last) {
    constexpr uintptr_t kCacheLine = 64;
    for (size_t r = first; r < last; ++r) {
      const auto begin = reinterpret_cast<uintptr_t>(b[r]);
      const uintptr_t end = begin + nb[r] * sizeof(float);
      for (uintptr_t line = begin & ~(kCacheLine - 1); line < end;
           line += kCacheLine) {
        _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T0);
      }
    }
  }

  // The query's sum of squares depends on the pairing only through the
  // number of whole blocks and of tail components (the query's tail always
  // starts at the same place), so it is kept for the last such pair asked
  // for: vectors of one length need it once.
  class QuerySquares {
   public:
    QuerySquares(const float* a, size_t na) : a_(a), a_tail_(na / 8 * 8) {}

    float For(const Pairing& pairs) {
      if (!known_ || pairs.blocks != blocks_ || pairs.tail != tail_) {
        Lanes sum = Lanes::Zero();
        for (size_t j = 0; j < pairs.blocks; ++j) {
          const Lanes x = Lanes::Load(a_ + 8 * j);
          sum = sum + x * x;
        }
        squares_ = AddSquares(Reduce(sum), a_ + a_tail_, pairs.tail);
        blocks_ = pairs.blocks;
        tail_ = pairs.tail;
        known_ = true;
      }
      return squares_;
    }

   private:
    const float* a_;
    size_t a_tail_;
    bool known_ = false;
    size_t blocks_ = 0;
    size_t tail_ = 0;
    float squares_ = 0.0f;
  };

  // The cosine of a with each of the kRecords vectors b[r]. The blocks that
  // every pair has run side by side, one load of the query serving all;
  // each pair then finishes its own remaining blocks. A lane's sum still
  // takes its blocks in order, so the result is Cosine's to the bit.
  template <size_t kRecords>
  static void CosineGroup(const float* a, size_t na, const float* const* b,
                          const size_t* nb, QuerySquares& squares,
                          float* scores) {
    size_t common = na / 8;
    for (size_t r = 0; r < kRecords; ++r) common = Min(common, nb[r] / 8);
    Lanes ab[kRecords];
    Lanes bb[kRecords];
    for (size_t r = 0; r < kRecords; ++r) {
      ab[r] = Lanes::Zero();
      bb[r] = Lanes::Zero();
    }
    for (size_t j = 0; j < common; ++j) {
      const Lanes x = Lanes::Load(a + 8 * j);
      for (size_t r = 0; r < kRecords; ++r) {
        AddCosineBlock(x, b[r] + 8 * j, ab[r], bb[r]);
      }
    }
    for (size_t r = 0; r < kRecords; ++r) {
      const Pairing pairs(na, nb[r]);
      for (size_t j = common; j < pairs.blocks; ++j) {
        AddCosineBlock(Lanes::Load(a + 8 * j), b[r] + 8 * j, ab[r], bb[r]);
      }
      scores[r] =
          FinishCosine(a, b[r], pairs, ab[r], bb[r], squares.For(pairs));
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

  // The cosine from the lane sums of the whole blocks, their tails added.
  static float FinishCosine(const float* a, const float* b,
                            const Pairing& pairs, const Lanes& ab,
                            const Lanes& bb, float a_squares) {
    float dot = Reduce(ab);
    for (size_t p = 0; p < pairs.tail; ++p) {
      dot = dot + a[pairs.a_tail + p] * b[pairs.b_tail + p];
    }
    const float b_squares =
        AddSquares(Reduce(bb), b + pairs.b_tail, pairs.tail);
    // A sum that underflowed to zero counts as zero; a NaN sum does not.
    if (a_squares == 0.0f || b_squares == 0.0f) return 0.0f;
    return dot / (Sqrt(a_squares) * Sqrt(b_squares));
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
constexpr MetricKernels BlockedKernels() {
  return {&BlockedMetrics<Lanes>::Dot, &BlockedMetrics<Lanes>::Cosine,
          &BlockedMetrics<Lanes>::Euclidean,
          &BlockedMetrics<Lanes>::CosineBatch};
}

}  // namespace tamsorn

#endif  // TAMSORN_INDEX_BLOCKED_METRICS_H_
