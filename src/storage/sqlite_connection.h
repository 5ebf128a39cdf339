#ifndef TAMSORN_STORAGE_SQLITE_CONNECTION_H_
#define TAMSORN_STORAGE_SQLITE_CONNECTION_H_

#include <sqlite3.h>

#include <expected>
#include <memory>
#include <string>

namespace tamsorn {

struct SqliteFinalizer {
  void operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
  }
};
// A prepared statement, finalized when it goes.
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

// One SQLite connection. Failures come back as SQLite's own text. Statements
// must be destroyed before their connection.
class SqliteConnection {
 public:
  // Opens (creating if missing) the database file at `path`, which is taken
  // as a file name only: never as ":memory:" or a "file:" URI.
  static std::expected<SqliteConnection, std::string> open(
      const std::string& path);

  // Runs SQL text, statement after statement, dropping any rows.
  std::expected<void, std::string> execute(const char* sql);
  std::expected<SqliteStatement, std::string> prepare(const char* sql);

  // Steps `statement` to its end, dropping any rows, then resets it.
  std::expected<void, std::string> run(sqlite3_stmt* statement);

  // True when the path that was opened no longer names the file this
  // connection has open: it was deleted, renamed or replaced since. The
  // write-ahead log is then folded into the file at once, through the
  // descriptors still open: the log keeps the old name, where no later open
  // of the moved file looks, so a crash would leave every commit in it
  // behind.
  bool fold_log_if_moved();

  // For a connection that a child made by fork() inherited: lets go of it
  // without closing it, since a close would fold the log into the file
  // behind the back of the process that owns it. Only SQLite's note that
  // this process holds the file's lock is dropped (a record lock belongs to
  // the process that took it, so the parent's stays), so that the child can
  // open the file itself once the parent lets go. The handle's memory is
  // left behind.
  void abandon();

  // The primary result code and the text of the connection's latest failure.
  int error_code() const { return sqlite3_errcode(db_.get()); }
  std::string error_message() const { return sqlite3_errmsg(db_.get()); }
  sqlite3* handle() const { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit SqliteConnection(sqlite3* db) : db_(db) {}

  std::unique_ptr<sqlite3, Closer> db_;
};

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_SQLITE_CONNECTION_H_
