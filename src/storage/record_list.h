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

#include "metrics/normed_vector.h"
#include "storage/codec/json_value.h"
#include "storage/paged_array.h"
#include "storage/record.h"
#include "storage/vector_arena.h"

namespace tamsorn {

// The records held in memory, in list order, each reached by its position.
//
// Laid out for the exhaustive scan and for size rather than as Records: the
// vectors lie back to back in list order in an arena, with a compact array
// of views into it that also hold each vector's norm (computed once, when
// the record comes in), so that a scan reads little besides the components;
// metadata and timestamp, which most scans never look at, sit behind one
// pointer that is null for a record with neither. Nothing held moves when the
// list grows: a list of a million records takes its next record as fast as
// its first.
//
// A view counts components in 32 bits. No stored record comes near that:
// SQLite holds no value of 2^31 bytes or more, and each component takes at
// least two bytes of its record's text. prepare refuses a longer vector.
class RecordList {
 private:
  struct Extras {
    std::optional<JsonValue> metadata;
    std::optional<std::uint64_t> timestamp;
  };
  struct Slot {
    std::string id;
    std::unique_ptr<Extras> extras;  // null when the record has neither
  };

 public:
  // A record made ready to join the list: it holds, and the list has set
  // aside, all the memory that joining takes, so that push_back(Entry)
  // cannot fail. A caller can then commit the record elsewhere first and
  // know that the list follows. The room is the latest Entry's only.
  class Entry {
   public:
    std::string_view id() const { return slot_.id; }

   private:
    friend class RecordList;
    Entry(Slot slot, std::vector<float> vector)
        : slot_(std::move(slot)), vector_(std::move(vector)) {}

    Slot slot_;
    std::vector<float> vector_;
  };

  RecordList() = default;
  // A list of `records`, taking their ids, metadata and timestamps but not
  // their vectors: `vectors[i]`, made by view_of, views the components of
  // record i, which lie in `arena`, and the list takes the arena over.
  RecordList(VectorArena arena, std::span<Record* const> records,
             std::span<const NormedVector> vectors);

  // The view the list keeps of `vector`: where it lies, its length and its
  // norm. A load takes it while it decodes, with the components at hand.
  static NormedVector view_of(std::span<const float> vector);

  std::size_t size() const { return vectors_.size(); }
  bool empty() const { return vectors_.size() == 0; }

  std::string_view id(std::size_t position) const {
    return slots_[position].id;
  }
  std::span<const float> vector(std::size_t position) const {
    const NormedVector& vector = vectors_[position];
    return {vector.data, vector.size};
  }
  // The views of the records from `position` on that lie back to back,
  // at most `count` of them: what a batch of metric calls reads, without a
  // copy. Empty only when `count` is 0.
  std::span<const NormedVector> vector_run(std::size_t position,
                                           std::size_t count) const {
    return vectors_.run(position, count);
  }
  // Null for a record without metadata.
  const JsonValue* metadata(std::size_t position) const;
  std::optional<std::uint64_t> timestamp(std::size_t position) const;

  // Throws std::length_error for a vector of 2^32 components or more, and
  // std::bad_alloc.
  Entry prepare(Record record);
  void push_back(Entry entry) noexcept;
  void push_back(Record record) { push_back(prepare(std::move(record))); }

  // The positions of the records with `id`, ascending.
  std::vector<std::size_t> positions_of(std::string_view id) const;

  // Removes the records at `positions` (ascending, as positions_of gives
  // them), keeping the order of the rest. It cannot fail, so that a caller
  // can commit the removal elsewhere first: the arena takes back the room
  // of the removed vectors if it finds the memory to sort out where the
  // rest lie, else at a later erase.
  void erase(std::span<const std::size_t> positions) noexcept;

  // Copies the vectors into a fresh arena, back to back in list order, and
  // gives the old arena back, unless they lie in long runs in list order
  // already. A scan reads the list front to back and relies on the hardware
  // fetching ahead along memory: over vectors scattered in the arena, as a
  // list sorted after it was loaded holds them, it waits on memory at
  // almost every vector. The copies run on the scheduler's threads; until
  // the old arena goes, the vectors are held twice.
  void lay_out_in_list_order();

 private:
  static Slot take_slot(Record& record);
  void compact_arena() noexcept;

  bool lies_in_long_runs() const;

  VectorArena arena_;
  PagedArray<NormedVector> vectors_;  // views into `arena_`
  PagedArray<Slot> slots_;
};

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_RECORD_LIST_H_
