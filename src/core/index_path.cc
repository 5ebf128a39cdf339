/*
 * Adapts the graph index to the record list, where a node number is a record's position. VectorOf
 * looks up a node's vector after testing it against the list's length, and DistanceOf wraps the
 * chosen metric's distance. with_metric picks the metric type once per call, so each insert and
 * search loop calls it directly. add_to_index inserts the records the index lacks, build_index
 * adds all of them to an empty index, and search_index turns the index's hits back into copied
 * hits.
 */
#include "core/index_path.h"

#include "core/metric_dispatch.h"
#include "metrics/metrics.h"

namespace tamsorn {
namespace {

Preference preference_of(MetricKind metric) {
  return larger_is_closer(metric) ? Preference::kLargerIsCloser
                                  : Preference::kSmallerIsCloser;
}

struct VectorOf {
  const RecordList& records;
  std::span<const float> operator()(std::size_t node) const {
    // Throws NodeOutsideRecords rather than reading past the list when the index names a node
    // beyond it.
    return records.vector(checked_node(records, node));
  }
};

template <SimilarityMetric Metric>
struct DistanceOf {
  float operator()(std::span<const float> a, std::span<const float> b) const {
    return Metric::distance(a, b);
  }
};

}  // namespace

std::size_t checked_node(const RecordList& records, std::size_t node) {
  if (node >= records.size()) throw NodeOutsideRecords();
  return node;
}

void add_to_index(HnswIndex& index, const RecordList& records,
                  MetricKind metric) {
  const VectorOf vector_of{records};
  with_metric(metric, [&]<class Metric>(Metric) {
    // Starting at index.size() adds only the records not yet in the index: with 10 nodes and 11
    // records after one append, only node 10 is inserted.
    for (std::size_t node = index.size(); node < records.size(); ++node) {
      index.insert(node, vector_of(node), vector_of, DistanceOf<Metric>{},
                   preference_of(metric));
    }
  });
}

HnswIndex build_index(const HnswConfig& config, const RecordList& records,
                      MetricKind metric) {
  HnswIndex index(config);
  add_to_index(index, records, metric);
  return index;
}

std::vector<SearchResult> search_index(const HnswIndex& index,
                                       const RecordList& records,
                                       MetricKind metric,
                                       std::span<const float> query,
                                       std::size_t k) {
  const std::vector<HnswHit> hits =
      with_metric(metric, [&]<class Metric>(Metric) {
        return index.search(query, k, index.config().ef_search,
                            VectorOf{records}, DistanceOf<Metric>{},
                            preference_of(metric));
      });
  std::vector<SearchResult> results;
  results.reserve(hits.size());
  for (const HnswHit& hit : hits) {
    results.push_back(
        hit_at(records, checked_node(records, hit.node), hit.value));
  }
  return results;
}

}  // namespace tamsorn
