#include "core/index_path.h"

#include "core/metric_dispatch.h"
#include "index/metrics.h"

namespace tamsorn {
namespace {

Preference preference_of(MetricKind metric) {
  return larger_is_closer(metric) ? Preference::kLargerIsCloser
                                  : Preference::kSmallerIsCloser;
}

struct VectorOf {
  std::span<const std::span<const float>> vectors;
  std::span<const float> operator()(std::size_t node) const {
    return node_at(vectors, node);
  }
};

template <SimilarityMetric Metric>
struct DistanceOf {
  float operator()(std::span<const float> a, std::span<const float> b) const {
    return Metric::distance(a, b);
  }
};

}  // namespace

void add_to_index(HnswIndex& index,
                  std::span<const std::span<const float>> vectors,
                  MetricKind metric, std::size_t node) {
  with_metric(metric, [&]<class Metric>(Metric) {
    index.insert(node, node_at(vectors, node), VectorOf{vectors},
                 DistanceOf<Metric>{}, preference_of(metric));
  });
}

HnswIndex build_index(const HnswConfig& config,
                      std::span<const std::span<const float>> vectors,
                      MetricKind metric) {
  HnswIndex index(config);
  for (std::size_t node = 0; node < vectors.size(); ++node) {
    add_to_index(index, vectors, metric, node);
  }
  return index;
}

std::vector<SearchResult> search_index(
    const HnswIndex& index, std::span<const Record> records,
    std::span<const std::span<const float>> vectors, MetricKind metric,
    std::span<const float> query, std::size_t k) {
  const std::vector<HnswHit> hits =
      with_metric(metric, [&]<class Metric>(Metric) {
        return index.search(query, k, index.config().ef_search,
                            VectorOf{vectors}, DistanceOf<Metric>{},
                            preference_of(metric));
      });
  std::vector<SearchResult> results;
  results.reserve(hits.size());
  for (const HnswHit& hit : hits) {
    const Record& record = node_at(records, hit.node);
    results.push_back({record.id, record.metadata, hit.value});
  }
  return results;
}

}  // namespace tamsorn
