#ifndef TAMSORN_CORE_INDEX_PATH_H_
#define TAMSORN_CORE_INDEX_PATH_H_

#include <cstddef>
#include <span>
#include <stdexcept>
#include <vector>

#include "core/search.h"
#include "index/hnsw.h"
#include "storage/record_list.h"

namespace tamsorn {

// How the engine drives its graph index. A node number is the position of
// its record in the record list. The index reaches records only through the
// lookup and the metric built here, chosen by the engine's metric once per
// call.

// Thrown when a node number lies outside the record list. The index holds
// one node per record, so this means the engine's own bookkeeping broke;
// the caller's binding reports it as an internal failure.
class NodeOutsideRecords : public std::logic_error {
 public:
  NodeOutsideRecords()
      : std::logic_error("node number outside the record list") {}
};

// `node` itself, after testing it against the length of the list.
std::size_t checked_node(const RecordList& records, std::size_t node);

// Adds to `index`, which holds nodes 0 to its size minus 1, the records
// behind them, in list order: after an append the new record, and with it
// any that an earlier update failed to add (an insert that fails, for lack
// of memory, leaves the index as it was).
void add_to_index(HnswIndex& index, const RecordList& records,
                  MetricKind metric);

// A new index holding every record, added in list order.
HnswIndex build_index(const HnswConfig& config, const RecordList& records,
                      MetricKind metric);

// The best `k` records for `query` as the index finds them, best first,
// scored by the index's metric values.
std::vector<SearchResult> search_index(const HnswIndex& index,
                                       const RecordList& records,
                                       MetricKind metric,
                                       std::span<const float> query,
                                       std::size_t k);

}  // namespace tamsorn

#endif  // TAMSORN_CORE_INDEX_PATH_H_
