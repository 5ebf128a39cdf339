#include "storage/mapped_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <utility>

namespace tamsorn {

namespace {

// The first mapping of a load's memory; later ones grow from it.
constexpr std::size_t kFirstLoadMapping = std::size_t{16} << 20;

std::size_t whole_pages(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// The usual size of a huge page on x86-64.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

void* map_pages(std::size_t bytes) {
  void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  return data;
}

// Maps a huge page more than asked for and hands back what lies before
// the first huge-page boundary and after `bytes` from there, then asks for
// huge pages. The advice is no promise and may fail (a system without
// them): the memory serves either way.
void* map_huge_pages(std::size_t bytes) {
  auto* mapped = static_cast<char*>(map_pages(bytes + kHugePage));
  const auto address = reinterpret_cast<std::uintptr_t>(mapped);
  const std::size_t head = (kHugePage - address % kHugePage) % kHugePage;
  char* data = mapped + head;
  if (head != 0) munmap(mapped, head);
  munmap(data + bytes, kHugePage - head);
  madvise(data, bytes, MADV_HUGEPAGE);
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
    munmap(data, whole_pages(bytes));
  }
  bool do_is_equal(const memory_resource& other) const noexcept override {
    return this == &other;
  }
};

MappingResource mappings;

}  // namespace

MappedMemory::MappedMemory(std::size_t bytes, Pages pages)
    : size_(whole_pages(bytes)) {
  if (size_ == 0) return;
  data_ = pages == Pages::kHuge ? map_huge_pages(size_) : map_pages(size_);
}

MappedMemory::MappedMemory(MappedMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

MappedMemory& MappedMemory::operator=(MappedMemory&& other) noexcept {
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
