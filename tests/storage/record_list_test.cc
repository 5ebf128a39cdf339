#include "storage/record_list.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/record_lists.h"
#include "gtest/gtest.h"
#include "storage/vector_arena.h"

namespace tamsorn {
namespace {

// Components of one arena block in these tests: vectors around this length
// decide where the list starts a block and what a compaction may move into
// it.
constexpr std::size_t kBlock = 1000;

RecordList SmallBlockList() { return RecordList(VectorArena(kBlock), {}, {}); }

std::vector<float> Numbered(std::size_t length, float first) {
  std::vector<float> vector(length);
  for (std::size_t i = 0; i < length; ++i) vector[i] = first + float(i % 977);
  return vector;
}

TEST(RecordListTest, KeepsEveryPartOfARecord) {
  const Record cases[] = {
      {"plain", {1.5f, -2.0f}, std::nullopt, std::nullopt},
      {"", {}, std::nullopt, std::nullopt},
      {std::string("n\0ul", 4), {0.0f}, JsonValue(), std::nullopt},
      {"timed", {3.0f}, std::nullopt, 0},
      {"both",
       {4.0f, 5.0f, 6.0f},
       JsonValue::object({{"k", JsonValue::string("v")}}),
       UINT64_MAX},
  };
  RecordList list = SmallBlockList();
  for (const Record& record : cases) list.push_back(record);
  ASSERT_EQ(list.size(), std::size(cases));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(RecordAt(list, i), cases[i]) << i;
    EXPECT_EQ(list.metadata(i) != nullptr, cases[i].metadata.has_value());
  }
}

// A batch reads the views of a run in place: however a list is cut into
// runs, they hold the views of the positions they cover, in order, and a
// run asked for at least one view has one.
TEST(RecordListTest, RunsHoldTheViewsOfTheirPositions) {
  RecordList list = SmallBlockList();
  for (int i = 0; i < 10000; ++i) {
    list.push_back(
        {"r", Numbered(i % 5, float(i)), std::nullopt, std::nullopt});
  }
  for (std::size_t most : {1, 7, 2048, 5000, 10000}) {
    for (std::size_t first = 0; first < list.size();) {
      const auto run =
          list.vector_run(first, std::min(most, list.size() - first));
      ASSERT_FALSE(run.empty()) << first;
      ASSERT_LE(run.size(), most);
      for (std::size_t n = 0; n < run.size(); ++n) {
        ASSERT_EQ(run[n].data, list.vector(first + n).data()) << first + n;
        ASSERT_EQ(run[n].size, list.vector(first + n).size()) << first + n;
      }
      first += run.size();
    }
  }
}

// Appends and erases drawn at random, with vector lengths from empty to
// longer than a block, checked after every step against a plain vector of
// records: compaction must move each vector without overwriting one it has
// yet to move, whichever blocks they lie in.
TEST(RecordListTest, EraseAndAppendMatchAPlainList) {
  const std::size_t lengths[] = {0, 1, 7, 384, 700, 999, kBlock + 3};
  std::mt19937 random(5);
  RecordList list = SmallBlockList();
  std::vector<Record> expected;
  for (int step = 0; step < 400; ++step) {
    const std::string id = "id" + std::to_string(random() % 12);
    if (random() % 3 == 0) {
      const std::vector<std::size_t> removed = list.positions_of(id);
      list.erase(removed);
      std::vector<std::size_t> expected_removed;
      std::vector<Record> kept;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i].id == id) {
          expected_removed.push_back(i);
        } else {
          kept.push_back(expected[i]);
        }
      }
      expected = std::move(kept);
      ASSERT_EQ(removed, expected_removed) << "step " << step;
    } else {
      // Long vectors rarely, so that the list stays a few blocks long.
      std::size_t pick = random() % std::size(lengths);
      if (pick >= 5 && random() % 4 != 0) pick = random() % 5;
      Record record{id, Numbered(lengths[pick], float(step)), std::nullopt,
                    std::nullopt};
      if (step % 5 == 0) record.timestamp = step;
      expected.push_back(record);
      list.push_back(std::move(record));
    }
    ASSERT_EQ(Listed(list), expected) << "step " << step;
    ASSERT_EQ(StaleNorms(list), std::vector<std::size_t>{}) << "step " << step;
  }
}

// A list of `records` over an arena of `block` components a block that
// holds their vectors back to back but back to front, with a vector of no
// record between them: the order of another list that a load sorted.
RecordList ListPlacedBackToFront(std::vector<Record> records,
                                 std::size_t block) {
  VectorArena arena(block);
  std::vector<NormedVector> vectors(records.size());
  for (std::size_t i = records.size(); i-- > 0;) {
    if (i == records.size() / 2) arena.place(block + 5);
    std::span<float> place = arena.place(records[i].vector.size());
    std::ranges::copy(records[i].vector, place.begin());
    vectors[i] = RecordList::view_of(place);
    records[i].vector.clear();
  }
  std::vector<Record*> pointers;
  for (Record& record : records) pointers.push_back(&record);
  return RecordList(std::move(arena), pointers, vectors);
}

// A load hands over records whose vectors it placed in an arena in another
// order than the list's; erasing afterwards must still move every vector
// only onto space that is free by then.
TEST(RecordListTest, ListOverAnArenaSurvivesErase) {
  std::vector<Record> records;
  for (int i = 0; i < 3000; ++i) {
    records.push_back(
        {"id" + std::to_string(i % 40), Numbered(i % 300, float(i)),
         i % 2 ? std::optional(JsonValue::unsigned_integer(i)) : std::nullopt,
         std::nullopt});
  }
  std::vector<Record> expected = records;

  RecordList list = ListPlacedBackToFront(std::move(records), kBlock);
  list.push_back(expected[8]);
  expected.push_back(expected[8]);
  ASSERT_EQ(Listed(list), expected);
  ASSERT_EQ(StaleNorms(list), std::vector<std::size_t>{});

  for (int i : {3, 17, 0, 39, 8, 21}) {
    const std::string id = "id" + std::to_string(i);
    list.erase(list.positions_of(id));
    std::erase_if(expected, [&](const Record& r) { return r.id == id; });
    ASSERT_EQ(Listed(list), expected) << id;
    ASSERT_EQ(StaleNorms(list), std::vector<std::size_t>{}) << id;
    list.push_back({id, Numbered(50, float(i)), std::nullopt, std::nullopt});
    expected.push_back(RecordAt(list, list.size() - 1));
  }
}

// Scattered vectors come to lie back to back in list order, each record
// whole and with its norm, in blocks of the size the list had; erase and
// append keep that order.
TEST(RecordListTest, LayOutPutsScatteredVectorsInListOrder) {
  // One page of components: a block holds exactly this many, and a vector
  // of two pages exactly fills a block of its own.
  constexpr std::size_t kPageBlock = 1024;
  const std::size_t lengths[] = {0, 1, 7, 384, 700, 1024, 2 * kPageBlock};
  std::vector<Record> expected;
  for (int i = 0; i < 700; ++i) {
    expected.push_back(
        {"id" + std::to_string(i % 30), Numbered(lengths[i % 7], float(i)),
         i % 3 ? std::optional(JsonValue::unsigned_integer(i)) : std::nullopt,
         i % 4 ? std::optional<std::uint64_t>(i) : std::nullopt});
  }
  RecordList list = ListPlacedBackToFront(expected, kPageBlock);
  ASSERT_NE(OutOfListOrder(list, kPageBlock), std::vector<std::size_t>{});

  list.lay_out_in_list_order();
  EXPECT_EQ(Listed(list), expected);
  EXPECT_EQ(StaleNorms(list), std::vector<std::size_t>{});
  EXPECT_EQ(OutOfListOrder(list, kPageBlock), std::vector<std::size_t>{});

  for (int i : {4, 0, 29}) {
    const std::string id = "id" + std::to_string(i);
    list.erase(list.positions_of(id));
    std::erase_if(expected, [&](const Record& r) { return r.id == id; });
    list.push_back(expected[i]);
    expected.push_back(expected[i]);
  }
  EXPECT_EQ(Listed(list), expected);
  EXPECT_EQ(StaleNorms(list), std::vector<std::size_t>{});
  EXPECT_EQ(OutOfListOrder(list, kPageBlock), std::vector<std::size_t>{});
}

// Vectors in long runs in list order stay where they are, also where the
// runs lie out of turn, as a load places the batches it decoded; copying
// them would cost a second copy of every vector and gain no speed.
TEST(RecordListTest, LayOutLeavesLongRunsWhereTheyAre) {
  constexpr std::size_t kRun = 300;  // vectors of 128 components: 150 KiB
  std::vector<Record> records;
  for (std::size_t i = 0; i < 2 * kRun; ++i) {
    records.push_back(
        {"id" + std::to_string(i), Numbered(128, float(i)), std::nullopt,
         std::nullopt});
  }
  // The second run placed first.
  VectorArena arena;
  std::vector<NormedVector> vectors(records.size());
  for (std::size_t first : {kRun, std::size_t{0}}) {
    for (std::size_t i = first; i < first + kRun; ++i) {
      std::span<float> place = arena.place(records[i].vector.size());
      std::ranges::copy(records[i].vector, place.begin());
      vectors[i] = RecordList::view_of(place);
    }
  }
  std::vector<Record> copies = records;
  std::vector<Record*> pointers;
  for (Record& record : copies) pointers.push_back(&record);

  const auto stays = [&](RecordList list) {
    std::vector<const float*> before;
    for (std::size_t i = 0; i < list.size(); ++i)
      before.push_back(list.vector(i).data());
    list.lay_out_in_list_order();
    for (std::size_t i = 0; i < list.size(); ++i)
      ASSERT_EQ(list.vector(i).data(), before[i]) << i;
    EXPECT_EQ(Listed(list), records);
  };
  stays(RecordList(std::move(arena), pointers, vectors));
  stays(ListOf(records));  // one run
}

}  // namespace
}  // namespace tamsorn
