// Throughput of the similarity metrics on each instruction-set path.
//
// Pair benchmarks count the bytes of both arguments as read; the scan
// benchmarks count only the stored vectors, since the one query stays in
// cache while the block of stored vectors streams past it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "metrics/metric_kernels.h"
#include "metrics/metrics.h"

namespace tamsorn {
namespace {

constexpr size_t kScanDimensions = 128;

std::vector<float> RandomFloats(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> values(count);
  for (float& x : values) x = normal(rng);
  return values;
}

// False (and the benchmark skipped) when this CPU cannot run the table.
bool Runnable(benchmark::State& state, const MetricKernels* kernels) {
  if (kernels == &kAvx2Kernels && !cpu_has_avx2()) {
    state.SkipWithError("this CPU has no AVX2");
    return false;
  }
  return true;
}

void SetBytesPerIteration(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes));
}

// measure(a, b) on two vectors of range(0) components.
template <class Measure>
void RunPair(benchmark::State& state, Measure measure) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<float> a = RandomFloats(n, 1);
  const std::vector<float> b = RandomFloats(n, 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(measure(a, b));
  }
  SetBytesPerIteration(state, 2 * n * sizeof(float));
}

void BM_Pair(benchmark::State& state, const MetricKernels* kernels,
             BlockedMetricFn MetricKernels::*metric_fn) {
  if (!Runnable(state, kernels)) return;
  const BlockedMetricFn metric = kernels->*metric_fn;
  RunPair(state, [metric](std::span<const float> a, std::span<const float> b) {
    return metric(a.data(), a.size(), b.data(), b.size());
  });
}

void BM_ManhattanPair(benchmark::State& state) {
  RunPair(state, &ManhattanMetric::distance);
}

// One query against a contiguous block of range(0) stored vectors of 128
// components, one thread: a small block stays in cache, a large one streams
// from memory. score_all(query, stored, count, scores) scores them all.
template <class ScoreAll>
void RunCosineScan(benchmark::State& state, ScoreAll score_all) {
  const size_t count = static_cast<size_t>(state.range(0));
  const std::vector<float> query = RandomFloats(kScanDimensions, 1);
  const std::vector<float> stored = RandomFloats(count * kScanDimensions, 2);
  std::vector<float> scores(count);
  for (auto _ : state) {
    score_all(query.data(), stored.data(), count, scores.data());
    benchmark::DoNotOptimize(scores.data());
    benchmark::ClobberMemory();
  }
  SetBytesPerIteration(state, stored.size() * sizeof(float));
}

// Scores pair by pair, cosine(query, stored) giving one score.
template <class Cosine>
void RunCosinePairScan(benchmark::State& state, Cosine cosine) {
  RunCosineScan(state, [cosine](const float* query, const float* stored,
                                size_t count, float* scores) {
    for (size_t i = 0; i < count; ++i) {
      scores[i] = cosine(query, stored + i * kScanDimensions);
    }
  });
}

void BM_CosineScan(benchmark::State& state, const MetricKernels* kernels) {
  if (!Runnable(state, kernels)) return;
  const BlockedMetricFn cosine = kernels->cosine;
  RunCosinePairScan(state, [cosine](const float* query, const float* stored) {
    return cosine(query, kScanDimensions, stored, kScanDimensions);
  });
}

// The same scan through the public metric, which adds the dispatch of the
// selected table to every call.
void BM_CosineScanSelected(benchmark::State& state) {
  RunCosinePairScan(state, [](const float* query, const float* stored) {
    return CosineMetric::distance({query, kScanDimensions},
                                  {stored, kScanDimensions});
  });
}

// The same scan through the batched kernel, 2048 vectors a call as the
// exhaustive scan passes them, each with its norm as a record list keeps
// it.
void BM_CosineBatchScan(benchmark::State& state, const MetricKernels* kernels) {
  if (!Runnable(state, kernels)) return;
  const BlockedBatchFn cosine_batch = kernels->cosine_batch;
  std::vector<NormedVector> views;
  RunCosineScan(state, [&](const float* query, const float* stored,
                           size_t count, float* scores) {
    if (views.empty()) {
      for (size_t i = 0; i < count; ++i) {
        const float* v = stored + i * kScanDimensions;
        views.push_back(
            {v, kScanDimensions, kernels->norm(v, kScanDimensions)});
      }
    }
    constexpr size_t kBatch = 2048;
    for (size_t begin = 0; begin < count; begin += kBatch) {
      cosine_batch(query, kScanDimensions, views.data() + begin,
                   std::min(kBatch, count - begin), scores + begin);
    }
  });
}

struct KernelPath {
  const char* name;
  const MetricKernels* kernels;
};

struct BlockedMetric {
  const char* name;
  BlockedMetricFn MetricKernels::*fn;
};

void RegisterBenchmarks() {
  const KernelPath paths[] = {{"sse", &kSseKernels}, {"avx2", &kAvx2Kernels}};
  const BlockedMetric metrics[] = {{"Dot", &MetricKernels::dot},
                                   {"Cosine", &MetricKernels::cosine},
                                   {"Euclidean", &MetricKernels::euclidean}};
  for (const BlockedMetric& metric : metrics) {
    for (const KernelPath& path : paths) {
      benchmark::RegisterBenchmark(
          (std::string("BM_Pair/") + metric.name + "/" + path.name).c_str(),
          BM_Pair, path.kernels, metric.fn)
          ->Arg(128)
          ->Arg(384);
    }
  }
  benchmark::RegisterBenchmark("BM_Pair/Manhattan/scalar", BM_ManhattanPair)
      ->Arg(128)
      ->Arg(384);
  for (const KernelPath& path : paths) {
    benchmark::RegisterBenchmark(
        (std::string("BM_CosineScan/") + path.name).c_str(), BM_CosineScan,
        path.kernels)
        ->Arg(1000)
        ->Arg(100000)
        ->Arg(1000000);
  }
  for (const KernelPath& path : paths) {
    benchmark::RegisterBenchmark(
        (std::string("BM_CosineBatchScan/") + path.name).c_str(),
        BM_CosineBatchScan, path.kernels)
        ->Arg(1000)
        ->Arg(100000)
        ->Arg(1000000);
  }
  benchmark::RegisterBenchmark("BM_CosineScan/selected", BM_CosineScanSelected)
      ->Arg(1000)
      ->Arg(100000)
      ->Arg(1000000);
}

}  // namespace
}  // namespace tamsorn

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tamsorn::RegisterBenchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
