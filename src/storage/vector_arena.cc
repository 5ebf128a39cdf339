#include "storage/vector_arena.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tamsorn {

namespace {

// Components per block (4 MiB): what a block leaves unused at its end, less
// than one vector, is then a small share even for long vectors.
constexpr std::size_t kBlockComponents = std::size_t{1} << 20;

}  // namespace

std::span<float> VectorArena::place(std::size_t count) {
  if (count == 0) return {};
  if (blocks_.empty() || capacity(blocks_.back()) - blocks_.back().used < count) {
    blocks_.push_back(
        {MappedMemory(std::max(kBlockComponents, count) * sizeof(float)), 0});
  }
  FilledBlock& block = blocks_.back();
  std::span<float> placed(components(block) + block.used, count);
  block.used += count;
  return placed;
}

void VectorArena::adopt(FilledBlock block) {
  if (block.used != 0) blocks_.push_back(std::move(block));
}

void VectorArena::compact(std::span<std::span<const float>> kept) {
  // Where each kept vector lies: its block's number and its offset there.
  std::vector<std::pair<const float*, std::size_t>> block_starts;
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    block_starts.emplace_back(components(blocks_[b]), b);
  }
  std::ranges::sort(block_starts);
  struct Place {
    std::size_t block, offset, index;
    auto operator<=>(const Place&) const = default;
  };
  std::vector<Place> order;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].empty()) continue;
    auto after = std::ranges::upper_bound(
        block_starts, kept[i].data(), std::less<>(),
        [](const auto& start) { return start.first; });
    const std::size_t block = std::prev(after)->second;
    order.push_back({block,
                     static_cast<std::size_t>(kept[i].data() -
                                              components(blocks_[block])),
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
    while (capacity(blocks_[block]) - used < vector.size()) {
      blocks_[block].used = used;
      ++block;
      used = 0;
    }
    float* to = components(blocks_[block]) + used;
    if (to != vector.data()) std::memmove(to, vector.data(), vector.size_bytes());
    vector = {to, vector.size()};
    used += vector.size();
  }
  for (std::size_t b = block; b < blocks_.size(); ++b) {
    blocks_[b].used = b == block ? used : 0;
  }
  std::erase_if(blocks_, [](const FilledBlock& b) { return b.used == 0; });
}

}  // namespace tamsorn
