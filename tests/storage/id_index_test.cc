#include "storage/id_index.h"

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "gtest/gtest.h"

namespace tamsorn {
namespace {

// The index is built by many threads at once; among records that share an
// id the last must win however the threads interleave.
TEST(IdIndexTest, RebuildFindsTheLastRecordOfEveryId) {
  std::mt19937 random(11);
  RecordList records;
  std::unordered_map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < 200000; ++i) {
    std::string id = "id" + std::to_string(random() % 5000);
    last[id] = i;
    records.push_back(Record{std::move(id), {}, {}, {}});
  }
  IdIndex index;
  index.rebuild(records);
  for (const auto& [id, position] : last) {
    ASSERT_EQ(index.find(records, id), position) << id;
  }
  EXPECT_EQ(index.find(records, "id5000"), std::nullopt);

  // Later additions still find their place after the concurrent build.
  records.push_back(Record{"id7", {}, {}, {}});
  index.add(records, records.size() - 1);
  EXPECT_EQ(index.find(records, "id7"), records.size() - 1);
}

TEST(IdIndexTest, EmptyIndexFindsNothing) {
  RecordList records;
  IdIndex index;
  EXPECT_EQ(index.find(records, ""), std::nullopt);
  index.rebuild(records);
  EXPECT_EQ(index.find(records, ""), std::nullopt);
}

}  // namespace
}  // namespace tamsorn
