#include "metrics/metrics.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <span>

#include "metrics/metric_kernels.h"

namespace tamsorn {

bool cpu_has_avx2() {
  // The first metric call may come from another library's static
  // constructor, before libgcc has filled in the CPU model.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

namespace {

const MetricKernels& choose_kernels() {
  return cpu_has_avx2() ? kAvx2Kernels : kSseKernels;
}

extern const MetricKernels kChoosingKernels;

// Points at kChoosingKernels until the first metric call replaces it with
// the table for this CPU, so a call costs one load and one indirect call
// with no "already chosen?" test. Threads that race on the first call store
// the same pointer; both tables are constant data, so a relaxed load sees a
// complete table either way.
constinit std::atomic<const MetricKernels*> kernels_in_use{&kChoosingKernels};

// Every entry of kChoosingKernels: choose the table, then forward the call.
template <auto kEntry, class Result, class... Args>
Result choose_and_call(Args... args) noexcept {
  const MetricKernels& chosen = choose_kernels();
  kernels_in_use.store(&chosen, std::memory_order_relaxed);
  return (chosen.*kEntry)(args...);
}

// choose_and_call for the entry kEntry, with the entry's own signature.
template <auto kEntry, class Result, class... Args>
constexpr auto chooser_for(Result (*MetricKernels::*)(Args...) noexcept) {
  return &choose_and_call<kEntry, Result, Args...>;
}

template <auto kEntry>
constexpr auto kChooser = chooser_for<kEntry>(kEntry);

constinit const MetricKernels kChoosingKernels = {
    kChooser<&MetricKernels::dot>, kChooser<&MetricKernels::cosine>,
    kChooser<&MetricKernels::euclidean>, kChooser<&MetricKernels::norm>,
    kChooser<&MetricKernels::cosine_batch>};

const MetricKernels& kernels() {
  return *kernels_in_use.load(std::memory_order_relaxed);
}

// The metrics without a batched kernel score the vectors one at a time.
template <SimilarityMetric Metric>
void each_distance(std::span<const float> query,
                   std::span<const NormedVector> vectors,
                   std::span<float> scores) noexcept {
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    scores[i] =
        Metric::distance(query, std::span(vectors[i].data, vectors[i].size));
  }
}

}  // namespace

const MetricKernels& selected_kernels() { return choose_kernels(); }

float DotMetric::distance(std::span<const float> a,
                          std::span<const float> b) noexcept {
  return kernels().dot(a.data(), a.size(), b.data(), b.size());
}

void DotMetric::distances(std::span<const float> query,
                          std::span<const NormedVector> vectors,
                          std::span<float> scores) noexcept {
  each_distance<DotMetric>(query, vectors, scores);
}

float CosineMetric::distance(std::span<const float> a,
                             std::span<const float> b) noexcept {
  return kernels().cosine(a.data(), a.size(), b.data(), b.size());
}

float CosineMetric::norm(std::span<const float> v) noexcept {
  return kernels().norm(v.data(), v.size());
}

void CosineMetric::distances(std::span<const float> query,
                             std::span<const NormedVector> vectors,
                             std::span<float> scores) noexcept {
  kernels().cosine_batch(query.data(), query.size(), vectors.data(),
                         vectors.size(), scores.data());
}

float EuclideanMetric::distance(std::span<const float> a,
                                std::span<const float> b) noexcept {
  return kernels().euclidean(a.data(), a.size(), b.data(), b.size());
}

void EuclideanMetric::distances(std::span<const float> query,
                                std::span<const NormedVector> vectors,
                                std::span<float> scores) noexcept {
  each_distance<EuclideanMetric>(query, vectors, scores);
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

void ManhattanMetric::distances(std::span<const float> query,
                                std::span<const NormedVector> vectors,
                                std::span<float> scores) noexcept {
  each_distance<ManhattanMetric>(query, vectors, scores);
}

}  // namespace tamsorn
