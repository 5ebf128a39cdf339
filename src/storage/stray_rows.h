#ifndef TAMSORN_STORAGE_STRAY_ROWS_H_
#define TAMSORN_STORAGE_STRAY_ROWS_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/sqlite_connection.h"
#include "storage/storage_error.h"

namespace tamsorn {

// The rows of the table "records" whose key does not hold, as text, the id
// they load as: keys stored as a blob or a number, and text keys other than
// the id in the row's value. The system writes no such row, but a file from
// elsewhere may hold them. A write of an id must still replace or remove
// every row that loads as that id, or an older record would come back at
// the next open, and must leave alone a row that loads as another id. The
// rows are known by rowid. For a file the system wrote this stays empty.
class StrayRows {
 public:
  // Finds the stray rows of the table "records": every row whose key is not
  // text, and those under `keys_of_other_ids` (keys that the load read, as
  // text, beside a value holding another id) whose key is text. Costs two
  // short walks of the key index when the file has none.
  static std::expected<StrayRows, StorageError> find(
      SqliteConnection& db, std::span<const std::string> keys_of_other_ids);

  // The rows that load as `id`.
  std::vector<std::int64_t> rows_of(std::string_view id) const;

  // The id that the row under the text key `key` loads as, when that is
  // another id than `key`; nullptr otherwise.
  const std::string* other_id_under(std::string_view key) const;

  // Forgets the rows that load as `id`, once they are gone from the file.
  void forget_id(std::string_view id);

 private:
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  template <class Value>
  using Map = std::unordered_map<std::string, Value, Hash, std::equal_to<>>;

  void add(std::int64_t rowid, std::string id,
           std::optional<std::string> text_key);

  Map<std::vector<std::int64_t>> by_id_;
  Map<std::string> id_by_text_key_;  // the rows among them with a text key
};

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_STRAY_ROWS_H_
