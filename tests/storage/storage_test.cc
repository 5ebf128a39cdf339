/*
 * Tests for Storage, which keeps records in one SQLite file and mirrors them in a RecordList.
 * Opening creates or loads the file, `append` and `delete_` change both list and file, and
 * `newest` gives the last list index holding an id. Most tests close a Storage by ending its
 * block, then open the same path again, so the second list comes from the file alone. RawDatabase
 * writes or reads rows between opens to build files the Storage must cope with, but only while no
 * Storage holds the file, since it takes an exclusive lock. A live list keeps append order, and a
 * reload lists records in key byte order.
 */
#include "storage/storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "gtest/gtest.h"
#include "storage_test_util.h"

namespace tamsorn {
namespace {

using ::tamsorn::testing::Ids;
using ::tamsorn::testing::MakeRecord;
using ::tamsorn::testing::RawDatabase;
using ::tamsorn::testing::TempDir;

// Adds nothing: each test gets a fresh `dir_` and `path_` from StorageFileTest.
class StorageTest : public ::tamsorn::testing::StorageFileTest {};

TEST_F(StorageTest, MissingFileBecomesEmptyDatabase) {
  EXPECT_TRUE(Open().record_list().empty());
  // The Storage from the line above was a temporary and is already destroyed, so this checks the
  // file it left behind.
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_TRUE(Open().record_list().empty());
}

TEST_F(StorageTest, EmptyFileBecomesEmptyDatabase) {
  // A zero-byte file must load as empty and still accept an append, so the open has to create what
  // it needs inside it.
  std::ofstream(path_).close();
  Storage storage = Open();
  EXPECT_TRUE(storage.record_list().empty());
  ASSERT_TRUE(storage.append(MakeRecord("a")).has_value());
}

TEST_F(StorageTest, AtRestTheDatabaseIsOneFileWithPermissionsLessUmask) {
  // With mask 027, the expected 0640 is 0666 with group-write and all other-user bits cleared.
  mode_t old_mask = ::umask(027);
  {
    Storage storage = Open();
    ASSERT_TRUE(storage.append(MakeRecord("a")).has_value());
    ASSERT_TRUE(storage.delete_("a").has_value());
    ASSERT_TRUE(storage.append(MakeRecord("b")).has_value());
  }
  ::umask(old_mask);
  // The Storage is closed by now, so `db` must be the only entry left in the directory.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"db"});
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // `& 0777` drops the file-type bits so only permissions are compared.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(StorageTest, ReopenLoadsRecordsInKeyByteOrder) {
  struct Case {
    std::vector<std::string> appended;
    std::vector<std::string> loaded;
  };
  using namespace std::string_literals;
  // Each case pairs append order with reload order. In the first case, bytes order them as "" <
  // "B" (0x42) < "a" (0x61) < "ab" < "b".
  const Case cases[] = {
      {{"b", "a", "B", "ab", ""}, {"", "B", "a", "ab", "b"}},
      // NUL bytes belong to the key: "a" < "a\0" < "a\0b" < "ab".
      {{"ab", "a\0b"s, "a\0"s, "a"}, {"a", "a\0"s, "a\0b"s, "ab"}},
      // Bytes compare unsigned: UTF-8 beyond ASCII sorts last.
      {{"\xc3\xa9", "z", "Z"}, {"Z", "z", "\xc3\xa9"}},
      // Keys alike in their first eight bytes and beyond.
      {{"prefix12b", "prefix12a\xc3\xbf", "prefix12", "prefix1", "prefix12a"},
       {"prefix1", "prefix12", "prefix12a", "prefix12a\xc3\xbf", "prefix12b"}},
      {{"abcdefgh\xc3\xbf", "abcdefg\xc3\xbf", "abcdefgh"},
       {"abcdefgh", "abcdefgh\xc3\xbf", "abcdefg\xc3\xbf"}},
  };
  for (const Case& c : cases) {
    // Each case gets its own directory, so no case sees another's rows.
    TempDir dir;
    std::string path = dir.file("db");
    {
      auto storage = Storage::open(path);
      ASSERT_TRUE(storage.has_value());
      for (const std::string& id : c.appended) {
        ASSERT_TRUE(storage->append(MakeRecord(id)).has_value());
      }
      // Before reopen, the list still keeps append order. Only a load sorts.
      EXPECT_EQ(Ids(*storage), c.appended);
    }
    auto storage = Storage::open(path);
    ASSERT_TRUE(storage.has_value());
    EXPECT_EQ(Ids(*storage), c.loaded);
    // Every loaded id must have a `newest` index that points back at a record with that id.
    for (const std::string& id : c.loaded) {
      const std::optional<std::size_t> newest = storage->newest(id);
      ASSERT_TRUE(newest.has_value());
      EXPECT_EQ(storage->record_list().id(*newest), id);
    }
  }
}

TEST_F(StorageTest, RecordsComeBackWhole) {
  // Uses negative zero, the largest finite float, metadata and a timestamp, so every field goes
  // through the file and back.
  Record full{"full",
              {0.5f, -0.0f, 3.4028235e38f},
              JsonValue::object({{"k", JsonValue::string("v")}}),
              7};
  {
    Storage storage = Open();
    ASSERT_TRUE(storage.append(full).has_value());
  }
  Storage storage = Open();
  ASSERT_EQ(storage.record_list().size(), 1u);
  EXPECT_EQ(RecordAt(storage.record_list(), 0), full);
}

// A loaded empty vector views no memory: the load's scratch, where it was
// decoded, is gone.
TEST_F(StorageTest, LoadedEmptyVectorViewsNothing) {
  {
    Storage storage = Open();
    ASSERT_TRUE(storage.append(MakeRecord("a", {})).has_value());
    ASSERT_TRUE(storage.append(MakeRecord("b", {1, 2})).has_value());
  }
  Storage storage = Open();
  ASSERT_EQ(storage.record_list().size(), 2u);
  EXPECT_EQ(storage.record_list().vector(0).data(), nullptr);
  // The non-empty vector beside it still loads with its two values.
  EXPECT_EQ(storage.record_list().vector(1).size(), 2u);
}

TEST_F(StorageTest, DuplicateIdsStayListedUntilReopen) {
  {
    Storage storage = Open();
    ASSERT_TRUE(storage.append(MakeRecord("x", {1})).has_value());
    ASSERT_TRUE(storage.append(MakeRecord("x", {2})).has_value());
    ASSERT_EQ(storage.record_list().size(), 2u);
    // Both copies stay live in append order, index 0 holding vector {1}, and `newest` picks index
    // 1.
    EXPECT_EQ(RecordAt(storage.record_list(), 0).vector, std::vector<float>{1});
    EXPECT_EQ(storage.newest("x"), 1u);
  }
  Storage storage = Open();
  ASSERT_EQ(storage.record_list().size(), 1u);
  // After reopen only one "x" is listed, and it is the one appended last.
  EXPECT_EQ(RecordAt(storage.record_list(), 0).vector, std::vector<float>{2});
}

TEST_F(StorageTest, DeleteRemovesEveryCopyAndKeepsTheRestInOrder) {
  {
    Storage storage = Open();
    for (const char* id : {"a", "x", "b", "x", "c"}) {
      ASSERT_TRUE(storage.append(MakeRecord(id)).has_value());
    }
    auto deleted = storage.delete_("x");
    ASSERT_TRUE(deleted.has_value());
    EXPECT_TRUE(*deleted);
    EXPECT_EQ(Ids(storage), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(storage.newest("x"), std::nullopt);
    // Both copies of "x" (indices 1 and 3) are gone, so "c" moves from index 4 to 2.
    EXPECT_EQ(storage.newest("c"), 2u);
  }
  EXPECT_EQ(Ids(Open()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(StorageTest, DeleteOfUnstoredIdReportsFalseAndLeavesList) {
  Storage storage = Open();
  ASSERT_TRUE(storage.append(MakeRecord("a")).has_value());
  ASSERT_TRUE(storage.append(MakeRecord("b")).has_value());
  // None of these is stored. "A" differs from "a" only by case, so ids must match byte for byte.
  for (const char* id : {"c", "", "A"}) {
    auto deleted = storage.delete_(id);
    ASSERT_TRUE(deleted.has_value());
    EXPECT_FALSE(*deleted);
    EXPECT_EQ(Ids(storage), (std::vector<std::string>{"a", "b"}));
  }
}

TEST_F(StorageTest, EmptyIdIsAnOrdinaryKey) {
  {
    Storage storage = Open();
    ASSERT_TRUE(storage.append(MakeRecord("a")).has_value());
    ASSERT_TRUE(storage.append(MakeRecord("")).has_value());
  }
  {
    Storage storage = Open();
    // "" sorts before "a" on reload, and `delete_` treats it like any other id.
    EXPECT_EQ(Ids(storage), (std::vector<std::string>{"", "a"}));
    auto deleted = storage.delete_("");
    ASSERT_TRUE(deleted.has_value());
    EXPECT_TRUE(*deleted);
  }
  EXPECT_EQ(Ids(Open()), std::vector<std::string>{"a"});
}

TEST_F(StorageTest, FailedAppendLeavesListAndFileUnchanged) {
  {
    Storage storage = Open();
    ASSERT_TRUE(storage.append(MakeRecord("a")).has_value());
    for (float bad : {std::numeric_limits<float>::quiet_NaN(),
                      std::numeric_limits<float>::infinity()}) {
      // NaN and infinity must be refused as Serialization errors before anything reaches the list,
      // the `newest` lookup or the file.
      auto appended = storage.append(MakeRecord("bad", {1, bad}));
      ASSERT_FALSE(appended.has_value());
      EXPECT_EQ(appended.error().kind(), StorageError::Serialization);
      EXPECT_EQ(Ids(storage), std::vector<std::string>{"a"});
      EXPECT_EQ(storage.newest("bad"), std::nullopt);
    }
    // The connection is still usable after the refusal.
    ASSERT_TRUE(storage.append(MakeRecord("b")).has_value());
  }
  // The reload shows only "a" and "b", so no refused record was written.
  EXPECT_EQ(Ids(Open()), (std::vector<std::string>{"a", "b"}));
}

// Writes `count` records with ids "k0000", ... and vectors big enough that
// the load decodes them in several batches, in one transaction, into the
// existing table.
void WriteManyRecords(const std::string& path, int count) {
  // Callers open and close a Storage first, so the `records` table already exists when rows are
  // inserted.
  RawDatabase raw(path);
  // All `count` inserts go in one transaction.
  raw.execute("BEGIN");
  for (int i = 0; i < count; ++i) {
    char id[16];
    // Zero padding keeps key byte order equal to numeric order for up to 10000 ids, e.g. "k0999" <
    // "k1000".
    std::snprintf(id, sizeof id, "k%04d", i);
    // Record i has components of 0.25 + i, so a test can identify it by its first component
    // (1234.25 for "k1234").
    auto value = to_vec(MakeRecord(id, std::vector<float>(256, 0.25f + i)));
    ASSERT_TRUE(value.has_value());
    raw.put(id, *value);
  }
  raw.execute("COMMIT");
}

// Opens `path` on `threads` threads. With one, the reader has no worker to
// hand its batches to and decodes them itself.
std::expected<Storage, StorageError> OpenOnThreads(const std::string& path,
                                                   int threads) {
  // Wrapped in optional so the result can be built inside the lambda and moved out afterwards.
  std::optional<std::expected<Storage, StorageError>> opened;
  // The arena caps concurrency at `threads`, so any parallel work in Storage::open is limited to
  // that many threads.
  tbb::task_arena(threads).execute(
      [&] { opened.emplace(Storage::open(path)); });
  return std::move(*opened);
}

TEST_F(StorageTest, UndecodableValueFailsEveryOpenWithFirstInKeyOrder) {
  // Stored order puts the later key first; the load must still report the
  // failure that comes first in key order.
  const std::string late_key = "k2999x", early_key = "k0001x";
  // The test expects the error `from_slice` gives for `early_value`, since "k0001x" sorts before
  // "k2999x" even though it is stored last.
  const std::string late_value = "null", early_value = "[]";
  {
    // The temporary Storage creates the table and is closed before RawDatabase takes the file.
    ASSERT_TRUE(Storage::open(path_).has_value());
    RawDatabase raw(path_);
    raw.put(late_key, late_value);
  }
  WriteManyRecords(path_, 3000);
  { RawDatabase(path_).put(early_key, early_value); }
  // Rows are captured so the test can show that failed opens changed nothing in the file.
  auto rows_before = RawDatabase(path_).rows();

  auto expected = from_slice(early_value);
  ASSERT_FALSE(expected.has_value());
  // Four threads and one thread must report the same first failure.
  for (int threads : {4, 1}) {
    auto storage = OpenOnThreads(path_, threads);
    ASSERT_FALSE(storage.has_value()) << threads << " threads";
    EXPECT_EQ(storage.error().kind(), StorageError::Serialization);
    EXPECT_EQ(storage.error().inner(), expected.error().to_string());
  }
  EXPECT_EQ(RawDatabase(path_).rows(), rows_before);
}

TEST_F(StorageTest, LargeLoadIsInKeyOrderAndIndexed) {
  { ASSERT_TRUE(Storage::open(path_).has_value()); }
  WriteManyRecords(path_, 3000);
  Storage storage = Open();
  ASSERT_EQ(storage.record_list().size(), 3000u);
  EXPECT_TRUE(std::ranges::is_sorted(Ids(storage)));
  const std::optional<std::size_t> newest = storage.newest("k1234");
  ASSERT_TRUE(newest.has_value());
  // Record 1234 was written with components of 0.25 + 1234.
  EXPECT_EQ(storage.record_list().vector(*newest)[0], 0.25f + 1234);
  EXPECT_EQ(StaleNorms(storage.record_list()), std::vector<std::size_t>{});
}

TEST_F(StorageTest, LoadOnOneThreadGivesTheSameList) {
  { ASSERT_TRUE(Storage::open(path_).has_value()); }
  WriteManyRecords(path_, 3000);
  // Stored last, listed second.
  { RawDatabase(path_).put("k0000x", *to_vec(MakeRecord("k0000x", {7}))); }
  // Loads with the default thread count to compare against the one-thread load.
  std::vector<Record> parallel = Listed(Open().record_list());
  auto single = OpenOnThreads(path_, 1);
  ASSERT_TRUE(single.has_value()) << single.error().to_string();
  EXPECT_EQ(Listed(single->record_list()), parallel);
  ASSERT_EQ(parallel.size(), 3001u);
  // "k0000x" sorts after "k0000" and before "k0001", so it is listed at index 1 of 3001.
  EXPECT_EQ(parallel[1].id, "k0000x");
}

// Rows written out of key order, as ids that are not made in order are,
// load as the same list as the rows written in key order: the same records
// with the same norms. And their vectors lie back to back in list order,
// as a scan reads them, though the load placed them in stored order.
TEST_F(StorageTest, RowsOutOfKeyOrderLoadWithVectorsInListOrder) {
  std::vector<Record> records;
  for (int i = 0; i < 4000; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "k%04d", i);
    // Some 600 bytes a row: several batches, decoded in parallel.
    std::vector<float> vector(i % 9 == 0 ? 0 : 40 + i % 50);
    for (std::size_t j = 0; j < vector.size(); ++j) {
      vector[j] = float(i) + float(j) / 64.0f;
    }
    Record record = MakeRecord(id, std::move(vector));
    // Every third record has metadata and every fourth a timestamp, so optional fields appear in
    // mixed combinations.
    if (i % 3 == 0) {
      record.metadata = JsonValue::object({{"n", JsonValue::unsigned_integer(i)}});
    }
    if (i % 4 == 0) record.timestamp = i;
    records.push_back(std::move(record));
  }
  std::vector<Record> shuffled = records;
  // A fixed seed keeps the shuffled order the same on every run.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(9));

  // Both write orders must load as `records`, which is already in key order because of the "k%04d"
  // ids.
  for (const std::vector<Record>* rows : {&records, &shuffled}) {
    TempDir dir;
    const std::string path = dir.file("db");
    { ASSERT_TRUE(Storage::open(path).has_value()); }
    {
      RawDatabase raw(path);
      raw.execute("BEGIN");
      for (const Record& record : *rows) raw.put(record.id, *to_vec(record));
      raw.execute("COMMIT");
    }
    auto storage = Storage::open(path);
    ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
    const RecordList& list = storage->record_list();
    EXPECT_EQ(Listed(list), records);
    EXPECT_EQ(StaleNorms(list), std::vector<std::size_t>{});
    if (rows == &shuffled) {
      EXPECT_EQ(OutOfListOrder(list, VectorArena::kBlockComponents),
                std::vector<std::size_t>{});
    }
  }
}

// A file written by another program may hold an id under another key: the
// record's id comes from the stored value, its place from the key.
TEST_F(StorageTest, LoadedIdComesFromTheValueAndOrderFromTheKey) {
  { ASSERT_TRUE(Storage::open(path_).has_value()); }
  {
    RawDatabase raw(path_);
    // Both keys hold records whose id is "same". "k1" sorts first, so vector {1} is at index 0 and
    // `newest` gives 1.
    raw.put("k2", *to_vec(MakeRecord("same", {2})));
    raw.put("k1", *to_vec(MakeRecord("same", {1})));
  }
  Storage storage = Open();
  ASSERT_EQ(Ids(storage), (std::vector<std::string>{"same", "same"}));
  EXPECT_EQ(RecordAt(storage.record_list(), 0).vector, std::vector<float>{1});
  EXPECT_EQ(storage.newest("same"), 1u);
  // No key "same" is stored, but both rows load as "same": both go.
  auto deleted = storage.delete_("same");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_TRUE(*deleted);
  EXPECT_TRUE(storage.record_list().empty());
}

TEST_F(StorageTest, OpenFailuresNameTheCause) {
  std::string directory = dir_.file("dir");
  std::filesystem::create_directory(directory);
  std::string not_database = dir_.file("text");
  // A plain text file with 8192 'x' bytes, present but not a database.
  std::ofstream(not_database) << std::string(8192, 'x');
  struct Case {
    std::string path;
    std::string inner;
  };
  // A NUL kept inside a three-byte name, a missing parent directory, a directory, and a
  // non-database file. Each must fail as Database with this exact inner text.
  const Case cases[] = {
      {std::string("a\0b", 3),
       "I/O error: file name contained an unexpected NUL byte"},
      {dir_.file("missing/db"), "I/O error: No such file or directory"},
      {directory, "I/O error: Is a directory"},
      {not_database, "file is not a database"},
  };
  for (const Case& c : cases) {
    auto storage = Storage::open(c.path);
    ASSERT_FALSE(storage.has_value()) << c.path;
    EXPECT_EQ(storage.error().kind(), StorageError::Database) << c.path;
    EXPECT_EQ(storage.error().inner(), c.inner);
  }
}

TEST_F(StorageTest, ForeignRecordsTableIsRefused) {
  // Each line declares `records` differently: a WITHOUT ROWID primary key, a BLOB key, NOCASE
  // collation, an extra column, an upper-case name without constraints, or a view.
  const char* tables[] = {
      "CREATE TABLE records(key TEXT NOT NULL PRIMARY KEY, value BLOB NOT "
      "NULL) WITHOUT ROWID",
      "CREATE TABLE records(key BLOB NOT NULL UNIQUE, value BLOB NOT NULL)",
      "CREATE TABLE records(key TEXT NOT NULL UNIQUE COLLATE NOCASE, value "
      "BLOB NOT NULL)",
      "CREATE TABLE records(key TEXT NOT NULL UNIQUE, value BLOB NOT NULL, "
      "extra INTEGER)",
      "CREATE TABLE RECORDS(key TEXT, value BLOB)",
      "CREATE VIEW records AS SELECT 'a' AS key, x'00' AS value",
  };
  for (const char* table : tables) {
    TempDir dir;
    std::string path = dir.file("db");
    { RawDatabase(path).execute(table); }
    // The refusal releases the file, so it repeats rather than turning into
    // a lock failure.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto storage = Storage::open(path);
      ASSERT_FALSE(storage.has_value()) << table;
      EXPECT_EQ(storage.error().kind(), StorageError::Table) << table;
      // The message must name the table whatever the mismatch.
      EXPECT_NE(storage.error().inner().find("records"), std::string::npos)
          << storage.error().inner();
    }
  }
}

TEST_F(StorageTest, RelativePathsAreAlwaysPlainFileNames) {
  auto old_directory = std::filesystem::current_path();
  // Relative names now resolve inside `dir_`.
  std::filesystem::current_path(dir_.path());
  // In SQLite these names can mean an in-memory database. Here each must instead become an
  // ordinary file that survives reopening.
  for (const char* name : {":memory:", "file:x?mode=memory"}) {
    {
      auto storage = Storage::open(name);
      ASSERT_TRUE(storage.has_value()) << name;
      ASSERT_TRUE(storage->append(MakeRecord("a")).has_value());
    }
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / name)) << name;
    auto storage = Storage::open(name);
    ASSERT_TRUE(storage.has_value());
    EXPECT_EQ(Ids(*storage), std::vector<std::string>{"a"}) << name;
  }
  std::filesystem::current_path(old_directory);
}

// Whatever the mix of appends and deletes, `newest` answers as a walk from
// the end of the list would.
TEST_F(StorageTest, NewestMatchesWalkFromTheEnd) {
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) ids.push_back("id" + std::to_string(i));
  ids.push_back("");
  // Four bytes with a trailing NUL, so it must stay distinct from "id1".
  ids.push_back(std::string("id1\0", 4));
  // A fixed seed makes the sequence of appends and deletes repeatable.
  std::mt19937 random(7);
  Storage storage = Open();
  auto check = [&] {
    const RecordList& list = storage.record_list();
    for (const std::string& id : ids) {
      std::optional<std::size_t> expected;
      // `i-- > 0` walks from size-1 down to 0 and stops at the first match. On an empty list,
      // `expected` stays nullopt.
      for (std::size_t i = list.size(); i-- > 0 && !expected;) {
        if (list.id(i) == id) expected = i;
      }
      ASSERT_EQ(storage.newest(id), expected) << id;
    }
  };
  for (int step = 0; step < 600; ++step) {
    const std::string& id = ids[random() % ids.size()];
    // One step in four deletes, sometimes an id that is not stored. The rest append.
    if (random() % 4 == 0) {
      ASSERT_TRUE(storage.delete_(id).has_value());
    } else {
      ASSERT_TRUE(storage.append(MakeRecord(id)).has_value());
    }
    // All 62 ids are checked after every step, so any drift in `newest` shows at the step that
    // caused it.
    check();
  }
}

}  // namespace
}  // namespace tamsorn
