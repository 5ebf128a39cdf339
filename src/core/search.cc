/*
 * Turns a search request into hits. The graph index answers when the engine has one and the
 * request neither filters nor decays; otherwise every record is scored on the shared worker pool.
 */
#include "core/search.h"

#include "core/exhaustive_scan.h"
#include "core/index_path.h"
#include "core/tamsorn.h"
#include "core/worker_pool.h"

namespace tamsorn {

SearchResult hit_at(const RecordList& records, std::size_t position,
                    float score) {
  const JsonValue* metadata = records.metadata(position);
  return {std::string(records.id(position)),
          metadata != nullptr ? std::optional(*metadata) : std::nullopt, score};
}

std::expected<std::vector<SearchResult>, TamsornError>
SearchBuilder::execute() && {
  // A reference_time given without time_decay changes no score, so it does not keep the request
  // off the index path.
  if (filters.empty() && !time_decay && engine.index_) {
    return search_index(*engine.index_, engine.storage_.record_list(),
                        engine.metric_, query, k);
  }
  const ScanRequest request{
      .query = query,
      .filters = filters,
      .time_decay = time_decay,
      .reference_time = reference_time,
      .metric = engine.metric_,
      .k = k,
  };
  return exhaustive_scan(engine.storage_.record_list(), request,
                         WorkerPool::global());
}

}  // namespace tamsorn
