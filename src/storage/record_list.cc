#include "storage/record_list.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "metrics/metrics.h"
#include "parallel/scheduler.h"

namespace tamsorn {

namespace {

// Vectors that lie back to back in runs of this many bytes on average are
// read about as fast as in one run: the hardware stops fetching ahead at
// every page boundary anyway, and takes up a new run within a few lines.
constexpr std::size_t kLongRunBytes = std::size_t{64} << 10;

}  // namespace

RecordList::RecordList(VectorArena arena, std::span<Record* const> records,
                       std::span<const NormedVector> vectors)
    : arena_(std::move(arena)) {
  slots_.resize(records.size());
  vectors_.resize(records.size());
  for_each_range(records.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) {
      slots_[i] = take_slot(*records[i]);
      vectors_[i] = vectors[i];
    }
  });
}

NormedVector RecordList::view_of(std::span<const float> vector) {
  return {vector.data(), static_cast<std::uint32_t>(vector.size()),
          CosineMetric::norm(vector)};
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

RecordList::Entry RecordList::prepare(Record record) {
  if (record.vector.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("vector of 2^32 components or more");
  }
  arena_.reserve(record.vector.size());
  vectors_.reserve_one_more();
  slots_.reserve_one_more();
  return Entry(take_slot(record), std::move(record.vector));
}

void RecordList::push_back(Entry entry) noexcept {
  std::span<float> place = arena_.place(entry.vector_.size());
  std::ranges::copy(entry.vector_, place.begin());
  vectors_.push_back(view_of(place));
  slots_.push_back(std::move(entry.slot_));
}

std::vector<std::size_t> RecordList::positions_of(std::string_view id) const {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < size(); ++i) {
    if (slots_[i].id == id) positions.push_back(i);
  }
  return positions;
}

void RecordList::erase(std::span<const std::size_t> positions) noexcept {
  if (positions.empty()) return;
  // The kept records move forward over the gaps, each view with its
  // vector's norm.
  std::size_t next_removed = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size(); ++i) {
    if (next_removed < positions.size() && positions[next_removed] == i) {
      ++next_removed;
      continue;
    }
    if (kept != i) {
      slots_[kept] = std::move(slots_[i]);
      vectors_[kept] = vectors_[i];
    }
    ++kept;
  }
  slots_.resize(kept);
  vectors_.resize(kept);
  compact_arena();
}

void RecordList::compact_arena() noexcept {
  try {
    std::vector<std::span<const float>> kept(size());
    for (std::size_t i = 0; i < size(); ++i) kept[i] = vector(i);
    arena_.compact(kept);
    for (std::size_t i = 0; i < size(); ++i) {
      vectors_[i].data = kept[i].data();
    }
  } catch (const std::bad_alloc&) {
    // The vectors stay where they are, which is all that the list needs.
  }
}

bool RecordList::lies_in_long_runs() const {
  // A break is a vector that does not begin where the one before it ended.
  // A list loaded from a file written in id order has one only where the
  // load placed the next batch's vectors elsewhere, a few hundred in a
  // million records; one sorted after the load has one at almost every
  // vector.
  std::size_t breaks = 0;
  std::size_t bytes = 0;
  const float* end = nullptr;
  for (std::size_t i = 0; i < size(); ++i) {
    const NormedVector& vector = vectors_[i];
    if (vector.size == 0) continue;
    if (end != nullptr && vector.data != end) ++breaks;
    bytes += std::size_t{vector.size} * sizeof(float);
    end = vector.data + vector.size;
  }
  return bytes >= breaks * kLongRunBytes;
}

void RecordList::lay_out_in_list_order() {
  if (lies_in_long_runs()) return;
  // The places are taken one after another, in list order; the copies,
  // which take the time, then run in parallel.
  VectorArena laid_out(arena_.block_components());
  std::vector<float*> places(size());
  for (std::size_t i = 0; i < size(); ++i) {
    places[i] = laid_out.place(vectors_[i].size).data();
  }
  for_each_range(size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) {
      NormedVector& vector = vectors_[i];  // its norm stays as it is
      std::copy_n(vector.data, vector.size, places[i]);
      vector.data = places[i];
    }
  });
  arena_ = std::move(laid_out);  // unmaps the old blocks
}

}  // namespace tamsorn
