#ifndef TAMSORN_STORAGE_ID_INDEX_H_
#define TAMSORN_STORAGE_ID_INDEX_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "storage/record_list.h"

namespace tamsorn {

// Finds the newest (last) record with a given id in a record list.
//
// An open-addressing table with linear probing that holds list positions
// only and hashes the records' own ids, so no id is copied: a million
// records cost a few megabytes. Every call takes the list it indexes; the
// caller keeps the two in step.
class IdIndex {
 public:
  // Indexes the whole list afresh.
  void rebuild(const RecordList& records);

  // Room for one more id, so that the next add cannot fail.
  void reserve_one_more(const RecordList& records);

  // Notes that `records[position]` is now the newest record with its id.
  void add(const RecordList& records, std::size_t position);

  // The position of the newest record with `id`, if any.
  std::optional<std::size_t> find(const RecordList& records,
                                  std::string_view id) const;

  // Forgets `id`. Call before its records leave the list.
  void erase(const RecordList& records, std::string_view id);

  // Moves every position down past `removed` (ascending positions that left
  // the list and are no longer indexed).
  void close_gaps(std::span<const std::size_t> removed);

 private:
  static constexpr std::size_t kEmpty = 0;

  std::size_t home(std::string_view id) const;
  // The slot holding `id`, or the empty slot where it would go.
  std::size_t probe(const RecordList& records, std::string_view id) const;
  void grow(const RecordList& records);

  // Each slot holds a list position plus one; kEmpty marks a free slot. The
  // size is a power of two and at least twice the number of ids held.
  std::vector<std::size_t> slots_;
  std::size_t size_ = 0;
};

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_ID_INDEX_H_
