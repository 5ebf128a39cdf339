// Writes that run out of memory, at each allocation they make in turn: each
// either fails and leaves the list and the file as they were, or succeeds
// whole. Never may the file hold a change that the list lacks.

#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "common/allocation_limit.h"
#include "common/record_lists.h"
#include "gtest/gtest.h"
#include "storage/codec/json.h"
#include "storage/storage.h"
#include "storage_test_util.h"

namespace tamsorn {
namespace {

using ::tamsorn::testing::AllocationLimit;
using ::tamsorn::testing::MakeRecord;
using ::tamsorn::testing::TempDir;

// The newest record of each id, in id order: what a reopen loads of a list.
std::vector<Record> Newest(const RecordList& list) {
  std::map<std::string, Record> newest;
  for (Record& record : Listed(list)) newest[record.id] = std::move(record);
  std::vector<Record> records;
  for (auto& [id, record] : newest) records.push_back(std::move(record));
  return records;
}

Record WithMetadata(std::string id, float component) {
  Record record = MakeRecord(std::move(id), {component, 1});
  record.metadata = *parse_json(R"({"k":[1,2]})");
  return record;
}

struct Write {
  const char* name;
  std::function<void(Storage&)> run;  // asserts that no error came back
};

void PrintTo(const Write& write, std::ostream* out) { *out << write.name; }

class OutOfMemoryTest : public ::testing::TestWithParam<Write> {
 protected:
  // A file holding "a", "x" twice and "z", opened.
  Storage Prepared(const std::string& path) {
    auto storage = Storage::open(path);
    EXPECT_TRUE(storage.has_value());
    for (Record record : {MakeRecord("a"), WithMetadata("x", 1),
                          MakeRecord("z"), WithMetadata("x", 2)}) {
      EXPECT_TRUE(storage->append(std::move(record)).has_value());
    }
    return std::move(*storage);
  }

  TempDir dir_;
};

TEST_P(OutOfMemoryTest, WriteFailsWholeOrSucceedsWhole) {
  std::vector<Record> before, after;
  {
    Storage storage = Prepared(dir_.file("plain"));
    before = Listed(storage.record_list());
    GetParam().run(storage);
    after = Listed(storage.record_list());
  }
  long successes = 0;
  for (;; ++successes) {
    SCOPED_TRACE(::testing::Message() << "failed after " << successes);
    const std::string path = dir_.file("db" + std::to_string(successes));
    bool failed = false;
    bool reached = false;
    std::vector<Record> listed;
    {
      Storage storage = Prepared(path);
      {
        AllocationLimit limit(successes);
        try {
          GetParam().run(storage);
        } catch (const std::bad_alloc&) {
          failed = true;
        }
        reached = limit.reached();
      }
      listed = Listed(storage.record_list());
      EXPECT_EQ(listed, failed ? before : after);
      EXPECT_EQ(StaleNorms(storage.record_list()), std::vector<std::size_t>{});
    }
    auto reopened = Storage::open(path);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(Listed(reopened->record_list()), Newest(ListOf(listed)));
    if (!reached || HasFailure()) break;
  }
  // The write ran out of memory at least once before it completed.
  EXPECT_GT(successes, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, OutOfMemoryTest,
    ::testing::Values(
        Write{"AppendOfANewId",
              [](Storage& storage) {
                ASSERT_TRUE(storage.append(WithMetadata("y", 3)).has_value());
              }},
        Write{"AppendOfAStoredId",
              [](Storage& storage) {
                ASSERT_TRUE(storage.append(WithMetadata("a", 3)).has_value());
              }},
        Write{"DeleteOfAStoredId",
              [](Storage& storage) {
                auto deleted = storage.delete_("x");
                ASSERT_TRUE(deleted.has_value());
                ASSERT_TRUE(*deleted);
              }}),
    [](const ::testing::TestParamInfo<Write>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace tamsorn
