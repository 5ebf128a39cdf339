#include "storage/record_list.h"

#include <algorithm>
#include <utility>

#include "storage/scheduler.h"

namespace tamsorn {

RecordList::RecordList(VectorArena arena, std::span<Record* const> records,
                       std::span<const std::span<const float>> vectors)
    : arena_(std::move(arena)) {
  slots_.resize(records.size());
  for_each_range(records.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) {
      slots_[i] = take_slot(*records[i]);
    }
  });
  for (std::span<const float> vector : vectors) vectors_.push_back(vector);
}

const JsonValue* RecordList::metadata(std::size_t position) const {
  const Extras* extras = slots_[position].extras.get();
  return extras != nullptr && extras->metadata ? &*extras->metadata : nullptr;
}

std::optional<std::uint64_t> RecordList::timestamp(std::size_t position) const {
  const Extras* extras = slots_[position].extras.get();
  return extras != nullptr ? extras->timestamp : std::nullopt;
}

RecordList::Slot RecordList::take_slot(Record& record) {
  Slot slot{std::move(record.id), nullptr};
  if (record.metadata || record.timestamp) {
    slot.extras = std::make_unique<Extras>(
        Extras{std::move(record.metadata), record.timestamp});
  }
  return slot;
}

void RecordList::push_back(Record record) {
  std::span<float> place = arena_.place(record.vector.size());
  std::ranges::copy(record.vector, place.begin());
  Slot slot = take_slot(record);
  vectors_.push_back(place);
  try {
    slots_.push_back(std::move(slot));
  } catch (...) {
    // The two arrays must keep the same length. The orphaned place in the
    // arena is reclaimed by the next erase.
    vectors_.resize(vectors_.size() - 1);
    throw;
  }
}

std::vector<std::size_t> RecordList::erase(std::string_view id) {
  std::vector<std::size_t> removed;
  for (std::size_t i = 0; i < size(); ++i) {
    if (slots_[i].id == id) removed.push_back(i);
  }
  if (removed.empty()) return removed;

  std::vector<std::span<const float>> kept;
  kept.reserve(size() - removed.size());
  std::size_t next_removed = 0;
  for (std::size_t i = 0; i < size(); ++i) {
    if (next_removed < removed.size() && removed[next_removed] == i) {
      ++next_removed;
      continue;
    }
    if (kept.size() != i) slots_[kept.size()] = std::move(slots_[i]);
    kept.push_back(vectors_[i]);
  }
  slots_.resize(kept.size());
  arena_.compact(kept);
  for (std::size_t i = 0; i < kept.size(); ++i) vectors_[i] = kept[i];
  vectors_.resize(kept.size());
  return removed;
}

}  // namespace tamsorn
