#ifndef TAMSORN_INDEX_BLOCKED_METRICS_H_
#define TAMSORN_INDEX_BLOCKED_METRICS_H_

// The blocked metrics, written once over a type of eight float lanes.
// Included only by the kernel translation units, each of which instantiates
// BlockedMetrics with its own lane type. Every helper is a member of the
// class template on purpose: the instantiations then have distinct symbols,
// so the copy compiled with -mavx2 can never stand in for the portable one.

#include <xmmintrin.h>

#include <cstddef>

#include "index/metric_kernels.h"

namespace tamsorn {

// Lanes holds eight floats, lane i of a block in slot i, and provides
// Zero(), Load(const float*) of eight consecutive floats, the lane-wise
// operators +, - and *, and Low() and High(): lanes 0-3 and lanes 4-7 as SSE
// registers. Each lane-wise operation rounds exactly as the scalar one does,
// so lane i of a vector sum is the scalar lane sum si, bit for bit.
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
      const Lanes y = Lanes::Load(b + 8 * j);
      ab = ab + x * y;
      aa = aa + x * x;
      bb = bb + y * y;
    }
    float dot = Reduce(ab);
    float a_squares = Reduce(aa);
    float b_squares = Reduce(bb);
    for (size_t p = 0; p < pairs.tail; ++p) {
      const float x = a[pairs.a_tail + p];
      const float y = b[pairs.b_tail + p];
      dot = dot + x * y;
      a_squares = a_squares + x * x;
      b_squares = b_squares + y * y;
    }
    // A sum that underflowed to zero counts as zero; a NaN sum does not.
    if (a_squares == 0.0f || b_squares == 0.0f) return 0.0f;
    return dot / (Sqrt(a_squares) * Sqrt(b_squares));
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
          &BlockedMetrics<Lanes>::Euclidean};
}

}  // namespace tamsorn

#endif  // TAMSORN_INDEX_BLOCKED_METRICS_H_
