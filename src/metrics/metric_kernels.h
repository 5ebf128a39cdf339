#ifndef TAMSORN_METRICS_METRIC_KERNELS_H_
#define TAMSORN_METRICS_METRIC_KERNELS_H_

#include <cstddef>

#include "metrics/normed_vector.h"

namespace tamsorn {

// The three metrics built on the eight-lane blocked sum, once per
// instruction set. Every table gives the same bits for the same input; they
// differ only in how many lanes one instruction advances. Manhattan has no
// lanes and therefore no table.
//
// Arguments are raw pointers and lengths, not spans: the AVX2 table is
// compiled with -mavx2, and any non-template inline function it pulled in
// from a library header could be emitted there with AVX encodings and then
// picked by the linker for every other caller too.
using BlockedMetricFn = float (*)(const float* a, size_t na, const float* b,
                                  size_t nb) noexcept;

// The square root of the blocked sum of squares of all `n` components at
// `v` (see NormedVector).
using BlockedNormFn = float (*)(const float* v, size_t n) noexcept;

// scores[r] = the metric of (query, vectors[r]), for every r below count.
using BlockedBatchFn = void (*)(const float* query, size_t query_length,
                                const NormedVector* vectors, size_t count,
                                float* scores) noexcept;

struct MetricKernels {
  BlockedMetricFn dot;
  BlockedMetricFn cosine;
  BlockedMetricFn euclidean;
  BlockedNormFn norm;
  BlockedBatchFn cosine_batch;
};

// Two 4-wide SSE registers per sum; every x86-64 CPU runs it.
extern const MetricKernels kSseKernels;

// One 8-wide register per sum; call it only when cpu_has_avx2() is true.
extern const MetricKernels kAvx2Kernels;

// True when both the CPU and the operating system support AVX2.
bool cpu_has_avx2();

// The fastest table this CPU runs: the one the metrics of metrics.h use.
const MetricKernels& selected_kernels();

}  // namespace tamsorn

#endif  // TAMSORN_METRICS_METRIC_KERNELS_H_
