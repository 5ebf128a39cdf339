#ifndef TAMSORN_CORE_METRIC_DISPATCH_H_
#define TAMSORN_CORE_METRIC_DISPATCH_H_

#include "core/search.h"
#include "metrics/metrics.h"

namespace tamsorn {

// Calls `fn` with a value of the metric type that `metric` names, so that
// the caller's innermost loop calls that metric directly rather than
// choosing it again for every pair of vectors.
template <class Fn>
decltype(auto) with_metric(MetricKind metric, Fn&& fn) {
  switch (metric) {
    case MetricKind::Dot:
      return fn(DotMetric{});
    case MetricKind::Euclidean:
      return fn(EuclideanMetric{});
    case MetricKind::Manhattan:
      return fn(ManhattanMetric{});
    case MetricKind::Cosine:
      break;
  }
  return fn(CosineMetric{});
}

// Cosine and Dot are similarities, Euclidean and Manhattan distances; the
// scan and the index rank in the same direction.
inline bool larger_is_closer(MetricKind metric) {
  return metric == MetricKind::Cosine || metric == MetricKind::Dot;
}

}  // namespace tamsorn

#endif  // TAMSORN_CORE_METRIC_DISPATCH_H_
