#include "storage/storage.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "storage/codec/json_writer.h"
#include "storage/file_lock.h"
#include "storage/id_index.h"
#include "storage/record_loader.h"
#include "storage/sqlite_connection.h"
#include "storage/stray_rows.h"

namespace tamsorn {

namespace {

// Exclusive locking keeps SQLite from making a shared-memory file and lets
// it checkpoint and remove the write-ahead log at close, so at rest the
// database is one file. With the log, a durable commit costs one flush.
constexpr char kSettings[] =
    "PRAGMA locking_mode=EXCLUSIVE;"
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "PRAGMA journal_size_limit=67108864;";

// SQLite keeps this text, from "CREATE TABLE records" on, as the table's
// definition; a table named "records" with any other definition is not ours.
constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS records"
    "(key TEXT NOT NULL UNIQUE, value BLOB NOT NULL)";
constexpr char kTableDefinition[] =
    "CREATE TABLE records(key TEXT NOT NULL UNIQUE, value BLOB NOT NULL)";
// A commit into a file that no longer has a name would be lost at close.
constexpr char kFileMoved[] =
    "the database file was moved or deleted after it was opened";
// A child made by fork() shares the parent's descriptors and inherits
// SQLite's view of the file as it stood at the fork: a write from there
// would commit into the file and log that the parent goes on writing.
constexpr char kInherited[] =
    "the database was opened by another process; "
    "an instance inherited through fork() cannot write";
// After a commit failed with an I/O error, SQLite may have written the
// commit and the system may have dropped pages it was given earlier: the
// file is in a state that only the next open can tell.
constexpr char kPreviousIo[] =
    "Previous I/O error occurred. Please close and re-open the database.";
constexpr char kTableMismatch[] =
    "table \"records\" has another layout than "
    "(key TEXT NOT NULL UNIQUE, value BLOB NOT NULL)";

std::unexpected<StorageError> fail(StorageError::Kind kind, std::string text) {
  return std::unexpected(StorageError(kind, std::move(text)));
}

// A file is data, and one from elsewhere may carry triggers, which would run
// inside our transactions and could undo, copy or damage what is committed.
// So triggers and views are off on our connection, and the defensive mode
// refuses the statements that can corrupt a file.
//
// Stored functions are trusted (trusted_schema), set here rather than left
// to how SQLite was built: SQLite does not mark its JSON functions
// innocuous, so distrusting them would fail every open of a file with a
// user's index on json_extract(value, ...). With triggers and views off, the
// only stored code that runs here is the expression of an index on
// "records", on every write, which can call only SQLite's own deterministic
// functions: the connection registers none and loads no extension.
constexpr std::pair<int, int> kStoredCodeSettings[] = {
    {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
    {SQLITE_DBCONFIG_ENABLE_VIEW, 0},
    {SQLITE_DBCONFIG_DEFENSIVE, 1},
    {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 1},
};

std::expected<void, StorageError> set_up_stored_code(SqliteConnection& db) {
  for (auto [option, wanted] : kStoredCodeSettings) {
    int now = -1;
    if (sqlite3_db_config(db.handle(), option, wanted, &now) != SQLITE_OK ||
        now != wanted) {
      return fail(StorageError::Database,
                  "this SQLite cannot be set up to keep the triggers and "
                  "views stored in a file from running");
    }
  }
  return {};
}

// Binds `text` as the key: always as text with its length, since an id may
// hold NUL bytes and the same bytes bound as a blob would be another key.
int bind_key(sqlite3_stmt* statement, std::string_view text) {
  return sqlite3_bind_text64(statement, 1, text.data(), text.size(),
                             SQLITE_STATIC, SQLITE_UTF8);
}

// Runs a write whose parameters were bound (`bound` is what binding them
// returned) and gives the number of rows it changed.
std::expected<std::int64_t, StorageError> run_write(SqliteConnection& db,
                                                    sqlite3_stmt* statement,
                                                    int bound) {
  if (bound != SQLITE_OK) {
    return fail(StorageError::Storage, db.error_message());
  }
  if (auto ran = db.run(statement); !ran) {
    return fail(StorageError::Storage, ran.error());
  }
  return sqlite3_changes64(db.handle());
}

// Why an append of `id` is refused: the row under that key holds the
// record of `other_id`, which the append would destroy.
std::string key_held_by_another_id(std::string_view id,
                                   std::string_view other_id) {
  return "the key " + quote_for_message(id) +
         " holds the record of another id, " + quote_for_message(other_id) +
         ", written by another program; delete that id first";
}

// The statements of the transactions and the writes, prepared once.
struct Statements {
  SqliteStatement begin, commit, rollback, update, insert, remove, remove_row;

  // Gives the statements up without finalizing them, for a connection that
  // is abandoned (see SqliteConnection::abandon).
  void abandon() {
    for (SqliteStatement* statement :
         {&begin, &commit, &rollback, &update, &insert, &remove, &remove_row}) {
      (void)statement->release();
    }
  }
};

// One write transaction: rolled back when it goes uncommitted, also after a
// commit that failed but left the transaction open.
class WriteTransaction {
 public:
  static std::expected<WriteTransaction, StorageError> begin(
      SqliteConnection& db, const Statements& statements) {
    if (db.fold_log_if_moved()) {
      return fail(StorageError::Transaction, kFileMoved);
    }
    if (auto begun = db.run(statements.begin.get()); !begun) {
      return fail(StorageError::Transaction, begun.error());
    }
    return WriteTransaction(db, statements.commit.get(),
                            statements.rollback.get());
  }

  WriteTransaction(WriteTransaction&& other) noexcept
      : db_(other.db_),
        commit_(other.commit_),
        rollback_(std::exchange(other.rollback_, nullptr)) {}
  WriteTransaction& operator=(WriteTransaction&&) = delete;

  ~WriteTransaction() {
    if (rollback_ != nullptr && !sqlite3_get_autocommit(db_.handle())) {
      (void)db_.run(rollback_);
    }
  }

  std::expected<void, StorageError> commit() {
    if (auto committed = db_.run(commit_); !committed) {
      return fail(StorageError::Commit, committed.error());
    }
    return {};
  }

 private:
  WriteTransaction(SqliteConnection& db, sqlite3_stmt* commit,
                   sqlite3_stmt* rollback)
      : db_(db), commit_(commit), rollback_(rollback) {}

  SqliteConnection& db_;
  sqlite3_stmt* commit_;
  sqlite3_stmt* rollback_;
};

// Creates the table "records" when missing and refuses one not made so.
std::expected<void, StorageError> ensure_table(SqliteConnection& db) {
  if (auto created = db.execute(kCreateTable); !created) {
    return fail(StorageError::Table, created.error());
  }
  auto definition = db.prepare(
      "SELECT sql FROM sqlite_schema"
      " WHERE type = 'table' AND name = 'records' COLLATE NOCASE");
  if (!definition) return fail(StorageError::Table, definition.error());
  int rc = sqlite3_step(definition->get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    return fail(StorageError::Table, db.error_message());
  }
  if (rc == SQLITE_DONE ||
      std::string_view(reinterpret_cast<const char*>(
          sqlite3_column_text(definition->get(), 0))) != kTableDefinition) {
    return fail(StorageError::Table, kTableMismatch);
  }
  return {};
}

}  // namespace

struct Storage::Impl {
  explicit Impl(FileLock lock, SqliteConnection db)
      : lock(std::move(lock)), db(std::move(db)) {}

  // In a child made by fork() the connection and its statements are the
  // parent's: they are left as they are, and only the memory of the records
  // is given back.
  ~Impl() {
    if (!lock.inherited()) return;
    statements.abandon();
    db.abandon();
  }

  // Begins a write transaction, or says why this Storage takes no write.
  std::expected<WriteTransaction, StorageError> begin_write() {
    if (lock.inherited()) return fail(StorageError::Transaction, kInherited);
    if (io_failed) return fail(StorageError::Transaction, kPreviousIo);
    return WriteTransaction::begin(db, statements);
  }

  // Commits `transaction`. A commit that failed with an I/O error may or may
  // not be in the file, and no write is taken after it.
  std::expected<void, StorageError> commit(WriteTransaction& transaction) {
    auto committed = transaction.commit();
    if (!committed && db.error_code() == SQLITE_IOERR) io_failed = true;
    return committed;
  }

  // Stores `value` under the key `id`, replacing only the row whose key is
  // these very bytes. (An upsert would take a user's unique index on the
  // key for its conflict target when that index says two keys are equal
  // under another collation, and overwrite the other key's row.) Any other
  // unique index refuses the row as SQLite says.
  std::expected<void, StorageError> put(std::string_view id,
                                        std::string_view value) {
    for (sqlite3_stmt* statement :
         {statements.update.get(), statements.insert.get()}) {
      int bound = bind_key(statement, id);
      if (bound == SQLITE_OK) {
        bound = sqlite3_bind_blob64(statement, 2, value.data(), value.size(),
                                    SQLITE_STATIC);
      }
      auto changed = run_write(db, statement, bound);
      if (!changed) return std::unexpected(changed.error());
      if (*changed > 0) return {};
    }
    return {};
  }

  // Removes the stray rows that load as `id` and gives their number.
  std::expected<std::int64_t, StorageError> remove_stray_rows(
      std::string_view id) {
    std::int64_t removed = 0;
    for (std::int64_t rowid : strays.rows_of(id)) {
      sqlite3_stmt* by_rowid = statements.remove_row.get();
      auto count =
          run_write(db, by_rowid, sqlite3_bind_int64(by_rowid, 1, rowid));
      if (!count) return std::unexpected(count.error());
      removed += *count;
    }
    return removed;
  }

  // Members go in reverse order: statements, then the connection, then the
  // lock, whose descriptor must outlive SQLite's.
  FileLock lock;
  SqliteConnection db;
  Statements statements;
  RecordList records;
  IdIndex index;
  StrayRows strays;
  bool io_failed = false;  // a commit failed with an I/O error
};

std::expected<Storage, StorageError> Storage::open(const std::string& path) {
  auto lock = FileLock::acquire(path);
  if (!lock) return fail(StorageError::Database, lock.error());
  auto db = SqliteConnection::open(path);
  if (!db) return fail(StorageError::Database, db.error());
  if (auto set = set_up_stored_code(*db); !set) {
    return std::unexpected(set.error());
  }
  // The settings read the file header, so a file that is not a database is
  // refused here rather than at a later step.
  if (auto set = db->execute(kSettings); !set) {
    return fail(StorageError::Database, set.error());
  }
  auto impl = std::make_unique<Impl>(std::move(*lock), std::move(*db));

  auto prepare =
      [&](SqliteStatement& statement, const char* sql,
          StorageError::Kind kind) -> std::expected<void, StorageError> {
    auto prepared = impl->db.prepare(sql);
    if (!prepared) return fail(kind, prepared.error());
    statement = std::move(*prepared);
    return {};
  };
  Statements& statements = impl->statements;
  for (auto [statement, sql] : {std::pair{&statements.begin, "BEGIN IMMEDIATE"},
                                std::pair{&statements.commit, "COMMIT"},
                                std::pair{&statements.rollback, "ROLLBACK"}}) {
    if (auto ok = prepare(*statement, sql, StorageError::Transaction); !ok) {
      return std::unexpected(ok.error());
    }
  }

  {
    // The table is made sure of in a write transaction of its own, committed
    // also when the table was there already.
    auto transaction = WriteTransaction::begin(impl->db, statements);
    if (!transaction) return std::unexpected(transaction.error());
    if (auto ok = ensure_table(impl->db); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = impl->commit(*transaction); !ok) {
      return std::unexpected(ok.error());
    }
  }
  for (auto [statement, sql] :
       {std::pair{&statements.update,
                  "UPDATE records SET value = ?2 WHERE key = ?1"},
        std::pair{&statements.insert,
                  "INSERT INTO records(key, value) VALUES(?1, ?2)"},
        std::pair{&statements.remove, "DELETE FROM records WHERE key = ?1"},
        std::pair{&statements.remove_row,
                  "DELETE FROM records WHERE rowid = ?1"}}) {
    if (auto ok = prepare(*statement, sql, StorageError::Table); !ok) {
      return std::unexpected(ok.error());
    }
  }

  auto loaded = load_records(impl->db);
  if (!loaded) return std::unexpected(loaded.error());
  auto strays = StrayRows::find(impl->db, loaded->keys_of_other_ids);
  if (!strays) return std::unexpected(strays.error());
  // The scan filled SQLite's page cache with pages that writes rarely need
  // again, and the load freed its own working memory: both would otherwise
  // stay resident for as long as the file is open.
  sqlite3_db_release_memory(impl->db.handle());
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  impl->records = std::move(loaded->records);
  impl->strays = *std::move(strays);
  impl->index.rebuild(impl->records);
  return Storage(std::move(impl));
}

Storage::Storage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Storage::Storage(Storage&&) noexcept = default;
Storage& Storage::operator=(Storage&&) noexcept = default;
Storage::~Storage() = default;

std::expected<void, StorageError> Storage::append(Record record) {
  Impl& s = *impl_;
  auto transaction = s.begin_write();
  if (!transaction) return std::unexpected(transaction.error());
  auto value = to_vec(record);
  if (!value) {
    return fail(StorageError::Serialization, value.error().to_string());
  }
  if (const std::string* other_id = s.strays.other_id_under(record.id)) {
    return fail(StorageError::Storage,
                key_held_by_another_id(record.id, *other_id));
  }
  // All the memory that the list and the index take for the record is
  // taken before the commit: once the file holds the record, they must.
  RecordList::Entry entry = s.records.prepare(std::move(record));
  s.index.reserve_one_more(s.records);
  // The record replaces every row that loads as its id, so that no older
  // copy comes back at the next open.
  if (auto removed = s.remove_stray_rows(entry.id()); !removed) {
    return std::unexpected(removed.error());
  }
  if (auto put = s.put(entry.id(), *value); !put) return put;
  if (auto ok = s.commit(*transaction); !ok) return ok;

  s.strays.forget_id(entry.id());
  s.records.push_back(std::move(entry));
  s.index.add(s.records, s.records.size() - 1);
  return {};
}

std::expected<bool, StorageError> Storage::delete_(std::string_view id) {
  Impl& s = *impl_;
  auto transaction = s.begin_write();
  if (!transaction) return std::unexpected(transaction.error());
  // Every row that loads as `id` goes: the one under the key `id`, unless
  // its value holds another id, and the stray rows that load as `id`.
  std::int64_t removed = 0;
  if (s.strays.other_id_under(id) == nullptr) {
    sqlite3_stmt* by_key = s.statements.remove.get();
    auto count = run_write(s.db, by_key, bind_key(by_key, id));
    if (!count) return std::unexpected(count.error());
    removed += *count;
  }
  auto strays = s.remove_stray_rows(id);
  if (!strays) return std::unexpected(strays.error());
  removed += *strays;
  const bool was_stored = removed > 0;
  // Found before the commit, since finding them takes memory: once the file
  // has dropped the id, the list and the index drop it without fail.
  std::vector<std::size_t> listed;
  if (was_stored && s.index.find(s.records, id)) {
    listed = s.records.positions_of(id);
  }
  if (auto ok = s.commit(*transaction); !ok) {
    return std::unexpected(ok.error());
  }

  if (was_stored) {
    s.strays.forget_id(id);
    s.index.erase(s.records, id);
    s.records.erase(listed);
    s.index.close_gaps(listed);
  }
  return was_stored;
}

const RecordList& Storage::record_list() const { return impl_->records; }

std::optional<std::size_t> Storage::newest(std::string_view id) const {
  return impl_->index.find(impl_->records, id);
}

}  // namespace tamsorn
