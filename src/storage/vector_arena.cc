#include "storage/vector_arena.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tamsorn {

void VectorArena::reserve(std::size_t count) {
  if (count == 0) return;
  if (blocks_.empty() ||
      blocks_.back().capacity() - blocks_.back().used < count) {
    blocks_.push_back(
        {MappedMemory(std::max(block_components_, count) * sizeof(float)), 0});
  }
}

std::span<float> VectorArena::place(std::size_t count) {
  if (count == 0) return {};
  reserve(count);
  Block& block = blocks_.back();
  std::span<float> placed(block.components() + block.used, count);
  block.used += count;
  return placed;
}

void VectorArena::compact(std::span<std::span<const float>> kept) {
  // Where each kept vector lies: its block's number and its offset there.
  std::vector<std::pair<const float*, std::size_t>> block_starts;
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    block_starts.emplace_back(blocks_[b].components(), b);
  }
  std::ranges::sort(block_starts);
  struct Place {
    std::size_t block, offset, index;
    auto operator<=>(const Place&) const = default;
  };
  std::vector<Place> order;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].empty()) continue;
    auto after =
        std::ranges::upper_bound(block_starts, kept[i].data(), std::less<>(),
                                 [](const auto& start) { return start.first; });
    const std::size_t block = std::prev(after)->second;
    order.push_back(
        {block,
         static_cast<std::size_t>(kept[i].data() - blocks_[block].components()),
         i});
  }
  std::ranges::sort(order);

  // Taken in the order they lie, each vector fits at the latest where it
  // already is, at the start of its own block if not sooner: the write
  // position never passes it. A move therefore overwrites only vectors
  // already moved or left out.
  std::size_t block = 0;
  std::size_t used = 0;
  for (const Place& place : order) {
    std::span<const float>& vector = kept[place.index];
    while (blocks_[block].capacity() - used < vector.size()) {
      blocks_[block].used = used;
      ++block;
      used = 0;
    }
    float* to = blocks_[block].components() + used;
    if (to != vector.data())
      std::memmove(to, vector.data(), vector.size_bytes());
    vector = {to, vector.size()};
    used += vector.size();
  }
  for (std::size_t b = block; b < blocks_.size(); ++b) {
    blocks_[b].used = b == block ? used : 0;
  }
  std::erase_if(blocks_, [](const Block& b) { return b.used == 0; });
}

}  // namespace tamsorn
