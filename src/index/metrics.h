#ifndef TAMSORN_INDEX_METRICS_H_
#define TAMSORN_INDEX_METRICS_H_

#include <concepts>
#include <span>

namespace tamsorn {

// The four similarity metrics. Each result is fixed to the bit: components
// pair in blocks of eight, eight lane sums are reduced in one fixed order,
// and every step is rounded to single precision (no fused multiply-add).
// Cosine and Dot are similarities (larger is closer); Euclidean and
// Manhattan are distances (smaller is closer).

template <class M>
concept SimilarityMetric =
    requires(std::span<const float> a, std::span<const float> b) {
      { M::distance(a, b) } -> std::same_as<float>;
    };

struct DotMetric {
  static float distance(std::span<const float> a,
                        std::span<const float> b) noexcept;
};

struct CosineMetric {
  static float distance(std::span<const float> a,
                        std::span<const float> b) noexcept;
};

struct EuclideanMetric {
  static float distance(std::span<const float> a,
                        std::span<const float> b) noexcept;
};

struct ManhattanMetric {
  static float distance(std::span<const float> a,
                        std::span<const float> b) noexcept;
};

}  // namespace tamsorn

#endif  // TAMSORN_INDEX_METRICS_H_
