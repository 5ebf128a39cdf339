#include <emmintrin.h>

#include <cstddef>

#include "metrics/blocked_metrics.h"
#include "metrics/metric_kernels.h"

namespace tamsorn {

namespace {

// Eight lanes in two 4-wide registers: lanes 0-3 and lanes 4-7.
struct SseLanes {
  // Two records' four sums, or four records' products, take eight of the
  // sixteen registers.
  static constexpr size_t kCosineRecordsSideBySide = 2;
  static constexpr size_t kDotRecordsSideBySide = 4;

  static SseLanes Zero() { return {_mm_setzero_ps(), _mm_setzero_ps()}; }
  static SseLanes Load(const float* p) {
    return {_mm_loadu_ps(p), _mm_loadu_ps(p + 4)};
  }
  friend SseLanes operator+(const SseLanes& x, const SseLanes& y) {
    return {_mm_add_ps(x.low, y.low), _mm_add_ps(x.high, y.high)};
  }
  friend SseLanes operator-(const SseLanes& x, const SseLanes& y) {
    return {_mm_sub_ps(x.low, y.low), _mm_sub_ps(x.high, y.high)};
  }
  friend SseLanes operator*(const SseLanes& x, const SseLanes& y) {
    return {_mm_mul_ps(x.low, y.low), _mm_mul_ps(x.high, y.high)};
  }
  __m128 Low() const { return low; }
  __m128 High() const { return high; }

  __m128 low;
  __m128 high;
};

}  // namespace

constinit const MetricKernels kSseKernels = blocked_kernels<SseLanes>();

}  // namespace tamsorn
