#ifndef TAMSORN_STORAGE_VECTOR_ARENA_H_
#define TAMSORN_STORAGE_VECTOR_ARENA_H_

#include <cstddef>
#include <span>
#include <vector>

#include "storage/mapped_memory.h"

namespace tamsorn {

// Holds vectors back to back in large blocks mapped from the system.
//
// A vector of its own allocation costs an allocator header and lands
// wherever the allocator finds room; here a million vectors cost nothing
// beyond their components, and vectors placed one after another are read
// sequentially. Blocks never move, so a placed vector stays where it is
// while more are added: growing never copies what is already held.
//
// Blocks are on the system's usual small pages. Huge pages were measured:
// a search, which reads each run of vectors front to back while the
// hardware fetches ahead, was no faster on them, while a load took longer
// and a million vectors kept some 15 MB more resident.
class VectorArena {
 public:
  // Components per block (16 MiB). A load places whole batches of vectors
  // at once, and what a block leaves unused at its end, less than one
  // batch, is then a small share; pages never written are never touched.
  // Large blocks also keep the count of mappings low, which the system
  // limits.
  static constexpr std::size_t kBlockComponents = std::size_t{1} << 22;

  // Blocks hold `block_components` unless a longer vector needs more.
  explicit VectorArena(std::size_t block_components = kBlockComponents)
      : block_components_(block_components) {}

  std::size_t block_components() const { return block_components_; }

  // Room for `count` components after everything held so far.
  std::span<float> place(std::size_t count);

  // Makes sure of the room that place(count) takes, so that the next place
  // of `count` components cannot fail.
  void reserve(std::size_t count);

  // Keeps only the vectors that `kept` views (any order, none twice),
  // moving each toward the front of the arena and pointing its view at its
  // new place. Blocks left empty go back to the system. It allocates only
  // before it moves anything, so when it throws, nothing has changed.
  void compact(std::span<std::span<const float>> kept);

 private:
  struct Block {
    MappedMemory memory;
    std::size_t used = 0;  // components

    float* components() const { return static_cast<float*>(memory.data()); }
    std::size_t capacity() const { return memory.size() / sizeof(float); }
  };

  std::size_t block_components_;
  std::vector<Block> blocks_;
};

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_VECTOR_ARENA_H_
