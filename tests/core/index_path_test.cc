/*
 * Tests how the Tamsorn engine keeps its optional HNSW index in step with the stored records, and
 * when a search goes through the index rather than the exhaustive scan. EngineIndexTest opens an
 * engine in a directory of its own per process and test, and offers helpers to insert records
 * around a circle, search, and check each hit against the record list. Cases cover enabling over
 * no or some records, inserts and deletes after enabling, the scan taken for filters and decay, k
 * of zero or past the count, a rejected insert, and deletes that run out of memory at each
 * allocation in turn. add_to_index and checked_node are also tested on their own.
 */
#include "core/index_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/allocation_limit.h"
#include "core/tamsorn.h"
#include "metrics/metrics.h"

namespace tamsorn {
namespace {

// A config whose graph has no links: a search through it reaches only the
// entry point, record 0, which tells the index branch from the scan.
constexpr HnswConfig kUnlinked{.m = 0,
                               .m_max = 0,
                               .m_max0 = 0,
                               .ef_construction = 10,
                               .ef_search = 10,
                               .ml = 0.0f};
// Small degree limits, enough to link the few records these tests insert.
constexpr HnswConfig kLinked{.m = 4,
                             .m_max = 4,
                             .m_max0 = 8,
                             .ef_construction = 20,
                             .ef_search = 20,
                             .ml = 0.5f};

class EngineIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and separate tests off one database;
    // leftovers from an earlier run are removed before opening.
    dir_ = std::filesystem::path(TAMSORN_TEST_BINARY_DIR) /
           ("index_path_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened = Tamsorn::open((dir_ / "db").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    // Held in an optional because a Tamsorn exists only once open has succeeded.
    engine_.emplace(std::move(*opened));
  }

  void TearDown() override {
    // The engine is closed before its directory is removed.
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }

  Tamsorn& engine() { return *engine_; }

  void Insert(const std::string& id, std::vector<float> vector) {
    // Metadata {"id": id} lets ExpectHitsMatchRecords check that a hit carries its own record's
    // metadata.
    auto metadata = JsonValue::object({{"id", JsonValue::string(id)}});
    ASSERT_TRUE(engine().insert(id, std::move(vector), metadata).has_value());
  }

  // Inserts a record per id, record i pointing at angle i/4 in the plane.
  void InsertAround(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      // The angle comes from the current list size, so the first record lies at angle 0 ({1,0}),
      // the next at 0.25 radians, and so on; after deletes the list is shorter and angles repeat.
      const float angle = float(engine().storage().record_list().size()) / 4;
      Insert(id, {std::cos(angle), std::sin(angle)});
    }
  }

  std::vector<SearchResult> Search(std::vector<float> query, std::size_t k) {
    auto hits = engine().search(query, k);
    EXPECT_TRUE(hits.has_value());
    // On failure the EXPECT records it and an empty list lets the test go on.
    return hits ? *hits : std::vector<SearchResult>{};
  }

  // Requires an enabled index.
  std::size_t IndexSize() { return engine().index()->size(); }

  // Every hit names its record: its metadata, and a score that is the
  // metric value of the query and a record with its id.
  void ExpectHitsMatchRecords(const std::vector<float>& query,
                              const std::vector<SearchResult>& hits) {
    for (const SearchResult& hit : hits) {
      ASSERT_TRUE(hit.metadata.has_value());
      EXPECT_EQ(*hit.metadata,
                JsonValue::object({{"id", JsonValue::string(hit.id)}}));
      bool found = false;
      const RecordList& records = engine().storage().record_list();
      for (std::size_t i = 0; i < records.size(); ++i) {
        // Ids may repeat, so any record with that id and exactly that cosine score is enough.
        found |= records.id(i) == hit.id &&
                 hit.score == CosineMetric::distance(query, records.vector(i));
      }
      EXPECT_TRUE(found) << hit.id << " scored " << hit.score;
    }
  }

 private:
  std::filesystem::path dir_;
  std::optional<Tamsorn> engine_;
};

TEST_F(EngineIndexTest, EnabledOverNoRecordsThenGrowsWithInserts) {
  EXPECT_FALSE(engine().index().has_value());
  engine().enable_hnsw(kLinked);
  ASSERT_TRUE(engine().index().has_value());
  EXPECT_EQ(IndexSize(), 0u);
  // An index with no nodes gives no hits.
  EXPECT_TRUE(Search({1, 0}, 3).empty());

  InsertAround({"a", "b", "c"});
  EXPECT_EQ(IndexSize(), 3u);
  for (std::size_t node : {0, 1, 2}) {
    EXPECT_TRUE(engine().index()->level(node).has_value());
  }
  const std::vector<float> query{1, 0.05f};
  auto hits = Search(query, 3);
  ASSERT_EQ(hits.size(), 3u);
  // a lies at angle 0, closest to {1,0.05} of the three at 0, 0.25 and 0.5 radians.
  EXPECT_EQ(hits[0].id, "a");
  EXPECT_GE(hits[0].score, hits[1].score);  // cosine: larger first
  EXPECT_GE(hits[1].score, hits[2].score);
  ExpectHitsMatchRecords(query, hits);
}

TEST_F(EngineIndexTest, InsertAfterEnableAddsTheNextNode) {
  InsertAround({"a", "b", "c"});
  engine().enable_hnsw(kLinked);
  EXPECT_EQ(IndexSize(), 3u);
  // {-1,-1} points away from every earlier record, so the top hit must be d itself.
  Insert("d", {-1, -1});
  EXPECT_EQ(IndexSize(), 4u);
  EXPECT_TRUE(engine().index()->level(3).has_value());
  auto hits = Search({-1, -1}, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "d");
}

TEST_F(EngineIndexTest, DeleteRebuildsOverTheNewPositions) {
  // b is inserted twice, so deleting b removes two records.
  InsertAround({"a", "b", "c", "b", "d"});
  engine().enable_hnsw(kLinked);
  struct Case {
    std::string id;
    std::set<std::string> remaining;
  } cases[] = {
      {"zzz", {"a", "b", "c", "d"}},  // not stored: nothing rebuilt
      {"b", {"a", "c", "d"}},         // both copies go
      {"a", {"c", "d"}},
      {"c", {"d"}},
      {"d", {}},
  };
  const std::vector<float> query{0.5f, 0.5f};
  for (const Case& c : cases) {
    ASSERT_TRUE(engine().delete_(c.id).has_value());
    // The index survives each delete, rebuilt to the shortened list's positions.
    ASSERT_TRUE(engine().index().has_value()) << c.id;
    EXPECT_EQ(IndexSize(), engine().storage().record_list().size());
    auto hits = Search(query, 10);
    std::set<std::string> ids;
    for (const SearchResult& hit : hits) ids.insert(hit.id);
    EXPECT_EQ(ids, c.remaining) << "after deleting " << c.id;
    ExpectHitsMatchRecords(query, hits);
  }
  // The rebuild keeps the config the index was enabled with.
  EXPECT_EQ(engine().index()->config().m, kLinked.m);
}

TEST_F(EngineIndexTest, FiltersAndDecayTakeTheScan) {
  InsertAround({"a", "b", "c"});
  // With no links, an index search returns only record a, so one hit of a means the index answered
  // and three hits mean the scan did.
  engine().enable_hnsw(kUnlinked);
  struct Case {
    const char* what;
    bool filter;
    std::optional<float> decay;
    std::optional<std::uint64_t> reference_time;
    std::size_t hits;
  } cases[] = {
      {"plain", false, std::nullopt, std::nullopt, 1},
      {"reference time only", false, std::nullopt, 1000, 1},
      {"filter", true, std::nullopt, std::nullopt, 1},
      {"decay", false, 0.5f, std::nullopt, 3},
      {"decay and time", false, 0.5f, 1000, 3},
  };
  for (const Case& c : cases) {
    SearchBuilder request{.reference_time = c.reference_time,
                          .query = {0.0f, 1.0f},
                          .filters = {},
                          .time_decay = c.decay,
                          .engine = engine(),
                          .k = 3};
    // Only c passes this filter, so the filtered scan returns c alone.
    if (c.filter) request.filters.push_back({"id", JsonValue::string("c")});
    auto hits = std::move(request).execute();
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), c.hits) << c.what;
    // The unlinked index can only answer with its entry, record "a"; the
    // scan with the filter finds "c".
    EXPECT_EQ(hits->front().id, c.filter ? "c" : (c.hits == 1 ? "a" : "c"))
        << c.what;
  }
}

TEST_F(EngineIndexTest, ZeroAndLargeK) {
  InsertAround({"a", "b", "c", "d", "e"});
  engine().enable_hnsw(kLinked);
  EXPECT_TRUE(Search({1, 0}, 0).empty());
  auto hits = Search({1, 0}, 100);
  std::set<std::string> ids;
  for (const SearchResult& hit : hits) ids.insert(hit.id);
  // No record is returned twice, and there are at most five.
  EXPECT_EQ(ids.size(), hits.size());
  EXPECT_LE(hits.size(), 5u);
}

TEST_F(EngineIndexTest, FailedInsertAddsNoNode) {
  InsertAround({"a", "b"});
  engine().enable_hnsw(kLinked);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The NaN component makes the insert fail, and neither the list nor the index grows.
  EXPECT_FALSE(engine().insert("bad", {nan, 1.0f}, std::nullopt).has_value());
  EXPECT_EQ(IndexSize(), 2u);
  EXPECT_EQ(engine().storage().record_list().size(), 2u);
}

// A delete that runs out of memory, at each allocation it makes in turn,
// whether before its commit or in the rebuild after it: the index never
// names a record by a position that it no longer holds, and the next
// insert completes the index.
TEST_F(EngineIndexTest, DeleteOutOfMemoryLeavesNoStaleNode) {
  InsertAround({"a", "b", "c", "d", "e", "f", "g", "h"});
  engine().enable_hnsw(kLinked);
  // Each round lets the delete make one more allocation before refusing, until a round where none
  // is refused.
  long successes = 0;
  for (;; ++successes) {
    SCOPED_TRACE(::testing::Message() << "failed after " << successes);
    // gone is inserted afresh each round, at the angle the list size gives it.
    Insert("gone", {0.3f, -1});
    bool reached = false;
    {
      ::tamsorn::testing::AllocationLimit limit(successes);
      // The delete either throws bad_alloc, caught here, or must report success.
      try {
        ASSERT_TRUE(engine().delete_("gone").has_value());
      } catch (const std::bad_alloc&) {
      }
      // Read while the limit is still in force, before the destructor lifts it.
      reached = limit.reached();
    }
    // The index may have been dropped; if it is kept, it holds no more nodes than there are
    // records.
    if (engine().index()) {
      ASSERT_LE(IndexSize(), engine().storage().record_list().size());
    }
    for (const std::vector<float>& query :
         {std::vector<float>{1, 0}, std::vector<float>{0.3f, -1}}) {
      ExpectHitsMatchRecords(query, Search(query, 4));
    }
    // The next insert must bring a kept index up to the full list size.
    Insert("next", {-1, 0.2f});
    if (engine().index()) {
      EXPECT_EQ(IndexSize(), engine().storage().record_list().size());
    }
    // Back to the eight records, indexed, for the next round.
    for (const char* id : {"next", "gone"}) {
      ASSERT_TRUE(engine().delete_(id).has_value());
    }
    // If the failed delete left no index, it is enabled again so each round starts alike.
    if (!engine().index()) engine().enable_hnsw(kLinked);
    // A round with no refusal means the delete ran through every allocation, so all failure points
    // have been tried.
    if (!reached || HasFailure()) break;
  }
  // At least one round must have refused an allocation, or no failure path was tested.
  EXPECT_GT(successes, 0);
}

// An update that failed left the index short of the records behind its
// last node; the next update adds them all, each as its own position.
TEST(AddToIndexTest, AddsEveryRecordBehindTheLastNode) {
  struct Case {
    std::size_t indexed, listed;
  } cases[] = {{0, 0}, {3, 3}, {3, 4}, {3, 6}, {0, 5}};
  for (const Case& c : cases) {
    RecordList records;
    auto append = [&] {
      const float angle = float(records.size()) / 2;
      records.push_back(Record{"r" + std::to_string(records.size()),
                               {std::cos(angle), std::sin(angle)},
                               std::nullopt,
                               std::nullopt});
    };
    while (records.size() < c.indexed) append();
    // The index covers only the records listed so far; the rest are appended behind its last node.
    HnswIndex index = build_index(kLinked, records, MetricKind::Cosine);
    while (records.size() < c.listed) append();
    add_to_index(index, records, MetricKind::Cosine);
    ASSERT_EQ(index.size(), c.listed) << c.indexed << " of " << c.listed;
    for (std::size_t node = 0; node < c.listed; ++node) {
      // Angles step by 0.5 radians up to 2.5, all distinct directions, so each record's own vector
      // is its unique best cosine match.
      const std::vector<SearchResult> hits = search_index(
          index, records, MetricKind::Cosine, records.vector(node), 1);
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(hits[0].id, records.id(node));
    }
  }
}

TEST(CheckedNodeTest, RefusesNumbersOutsideTheList) {
  RecordList records;
  for (const char* id : {"a", "b"}) {
    records.push_back(Record{id, {1.0f}, std::nullopt, std::nullopt});
  }
  // A position inside the list comes back unchanged.
  EXPECT_EQ(checked_node(records, 1), 1u);
  for (std::size_t outside : {std::size_t{2}, std::size_t{1000},
                              std::numeric_limits<std::size_t>::max()}) {
    // Every position at or past the list size, up to the size_t maximum, throws logic_error.
    EXPECT_THROW(checked_node(records, outside), std::logic_error) << outside;
  }
}

}  // namespace
}  // namespace tamsorn
