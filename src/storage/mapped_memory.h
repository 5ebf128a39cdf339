#ifndef TAMSORN_STORAGE_MAPPED_MEMORY_H_
#define TAMSORN_STORAGE_MAPPED_MEMORY_H_

#include <cstddef>
#include <memory_resource>

namespace tamsorn {

// Memory mapped from the system for one use alone, rather than taken from
// the allocator's heaps. Its pages are touched only when written, and it
// goes back to the system whole when freed. glibc keeps memory freed into a
// thread's heap resident; after a load that decoded a million records on
// many threads that was hundreds of megabytes.
class MappedMemory {
 public:
  // Room for `bytes`; throws std::bad_alloc when the system refuses.
  explicit MappedMemory(std::size_t bytes);
  MappedMemory() = default;
  MappedMemory(MappedMemory&& other) noexcept;
  MappedMemory& operator=(MappedMemory&& other) noexcept;
  ~MappedMemory();

  void* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Gives back every whole page past the first `bytes`, in place.
  void shrink_to(std::size_t bytes);

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;  // whole pages
};

// A memory resource that maps every allocation on its own, for data that
// lives only while a load runs.
std::pmr::memory_resource* mapped_memory_resource();

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_MAPPED_MEMORY_H_
