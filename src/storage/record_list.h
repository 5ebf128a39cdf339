#ifndef TAMSORN_STORAGE_RECORD_LIST_H_
#define TAMSORN_STORAGE_RECORD_LIST_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/codec/json_value.h"
#include "storage/paged_array.h"
#include "storage/record.h"
#include "storage/vector_arena.h"

namespace tamsorn {

// The records held in memory, in list order, each reached by its position.
//
// Laid out for the exhaustive scan and for size rather than as Records: the
// vectors lie back to back in list order in an arena, with a compact array
// of views into it, so that a scan reads little besides the components;
// metadata and timestamp, which most scans never look at, sit behind one
// pointer that is null for a record with neither. Nothing held moves when the
// list grows: a list of a million records takes its next record as fast as
// its first.
class RecordList {
 public:
  RecordList() = default;
  // A list of `records`, taking their ids, metadata and timestamps but not
  // their vectors: `vectors[i]` views the components of record i, which lie
  // in `arena`, and the list takes the arena over.
  RecordList(VectorArena arena, std::span<Record* const> records,
             std::span<const std::span<const float>> vectors);

  std::size_t size() const { return vectors_.size(); }
  bool empty() const { return vectors_.size() == 0; }

  std::string_view id(std::size_t position) const {
    return slots_[position].id;
  }
  std::span<const float> vector(std::size_t position) const {
    return vectors_[position];
  }
  // Null for a record without metadata.
  const JsonValue* metadata(std::size_t position) const;
  std::optional<std::uint64_t> timestamp(std::size_t position) const;

  void push_back(Record record);

  // Removes every record with `id`, keeping the order of the rest, and gives
  // the positions removed, ascending.
  std::vector<std::size_t> erase(std::string_view id);

 private:
  struct Extras {
    std::optional<JsonValue> metadata;
    std::optional<std::uint64_t> timestamp;
  };
  struct Slot {
    std::string id;
    std::unique_ptr<Extras> extras;  // null when the record has neither
  };

  static Slot take_slot(Record& record);

  VectorArena arena_;
  PagedArray<std::span<const float>> vectors_;  // views into `arena_`
  PagedArray<Slot> slots_;
};

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_RECORD_LIST_H_
