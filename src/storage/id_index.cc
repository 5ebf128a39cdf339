#include "storage/id_index.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <functional>

#include "parallel/scheduler.h"

namespace tamsorn {

namespace {

constexpr std::size_t kMinSlots = 16;

}  // namespace

std::size_t IdIndex::home(std::string_view id) const {
  return std::hash<std::string_view>{}(id) & (slots_.size() - 1);
}

std::size_t IdIndex::probe(const RecordList& records,
                           std::string_view id) const {
  std::size_t mask = slots_.size() - 1;
  std::size_t slot = home(id);
  while (slots_[slot] != kEmpty && records.id(slots_[slot] - 1) != id) {
    slot = (slot + 1) & mask;
  }
  return slot;
}

void IdIndex::rebuild(const RecordList& records) {
  slots_.assign(std::max(kMinSlots, std::bit_ceil(2 * records.size())), kEmpty);
  std::size_t mask = slots_.size() - 1;
  // Many threads claim slots at once. A slot once taken only ever passes to
  // a later position of the same id, so where two records share an id the
  // later one wins whatever the order of arrival.
  for_each_range(records.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) {
      std::string_view id = records.id(i);
      for (std::size_t slot = home(id);; slot = (slot + 1) & mask) {
        std::atomic_ref<std::size_t> entry(slots_[slot]);
        std::size_t seen = entry.load(std::memory_order_relaxed);
        while (seen == kEmpty && !entry.compare_exchange_weak(
                                     seen, i + 1, std::memory_order_relaxed)) {
        }
        if (seen == kEmpty) break;  // claimed
        if (records.id(seen - 1) != id) continue;
        while (seen < i + 1 && !entry.compare_exchange_weak(
                                   seen, i + 1, std::memory_order_relaxed)) {
        }
        break;
      }
    }
  });
  size_ = slots_.size() - std::count(slots_.begin(), slots_.end(), kEmpty);
}

void IdIndex::grow(const RecordList& records) {
  std::vector<std::size_t> old = std::move(slots_);
  slots_.assign(std::max(kMinSlots, 2 * old.size()), kEmpty);
  std::size_t mask = slots_.size() - 1;
  for (std::size_t entry : old) {
    if (entry == kEmpty) continue;
    std::size_t slot = home(records.id(entry - 1));
    while (slots_[slot] != kEmpty) slot = (slot + 1) & mask;
    slots_[slot] = entry;
  }
}

void IdIndex::reserve_one_more(const RecordList& records) {
  if (2 * (size_ + 1) > slots_.size()) grow(records);
}

void IdIndex::add(const RecordList& records, std::size_t position) {
  reserve_one_more(records);
  std::size_t slot = probe(records, records.id(position));
  if (slots_[slot] == kEmpty) ++size_;
  slots_[slot] = position + 1;
}

std::optional<std::size_t> IdIndex::find(const RecordList& records,
                                         std::string_view id) const {
  if (slots_.empty()) return std::nullopt;
  std::size_t entry = slots_[probe(records, id)];
  if (entry == kEmpty) return std::nullopt;
  return entry - 1;
}

void IdIndex::erase(const RecordList& records, std::string_view id) {
  if (slots_.empty()) return;
  std::size_t hole = probe(records, id);
  if (slots_[hole] == kEmpty) return;
  --size_;
  // Backward-shift deletion: pull each later entry of the probe run into the
  // hole unless its home lies cyclically after the hole, so that every
  // remaining id is still reached from its home without a tombstone.
  std::size_t mask = slots_.size() - 1;
  for (std::size_t next = (hole + 1) & mask; slots_[next] != kEmpty;
       next = (next + 1) & mask) {
    std::size_t next_home = home(records.id(slots_[next] - 1));
    bool stays = hole <= next ? (hole < next_home && next_home <= next)
                              : (hole < next_home || next_home <= next);
    if (!stays) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = kEmpty;
}

void IdIndex::close_gaps(std::span<const std::size_t> removed) {
  if (removed.empty()) return;
  for (std::size_t& entry : slots_) {
    if (entry == kEmpty) continue;
    std::size_t position = entry - 1;
    entry -= std::upper_bound(removed.begin(), removed.end(), position) -
             removed.begin();
  }
}

}  // namespace tamsorn
