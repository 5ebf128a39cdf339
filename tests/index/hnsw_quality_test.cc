/*
 * Measures how many of the true ten nearest neighbours an HNSW index returns on random Gaussian
 * vectors, by comparing its search results with a brute-force ranking by squared distance. Fixed
 * seeds give the same data and queries on every run. The recall is recorded as a test property and
 * must reach 0.95.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <span>
#include <vector>

#include "index/hnsw.h"

namespace tamsorn {
namespace {

using Vectors = std::vector<std::vector<float>>;

// Each coordinate is drawn independently from a standard normal distribution; the queries use a
// different seed from the data.
Vectors Gaussian(std::size_t count, std::size_t dimensions, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal;
  Vectors vectors(count, std::vector<float>(dimensions));
  for (auto& vector : vectors) {
    for (float& x : vector) x = normal(generator);
  }
  return vectors;
}

// Ranks neighbours the same way Euclidean distance does, without the square root; it reads
// a.size() elements from both spans.
float SquaredDistance(std::span<const float> a, std::span<const float> b) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i)
    sum += (a[i] - b[i]) * (a[i] - b[i]);
  return sum;
}

// Only the first k indices are sorted by distance, so k must not exceed the number of vectors;
// tied distances come in no fixed order.
std::vector<std::size_t> ExactNearest(const Vectors& data,
                                      std::span<const float> query,
                                      std::size_t k) {
  std::vector<std::size_t> order(data.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<float> distance(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    distance[i] = SquaredDistance(query, data[i]);
  }
  std::partial_sort(
      order.begin(), order.begin() + k, order.end(),
      [&](std::size_t a, std::size_t b) { return distance[a] < distance[b]; });
  order.resize(k);
  return order;
}

// The graph must find nearly every true neighbour on data without
// structure, where a greedy graph walk has the least to go on.
TEST(HnswQualityTest, RecallAtTenOnGaussianData) {
  constexpr std::size_t kCount = 20000, kDimensions = 16, kK = 10;
  const Vectors data = Gaussian(kCount, kDimensions, 7);
  const Vectors queries = Gaussian(200, kDimensions, 8);
  auto get_vector = [&](std::size_t node) -> std::span<const float> {
    return data[node];
  };
  // ml = 1/ln(16) sets the level spread to suit m = 16, and the bottom layer allows twice as many
  // links as the layers above it.
  const HnswConfig config{.m = 16,
                          .m_max = 16,
                          .m_max0 = 32,
                          .ef_construction = 200,
                          .ef_search = 100,
                          .ml = 1.0f / std::log(16.0f)};
  HnswIndex index(config);
  for (std::size_t i = 0; i < kCount; ++i) {
    index.insert(i, data[i], get_vector, SquaredDistance,
                 Preference::kSmallerIsCloser);
  }

  std::size_t found = 0;
  for (const auto& query : queries) {
    const auto exact = ExactNearest(data, query, kK);
    for (const HnswHit& hit :
         index.search(query, kK, config.ef_search, get_vector, SquaredDistance,
                      Preference::kSmallerIsCloser)) {
      // Each returned node counts once if it is among the exact ten, so the largest possible total
      // is 200 queries times 10.
      found += std::count(exact.begin(), exact.end(), hit.node);
    }
  }
  const double recall = double(found) / double(queries.size() * kK);
  RecordProperty("recall_at_10", std::to_string(recall));
  EXPECT_GE(recall, 0.95);
}

}  // namespace
}  // namespace tamsorn
