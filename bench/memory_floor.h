#ifndef TAMSORN_BENCH_MEMORY_FLOOR_H_
#define TAMSORN_BENCH_MEMORY_FLOOR_H_

// Reading memory as fast as the machine allows: the yardstick of the
// memory floors in bench/bandwidth.cc and bench/search_bench.cc. The memory
// lies on huge pages, so that no read waits on page walks; the width of the
// loads is chosen at run time, the 256- and 512-bit readers compiled for
// their instruction sets alone, so nothing else needs -mavx2 or -mavx512f.

#include <immintrin.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace tamsorn::bench {

// `bytes` of memory on huge pages where the system gives them (transparent
// huge pages in "madvise" mode back only memory that asks): mapped on a
// huge-page boundary, so that every 2 MiB of it can be one.
class HugePageMemory {
 public:
  explicit HugePageMemory(std::size_t bytes)
      : mapped_((bytes + kHugePage - 1) / kHugePage * kHugePage + kHugePage),
        mapping_(mmap(nullptr, mapped_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
    if (mapping_ == MAP_FAILED) throw std::bad_alloc();
    const auto address = reinterpret_cast<std::uintptr_t>(mapping_);
    data_ = reinterpret_cast<std::byte*>((address + kHugePage - 1) / kHugePage *
                                         kHugePage);
    madvise(data_, mapped_ - kHugePage, MADV_HUGEPAGE);
  }
  ~HugePageMemory() { munmap(mapping_, mapped_); }
  HugePageMemory(const HugePageMemory&) = delete;
  HugePageMemory& operator=(const HugePageMemory&) = delete;

  std::byte* data() const { return data_; }

 private:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  std::size_t mapped_;
  void* mapping_;
  std::byte* data_;
};

// Each reader sums a chunk as 32-bit integers with four independent
// accumulators: integer adds retire fast enough that only the loads limit.
// The chunk is a whole number of 256-byte steps.
using Reader = std::uint32_t (*)(const std::byte* begin, const std::byte* end);

__attribute__((target("avx512f"))) inline std::uint32_t Read512(
    const std::byte* begin, const std::byte* end) {
  __m512i a = _mm512_setzero_si512(), b = a, c = a, d = a;
  for (const std::byte* p = begin; p < end; p += 256) {
    a = _mm512_add_epi32(a, _mm512_load_si512(p));
    b = _mm512_add_epi32(b, _mm512_load_si512(p + 64));
    c = _mm512_add_epi32(c, _mm512_load_si512(p + 128));
    d = _mm512_add_epi32(d, _mm512_load_si512(p + 192));
  }
  alignas(64) std::uint32_t lanes[16];
  _mm512_store_si512(
      lanes, _mm512_add_epi32(_mm512_add_epi32(a, b), _mm512_add_epi32(c, d)));
  std::uint32_t sum = 0;
  for (std::uint32_t lane : lanes) sum += lane;
  return sum;
}

__attribute__((target("avx2"))) inline std::uint32_t Read256(
    const std::byte* begin, const std::byte* end) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  for (const std::byte* p = begin; p < end; p += 128) {
    a = _mm256_add_epi32(a, _mm256_load_si256((const __m256i*)p));
    b = _mm256_add_epi32(b, _mm256_load_si256((const __m256i*)(p + 32)));
    c = _mm256_add_epi32(c, _mm256_load_si256((const __m256i*)(p + 64)));
    d = _mm256_add_epi32(d, _mm256_load_si256((const __m256i*)(p + 96)));
  }
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256((__m256i*)lanes, _mm256_add_epi32(_mm256_add_epi32(a, b),
                                                       _mm256_add_epi32(c, d)));
  std::uint32_t sum = 0;
  for (std::uint32_t lane : lanes) sum += lane;
  return sum;
}

inline std::uint32_t Read128(const std::byte* begin, const std::byte* end) {
  __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
  for (const std::byte* p = begin; p < end; p += 64) {
    a = _mm_add_epi32(a, _mm_load_si128((const __m128i*)p));
    b = _mm_add_epi32(b, _mm_load_si128((const __m128i*)(p + 16)));
    c = _mm_add_epi32(c, _mm_load_si128((const __m128i*)(p + 32)));
    d = _mm_add_epi32(d, _mm_load_si128((const __m128i*)(p + 48)));
  }
  alignas(16) std::uint32_t lanes[4];
  _mm_store_si128((__m128i*)lanes,
                  _mm_add_epi32(_mm_add_epi32(a, b), _mm_add_epi32(c, d)));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

struct Loads {
  const char* name;
  Reader read;
};

inline Loads WidestLoads() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return {"512-bit", Read512};
  if (__builtin_cpu_supports("avx2")) return {"256-bit", Read256};
  return {"128-bit", Read128};
}

}  // namespace tamsorn::bench

#endif  // TAMSORN_BENCH_MEMORY_FLOOR_H_
