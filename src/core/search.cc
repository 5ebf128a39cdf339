#include "core/search.h"

#include "core/exhaustive_scan.h"
#include "core/index_path.h"
#include "core/tamsorn.h"
#include "core/worker_pool.h"

namespace tamsorn {

std::expected<std::vector<SearchResult>, TamsornError>
SearchBuilder::execute() && {
  if (filters.empty() && !time_decay && engine.index_) {
    return search_index(*engine.index_, engine.storage_.record_list(),
                        engine.vectors_, engine.metric_, query, k);
  }
  const ScanRequest request{
      .query = query,
      .filters = filters,
      .time_decay = time_decay,
      .reference_time = reference_time,
      .metric = engine.metric_,
      .k = k,
  };
  return exhaustive_scan(engine.storage_.record_list(), engine.vectors_,
                         request, WorkerPool::global());
}

}  // namespace tamsorn
