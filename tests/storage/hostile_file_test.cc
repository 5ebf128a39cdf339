// Files written by another program, or given indexes of a user's own.
// Nothing stored in a file but an index runs on the Storage's connection,
// and a row whose key is not its id as text is replaced and deleted with
// that id like any other row: none of it may bring back what a delete
// removed, take away what an append stored, or destroy a record of another
// id.

#include <algorithm>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "common/record_lists.h"
#include "gtest/gtest.h"
#include "storage/codec/json.h"
#include "storage/storage.h"
#include "storage_test_util.h"

namespace tamsorn {
namespace {

using ::tamsorn::testing::Ids;
using ::tamsorn::testing::MakeRecord;
using ::tamsorn::testing::RawDatabase;

using IdList = std::vector<std::string>;

constexpr char kOwnTable[] =
    "CREATE TABLE records(key TEXT NOT NULL UNIQUE, value BLOB NOT NULL)";

// The stored form of a record with `id`, as an SQL blob literal's text.
std::string Value(const std::string& id) {
  return "CAST('{\"id\":\"" + id + "\",\"vector\":[1.0]}' AS BLOB)";
}

std::string Row(const std::string& key_sql, const std::string& id) {
  return "INSERT INTO records VALUES(" + key_sql + ", " + Value(id) + ")";
}

// The records of a list in ascending order of id and vector, so that a
// list in append order compares with the same records loaded in key order.
std::vector<Record> Sorted(const RecordList& list) {
  std::vector<Record> records = Listed(list);
  std::ranges::sort(records, [](const Record& a, const Record& b) {
    return std::tie(a.id, a.vector) < std::tie(b.id, b.vector);
  });
  return records;
}

class HostileFileTest : public ::tamsorn::testing::StorageFileTest {
 protected:
  // Lays the file out with `statements`, run by SQLite itself.
  void Craft(const std::vector<std::string>& statements) {
    RawDatabase raw(path_);
    for (const std::string& statement : statements) raw.execute(statement);
  }
};

TEST_F(HostileFileTest, StoredTriggersNeverRun) {
  Craft({
      kOwnTable,
      Row("'a'", "a"),
      Row("'b'", "b"),
      "CREATE TABLE spy(event TEXT, key TEXT)",
      // Each would undo, copy or damage what the Storage commits.
      "CREATE TRIGGER copy AFTER INSERT ON records BEGIN "
      "INSERT INTO spy VALUES('insert', new.key); END",
      "CREATE TRIGGER undo_insert AFTER INSERT ON records BEGIN "
      "DELETE FROM records WHERE key = new.key; END",
      "CREATE TRIGGER undo_update AFTER UPDATE ON records BEGIN "
      "INSERT INTO spy VALUES('update', new.key); "
      "DELETE FROM records WHERE key = new.key; END",
      "CREATE TRIGGER undo_delete AFTER DELETE ON records BEGIN "
      "INSERT INTO spy VALUES('delete', old.key); "
      "INSERT INTO records VALUES(old.key, old.value); END",
      "CREATE TRIGGER damage BEFORE INSERT ON records BEGIN "
      "UPDATE records SET value = 'not json' WHERE key = 'a'; END",
      "CREATE VIEW listing AS SELECT key FROM records",
  });
  {
    Storage storage = Open();
    ASSERT_TRUE(storage.append(MakeRecord("c", {3})).has_value());
    ASSERT_TRUE(storage.append(MakeRecord("a", {2})).has_value());
    auto deleted = storage.delete_("b");
    ASSERT_TRUE(deleted.has_value());
    EXPECT_TRUE(*deleted);
  }
  {
    Storage storage = Open();
    EXPECT_EQ(Ids(storage), (IdList{"a", "c"}));
    EXPECT_EQ(storage.record_list().vector(0)[0], 2.0f);
  }
  RawDatabase raw(path_);
  EXPECT_EQ(raw.first("SELECT count(*) FROM spy"), "0");
  EXPECT_EQ(raw.integrity(), "ok");
}

// An index a user adds for queries of their own keeps up with every write.
TEST_F(HostileFileTest, IndexOnTheStoredJsonKeepsWorking) {
  constexpr char kByTitle[] =
      "SELECT group_concat(key) FROM records INDEXED BY title"
      " WHERE json_extract(value, '$.metadata.title') = 'x'";
  Craft({kOwnTable,
         "CREATE INDEX title ON records(json_extract(value, "
         "'$.metadata.title'))"});
  {
    Storage storage = Open();
    for (const char* id : {"p", "q", "r"}) {
      Record record = MakeRecord(id);
      record.metadata = *parse_json(R"({"title":"x"})");
      ASSERT_TRUE(storage.append(std::move(record)).has_value());
    }
    ASSERT_TRUE(storage.delete_("q").has_value());
  }
  RawDatabase raw(path_);
  EXPECT_EQ(raw.first(kByTitle), "p,r");
  EXPECT_EQ(raw.integrity(), "ok");
}

struct StrayCase {
  const char* name;
  std::vector<std::string> rows;  // besides "a" and "z"; each loads as "s"
};

void PrintTo(const StrayCase& c, std::ostream* out) { *out << c.name; }

class StrayKeyTest : public HostileFileTest,
                     public ::testing::WithParamInterface<StrayCase> {};

TEST_P(StrayKeyTest, DeleteRemovesEveryRowThatLoadsAsTheId) {
  // A key of another type needs a table that stores it as it comes; the
  // definition is then given the Storage's own text.
  std::vector<std::string> craft = {
      "CREATE TABLE records(key BLOB UNIQUE, value BLOB NOT NULL)",
      Row("'a'", "a"), Row("'z'", "z")};
  craft.insert(craft.end(), GetParam().rows.begin(), GetParam().rows.end());
  craft.insert(craft.end(), {"PRAGMA writable_schema = ON",
                             std::string("UPDATE sqlite_schema SET sql = '") +
                                 kOwnTable + "' WHERE name = 'records'",
                             "PRAGMA writable_schema = OFF"});
  Craft(craft);
  {
    Storage storage = Open();
    const IdList loaded = Ids(storage);
    ASSERT_EQ(std::count(loaded.begin(), loaded.end(), "s"),
              static_cast<long>(GetParam().rows.size()));
    auto deleted = storage.delete_("s");
    ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
    EXPECT_TRUE(*deleted);
    EXPECT_EQ(Ids(storage), (IdList{"a", "z"}));
  }
  EXPECT_EQ(Ids(Open()), (IdList{"a", "z"}));
  RawDatabase raw(path_);
  EXPECT_EQ(raw.first("SELECT count(*) FROM records"), "2");
  EXPECT_EQ(raw.integrity(), "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Keys, StrayKeyTest,
    ::testing::Values(
        StrayCase{"Blob", {Row("CAST('s' AS BLOB)", "s")}},
        StrayCase{"Integer", {Row("7", "s")}},
        StrayCase{"Null",
                  {"INSERT INTO records VALUES(NULL, " + Value("s") + ")"}},
        StrayCase{"TextOfAnotherId", {Row("'k'", "s")}},
        StrayCase{"BlobBesideText",
                  {Row("CAST('s' AS BLOB)", "s"), Row("'s'", "s")}}),
    [](const ::testing::TestParamInfo<StrayCase>& info) {
      return std::string(info.param.name);
    });

struct UserIndexCase {
  const char* name;
  const char* index;
  const char* id;  // appended beside the stored "a"
  bool refused;    // by the index, as SQLite says
};

void PrintTo(const UserIndexCase& c, std::ostream* out) { *out << c.name; }

class UserIndexTest : public HostileFileTest,
                      public ::testing::WithParamInterface<UserIndexCase> {};

// An append replaces only the row under its own key, byte for byte: a
// unique index that deems another key equal refuses the new row instead of
// letting it overwrite that key's record.
TEST_P(UserIndexTest, AppendReplacesOnlyItsOwnKey) {
  const UserIndexCase& c = GetParam();
  {
    Storage storage = Open();
    ASSERT_TRUE(storage.append(MakeRecord("a", {1})).has_value());
    ASSERT_TRUE(storage.append(MakeRecord("b", {2})).has_value());
  }
  Craft({c.index});
  std::vector<Record> listed;
  {
    Storage storage = Open();
    auto appended = storage.append(MakeRecord(c.id, {3}));
    if (c.refused) {
      ASSERT_FALSE(appended.has_value());
      EXPECT_EQ(appended.error().kind(), StorageError::Storage);
      EXPECT_TRUE(appended.error().inner().starts_with(
          "UNIQUE constraint failed: "))
          << appended.error().to_string();
    } else {
      ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
    }
    listed = Sorted(storage.record_list());
  }
  std::vector<Record> expected = {MakeRecord("a", {1}), MakeRecord("b", {2})};
  if (!c.refused) expected.push_back(MakeRecord(c.id, {3}));
  std::ranges::sort(expected, {}, &Record::id);
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(Sorted(Open().record_list()), expected);
  EXPECT_EQ(RawDatabase(path_).integrity(), "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Indexes, UserIndexTest,
    ::testing::Values(
        UserIndexCase{"NoCase",
                      "CREATE UNIQUE INDEX u ON records(key COLLATE NOCASE)",
                      "A", true},
        UserIndexCase{"RTrim",
                      "CREATE UNIQUE INDEX u ON records(key COLLATE RTRIM)",
                      "a  ", true},
        UserIndexCase{"Lower", "CREATE UNIQUE INDEX u ON records(lower(key))",
                      "A", true},
        UserIndexCase{"Partial",
                      "CREATE UNIQUE INDEX u ON records(key COLLATE NOCASE)"
                      " WHERE length(key) = 1",
                      "A", true},
        UserIndexCase{"OutsideAPartial",
                      "CREATE UNIQUE INDEX u ON records(key COLLATE NOCASE)"
                      " WHERE length(key) = 1",
                      "a  ", false},
        UserIndexCase{"NotUnique",
                      "CREATE INDEX u ON records(key COLLATE NOCASE)", "A",
                      false}),
    [](const ::testing::TestParamInfo<UserIndexCase>& info) {
      return std::string(info.param.name);
    });

// A text key whose row loads as another id belongs to that id: a delete of
// the key leaves the row, and an append under the key is refused, since it
// would destroy the other id's record. Once that id is deleted, the key is
// free.
TEST_F(HostileFileTest, TextKeyOfAnotherIdBelongsToThatId) {
  Craft({kOwnTable, Row("'a'", "a"), Row("'k'", "s")});
  {
    Storage storage = Open();
    auto deleted = storage.delete_("k");
    ASSERT_TRUE(deleted.has_value());
    EXPECT_FALSE(*deleted);

    auto appended = storage.append(MakeRecord("k", {2}));
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().kind(), StorageError::Storage);
    EXPECT_EQ(appended.error().inner(),
              "the key \"k\" holds the record of another id, \"s\", written "
              "by another program; delete that id first");
    EXPECT_EQ(Ids(storage), (IdList{"a", "s"}));
  }
  {
    Storage storage = Open();
    EXPECT_EQ(Ids(storage), (IdList{"a", "s"}));
    auto deleted = storage.delete_("s");
    ASSERT_TRUE(deleted.has_value());
    EXPECT_TRUE(*deleted);
    ASSERT_TRUE(storage.append(MakeRecord("k", {2})).has_value());
    EXPECT_EQ(Ids(storage), (IdList{"a", "k"}));
  }
  EXPECT_EQ(Ids(Open()), (IdList{"a", "k"}));
}

// An append of an id replaces every row that loads as it, so the next open
// loads the appended record alone under that id, whatever keys held the
// older ones.
TEST_F(HostileFileTest, AppendReplacesEveryRowThatLoadsAsItsId) {
  Craft({"CREATE TABLE records(key BLOB UNIQUE, value BLOB NOT NULL)",
         Row("'a'", "a"), Row("CAST('s' AS BLOB)", "s"), Row("'k'", "s"),
         Row("'z'", "z"), "PRAGMA writable_schema = ON",
         std::string("UPDATE sqlite_schema SET sql = '") + kOwnTable +
             "' WHERE name = 'records'",
         "PRAGMA writable_schema = OFF"});
  {
    Storage storage = Open();
    EXPECT_EQ(Ids(storage), (IdList{"a", "s", "s", "z"}));
    ASSERT_TRUE(storage.append(MakeRecord("s", {2})).has_value());
    EXPECT_EQ(storage.record_list().id(*storage.newest("s")), "s");
    EXPECT_EQ(storage.record_list().vector(*storage.newest("s"))[0], 2.0f);
  }
  {
    Storage storage = Open();
    EXPECT_EQ(Ids(storage), (IdList{"a", "s", "z"}));
    EXPECT_EQ(storage.record_list().vector(1)[0], 2.0f);
    // Nothing of the older rows is left for a delete to miss.
    auto deleted = storage.delete_("s");
    ASSERT_TRUE(deleted.has_value());
    EXPECT_TRUE(*deleted);
  }
  EXPECT_EQ(Ids(Open()), (IdList{"a", "z"}));
  EXPECT_EQ(RawDatabase(path_).integrity(), "ok");
}

// An index entry whose row is missing is damage, and the open says so in
// SQLite's words.
TEST_F(HostileFileTest, DamagedKeyIndexIsReportedAsDamage) {
  Craft({kOwnTable, Row("'a'", "a"),
         // The index of another table, holding a blob key whose row
         // "records" lacks, takes the place of the key index.
         "CREATE TABLE other(key TEXT NOT NULL UNIQUE, value BLOB NOT NULL)",
         "INSERT INTO other(rowid, key, value) VALUES(10, x'7a', x'7b7d')",
         "PRAGMA writable_schema = ON",
         "UPDATE sqlite_schema SET rootpage = (SELECT rootpage FROM "
         "sqlite_schema WHERE name = 'sqlite_autoindex_other_1') "
         "WHERE name = 'sqlite_autoindex_records_1'",
         "PRAGMA writable_schema = OFF"});
  auto storage = Storage::open(path_);
  ASSERT_FALSE(storage.has_value());
  EXPECT_EQ(storage.error().to_string(),
            "Storage error: database disk image is malformed");
}

}  // namespace
}  // namespace tamsorn
