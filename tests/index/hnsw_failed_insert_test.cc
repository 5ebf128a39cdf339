// Inserts that fail part way, because the caller's lookup throws or an
// allocation fails, at every point where one can: each must leave the
// index exactly as it was, and the same insert must then succeed as if
// none had failed.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "common/allocation_limit.h"
#include "index/hnsw.h"

namespace tamsorn {
namespace {

using Nodes = std::vector<std::size_t>;

struct LookupFailed {};

// Points in the plane by node number, measured by the sum of absolute
// differences. The lookup can be told to throw once it has answered a
// number of times.
struct Points {
  std::map<std::size_t, std::vector<float>> at;
  long lookups_left = -1;  // negative: never throws

  auto get_vector() {
    return [this](std::size_t node) -> std::span<const float> {
      if (lookups_left == 0) throw LookupFailed();
      if (lookups_left > 0) --lookups_left;
      return at.at(node);
    };
  }
};

float Manhattan(std::span<const float> a, std::span<const float> b) {
  return std::fabs(a[0] - b[0]) + std::fabs(a[1] - b[1]);
}

void Insert(HnswIndex& index, Points& points, std::size_t node,
            std::size_t level) {
  index.insert_at_level(level, node, points.at.at(node), points.get_vector(),
                        Manhattan, Preference::kSmallerIsCloser);
}

enum class Failure { kLookup, kAllocation };

// Inserts `node` with its lookups or allocations failing after the first
// `successes`; true when the insert failed.
bool InsertFailingAfter(Failure failure, long successes, HnswIndex& index,
                        Points& points, std::size_t node, std::size_t level) {
  struct Disarm {
    Points& points;
    ~Disarm() { points.lookups_left = -1; }
  } disarm{points};
  std::optional<::tamsorn::testing::AllocationLimit> limit;
  if (failure == Failure::kLookup) {
    points.lookups_left = successes;
  } else {
    limit.emplace(successes);
  }
  try {
    Insert(index, points, node, level);
  } catch (const LookupFailed&) {
    return true;
  } catch (const std::bad_alloc&) {
    return true;
  }
  return false;
}

// All that a caller can observe of an index: its size, entry and top
// layer, the level of each node of `points` (held or not) and its list on
// every layer up to one above the top, and the best eight hits of a search
// from some of the points.
struct Observed {
  std::size_t size;
  std::optional<std::size_t> entry;
  std::size_t top;
  std::map<std::size_t, std::optional<std::size_t>> levels;
  std::map<std::pair<std::size_t, std::size_t>, Nodes> lists;
  std::vector<std::vector<std::pair<std::size_t, float>>> hits;
};

Observed Observe(const HnswIndex& index, Points& points, const Nodes& queries) {
  Observed seen{
      index.size(), index.entry_point(), index.max_layer(), {}, {}, {}};
  for (const auto& [node, point] : points.at) {
    seen.levels[node] = index.level(node);
    for (std::size_t layer = 0; layer <= index.max_layer() + 1; ++layer) {
      seen.lists[{node, layer}] = index.neighbors(node, layer);
    }
  }
  for (std::size_t query : queries) {
    std::vector<std::pair<std::size_t, float>> found;
    for (const HnswHit& hit :
         index.search(points.at.at(query), 8, 8, points.get_vector(), Manhattan,
                      Preference::kSmallerIsCloser)) {
      found.emplace_back(hit.node, hit.value);
    }
    seen.hits.push_back(std::move(found));
  }
  return seen;
}

void ExpectSame(const Observed& seen, const Observed& expected) {
  EXPECT_EQ(seen.size, expected.size);
  EXPECT_EQ(seen.entry, expected.entry);
  EXPECT_EQ(seen.top, expected.top);
  EXPECT_EQ(seen.levels, expected.levels);
  EXPECT_EQ(seen.lists, expected.lists);
  EXPECT_EQ(seen.hits, expected.hits);
}

// A graph of `count` nodes at seeded random points, node i of them numbered
// `first + i * step` and at level i % `levels`; and the insert that is made
// to fail.
struct Scenario {
  const char* name;
  HnswConfig config;
  std::size_t count, first, step, levels;
  std::size_t node, level;
};

HnswConfig Config(std::size_t m, std::size_t cap, std::size_t cap0,
                  std::size_t ef) {
  return {.m = m,
          .m_max = cap,
          .m_max0 = cap0,
          .ef_construction = ef,
          .ef_search = ef,
          .ml = 0.0f};
}

const Scenario kScenarios[] = {
    // Lists pruned on every layer; the new node tops the graph.
    {"numbered in order", Config(3, 4, 6, 8), 40, 0, 1, 3, 40, 3},
    // The first number out of order makes the index keep a number per node.
    {"one number out of order", Config(3, 4, 6, 8), 40, 0, 1, 3, 1000, 1},
    {"spread numbers", Config(3, 4, 6, 8), 40, 3, 7, 3, 5, 0},
    // Each node links to every other, 256 of them: the insert moves every
    // list it appends to out of its block, and its own list is as long.
    {"lists past their blocks", Config(300, 400, 400, 300), 257, 0, 1, 1, 257,
     0},
};

class HnswFailedInsertTest : public ::testing::TestWithParam<Failure> {};

TEST_P(HnswFailedInsertTest, LeavesTheIndexAsItWasAndCanBeRepeated) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    Points points;
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> coordinate(0.0f, 100.0f);
    HnswIndex built(s.config);
    for (std::size_t i = 0; i <= s.count; ++i) {
      const std::size_t node = i < s.count ? s.first + i * s.step : s.node;
      points.at[node] = {coordinate(generator), coordinate(generator)};
      if (i < s.count) Insert(built, points, node, i % s.levels);
    }
    const Nodes queries{s.first, s.first + s.step, s.node};
    const Observed before = Observe(built, points, queries);
    HnswIndex expected = built;
    Insert(expected, points, s.node, s.level);
    const Observed after = Observe(expected, points, queries);
    ASSERT_EQ(after.levels.at(s.node), s.level);

    long successes = 0;
    for (;; ++successes) {
      HnswIndex index = built;
      if (!InsertFailingAfter(GetParam(), successes, index, points, s.node,
                              s.level)) {
        ExpectSame(Observe(index, points, queries), after);
        break;
      }
      SCOPED_TRACE(::testing::Message() << "failed after " << successes);
      ExpectSame(Observe(index, points, queries), before);
      Insert(index, points, s.node, s.level);
      ExpectSame(Observe(index, points, queries), after);
      if (HasFailure()) return;
    }
    // The insert failed at every point before it completed, at least once.
    EXPECT_GT(successes, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, HnswFailedInsertTest,
                         ::testing::Values(Failure::kLookup,
                                           Failure::kAllocation),
                         [](const auto& info) {
                           return info.param == Failure::kLookup ? "Lookup"
                                                                 : "Allocation";
                         });

}  // namespace
}  // namespace tamsorn
