#ifndef TAMSORN_TESTS_STORAGE_STORAGE_TEST_UTIL_H_
#define TAMSORN_TESTS_STORAGE_STORAGE_TEST_UTIL_H_

#include <sqlite3.h>
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/record_lists.h"
#include "common/temp_dir.h"
#include "gtest/gtest.h"
#include "storage/record.h"
#include "storage/storage.h"

namespace tamsorn::testing {

using ::tamsorn::TempDir;

inline Record MakeRecord(std::string id, std::vector<float> vector = {1.0f}) {
  return Record{std::move(id), std::move(vector), std::nullopt, std::nullopt};
}

inline std::vector<std::string> Ids(const Storage& storage) {
  const RecordList& records = storage.record_list();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < records.size(); ++i) {
    ids.emplace_back(records.id(i));
  }
  return ids;
}

// A test around one database file, opened as often as the test likes.
class StorageFileTest : public ::testing::Test {
 protected:
  Storage Open() {
    auto storage = Storage::open(path_);
    EXPECT_TRUE(storage.has_value()) << storage.error().to_string();
    return std::move(*storage);
  }

  TempDir dir_;
  std::string path_ = dir_.file("db");
};

// Direct access to a database file, for setting up what the Storage must
// cope with and for checking what it left behind. Use it only while no
// Storage holds the file.
class RawDatabase {
 public:
  explicit RawDatabase(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    execute("PRAGMA locking_mode=EXCLUSIVE");
  }
  ~RawDatabase() { sqlite3_close(db_); }

  void execute(const std::string& sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message),
              SQLITE_OK)
        << sql << ": " << (message ? message : "");
    sqlite3_free(message);
  }

  void put(const std::string& key, const std::string& value) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO records(key, value) VALUES(?1, ?2)",
                       -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, key.data(), key.size(), SQLITE_STATIC);
    sqlite3_bind_blob(statement, 2, value.data(), value.size(), SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
  }

  // Every row as (key, value), in rowid order.
  std::vector<std::pair<std::string, std::string>> rows() {
    std::vector<std::pair<std::string, std::string>> rows;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, "SELECT key, value FROM records ORDER BY rowid", -1,
                       &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      auto column = [&](int i) {
        return std::string(
            static_cast<const char*>(sqlite3_column_blob(statement, i)),
            sqlite3_column_bytes(statement, i));
      };
      rows.emplace_back(column(0), column(1));
    }
    sqlite3_finalize(statement);
    return rows;
  }

  // The first column of the first row of `sql`, as text ("" for none).
  std::string first(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr),
              SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
    std::string result;
    if (sqlite3_step(statement) == SQLITE_ROW &&
        sqlite3_column_text(statement, 0) != nullptr) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    return result;
  }

  std::string integrity() { return first("PRAGMA integrity_check"); }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace tamsorn::testing

#endif  // TAMSORN_TESTS_STORAGE_STORAGE_TEST_UTIL_H_
