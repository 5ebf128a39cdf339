#include "storage/stray_rows.h"

#include <utility>

#include "storage/record.h"

namespace tamsorn {

namespace {

std::unexpected<StorageError> scan_error(SqliteConnection& db) {
  return std::unexpected(
      StorageError(StorageError::Storage, db.error_message()));
}

// The id that the value in `column` of `statement`'s current row holds.
std::expected<std::string, StorageError> loaded_id(sqlite3_stmt* statement,
                                                   int column) {
  auto value = static_cast<const char*>(sqlite3_column_blob(statement, column));
  auto record = from_slice(std::string_view(
      value ? value : "", sqlite3_column_bytes(statement, column)));
  if (!record) {
    return std::unexpected(
        StorageError(StorageError::Serialization, record.error().to_string()));
  }
  return std::move(record->id);
}

// A key that is not text sorts before every text key (null, then numbers)
// or after them all (blobs), so a walk of the key index from each end finds
// every such key, reading one row past them. The walk reads each row's value
// through the index too, so that an index entry whose row is missing (a
// damaged file) is reported by SQLite as the damage it is.
struct IndexWalk {
  const char* sql;
  bool (*stray)(int type);
};
constexpr IndexWalk kIndexWalks[] = {
    {"SELECT rowid, key, value FROM records ORDER BY key",
     [](int type) { return type != SQLITE_TEXT && type != SQLITE_BLOB; }},
    {"SELECT rowid, key, value FROM records ORDER BY key DESC",
     [](int type) { return type == SQLITE_BLOB; }},
};

}  // namespace

std::expected<StrayRows, StorageError> StrayRows::find(
    SqliteConnection& db, std::span<const std::string> keys_of_other_ids) {
  auto by_key = db.prepare("SELECT rowid, value FROM records WHERE key = ?1");
  if (!by_key) return scan_error(db);
  StrayRows strays;
  for (const IndexWalk& walk : kIndexWalks) {
    auto keys = db.prepare(walk.sql);
    if (!keys) return scan_error(db);
    int rc;
    while ((rc = sqlite3_step(keys->get())) == SQLITE_ROW &&
           walk.stray(sqlite3_column_type(keys->get(), 1))) {
      auto id = loaded_id(keys->get(), 2);
      if (!id) return std::unexpected(id.error());
      strays.add(sqlite3_column_int64(keys->get(), 0), *std::move(id),
                 std::nullopt);
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return scan_error(db);
  }
  // The load read every key as text; only a text key names its row here.
  for (const std::string& key : keys_of_other_ids) {
    sqlite3_bind_text64(by_key->get(), 1, key.data(), key.size(), SQLITE_STATIC,
                        SQLITE_UTF8);
    const int rc = sqlite3_step(by_key->get());
    if (rc == SQLITE_ROW) {
      auto id = loaded_id(by_key->get(), 1);
      if (!id) return std::unexpected(id.error());
      if (*id != key) {
        strays.add(sqlite3_column_int64(by_key->get(), 0), *std::move(id), key);
      }
    } else if (rc != SQLITE_DONE) {
      return scan_error(db);
    }
    sqlite3_reset(by_key->get());
  }
  return strays;
}

void StrayRows::add(std::int64_t rowid, std::string id,
                    std::optional<std::string> text_key) {
  if (text_key) id_by_text_key_.emplace(std::move(*text_key), id);
  by_id_[std::move(id)].push_back(rowid);
}

std::vector<std::int64_t> StrayRows::rows_of(std::string_view id) const {
  auto found = by_id_.find(id);
  if (found == by_id_.end()) return {};
  return found->second;
}

const std::string* StrayRows::other_id_under(std::string_view key) const {
  auto keyed = id_by_text_key_.find(key);
  return keyed == id_by_text_key_.end() ? nullptr : &keyed->second;
}

void StrayRows::forget_id(std::string_view id) {
  auto found = by_id_.find(id);
  if (found == by_id_.end()) return;
  std::erase_if(id_by_text_key_,
                [&](const auto& entry) { return entry.second == id; });
  by_id_.erase(found);
}

}  // namespace tamsorn
