#include "core/exhaustive_scan.h"

#include <math.h>
#include <oneapi/tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <cstdint>

#include "core/best_hits.h"
#include "core/metric_dispatch.h"
#include "index/metrics.h"

namespace tamsorn {
namespace {

// Records scored per task: large enough that scheduling costs little next
// to the scoring, small enough that idle threads can take over the work of
// a thread that the system paused.
constexpr std::size_t kBlock = 2048;

constexpr float kSecondsPerDay = 86400.0f;

constexpr std::size_t kPrefetchAhead = 4;
constexpr std::uintptr_t kCacheLine = 64;

void prefetch(std::span<const float> vector) {
  const auto begin = reinterpret_cast<std::uintptr_t>(vector.data());
  const std::uintptr_t end = begin + vector.size_bytes();
  for (std::uintptr_t line = begin & ~(kCacheLine - 1); line < end;
       line += kCacheLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
}

template <SimilarityMetric Metric>
void scan_block(const RecordList& records, const ScanRequest& request,
                std::size_t begin, std::size_t end, BestHits& best) {
  const bool filters = !request.filters.empty();
  const bool decays = request.time_decay && request.reference_time;
  for (std::size_t i = begin; i < end; ++i) {
    if (i + kPrefetchAhead < end) prefetch(records.vector(i + kPrefetchAhead));
    if (filters && !passes_filters(records.metadata(i), request.filters)) {
      continue;
    }
    float score = Metric::distance(request.query, records.vector(i));
    if (decays) {
      score = decayed_score(score, records.timestamp(i), request.time_decay,
                            request.reference_time);
    }
    best.offer({score, i});
  }
}

}  // namespace

bool passes_filters(const JsonValue* metadata,
                    std::span<const MetadataFilter> filters) {
  if (filters.empty()) return true;
  if (metadata == nullptr) return false;
  for (const auto& [key, value] : filters) {
    const JsonValue* member = metadata->find(key);
    if (member == nullptr || !(*member == value)) return false;
  }
  return true;
}

float decayed_score(float score, std::optional<std::uint64_t> timestamp,
                    std::optional<float> time_decay,
                    std::optional<std::uint64_t> reference_time) {
  if (!time_decay || !reference_time || !timestamp ||
      *timestamp >= *reference_time) {
    return score;
  }
  const std::uint64_t age = *reference_time - *timestamp;
  const float days = static_cast<float>(age) / kSecondsPerDay;
  return score * powf(*time_decay, days);
}

std::vector<SearchResult> exhaustive_scan(const RecordList& records,
                                          const ScanRequest& request,
                                          WorkerPool& pool) {
  if (request.k == 0 || records.empty()) return {};
  const HitOrder order(larger_is_closer(request.metric));
  const std::size_t capacity = std::min(request.k, records.size());

  // Each thread keeps the best hits of the blocks it scored; the best of
  // those are the best overall, since the order is total.
  tbb::enumerable_thread_specific<BestHits> best_per_thread(capacity, order);
  pool.for_each_block(records.size(), kBlock,
                      [&](std::size_t begin, std::size_t end) {
                        with_metric(request.metric, [&]<class Metric>(Metric) {
                          scan_block<Metric>(records, request, begin, end,
                                             best_per_thread.local());
                        });
                      });

  std::vector<Candidate> best;
  for (const BestHits& hits : best_per_thread) {
    best.insert(best.end(), hits.kept().begin(), hits.kept().end());
  }
  const std::size_t count = std::min(capacity, best.size());
  std::ranges::partial_sort(best, best.begin() + count, order);
  best.resize(count);

  std::vector<SearchResult> hits;
  hits.reserve(count);
  for (const Candidate& candidate : best) {
    hits.push_back(hit_at(records, candidate.position, candidate.score));
  }
  return hits;
}

}  // namespace tamsorn
