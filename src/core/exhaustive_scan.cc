#include "core/exhaustive_scan.h"

#include <math.h>
#include <oneapi/tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <cstdint>
#include <span>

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

// Records scored in one call of the metric: enough to spread the cost of a
// call, few enough that the views, positions and scores stay in the
// first-level cache.
constexpr std::size_t kBatch = 256;

template <SimilarityMetric Metric>
void scan_block(const RecordList& records, const ScanRequest& request,
                std::size_t begin, std::size_t end, BestHits& best) {
  const bool filters = !request.filters.empty();
  const bool decays = request.time_decay && request.reference_time;
  std::span<const float> vectors[kBatch];
  std::size_t positions[kBatch];
  float scores[kBatch];
  for (std::size_t i = begin; i < end;) {
    std::size_t count = 0;
    for (; i < end && count < kBatch; ++i) {
      if (filters && !passes_filters(records.metadata(i), request.filters)) {
        continue;
      }
      vectors[count] = records.vector(i);
      positions[count] = i;
      ++count;
    }
    Metric::distances(request.query, {vectors, count}, {scores, count});
    for (std::size_t n = 0; n < count; ++n) {
      float score = scores[n];
      if (decays) {
        score = decayed_score(score, records.timestamp(positions[n]),
                              request.time_decay, request.reference_time);
      }
      best.offer({score, positions[n]});
    }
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
