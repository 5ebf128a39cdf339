#include "storage/mapped_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <utility>

namespace tamsorn {

namespace {

std::size_t whole_pages(std::size_t bytes) {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

class MappedResource : public std::pmr::memory_resource {
 private:
  void* do_allocate(std::size_t bytes, std::size_t) override {
    // Mappings start on a page, which meets every alignment asked here.
    void* data = mmap(nullptr, whole_pages(bytes), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
    return data;
  }
  void do_deallocate(void* data, std::size_t bytes, std::size_t) override {
    munmap(data, whole_pages(bytes));
  }
  bool do_is_equal(const memory_resource& other) const noexcept override {
    return this == &other;
  }
};

}  // namespace

MappedMemory::MappedMemory(std::size_t bytes) : size_(whole_pages(bytes)) {
  if (size_ == 0) return;
  data_ = mapped_memory_resource()->allocate(size_);
}

MappedMemory::MappedMemory(MappedMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

MappedMemory& MappedMemory::operator=(MappedMemory&& other) noexcept {
  if (this != &other) {
    MappedMemory old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedMemory::~MappedMemory() {
  if (data_ != nullptr) mapped_memory_resource()->deallocate(data_, size_);
}

void MappedMemory::shrink_to(std::size_t bytes) {
  const std::size_t kept = whole_pages(bytes);
  if (kept >= size_) return;
  munmap(static_cast<char*>(data_) + kept, size_ - kept);
  size_ = kept;
  if (size_ == 0) data_ = nullptr;
}

std::pmr::memory_resource* mapped_memory_resource() {
  static MappedResource resource;
  return &resource;
}

}  // namespace tamsorn
