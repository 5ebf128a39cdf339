#ifndef TAMSORN_STORAGE_MAPPED_MEMORY_H_
#define TAMSORN_STORAGE_MAPPED_MEMORY_H_

#include <cstddef>
#include <memory_resource>
#include <mutex>

namespace tamsorn {

// Memory mapped from the system for one use alone, rather than taken from
// the allocator's heaps. Its pages are touched only when written, and it
// goes back to the system whole when freed.
class MappedMemory {
 public:
  // Room for `bytes`; throws std::bad_alloc when the system refuses.
  explicit MappedMemory(std::size_t bytes);
  MappedMemory(MappedMemory&& other) noexcept;
  MappedMemory& operator=(MappedMemory&& other) noexcept;
  ~MappedMemory();

  void* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;  // whole pages
};

// Memory for what lives only while one load runs, shared by the threads
// that decode: taken from the system in a few large mappings, never given
// back piecemeal, and given back whole when this goes away. glibc keeps
// memory freed into a thread's heap resident; after a load that decoded a
// million records on many threads that was hundreds of megabytes.
class LoadMemory : public std::pmr::memory_resource {
 public:
  LoadMemory();

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::mutex mutex_;
  std::pmr::monotonic_buffer_resource memory_;
};

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_MAPPED_MEMORY_H_
