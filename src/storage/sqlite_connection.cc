#include "storage/sqlite_connection.h"

namespace tamsorn {

std::expected<SqliteConnection, std::string> SqliteConnection::open(
    const std::string& path) {
  // SQLite reads ":memory:" and, built with URI support, "file:..." as
  // something other than a file; "./" in front keeps every relative path a
  // plain file name relative to the working directory.
  std::string file_name = path.starts_with('/') ? path : "./" + path;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      file_name.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
      nullptr);
  SqliteConnection connection(db);  // closes `db` on every path
  if (rc != SQLITE_OK) {
    if (db == nullptr) return std::unexpected(sqlite3_errstr(rc));
    return std::unexpected(connection.error_message());
  }
  return connection;
}

namespace {

bool fold_log_if_moved(sqlite3* db) {
  int moved = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) !=
          SQLITE_OK ||
      moved == 0) {
    return false;
  }
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                            nullptr);
  return true;
}

}  // namespace

bool SqliteConnection::fold_log_if_moved() {
  return tamsorn::fold_log_if_moved(db_.get());
}

void SqliteConnection::abandon() {
  sqlite3* db = db_.release();
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) ==
          SQLITE_OK &&
      file != nullptr && file->pMethods != nullptr) {
    file->pMethods->xUnlock(file, SQLITE_LOCK_NONE);
  }
}

// At close SQLite folds the write-ahead log into the database only while the
// file is still where it was opened; after a move the fold has to be ours.
void SqliteConnection::Closer::operator()(sqlite3* db) const {
  tamsorn::fold_log_if_moved(db);
  sqlite3_close(db);
}

std::expected<void, std::string> SqliteConnection::execute(const char* sql) {
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(error_message());
  }
  return {};
}

std::expected<SqliteStatement, std::string> SqliteConnection::prepare(
    const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT,
                         &statement, nullptr) != SQLITE_OK) {
    return std::unexpected(error_message());
  }
  return SqliteStatement(statement);
}

std::expected<void, std::string> SqliteConnection::run(
    sqlite3_stmt* statement) {
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  std::expected<void, std::string> result;
  if (rc != SQLITE_DONE) result = std::unexpected(error_message());
  sqlite3_reset(statement);
  return result;
}

}  // namespace tamsorn
