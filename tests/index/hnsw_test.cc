/*
 * Tests the index and its level helpers against Line, a small world of points measured by summed
 * absolute differences. Line stores each point by node number and gives the index a lookup lambda
 * and a distance lambda, both counting their calls. It inserts nodes at levels the test chooses,
 * so each test fixes the graph's shape instead of drawing it. The tests cover the empty index,
 * level drawing, neighbour selection, linking and pruning on insert, and search hits with their
 * values, under both preferences wherever the outcome could depend on them.
 */
#include "index/hnsw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace tamsorn {
namespace {

using Nodes = std::vector<std::size_t>;
using Point = std::vector<float>;
// Used as a point component, a candidate value and an ml, to pin where NaN values land in
// selections and searches and which level a NaN ml gives.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Points keyed by node number (which may be sparse), measured by the sum
// of absolute differences, or its negation for a larger-is-closer metric.
// Counts the calls the index makes.
class Line {
 public:
  explicit Line(Preference preference = Preference::kSmallerIsCloser)
      : preference_(preference) {}

  // Assignment replaces any earlier point for the node; add calls this before inserting, so the
  // vector handed to the index is the one later lookups return.
  void place(std::size_t node, std::vector<float> x) { points_[node] = x; }

  auto get_vector() {
    return [this](std::size_t node) -> std::span<const float> {
      // Read by tests that check whether an insert looked anything up at all.
      ++lookups;
      // at throws for a node never placed, so a lookup of an unknown node fails the test instead
      // of reading past the map.
      return points_.at(node);
    };
  }

  auto distance_fn() {
    return [this](std::span<const float> a, std::span<const float> b) {
      ++measurements;
      float d = 0.0f;
      // Only the shorter length is summed, so a one-component query against a two-component point
      // compares first components alone: {1} against {4, 9} gives 3.
      for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        d += std::fabs(a[i] - b[i]);
      }
      // Negating keeps the same geometry ranked the same way under both preferences, so most
      // expectations hold for both.
      return preference_ == Preference::kSmallerIsCloser ? d : -d;
    };
  }

  HnswIndex build(HnswConfig config,
                  const std::vector<std::pair<std::size_t, Point>>& nodes) {
    HnswIndex index(config);
    // Every node goes in at level 0, in the given order, so list order follows insertion order.
    for (auto [node, x] : nodes) add(index, node, x, 0);
    return index;
  }

  void add(HnswIndex& index, std::size_t node, Point x, std::size_t level) {
    place(node, x);
    // The span points into the std::map's own vector; map nodes do not move when later nodes are
    // placed.
    index.insert_at_level(level, node, points_.at(node), get_vector(),
                          distance_fn(), preference_);
  }

  std::vector<HnswHit> search(const HnswIndex& index, float x, std::size_t k,
                              std::size_t ef) {
    // A one-component query, compared against the first component of each point.
    const std::vector<float> query{x};
    return index.search(query, k, ef, get_vector(), distance_fn(), preference_);
  }

  int lookups = 0;
  int measurements = 0;

 private:
  Preference preference_;
  std::map<std::size_t, std::vector<float>> points_;
};

// Both caps equal and ef_construction equal to ef_search; ml of 0 makes random_layer give 0, as
// the level test checks.
HnswConfig Config(std::size_t m, std::size_t cap, std::size_t ef) {
  return {.m = m,
          .m_max = cap,
          .m_max0 = cap,
          .ef_construction = ef,
          .ef_search = ef,
          .ml = 0.0f};
}

const Preference kBoth[] = {Preference::kSmallerIsCloser,
                            Preference::kLargerIsCloser};

TEST(HnswIndexTest, NewIndexIsEmpty) {
  HnswIndex index(Config(4, 4, 10));
  EXPECT_FALSE(index.entry_point().has_value());
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.max_layer(), 0u);
  EXPECT_EQ(index.config().m, 4u);
}

TEST(HnswLevelTest, LevelFromUniform) {
  const float tiny = 0x1p-23f;
  const std::size_t huge = std::numeric_limits<std::size_t>::max();
  struct Case {
    float u, ml;
    std::size_t level;
  } cases[] = {
      {0.5f, 0.0f, 0},    {tiny, 0.0f, 0},     {0.0f, 0.0f, 0},
      {0.5f, -1.0f, 0},   {tiny, -1.0f, 0},    {0.0f, -1.0f, 0},
      {tiny, kNaN, 0},    {0.5f, 1.0f, 0},     {tiny, 1.0f, 15},
      {0.0f, 1.0f, huge}, {tiny, 1e30f, huge},
  };
  for (const Case& c : cases) {
    // The expected levels follow floor(-ln u * ml), with a non-positive or NaN ml giving 0 and an
    // unbounded result giving the largest size_t: u = 2^-23 with ml 1 gives floor(23 ln 2) =
    // floor(15.94) = 15.
    EXPECT_EQ(level_from_uniform(c.u, c.ml), c.level)
        << "u=" << c.u << " ml=" << c.ml;
  }
}

TEST(HnswLevelTest, UniformUsesTheTop23Bits) {
  EXPECT_EQ(uniform_from_bits(0), 0.0f);
  // The value is (bits >> 9) * 2^-23, so 0x1FF shifts to 0.
  EXPECT_EQ(uniform_from_bits(0x1FF), 0.0f);  // the low 9 bits are dropped
  EXPECT_EQ(uniform_from_bits(1u << 9), 0x1p-23f);
  EXPECT_EQ(uniform_from_bits(0x80000000u), 0.5f);
  // The all-ones draw stays below 1.
  EXPECT_EQ(uniform_from_bits(0xFFFFFFFFu), 1.0f - 0x1p-23f);
}

TEST(HnswLevelTest, RandomLayerStaysWithinWhatMlAllows) {
  HnswIndex flat(Config(4, 4, 4));
  HnswConfig tall = Config(4, 4, 4);
  tall.ml = 1.0f / std::log(16.0f);
  HnswIndex layered(tall);
  std::size_t highest = 0;
  for (int i = 0; i < 10000; ++i) {
    EXPECT_EQ(flat.random_layer(), 0u);
    highest = std::max(highest, layered.random_layer());
  }
  // The largest level a non-zero draw gives: floor(23 ln 2 / ln 16) = 5;
  // U = 0 (once in 2^23 draws) could exceed it.
  EXPECT_LE(highest, 5u);
  // A level of 1 or more needs u at most 1/16, expected in about 625 of the 10000 draws.
  EXPECT_GE(highest, 1u);
}

TEST(HnswSelectTest, SelectsTheClosestAndSortsInPlace) {
  struct Case {
    Preference preference;
    std::size_t m;
    Nodes selected;
    Nodes sorted;
  } cases[] = {
      {Preference::kSmallerIsCloser, 3, {4, 3, 7}, {4, 3, 7, 9}},
      {Preference::kLargerIsCloser, 3, {7, 9, 3}, {7, 9, 3, 4}},
      {Preference::kSmallerIsCloser, 0, {}, {4, 3, 7, 9}},
      {Preference::kSmallerIsCloser, 4, {4, 3, 7, 9}, {4, 3, 7, 9}},
      {Preference::kLargerIsCloser, 99, {7, 9, 3, 4}, {7, 9, 3, 4}},
  };
  for (const Case& c : cases) {
    std::vector<ScoredNode> candidates{
        {0.5f, 7}, {0.2f, 3}, {0.5f, 9}, {0.1f, 4}};
    // Values are 0.5, 0.2, 0.5, 0.1; the equal 0.5s keep their input order, 7 before 9, under both
    // preferences, and an m of 0 selects nothing but still sorts the vector.
    EXPECT_EQ(HnswIndex::select_neighbors(candidates, c.m, c.preference),
              c.selected);
    Nodes order;
    for (const ScoredNode& s : candidates) order.push_back(s.node);
    EXPECT_EQ(order, c.sorted) << "m=" << c.m;
  }
}

TEST(HnswSelectTest, EmptyInputAndNaNLast) {
  std::vector<ScoredNode> none;
  EXPECT_TRUE(HnswIndex::select_neighbors(none, 3, Preference::kSmallerIsCloser)
                  .empty());
  for (Preference preference : kBoth) {
    std::vector<ScoredNode> candidates{
        {kNaN, 1}, {2.0f, 2}, {kNaN, 3}, {1.0f, 4}, {3.0f, 5}};
    const Nodes numbers_first = preference == Preference::kSmallerIsCloser
                                    ? Nodes{4, 2, 5}
                                    : Nodes{5, 2, 4};
    // NaN values sort after every number under either preference; the two NaNs keep their input
    // order, node 1 before node 3.
    EXPECT_EQ(HnswIndex::select_neighbors(candidates, 3, preference),
              numbers_first);
    EXPECT_EQ(candidates[3].node, 1u);
    EXPECT_EQ(candidates[4].node, 3u);
  }
}

TEST(HnswInsertTest, FirstNodeBecomesEntryWithoutMeasuring) {
  Line line;
  HnswIndex index(Config(4, 4, 10));
  line.add(index, 42, {1.0f}, 3);
  EXPECT_EQ(index.entry_point(), 42u);
  EXPECT_EQ(index.max_layer(), 3u);
  EXPECT_EQ(index.level(42), 3u);
  // A lone first node becomes the entry at its own level without a lookup or a measurement.
  EXPECT_EQ(line.lookups, 0);
  EXPECT_EQ(line.measurements, 0);
}

TEST(HnswInsertTest, SecondNodeLinksOnSharedLayers) {
  struct Case {
    std::size_t first_level, second_level, entry, max_layer;
  } cases[] = {
      {0, 0, 1, 0}, {2, 2, 1, 2}, {2, 1, 1, 2}, {1, 3, 2, 3}, {0, 2, 2, 2},
  };
  for (Preference preference : kBoth) {
    for (const Case& c : cases) {
      Line line(preference);
      HnswIndex index(Config(2, 2, 10));
      line.add(index, 1, {0.0f}, c.first_level);
      line.add(index, 2, {1.0f}, c.second_level);
      // The entry moves to node 2 only when node 2's level is strictly higher than node 1's, as in
      // {1, 3} and {0, 2}.
      EXPECT_EQ(index.entry_point(), c.entry);
      EXPECT_EQ(index.max_layer(), c.max_layer);
      const std::size_t shared = std::min(c.first_level, c.second_level);
      for (std::size_t layer = 0; layer <= c.max_layer; ++layer) {
        // The two nodes link each other on every layer both reach, and on no layer above.
        const bool linked = layer <= shared;
        EXPECT_EQ(index.neighbors(1, layer), linked ? Nodes{2} : Nodes{});
        EXPECT_EQ(index.neighbors(2, layer), linked ? Nodes{1} : Nodes{});
      }
    }
  }
}

TEST(HnswInsertTest, EntryMovesOnlyOnAStrictlyHigherLevel) {
  Line line;
  HnswIndex index(Config(4, 4, 10));
  line.add(index, 10, {0.0f}, 1);
  line.add(index, 11, {1.0f}, 1);
  EXPECT_EQ(index.entry_point(), 10u);
  line.add(index, 12, {2.0f}, 2);
  EXPECT_EQ(index.entry_point(), 12u);
  line.add(index, 13, {3.0f}, 0);
  line.add(index, 14, {4.0f}, 2);
  // Node 14 matches the top level 2 but does not exceed it, so node 12 stays the entry.
  EXPECT_EQ(index.entry_point(), 12u);
  EXPECT_EQ(index.max_layer(), 2u);
}

TEST(HnswInsertTest, ZeroMMakesNoLinks) {
  Line line;
  HnswIndex index =
      line.build(Config(0, 4, 10), {{1, {0.0f}}, {2, {1.0f}}, {3, {2.0f}}});
  EXPECT_EQ(index.size(), 3u);
  for (std::size_t node : {1, 2, 3})
    EXPECT_TRUE(index.neighbors(node, 0).empty());
  // Only the entry point is reachable.
  auto hits = line.search(index, 2.0f, 3, 10);
  ASSERT_EQ(hits.size(), 1u);
  // With no links, the search sees only entry node 1 at distance 2, not node 3 at distance 0, and
  // returns one hit though k is 3.
  EXPECT_EQ(hits[0].node, 1u);
}

// With a result set of one pair, a node links to the closest node that the
// walk reached, which need not be the closest node of the layer.
TEST(HnswInsertTest, EfConstructionOfOneOrZeroLinksOneNeighbour) {
  // An ef of 0 yields the same lists as an ef of 1. Node 3 at 9 starts at node 0 (9 away), moves
  // to node 1 (1 away) and keeps it over node 2 (5 away), so it links node 1, not node 0.
  for (std::size_t ef : {0, 1}) {
    Line line;
    HnswIndex index =
        line.build(Config(5, 5, ef),
                   {{0, {0.0f}}, {1, {10.0f}}, {2, {4.0f}}, {3, {9.0f}}});
    EXPECT_EQ(index.neighbors(2, 0), Nodes{0}) << "ef=" << ef;
    EXPECT_EQ(index.neighbors(3, 0), Nodes{1}) << "ef=" << ef;
    EXPECT_EQ(index.neighbors(0, 0), (Nodes{1, 2})) << "ef=" << ef;
  }
}

// Node 0 gains links from nodes 5, 2 and 9 (inserted in that order), which
// lie around it in the plane, so that each of them picks node 0 alone.
TEST(HnswInsertTest, PruningKeepsTheCapsClosestMeasuredFromTheOwner) {
  const Point east{1, 0}, north{0, 1}, west{-1, 0};
  struct Case {
    Point at5, at2, at9;  // node 0 sits at the origin
    std::size_t cap;
    Nodes list_of_0;
  } cases[] = {
      {east, north, west, 3, {5, 2, 9}},  // exactly the cap: append order
      {east, north, west, 2, {9, 5}},     // equally close: larger number first
      {east, north, {-2, 0}, 2, {5, 2}},  // the new node itself is dropped
      {{0, -2}, east, west, 2, {9, 2}},  {east, north, west, 1, {9}},
      {east, north, west, 0, {}},  // a cap of 0 empties the list
  };
  for (Preference preference : kBoth) {
    for (const Case& c : cases) {
      Line line(preference);
      HnswIndex index =
          line.build(Config(1, c.cap, 10),
                     {{0, {0, 0}}, {5, c.at5}, {2, c.at2}, {9, c.at9}});
      // The four-way neighbours of node 0 lie at distance 1 and the points (0, -2) and (-2, 0) at
      // distance 2. With cap 2, once 9 is linked, (0, -2) for node 5 loses to 2 and 9, which tie
      // and go larger number first.
      EXPECT_EQ(index.neighbors(0, 0), c.list_of_0) << "cap=" << c.cap;
      // Every new node still links to node 0, whether or not it was kept.
      for (std::size_t node : {5, 2, 9}) {
        // A node's own list is capped only when a later link prunes it, so each spoke keeps its
        // single m-selected entry even under a cap of 0.
        EXPECT_EQ(index.neighbors(node, 0), Nodes{0});
      }
    }
  }
}

// A hub: node 0 at the origin and 300 nodes at plus and minus each unit
// vector, each closer to the origin than to any other, so that each links
// to node 0 alone. Node 0's list grows far past what most caps allow.
TEST(HnswInsertTest, ListsGrowAndPrunePastAnyUsualCap) {
  constexpr std::size_t kSpokes = 300;
  struct Case {
    std::size_t cap;
    Nodes list_of_0;
  } cases[] = {{1000, {}}, {280, {}}};
  for (std::size_t n = 1; n <= kSpokes; ++n) cases[0].list_of_0.push_back(n);
  // All equally close: each pruning keeps the larger numbers.
  for (std::size_t n = kSpokes; n > kSpokes - 280; --n) {
    cases[1].list_of_0.push_back(n);
  }
  for (const Case& c : cases) {
    Line line;
    HnswIndex index(Config(1, c.cap, 1));
    line.add(index, 0, Point(kSpokes / 2, 0.0f), 0);
    for (std::size_t n = 1; n <= kSpokes; ++n) {
      Point spoke(kSpokes / 2, 0.0f);
      // Node n sets dimension (n - 1) / 2 to +1 when n is odd and -1 when even: 1 from the origin,
      // 2 from any other spoke. With ef 1, no spoke beats node 0's distance.
      spoke[(n - 1) / 2] = n % 2 ? 1.0f : -1.0f;
      line.add(index, n, spoke, 0);
      ASSERT_EQ(index.neighbors(n, 0), Nodes{0}) << "node " << n;
    }
    // With cap 280, every prune keeps the largest numbers, leaving 300 down to 21; with cap 1000
    // no prune happens and all 300 stay in append order.
    EXPECT_EQ(index.neighbors(0, 0), c.list_of_0) << "cap=" << c.cap;
    // The last spoke, found through the list of node 0, then node 0.
    Point query(kSpokes / 2, 0.0f);
    // Dimension 149 at -1 is node 300's point, kept in node 0's list under both caps.
    query[kSpokes / 2 - 1] = -1.0f;
    const std::vector<HnswHit> hits =
        index.search(query, 2, 1, line.get_vector(), line.distance_fn(),
                     Preference::kSmallerIsCloser);
    // Two hits come back though ef is 1.
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].node, kSpokes);
    EXPECT_EQ(hits[0].value, 0.0f);
    EXPECT_EQ(hits[1].node, 0u);
  }
}

TEST(HnswInsertTest, NoDescentWhenTheNewLevelReachesTheTop) {
  Line line;
  HnswIndex index(Config(4, 4, 10));
  line.add(index, 1, {0.0f}, 1);
  line.add(index, 2, {1.0f}, 3);
  // Node 2 at level 3 above the top level 1 links node 1 on layers 1 and 0 only. Layers 2 and 3
  // had no other node, so they stay empty and node 2 becomes the entry.
  EXPECT_EQ(index.neighbors(2, 1), Nodes{1});
  EXPECT_TRUE(index.neighbors(2, 2).empty());
  EXPECT_TRUE(index.neighbors(2, 3).empty());
  EXPECT_EQ(index.entry_point(), 2u);
}

TEST(HnswInsertTest, RefusesANodeNumberItHolds) {
  Line line;
  HnswIndex index = line.build(Config(4, 4, 10), {{1, {0.0f}}, {2, {1.0f}}});
  const int lookups = line.lookups;
  // Line overwrites its own point for node 2 here, but the index makes no lookup and keeps node
  // 2's level, list and max layer.
  line.add(index, 2, {5.0f}, 2);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.level(2), 0u);
  EXPECT_EQ(index.neighbors(2, 0), Nodes{1});
  EXPECT_EQ(index.max_layer(), 0u);
  EXPECT_EQ(line.lookups, lookups);
}

TEST(HnswInsertTest, LevelsAreCapped) {
  Line line;
  HnswIndex index(Config(4, 4, 10));
  line.add(index, 1, {0.0f}, std::numeric_limits<std::size_t>::max());
  line.add(index, 2, {1.0f}, 0);
  // A level of the largest size_t is clamped to kMaxLevel, both as the node's level and as the max
  // layer.
  EXPECT_EQ(index.max_layer(), HnswIndex::kMaxLevel);
  EXPECT_EQ(index.level(1), HnswIndex::kMaxLevel);
  auto hits = line.search(index, 1.0f, 1, 10);
  ASSERT_EQ(hits.size(), 1u);
  // The search descends from the clamped top and still reaches node 2 at distance 0.
  EXPECT_EQ(hits[0].node, 2u);
}

TEST(HnswSearchTest, EmptyIndexAndZeroK) {
  Line line;
  HnswIndex empty(Config(4, 4, 10));
  for (std::size_t k : {0, 1, 5}) {
    for (std::size_t ef : {0, 1, 50}) {
      EXPECT_TRUE(line.search(empty, 0.0f, k, ef).empty());
    }
  }
  // An empty index returns nothing for any k and ef without measuring.
  EXPECT_EQ(line.measurements, 0);
  HnswIndex full = line.build(Config(4, 4, 10), {{1, {0.0f}}, {2, {1.0f}}});
  EXPECT_TRUE(line.search(full, 0.0f, 0, 10).empty());
}

TEST(HnswSearchTest, ReturnsTheBestKWithTheirValues) {
  // Twelve points on a line, 0 to 11, numbered 100 and up; query at 3.25.
  struct Case {
    Preference preference;
    std::size_t k, ef;
    Nodes nodes;
  } cases[] = {
      {Preference::kSmallerIsCloser, 1, 1, {103}},
      {Preference::kSmallerIsCloser, 3, 1, {103, 104, 102}},  // ef < k
      {Preference::kSmallerIsCloser, 2, 12, {103, 104}},      // ef > k
      {Preference::kLargerIsCloser, 3, 12, {103, 104, 102}},
      {Preference::kSmallerIsCloser,
       20,
       20,
       {103, 104, 102, 105, 101, 106, 100, 107, 108, 109, 110, 111}},
  };
  for (const Case& c : cases) {
    Line line(c.preference);
    std::vector<std::pair<std::size_t, Point>> points;
    for (std::size_t i = 0; i < 12; ++i)
      points.push_back({100 + i, {float(i)}});
    HnswIndex index = line.build(Config(4, 4, 12), points);
    auto hits = line.search(index, 3.25f, c.k, c.ef);
    Nodes nodes;
    for (const HnswHit& hit : hits) {
      nodes.push_back(hit.node);
      // Node 100 + i sits at i, so the hit's value is |3.25 - i|, negated for larger-is-closer:
      // node 103 gives 0.25, node 104 gives 0.75.
      const float d = std::fabs(3.25f - float(hit.node - 100));
      EXPECT_EQ(hit.value,
                c.preference == Preference::kSmallerIsCloser ? d : -d);
    }
    // With k 20 above the 12 nodes, all 12 come back in distance order; an ef below k still yields
    // k hits.
    EXPECT_EQ(nodes, c.nodes) << "k=" << c.k << " ef=" << c.ef;
  }
}

TEST(HnswSearchTest, OneNodeAndIdenticalVectors) {
  Line line;
  HnswIndex one = line.build(Config(4, 4, 10), {{7, {2.0f}}});
  for (std::size_t k : {1, 3}) {
    auto hits = line.search(one, 0.5f, k, 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].node, 7u);
    // k 3 against one node yields one hit, valued |0.5 - 2| = 1.5.
    EXPECT_EQ(hits[0].value, 1.5f);
  }
  HnswIndex twins =
      line.build(Config(4, 4, 10), {{3, {1.0f}}, {8, {1.0f}}, {5, {4.0f}}});
  auto hits = line.search(twins, 1.0f, 3, 10);
  ASSERT_EQ(hits.size(), 3u);
  // Nodes 3 and 8 share the value 0, and their order is left unchecked; node 5, 3 away, comes
  // last.
  EXPECT_EQ(hits[0].value, hits[1].value);
  EXPECT_EQ(hits[2].node, 5u);
}

TEST(HnswSearchTest, DescendsThroughUpperLayers) {
  Line line;
  HnswIndex index(Config(2, 2, 1));
  line.add(index, 0, {0.0f}, 2);
  line.add(index, 1, {50.0f}, 1);
  line.add(index, 2, {100.0f}, 1);
  for (std::size_t i = 3; i < 20; ++i) line.add(index, i, {90.0f + i}, 0);
  auto hits = line.search(index, 104.0f, 1, 1);
  ASSERT_EQ(hits.size(), 1u);
  // Node 0 at level 2 is the entry; nodes 1 and 2 at 50 and 100 sit on layer 1; nodes 3 to 19 at
  // 93 to 109 only on layer 0. Node 14 at 104 is the exact match that a search with ef and k of 1
  // must return.
  EXPECT_EQ(hits[0].node, 14u);
}

TEST(HnswSearchTest, NaNValuesComeLastAndDoNotStopTheSearch) {
  Line line;
  HnswIndex index = line.build(
      Config(4, 4, 10), {{1, {0.0f}}, {2, {kNaN}}, {3, {1.0f}}, {4, {2.0f}}});
  auto hits = line.search(index, 0.0f, 4, 10);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].node, 1u);
  EXPECT_EQ(hits[3].node, 2u);
  // Node 2's NaN distance ranks after every number yet does not end the search, so all four nodes
  // come back.
  EXPECT_TRUE(std::isnan(hits[3].value));
  auto nan_query = line.search(index, kNaN, 2, 10);
  ASSERT_EQ(nan_query.size(), 2u);
  // A NaN query makes every distance NaN, yet k hits still come back.
  EXPECT_TRUE(std::isnan(nan_query[0].value));
}

}  // namespace
}  // namespace tamsorn
