/*
 * Runs the engine end to end through its public calls: opening and the lock on a held database,
 * insert, get, delete_, search, insert_with_time and reopening, plus the text of wrapped errors.
 * Each test opens its own database inside the fixture's temporary directory, through helpers that
 * turn a failed open, insert or search into a test failure. Search results are checked against the
 * record list the storage layer exposes and against CosineMetric::distance, so each hit must carry
 * the score of its own record's vector, with hits ordered from the highest score down.
 */
#include "core/tamsorn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "child_process.h"
#include "common/record_lists.h"
#include "common/temp_dir.h"
#include "metrics/metrics.h"
#include "test_values.h"

namespace tamsorn {
namespace {

class TamsornTest : public ::testing::Test {
 protected:
  // Every database lives inside the fixture's temporary directory, so a name such as
  // "no/such/dir/db" points below directories that do not exist.
  std::string path(const std::string& name = "db") const {
    return (dir_.path() / name).string();
  }

  Tamsorn open(const std::string& name = "db") const {
    auto engine = Tamsorn::open(path(name));
    EXPECT_TRUE(engine) << engine.error().to_string();
    return std::move(*engine);
  }

  // ASSERT inside this helper returns only from the helper, not from the calling test; the failure
  // is still recorded with the error's text.
  static void insert(Tamsorn& engine, std::string_view id,
                     std::vector<float> vector,
                     std::optional<JsonValue> metadata = std::nullopt) {
    auto inserted = engine.insert(id, std::move(vector), std::move(metadata));
    ASSERT_TRUE(inserted) << inserted.error().to_string();
  }

  // On a failed search this records the failure and returns no hits, so callers can compare ids
  // without checking the result first.
  static std::vector<SearchResult> search(const Tamsorn& engine,
                                          std::vector<float> query,
                                          std::size_t k) {
    auto hits = engine.search(query, k);
    EXPECT_TRUE(hits);
    return hits ? std::move(*hits) : std::vector<SearchResult>{};
  }

  // gtest builds a new fixture for each test, so each test gets its own directory.
  TempDir dir_;
};

// The first engine keeps the database locked while the second open runs; the error text joins the
// engine's "Storage error" prefix to the storage layer's "Database error" one. A path whose parent
// directories are missing fails with an I/O error instead, which is checked by prefix only.
TEST_F(TamsornTest, OpenOfAHeldFileFailsNamingBothLayers) {
  Tamsorn holder = open();
  auto second = Tamsorn::open(path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(),
            "Storage error: Database error: Database already open. Cannot "
            "acquire lock.");
  auto missing = Tamsorn::open(path("no/such/dir/db"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with(
      "Storage error: Database error: I/O error: "))
      << missing.error().to_string();
}

// Each wrapped error kind gets its own label after the engine's prefix; a JsonError appends its
// line and column to the message.
TEST(TamsornErrorText, PrefixesTheWrappedText) {
  EXPECT_EQ(
      TamsornError(StorageError(StorageError::Commit, "disk full")).to_string(),
      "Storage error: Commit error: disk full");
  EXPECT_EQ(TamsornError(JsonError{"expected value", 1, 2}).to_string(),
            "Serialization error: expected value at line 1 column 2");
}

// Inserting an id again keeps both records, and get answers with the later one at score 0; ids are
// case sensitive, so "A" finds nothing.
TEST_F(TamsornTest, GetReturnsTheNewestCopyAndEmptyFindsNothing) {
  Tamsorn engine = open();
  EXPECT_EQ(engine.get("a"), std::nullopt);
  EXPECT_TRUE(search(engine, {1}, 10).empty());
  insert(engine, "a", {1}, json(R"({"v":1})"));
  insert(engine, "b", {1});
  insert(engine, "a", {2}, json(R"({"v":2})"));
  const auto a = engine.get("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, "a");
  EXPECT_EQ(a->metadata, json(R"({"v":2})"));
  EXPECT_EQ(a->score, 0.0f);
  const auto b = engine.get("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->metadata, std::nullopt);
  EXPECT_EQ(engine.get("A"), std::nullopt);
}

// An empty id and a zero-length vector are stored like any other record, and the record is still
// found by a two-dimensional query.
TEST_F(TamsornTest, EmptyIdAndEmptyVectorAreRecords) {
  Tamsorn engine = open();
  insert(engine, "", {}, json("[]"));
  ASSERT_TRUE(engine.get(""));
  EXPECT_EQ(engine.get("")->metadata, json("[]"));
  EXPECT_EQ(ids(search(engine, {1, 2}, 5)), std::vector<std::string>{""});
}

TEST_F(TamsornTest, DeleteRemovesEveryCopyAndKeepsSearchInStep) {
  Tamsorn engine = open();
  insert(engine, "x", {1, 0});
  insert(engine, "y", {0, 1});
  insert(engine, "x", {1, 0.1f});
  insert(engine, "z", {1, 1});

  // Deleting an id that is not stored still succeeds and leaves all four records listed.
  ASSERT_TRUE(engine.delete_("not stored"));
  EXPECT_EQ(engine.storage().record_list().size(), 4u);
  // Both copies of an id stand among the hits.
  EXPECT_EQ(ids(search(engine, {1, 0}, 4)),
            (std::vector<std::string>{"x", "x", "z", "y"}));

  // Deleting "x" removes both of its copies, so neither get nor search finds it afterwards.
  ASSERT_TRUE(engine.delete_("x"));
  EXPECT_EQ(engine.get("x"), std::nullopt);
  const auto hits = search(engine, {1, 0}, 4);
  EXPECT_EQ(ids(hits), (std::vector<std::string>{"z", "y"}));
  ASSERT_EQ(hits.size(), 2u);
  // Scored against the records' own vectors, at their new positions.
  EXPECT_EQ(hits[0].score, CosineMetric::distance(std::vector<float>{1, 0},
                                                  std::vector<float>{1, 1}));
  // y at {0,1} is orthogonal to the query {1,0} and scores exactly 0.
  EXPECT_EQ(hits[1].score, 0.0f);
}

// An infinite component is refused with a storage error, and the record list, the stored metadata
// and the search score of "a" all stay as they were before.
TEST_F(TamsornTest, FailedInsertChangesNothing) {
  Tamsorn engine = open();
  insert(engine, "a", {1}, json("1"));
  const float kInfinity = std::numeric_limits<float>::infinity();
  auto refused = engine.insert("a", {kInfinity}, json("2"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("Storage error: "));
  EXPECT_EQ(engine.storage().record_list().size(), 1u);
  EXPECT_EQ(engine.get("a")->metadata, json("1"));
  const auto hits = search(engine, {1}, 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].score, 1.0f);
}

// Only the record inserted through insert_with_time keeps a timestamp across the reopen; the
// others read back as nullopt.
TEST_F(TamsornTest, ReopenKeepsRecordsWithoutTimestampsInIdOrder) {
  {
    Tamsorn engine = open();
    for (const char* id : {"b", "a", "B", "ab"}) insert(engine, id, {1, 1});
    auto timed = engine.insert_with_time("t", {1, 1}, std::nullopt, 42);
    ASSERT_TRUE(timed);
  }
  Tamsorn engine = open();
  const RecordList& records = engine.storage().record_list();
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records.timestamp(i), records.id(i) == "t"
                                        ? std::optional<std::uint64_t>(42)
                                        : std::nullopt);
  }
  // Equal scores: list order, which after a reopen is id order.
  EXPECT_EQ(ids(search(engine, {2, 2}, 10)),
            (std::vector<std::string>{"B", "a", "ab", "b", "t"}));
}

TEST_F(TamsornTest, SearchAfterManyInsertsMatchesTheRecords) {
  // The list takes more room many times as it grows; every hit must still
  // be scored against its own record's vector.
  Tamsorn engine = open();
  for (int i = 0; i < 150; ++i) {
    insert(engine, std::to_string(i),
           {static_cast<float>(i % 7) - 3, static_cast<float>(i % 11) - 5, 1});
  }
  const std::vector<float> query = {1, -2, 0.5f};
  const auto hits = search(engine, query, 150);
  ASSERT_EQ(hits.size(), 150u);
  // Ids here are unique, so the first record found with a hit's id is the one that hit must have
  // been scored against.
  const std::vector<Record> records = Listed(engine.storage().record_list());
  for (const SearchResult& hit : hits) {
    const auto record = std::ranges::find(records, hit.id, &Record::id);
    ASSERT_NE(record, records.end());
    // Compared as bits, so the score must equal exactly what CosineMetric::distance gives for that
    // record's own vector, not merely come close.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(hit.score),
              std::bit_cast<std::uint32_t>(
                  CosineMetric::distance(query, record->vector)));
  }
  EXPECT_TRUE(std::ranges::is_sorted(hits, std::ranges::greater(),
                                     &SearchResult::score));
}

// Each of ten rounds searches in the parent and then forks a child that repeats the search and
// opens a separate database; the child must exit with 0 within 20 seconds.
TEST_F(TamsornTest, SearchWorksInAForkedChild) {
  Tamsorn engine = open();
  // More records than one task scores, so that workers take part.
  for (int i = 0; i < 2200; ++i) {
    insert(engine, std::to_string(i),
           {static_cast<float>(i % 13), static_cast<float>(i % 17), 1});
  }
  const std::vector<float> query = {1, 2, 3};
  for (int round = 0; round < 10; ++round) {
    // Searching right before the fork leaves the pool's workers awake.
    const auto expected = ids(search(engine, query, 10));
    const std::string ended = run_in_child(
        [&] {
          if (ids(search(engine, query, 10)) != expected) return 1;
          // A child can open its own database too.
          auto other = Tamsorn::open(path("child"));
          // Exit code 1 means the child's hits differed from the parent's; 2 means the second
          // database failed to open or to search.
          return other && other->search(query, 1) ? 0 : 2;
        },
        std::chrono::seconds(20));
    ASSERT_EQ(ended, "exit 0") << "round " << round;
  }
}

}  // namespace
}  // namespace tamsorn
