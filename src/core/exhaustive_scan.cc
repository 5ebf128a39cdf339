#include "core/exhaustive_scan.h"

#include <math.h>
#include <oneapi/tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <cstdint>
#include <span>

#include "core/best_hits.h"
#include "core/metric_dispatch.h"
#include "metrics/metrics.h"

namespace tamsorn {
namespace {

// Records scored per task: large enough that scheduling costs little next
// to the scoring, small enough that idle threads can take over the work of
// a thread that the system paused. Each task scores its records in one
// call of the metric where it can, so that the vectors fetched ahead of
// those being scored run on across the whole block.
constexpr std::size_t kBlock = 2048;

constexpr float kSecondsPerDay = 86400.0f;

// What one thread keeps across the blocks it scores: the best hits so far,
// and room for one block's scores and, with filters, for the views and
// positions of the records that pass. On the heap rather than the stack: a
// block's worth would take tens of kilobytes of the calling thread's stack,
// which a Python thread may have made small.
struct ThreadScan {
  ThreadScan(std::size_t capacity, HitOrder order) : best(capacity, order) {}

  BestHits best;
  std::vector<float> scores;
  std::vector<NormedVector> passed;
  std::vector<std::size_t> positions;
};

// Scores the records of [begin, end), at most kBlock of them, and offers
// those that pass the filters to the thread's best hits.
template <SimilarityMetric Metric>
void scan_block(const RecordList& records, const ScanRequest& request,
                std::size_t begin, std::size_t end, ThreadScan& thread) {
  const bool filters = !request.filters.empty();
  const bool decays = request.time_decay && request.reference_time;
  thread.scores.resize(kBlock);
  for (std::size_t first = begin; first < end;) {
    // Without filters the list's own views are the batch.
    const std::span<const NormedVector> run =
        records.vector_run(first, end - first);
    std::span<const NormedVector> batch = run;
    if (filters) {
      thread.passed.clear();
      thread.positions.clear();
      for (std::size_t n = 0; n < run.size(); ++n) {
        if (passes_filters(records.metadata(first + n), request.filters)) {
          thread.passed.push_back(run[n]);
          thread.positions.push_back(first + n);
        }
      }
      batch = thread.passed;
    }
    Metric::distances(request.query, batch,
                      {thread.scores.data(), batch.size()});
    for (std::size_t n = 0; n < batch.size(); ++n) {
      const std::size_t position = filters ? thread.positions[n] : first + n;
      float score = thread.scores[n];
      if (decays) {
        score = decayed_score(score, records.timestamp(position),
                              request.time_decay, request.reference_time);
      }
      thread.best.offer({score, position});
    }
    first += run.size();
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
  tbb::enumerable_thread_specific<ThreadScan> threads(capacity, order);
  pool.for_each_block(
      records.size(), kBlock, [&](std::size_t begin, std::size_t end) {
        with_metric(request.metric, [&]<class Metric>(Metric) {
          scan_block<Metric>(records, request, begin, end, threads.local());
        });
      });

  std::vector<Candidate> best;
  for (const ThreadScan& thread : threads) {
    best.insert(best.end(), thread.best.kept().begin(),
                thread.best.kept().end());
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
