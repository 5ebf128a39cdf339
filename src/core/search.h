#ifndef TAMSORN_CORE_SEARCH_H_
#define TAMSORN_CORE_SEARCH_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tamsorn_error.h"
#include "storage/codec/json_value.h"
#include "storage/record_list.h"

namespace tamsorn {

class Tamsorn;

// The engine's metric. Cosine and Dot rank larger scores first, Euclidean
// and Manhattan smaller ones.
enum class MetricKind : std::uint8_t {
  Cosine = 0,
  Dot = 1,
  Euclidean = 2,
  Manhattan = 3
};

// One hit: copies of the record's id and metadata, and its score.
struct SearchResult {
  std::string id;
  std::optional<JsonValue> metadata;
  float score = 0.0f;
};

// The record at `position` as a hit with `score`.
SearchResult hit_at(const RecordList& records, std::size_t position,
                    float score);

// One search request; `execute` consumes it.
struct SearchBuilder {
  std::optional<std::uint64_t> reference_time;  // seconds
  std::vector<float> query;
  // Top-level metadata members that a hit must hold, compared by JSON
  // equality. The keys are views of the caller's text.
  std::vector<std::pair<std::string_view, JsonValue>> filters;
  std::optional<float> time_decay;  // factor per day of a record's age
  const Tamsorn& engine;
  std::size_t k = 0;

  // The best `k` hits, best first: through the graph index when the engine
  // has one and the request neither filters nor decays, else by scoring
  // every record.
  std::expected<std::vector<SearchResult>, TamsornError> execute() &&;
};

}  // namespace tamsorn

#endif  // TAMSORN_CORE_SEARCH_H_
