// The index against a plain transcription of its steps: maps of node
// numbers, std::set for the visited nodes and std::priority_queue for the
// queues, nothing tuned. Both are given the same levels, and must make the
// same measurements in the same order, build the same lists and answer
// with the same hits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "index/hnsw.h"

namespace tamsorn {
namespace {

constexpr std::size_t kDimensions = 6;
constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);

// Row-major points; node numbers are spread out and inserted out of order,
// so that a node's number differs from its insertion rank.
struct Points {
  std::vector<float> values;
  std::map<std::size_t, std::size_t> row_of;  // node number -> row

  std::span<const float> row(std::size_t r) const {
    return {values.data() + r * kDimensions, kDimensions};
  }
  std::span<const float> of(std::size_t node) const {
    return row(row_of.at(node));
  }
  // The row a vector handed to the metric lies at, or kNoRow for one that
  // is not a stored point (a query).
  std::size_t row_at(std::span<const float> v) const {
    if (v.data() < values.data() || v.data() >= values.data() + values.size())
      return kNoRow;
    return static_cast<std::size_t>(v.data() - values.data()) / kDimensions;
  }
};

// Squared Euclidean distance in plain order, negated for a larger-is-closer
// preference; logs the rows of every pair it measures.
struct LoggingMetric {
  const Points* points;
  Preference preference;
  std::vector<std::pair<std::size_t, std::size_t>>* log;

  float operator()(std::span<const float> a, std::span<const float> b) const {
    log->emplace_back(points->row_at(a), points->row_at(b));
    float sum = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
      sum += (a[i] - b[i]) * (a[i] - b[i]);
    }
    return preference == Preference::kSmallerIsCloser ? sum : -sum;
  }
};

class Reference {
 public:
  struct Pair {
    float value;
    std::size_t node;
  };

  Reference(HnswConfig config, const LoggingMetric& metric)
      : config_(config), metric_(metric) {}

  void insert(std::size_t level, std::size_t n) {
    nodes_[n] = std::vector<std::vector<std::size_t>>(level + 1);
    if (!entry_) {
      entry_ = n;
      max_layer_ = level;
      return;
    }
    const std::span<const float> q = points().of(n);
    const std::size_t top = max_layer_;
    std::size_t cur = *entry_;
    if (level < top) cur = greedy_descent(q, cur, top, level + 1);
    for (std::size_t layer = std::min(level, top) + 1; layer-- > 0;) {
      std::vector<Pair> w =
          search_layer(q, cur, layer, config_.ef_construction);
      sort_closest_first(w);
      const std::size_t cap = layer == 0 ? config_.m_max0 : config_.m_max;
      for (std::size_t i = 0; i < std::min(config_.m, w.size()); ++i) {
        const std::size_t s = w[i].node;
        nodes_[n][layer].push_back(s);
        std::vector<std::size_t>& theirs = nodes_.at(s)[layer];
        theirs.push_back(n);
        if (theirs.size() > cap) prune(s, theirs, cap);
      }
      cur = w.front().node;
    }
    if (level > top) {
      max_layer_ = level;
      entry_ = n;
    }
  }

  std::vector<Pair> search(std::span<const float> q, std::size_t k,
                           std::size_t ef) const {
    if (!entry_ || k == 0) return {};
    std::size_t cur = *entry_;
    if (max_layer_ >= 1) cur = greedy_descent(q, cur, max_layer_, 1);
    std::vector<Pair> w = search_layer(q, cur, 0, std::max(ef, k));
    sort_closest_first(w);
    w.resize(std::min(k, w.size()));
    return w;
  }

  const std::vector<std::size_t>& list(std::size_t node,
                                       std::size_t layer) const {
    return nodes_.at(node).at(layer);
  }
  std::size_t level(std::size_t node) const {
    return nodes_.at(node).size() - 1;
  }
  std::optional<std::size_t> entry() const { return entry_; }
  std::size_t max_layer() const { return max_layer_; }

 private:
  // std::priority_queue puts on top what its order ranks last; between
  // equally close pairs, the larger node number goes on top.
  struct ComesOutLater {  // the candidate and pruning queues: closest on top
    const Reference* self;
    bool operator()(const Pair& a, const Pair& b) const {
      if (self->closer(a.value, b.value)) return false;
      if (self->closer(b.value, a.value)) return true;
      return a.node < b.node;
    }
  };
  struct CountsNearer {  // the result set: farthest on top
    const Reference* self;
    bool operator()(const Pair& a, const Pair& b) const {
      if (self->closer(a.value, b.value)) return true;
      if (self->closer(b.value, a.value)) return false;
      return a.node < b.node;
    }
  };
  using ClosestFirstQueue =
      std::priority_queue<Pair, std::vector<Pair>, ComesOutLater>;

  const Points& points() const { return *metric_.points; }

  bool closer(float a, float b) const {
    return metric_.preference == Preference::kSmallerIsCloser ? a < b : a > b;
  }

  float measure(std::span<const float> q, std::size_t node) const {
    return metric_(q, points().of(node));
  }

  const std::vector<std::size_t>* list_or_null(std::size_t node,
                                               std::size_t layer) const {
    const auto& lists = nodes_.at(node);
    return layer < lists.size() ? &lists[layer] : nullptr;
  }

  std::size_t greedy_descent(std::span<const float> q, std::size_t cur,
                             std::size_t top, std::size_t bottom) const {
    for (std::size_t layer = top + 1; layer-- > bottom;) {
      float cur_value = measure(q, cur);
      bool changed = true;
      while (changed) {
        changed = false;
        const auto* entries = list_or_null(cur, layer);
        if (!entries) break;
        for (std::size_t e : *entries) {
          const float v = measure(q, e);
          if (closer(v, cur_value)) {
            cur_value = v;
            cur = e;
            changed = true;
          }
        }
      }
    }
    return cur;
  }

  std::vector<Pair> search_layer(std::span<const float> q, std::size_t p,
                                 std::size_t layer, std::size_t ef) const {
    ClosestFirstQueue candidates(ComesOutLater{this});
    std::priority_queue<Pair, std::vector<Pair>, CountsNearer> results(
        CountsNearer{this});
    std::set<std::size_t> visited{p};
    const Pair start{measure(q, p), p};
    candidates.push(start);
    results.push(start);
    while (!candidates.empty()) {
      const Pair c = candidates.top();
      candidates.pop();
      if (closer(results.top().value, c.value)) break;
      const auto* entries = list_or_null(c.node, layer);
      if (!entries) continue;
      for (std::size_t e : *entries) {
        if (!visited.insert(e).second) continue;
        const float v = measure(q, e);
        if (closer(v, results.top().value) || results.size() < ef) {
          candidates.push({v, e});
          results.push({v, e});
          if (results.size() > ef) results.pop();
        }
      }
    }
    std::vector<Pair> w;
    for (; !results.empty(); results.pop()) w.push_back(results.top());
    return w;
  }

  // Stable, closest first. The order in which the result set hands its
  // pairs over is the implementation's own and decides only between equal
  // values, so the data must give none.
  void sort_closest_first(std::vector<Pair>& w) const {
    std::stable_sort(w.begin(), w.end(), [this](const Pair& a, const Pair& b) {
      return closer(a.value, b.value);
    });
    for (std::size_t i = 1; i < w.size(); ++i) {
      EXPECT_NE(w[i - 1].value, w[i].value) << "tied values: test data unfit";
    }
  }

  void prune(std::size_t s, std::vector<std::size_t>& entries,
             std::size_t cap) {
    ClosestFirstQueue queue(ComesOutLater{this});
    for (std::size_t x : entries) queue.push({measure(points().of(s), x), x});
    entries.clear();
    while (entries.size() < cap && !queue.empty()) {
      entries.push_back(queue.top().node);
      queue.pop();
    }
  }

  HnswConfig config_;
  LoggingMetric metric_;
  std::optional<std::size_t> entry_;
  std::size_t max_layer_ = 0;
  std::map<std::size_t, std::vector<std::vector<std::size_t>>> nodes_;
};

Points Gaussian(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal;
  Points points;
  points.values.resize(count * kDimensions);
  for (float& x : points.values) x = normal(generator);
  for (std::size_t r = 0; r < count; ++r) {
    points.row_of[(r * 7919 + 13) % 100003] = r;  // a spread permutation
  }
  return points;
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(HnswReferenceTest, SameMeasurementsListsAndHitsAsAPlainTranscription) {
  constexpr std::size_t kCount = 1500;
  const Points points = Gaussian(kCount, 11);
  const Points queries = Gaussian(40, 12);
  struct Case {
    const char* name;
    HnswConfig config;
  } cases[] = {
      {"caps above m", {4, 5, 8, 16, 0, 1.0f / std::log(4.0f)}},
      // A new node's list holds m entries, more than the caps, until a
      // later link prunes it.
      {"m above the caps", {6, 3, 5, 12, 0, 1.0f / std::log(3.0f)}},
      {"result sets of one", {3, 3, 6, 1, 0, 1.0f / std::log(3.0f)}},
  };
  for (Preference preference :
       {Preference::kSmallerIsCloser, Preference::kLargerIsCloser}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::pair<std::size_t, std::size_t>> ours_log, their_log;
      const LoggingMetric ours_metric{&points, preference, &ours_log};
      const LoggingMetric their_metric{&points, preference, &their_log};
      auto get_vector = [&](std::size_t node) { return points.of(node); };

      HnswIndex index(c.config);
      Reference reference(c.config, their_metric);
      std::mt19937 level_generator(5);
      // Insertion order: by row, so node numbers arrive out of order.
      std::vector<std::size_t> node_of_row(kCount);
      for (auto [node, row] : points.row_of) node_of_row[row] = node;
      for (std::size_t row = 0; row < kCount; ++row) {
        const std::size_t level = level_from_uniform(
            uniform_from_bits(level_generator()), c.config.ml);
        const std::size_t node = node_of_row[row];
        index.insert_at_level(level, node, points.row(row), get_vector,
                              ours_metric, preference);
        reference.insert(level, node);
      }
      ASSERT_EQ(ours_log, their_log) << "the builds measured differently";
      ASSERT_GT(reference.max_layer(), 1u);
      EXPECT_EQ(index.entry_point(), reference.entry());
      EXPECT_EQ(index.max_layer(), reference.max_layer());
      for (auto [node, row] : points.row_of) {
        ASSERT_EQ(index.level(node), reference.level(node));
        for (std::size_t layer = 0; layer <= reference.level(node); ++layer) {
          ASSERT_EQ(index.neighbors(node, layer), reference.list(node, layer))
              << "node " << node << " layer " << layer;
        }
      }

      for (std::size_t q = 0; q < queries.row_of.size(); ++q) {
        const std::span<const float> query = queries.row(q);
        for (std::size_t ef : {1, 8, 40}) {
          for (std::size_t k : {1, 5, 12}) {
            ours_log.clear();
            their_log.clear();
            const auto hits =
                index.search(query, k, ef, get_vector, ours_metric, preference);
            const auto expected = reference.search(query, k, ef);
            ASSERT_EQ(ours_log, their_log) << "ef=" << ef << " k=" << k;
            ASSERT_EQ(hits.size(), expected.size());
            for (std::size_t i = 0; i < hits.size(); ++i) {
              EXPECT_EQ(hits[i].node, expected[i].node);
              EXPECT_TRUE(SameBits(hits[i].value, expected[i].value));
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tamsorn
