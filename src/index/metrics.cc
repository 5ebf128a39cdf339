#include "index/metrics.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <span>

#include "index/metric_kernels.h"

namespace tamsorn {

bool CpuHasAvx2() {
  // The first metric call may come from another library's static
  // constructor, before libgcc has filled in the CPU model.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

namespace {

const MetricKernels& ChooseKernels() {
  return CpuHasAvx2() ? kAvx2Kernels : kSseKernels;
}

extern const MetricKernels kChoosingKernels;

// Points at kChoosingKernels until the first metric call replaces it with
// the table for this CPU, so a call costs one load and one indirect call
// with no "already chosen?" test. Threads that race on the first call store
// the same pointer; both tables are constant data, so a relaxed load sees a
// complete table either way.
constinit std::atomic<const MetricKernels*> selected_kernels{&kChoosingKernels};

// Every entry of kChoosingKernels: choose the table, then forward the call.
template <BlockedMetricFn MetricKernels::*kMetric>
float ChooseAndCall(const float* a, size_t na, const float* b,
                    size_t nb) noexcept {
  const MetricKernels& chosen = ChooseKernels();
  selected_kernels.store(&chosen, std::memory_order_relaxed);
  return (chosen.*kMetric)(a, na, b, nb);
}

constinit const MetricKernels kChoosingKernels = {
    &ChooseAndCall<&MetricKernels::dot>, &ChooseAndCall<&MetricKernels::cosine>,
    &ChooseAndCall<&MetricKernels::euclidean>};

const MetricKernels& Kernels() {
  return *selected_kernels.load(std::memory_order_relaxed);
}

}  // namespace

const MetricKernels& SelectedKernels() { return ChooseKernels(); }

float DotMetric::distance(std::span<const float> a,
                          std::span<const float> b) noexcept {
  return Kernels().dot(a.data(), a.size(), b.data(), b.size());
}

float CosineMetric::distance(std::span<const float> a,
                             std::span<const float> b) noexcept {
  return Kernels().cosine(a.data(), a.size(), b.data(), b.size());
}

float EuclideanMetric::distance(std::span<const float> a,
                                std::span<const float> b) noexcept {
  return Kernels().euclidean(a.data(), a.size(), b.data(), b.size());
}

// Strictly left to right, one pair at a time: there are no lanes to spread
// over vector registers.
float ManhattanMetric::distance(std::span<const float> a,
                                std::span<const float> b) noexcept {
  const size_t pairs = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (size_t p = 0; p < pairs; ++p) sum = sum + std::fabs(a[p] - b[p]);
  return sum;
}

}  // namespace tamsorn
