#include "common/allocation_limit.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Allocations that the calling thread may still make before every further
// one fails; negative while no limit is set.
thread_local long allocations_left = -1;
thread_local bool refused = false;

}  // namespace

// The program's allocation functions: the plain and the nothrow new, which
// the library frees with these deletes. Out of line: inlined, they would
// show the compiler memory from malloc going to operator delete, and warn
// of a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (allocations_left == 0) {
    refused = true;
    throw std::bad_alloc();
  }
  if (allocations_left > 0) --allocations_left;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(std::size_t size,
                                     const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
[[gnu::noinline]] void operator delete(void* memory) noexcept {
  std::free(memory);
}
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace tamsorn::testing {

AllocationLimit::AllocationLimit(long successes) {
  allocations_left = successes;
  refused = false;
}

AllocationLimit::~AllocationLimit() { allocations_left = -1; }

bool AllocationLimit::reached() const { return refused; }

}  // namespace tamsorn::testing
