#ifndef TAMSORN_STORAGE_VECTOR_ARENA_H_
#define TAMSORN_STORAGE_VECTOR_ARENA_H_

#include <cstddef>
#include <span>
#include <vector>

#include "storage/mapped_memory.h"

namespace tamsorn {

// Memory whose first `used` components hold vectors written elsewhere.
struct FilledBlock {
  MappedMemory memory;
  std::size_t used = 0;
};

// Holds vectors back to back in large blocks.
//
// A vector of its own allocation costs an allocator header and lands
// wherever the allocator finds room; here a million vectors cost nothing
// beyond their components, and vectors placed one after another are read
// sequentially. Blocks never move, so a placed vector stays where it is
// while more are added: growing never copies what is already held.
class VectorArena {
 public:
  // Room for `count` components after everything held so far.
  std::span<float> place(std::size_t count);

  // Takes `block` as the block after everything held so far.
  void adopt(FilledBlock block);

  // Keeps only the vectors that `kept` views (any order, none twice),
  // moving each toward the front of the arena and pointing its view at its
  // new place. Blocks left empty go back to the system.
  void compact(std::span<std::span<const float>> kept);

 private:
  static float* components(const FilledBlock& block) {
    return static_cast<float*>(block.memory.data());
  }
  static std::size_t capacity(const FilledBlock& block) {
    return block.memory.size() / sizeof(float);
  }

  std::vector<FilledBlock> blocks_;
};

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_VECTOR_ARENA_H_
