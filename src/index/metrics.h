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
//
// distances(query, vectors, scores) scores one query against many vectors:
// scores[i] gets exactly what distance(query, vectors[i]) gives, bit for
// bit; `scores` has as many elements as `vectors`. Cosine, the metric of
// every search, is faster that way than pair by pair.

template <class M>
concept SimilarityMetric = requires(
    std::span<const float> a, std::span<const float> b,
    std::span<const std::span<const float>> vectors, std::span<float> scores) {
  { M::distance(a, b) } -> std::same_as<float>;
  M::distances(a, vectors, scores);
};

struct DotMetric {
  static float distance(std::span<const float> a,
                        std::span<const float> b) noexcept;
  static void distances(std::span<const float> query,
                        std::span<const std::span<const float>> vectors,
                        std::span<float> scores) noexcept;
};

struct CosineMetric {
  static float distance(std::span<const float> a,
                        std::span<const float> b) noexcept;
  static void distances(std::span<const float> query,
                        std::span<const std::span<const float>> vectors,
                        std::span<float> scores) noexcept;
};

struct EuclideanMetric {
  static float distance(std::span<const float> a,
                        std::span<const float> b) noexcept;
  static void distances(std::span<const float> query,
                        std::span<const std::span<const float>> vectors,
                        std::span<float> scores) noexcept;
};

struct ManhattanMetric {
  static float distance(std::span<const float> a,
                        std::span<const float> b) noexcept;
  static void distances(std::span<const float> query,
                        std::span<const std::span<const float>> vectors,
                        std::span<float> scores) noexcept;
};

}  // namespace tamsorn

#endif  // TAMSORN_INDEX_METRICS_H_
