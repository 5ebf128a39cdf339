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
//
// A list grows in two steps: `reserve` makes room, which may fail, and
// `rewrite` fills it, which then cannot. An owner changing many lists at
// once makes room in all of them before it changes any.
class LinkLists {
 public:
  using Slot = std::uint32_t;

  // A block has room for at least one entry, where a moved list keeps the
  // number of its storage.
  explicit LinkLists(std::size_t capacity)
      : stride_(1 + std::clamp<std::size_t>(capacity, 1, kMaxCapacity)) {}

  std::size_t size() const { return blocks_.size() / stride_; }

  // Appends `count` empty lists; returns the number of the first.
  std::size_t add(std::size_t count) {
    const std::size_t first = size();
    blocks_.resize(blocks_.size() + count * stride_, 0);
    return first;
  }

  // Drops the lists from number `count` on. No list below `count` may have
  // moved since one of those did: then their storage is the last there is.
  void truncate(std::size_t count) {
    for (std::size_t list = size(); list-- > count;) {
      if (block_of(list)[0] == kMoved) spilled_.pop_back();
    }
    blocks_.resize(count * stride_);
  }

  std::span<const Slot> get(std::size_t list) const {
    const Slot* block = block_of(list);
    if (block[0] == kMoved) return spilled_[block[1]];
    return {block + 1, block[0]};
  }

  // Where the list starts in memory, for a prefetch.
  const Slot* address(std::size_t list) const { return block_of(list); }

  // Makes room for the list to grow to `length` entries, moving it to
  // storage of its own when its block is too small. Its entries stay as
  // they are; on failure nothing changes.
  void reserve(std::size_t list, std::size_t length) {
    Slot* block = block_of(list);
    if (block[0] == kMoved) {
      std::vector<Slot>& own = spilled_[block[1]];
      // Doubling, so that a list grown one entry at a time moves rarely.
      if (own.capacity() < length) {
        own.reserve(std::max(length, 2 * own.capacity()));
      }
    } else if (length > stride_ - 1) {
      std::vector<Slot> own;
      own.reserve(length);
      own.assign(block + 1, block + 1 + block[0]);
      spilled_.push_back(std::move(own));
      block[0] = kMoved;
      block[1] = static_cast<Slot>(spilled_.size() - 1);
    }
  }

  // Makes the list its first `kept` entries followed by `added`. Cannot
  // fail once `reserve` has made room for the new length.
  void rewrite(std::size_t list, std::size_t kept,
               std::span<const Slot> added) {
    Slot* block = block_of(list);
    if (block[0] == kMoved) {
      std::vector<Slot>& own = spilled_[block[1]];
      own.erase(own.begin() + kept, own.end());
      own.insert(own.end(), added.begin(), added.end());
    } else {
      std::copy(added.begin(), added.end(), block + 1 + kept);
      block[0] = static_cast<Slot>(kept + added.size());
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
