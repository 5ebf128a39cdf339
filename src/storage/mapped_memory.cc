/*
 * Maps private anonymous read-write pages from the system and unmaps them whole. MappedMemory owns
 * one such mapping, rounded up to whole pages; a move hands the mapping over or swaps it, and the
 * destructor unmaps it. LoadMemory feeds a monotonic buffer resource from the shared page-mapping
 * resource, starting from a 16 MiB request, and locks a mutex around each allocation; freeing does
 * nothing until the LoadMemory itself goes.
 */
#include "storage/mapped_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <utility>

namespace tamsorn {

namespace {

// The first mapping of a load's memory; later ones grow from it.
constexpr std::size_t kFirstLoadMapping = std::size_t{16} << 20;

std::size_t whole_pages(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to the page size; with 4096-byte pages, 5000 becomes 8192 and 0 stays 0.
  return (bytes + page - 1) / page * page;
}

void* map_pages(std::size_t bytes) {
  void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  return data;
}

// Hands out mappings of their own; page-aligned, which meets any alignment
// asked of it here.
class MappingResource : public std::pmr::memory_resource {
 private:
  void* do_allocate(std::size_t bytes, std::size_t) override {
    return map_pages(whole_pages(bytes));
  }
  void do_deallocate(void* data, std::size_t bytes, std::size_t) override {
    // Rounds the same way as do_allocate, so munmap gets the length that was mapped.
    munmap(data, whole_pages(bytes));
  }
  bool do_is_equal(const memory_resource& other) const noexcept override {
    return this == &other;
  }
};

MappingResource mappings;

}  // namespace

MappedMemory::MappedMemory(std::size_t bytes) : size_(whole_pages(bytes)) {
  // A zero size maps nothing, leaving data_ null so the destructor skips munmap.
  if (size_ != 0) data_ = map_pages(size_);
}

MappedMemory::MappedMemory(MappedMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

MappedMemory& MappedMemory::operator=(MappedMemory&& other) noexcept {
  // The old mapping passes to `other`, whose destructor unmaps it.
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  return *this;
}

MappedMemory::~MappedMemory() {
  if (data_ != nullptr) munmap(data_, size_);
}

LoadMemory::LoadMemory() : memory_(kFirstLoadMapping, &mappings) {}

void* LoadMemory::do_allocate(std::size_t bytes, std::size_t alignment) {
  std::lock_guard lock(mutex_);
  return memory_.allocate(bytes, alignment);
}

}  // namespace tamsorn
