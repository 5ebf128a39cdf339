#ifndef TAMSORN_METRICS_METRICS_H_
#define TAMSORN_METRICS_METRICS_H_

#include <concepts>
#include <span>

#include "metrics/normed_vector.h"

namespace tamsorn {

// The four similarity metrics. Each result is fixed to the bit: components
// pair in blocks of eight, eight lane sums are reduced in one fixed order,
// and every step is rounded to single precision (no fused multiply-add).
// Cosine and Dot are similarities (larger is closer); Euclidean and
// Manhattan are distances (smaller is closer).
//
// distances(query, vectors, scores) scores one query against many vectors:
// scores[i] gets exactly what distance(query, vectors[i]) gives over the
// components of vectors[i], bit for bit; `scores` has as many elements as
// `vectors`. Cosine, the metric of every search, is faster that way than
// pair by pair, and needs each vector's norm to be CosineMetric::norm of
// its components.

template <class M>
concept SimilarityMetric = requires(std::span<const float> a,
                                    std::span<const float> b,
                                    std::span<const NormedVector> vectors,
                                    std::span<float> scores) {
  { M::distance(a, b) } -> std::same_as<float>;
  M::distances(a, vectors, scores);
};

struct DotMetric {
  static float distance(std::span<const float> a,
                        std::span<const float> b) noexcept;
  static void distances(std::span<const float> query,
                        std::span<const NormedVector> vectors,
                        std::span<float> scores) noexcept;
};

struct CosineMetric {
  static float distance(std::span<const float> a,
                        std::span<const float> b) noexcept;
  // The square root of v's sum of squares as distance forms it when the
  // pairing covers every component of v: the eight lane sums of v's whole
  // blocks, reduced, then the squares of its tail. A vector's norm in a
  // batch; computed once when the vector is stored.
  static float norm(std::span<const float> v) noexcept;
  static void distances(std::span<const float> query,
                        std::span<const NormedVector> vectors,
                        std::span<float> scores) noexcept;
};

struct EuclideanMetric {
  static float distance(std::span<const float> a,
                        std::span<const float> b) noexcept;
  static void distances(std::span<const float> query,
                        std::span<const NormedVector> vectors,
                        std::span<float> scores) noexcept;
};

struct ManhattanMetric {
  static float distance(std::span<const float> a,
                        std::span<const float> b) noexcept;
  static void distances(std::span<const float> query,
                        std::span<const NormedVector> vectors,
                        std::span<float> scores) noexcept;
};

}  // namespace tamsorn

#endif  // TAMSORN_METRICS_METRICS_H_
