#ifndef TAMSORN_INDEX_HNSW_LINKS_H_
#define TAMSORN_INDEX_HNSW_LINKS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace tamsorn {

// Neighbour lists of the graph index, numbered from 0, each in a block of
// one array: its length, then room for `capacity` entries. A layer search
// reads the list of a node found a moment ago, so one list is one place in
// memory, found by arithmetic alone, rather than a list object pointing at
// its entries elsewhere.
//
// The owner sizes the blocks for the longest list its caps allow. A cap so
// large that such blocks would waste memory is met with smaller blocks, and
// a list that outgrows its block moves, for good, to storage of its own.
class LinkLists {
 public:
  using Slot = std::uint32_t;

  // A block has room for at least one entry, where a moved list keeps the
  // number of its storage.
  explicit LinkLists(std::size_t capacity)
      : stride_(1 + std::clamp<std::size_t>(capacity, 1, kMaxCapacity)) {}

  // Appends `count` empty lists; returns the number of the first.
  std::size_t add(std::size_t count) {
    const std::size_t first = blocks_.size() / stride_;
    blocks_.resize(blocks_.size() + count * stride_, 0);
    return first;
  }

  std::span<const Slot> get(std::size_t list) const {
    const Slot* block = block_of(list);
    if (block[0] == kMoved) return spilled_[block[1]];
    return {block + 1, block[0]};
  }

  // Where the list starts in memory, for a prefetch.
  const Slot* address(std::size_t list) const { return block_of(list); }

  void push_back(std::size_t list, Slot entry) {
    Slot* block = block_of(list);
    if (block[0] == kMoved) {
      spilled_[block[1]].push_back(entry);
    } else if (block[0] < stride_ - 1) {
      block[++block[0]] = entry;
    } else {
      std::vector<Slot> own(block + 1, block + 1 + block[0]);
      own.push_back(entry);
      block[0] = kMoved;
      block[1] = static_cast<Slot>(spilled_.size());
      spilled_.push_back(std::move(own));
    }
  }

  void clear(std::size_t list) {
    Slot* block = block_of(list);
    if (block[0] == kMoved) {
      spilled_[block[1]].clear();
    } else {
      block[0] = 0;
    }
  }

 private:
  // 256 entries keep a block within 1 KiB.
  static constexpr std::size_t kMaxCapacity = 256;
  // A length no block can hold: the list has moved to spilled_[block[1]].
  static constexpr Slot kMoved = std::numeric_limits<Slot>::max();

  const Slot* block_of(std::size_t list) const {
    return blocks_.data() + list * stride_;
  }
  Slot* block_of(std::size_t list) { return blocks_.data() + list * stride_; }

  std::size_t stride_;
  std::vector<Slot> blocks_;
  std::vector<std::vector<Slot>> spilled_;
};

}  // namespace tamsorn

#endif  // TAMSORN_INDEX_HNSW_LINKS_H_
