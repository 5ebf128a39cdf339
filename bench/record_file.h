#ifndef TAMSORN_BENCH_RECORD_FILE_H_
#define TAMSORN_BENCH_RECORD_FILE_H_

// Database files of a million records take a while to write: the
// benchmarks make them once in /tmp and reuse them in later runs. Also bare
// SQLite with the Storage's settings, to compare the Storage against.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/record.h"
#include "storage/storage.h"

namespace tamsorn::bench {

inline constexpr char kStorageSettings[] =
    "PRAGMA locking_mode=EXCLUSIVE;"
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "PRAGMA journal_size_limit=67108864;";

// A bare connection with the Storage's settings; the file must be free.
inline sqlite3* OpenBare(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, kStorageSettings, nullptr, nullptr, nullptr) !=
          SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), sqlite3_errmsg(db));
    std::abort();
  }
  return db;
}

inline sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
    std::abort();
  }
  return statement;
}

inline std::int64_t CountRows(const std::string& path) {
  sqlite3* db = OpenBare(path);
  sqlite3_stmt* count = Prepare(db, "SELECT count(*) FROM records");
  std::int64_t rows =
      sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : -1;
  sqlite3_finalize(count);
  sqlite3_close(db);
  return rows;
}

// Makes the file at `path` with the records row(0), ..., row(count - 1),
// stored in that order, unless a complete one (all `count` rows: a run
// stopped while writing leaves none) is there from an earlier run.
template <class Row>
void MakeRecordFile(const std::string& path, std::size_t count,
                    const Row& row) {
  if (std::filesystem::exists(path) &&
      CountRows(path) == static_cast<std::int64_t>(count)) {
    return;
  }
  std::filesystem::remove(path);
  { (void)Storage::open(path).value(); }  // creates the table
  sqlite3* db = OpenBare(path);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert =
      Prepare(db, "INSERT INTO records(key, value) VALUES(?1, ?2)");
  for (std::size_t i = 0; i < count; ++i) {
    const Record record = row(i);
    const std::string value = to_vec(record).value();
    sqlite3_bind_text(insert, 1, record.id.data(), record.id.size(),
                      SQLITE_STATIC);
    sqlite3_bind_blob(insert, 2, value.data(), value.size(), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), sqlite3_errmsg(db));
      std::abort();
    }
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), sqlite3_errmsg(db));
    std::abort();
  }
  sqlite3_close(db);
}

}  // namespace tamsorn::bench

#endif  // TAMSORN_BENCH_RECORD_FILE_H_
