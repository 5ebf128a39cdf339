#ifndef TAMSORN_STORAGE_STORAGE_H_
#define TAMSORN_STORAGE_STORAGE_H_

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/record.h"
#include "storage/record_list.h"
#include "storage/storage_error.h"

namespace tamsorn {

// One open database file and every record in it, held in memory.
//
// The file is one SQLite database with the table "records" (key text, value
// the record's stored form). It is locked exclusively for as long as the
// Storage lives. Each append and delete is one durable commit, and the
// in-memory list changes only after that commit succeeded.
class Storage {
 public:
  // Opens or creates the file and loads every record, in ascending byte
  // order of the ids.
  static std::expected<Storage, StorageError> open(const std::string& path);

  Storage(Storage&&) noexcept;
  Storage& operator=(Storage&&) noexcept;
  ~Storage();

  // Stores `record` under its id, replacing the stored value of that id,
  // then appends it to the list; an older record with the id stays listed.
  std::expected<void, StorageError> append(Record record);

  // Removes `id` from the file, then every record with that id from the
  // list. True when the file held the id. (`delete` is a C++ keyword.)
  std::expected<bool, StorageError> delete_(std::string_view id);

  // Records loaded at open in id order, then those appended since.
  const RecordList& record_list() const;

  // The position of the newest record with `id` (the last in the list), if
  // any; constant time on average.
  std::optional<std::size_t> newest(std::string_view id) const;

 private:
  struct Impl;
  explicit Storage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_STORAGE_H_
