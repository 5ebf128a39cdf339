#include <immintrin.h>

#include <cstddef>

#include "metrics/blocked_metrics.h"
#include "metrics/metric_kernels.h"

namespace tamsorn {

namespace {

// Eight lanes in one 8-wide register.
struct Avx2Lanes {
  // Four records' eight sums, or eight records' products: enough
  // independent adds to cover their latency, and eight of the sixteen
  // registers.
  static constexpr size_t kCosineRecordsSideBySide = 4;
  static constexpr size_t kDotRecordsSideBySide = 8;

  static Avx2Lanes Zero() { return {_mm256_setzero_ps()}; }
  static Avx2Lanes Load(const float* p) { return {_mm256_loadu_ps(p)}; }
  friend Avx2Lanes operator+(const Avx2Lanes& x, const Avx2Lanes& y) {
    return {_mm256_add_ps(x.lanes, y.lanes)};
  }
  friend Avx2Lanes operator-(const Avx2Lanes& x, const Avx2Lanes& y) {
    return {_mm256_sub_ps(x.lanes, y.lanes)};
  }
  friend Avx2Lanes operator*(const Avx2Lanes& x, const Avx2Lanes& y) {
    return {_mm256_mul_ps(x.lanes, y.lanes)};
  }
  __m128 Low() const { return _mm256_castps256_ps128(lanes); }
  __m128 High() const { return _mm256_extractf128_ps(lanes, 1); }

  __m256 lanes;
};

}  // namespace

constinit const MetricKernels kAvx2Kernels = blocked_kernels<Avx2Lanes>();

}  // namespace tamsorn
