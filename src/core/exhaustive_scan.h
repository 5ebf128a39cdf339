#ifndef TAMSORN_CORE_EXHAUSTIVE_SCAN_H_
#define TAMSORN_CORE_EXHAUSTIVE_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/search.h"
#include "core/worker_pool.h"
#include "storage/codec/json_value.h"
#include "storage/record_list.h"

namespace tamsorn {

using MetadataFilter = std::pair<std::string_view, JsonValue>;

// What one scan reads besides the records.
struct ScanRequest {
  std::span<const float> query;
  std::span<const MetadataFilter> filters;
  std::optional<float> time_decay;              // factor per day of age
  std::optional<std::uint64_t> reference_time;  // seconds
  MetricKind metric = MetricKind::Cosine;
  std::size_t k = 0;
};

// True when a record with `metadata` (null for none) meets every filter:
// with filters, its metadata must be an object whose top-level member under
// each key equals the filter's value. No filters pass every record.
bool passes_filters(const JsonValue* metadata,
                    std::span<const MetadataFilter> filters);

// `score` times time_decay to the power of the record's age in days, when
// the factor, the reference time and the timestamp are all present and the
// timestamp lies before the reference time; `score` unchanged otherwise.
float decayed_score(float score, std::optional<std::uint64_t> timestamp,
                    std::optional<float> time_decay,
                    std::optional<std::uint64_t> reference_time);

// Scores every record that passes the filters against the query, on
// `pool`, and returns the best `k` hits, best first: in the metric's
// direction, equal scores in list order, NaN scores after all numbers.
// Only the hits returned have their id and metadata copied.
std::vector<SearchResult> exhaustive_scan(const RecordList& records,
                                          const ScanRequest& request,
                                          WorkerPool& pool);

}  // namespace tamsorn

#endif  // TAMSORN_CORE_EXHAUSTIVE_SCAN_H_
