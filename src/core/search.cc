#include "core/search.h"

#include "core/exhaustive_scan.h"
#include "core/tamsorn.h"
#include "core/worker_pool.h"

namespace tamsorn {

std::expected<std::vector<SearchResult>, TamsornError>
SearchBuilder::execute() && {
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
