// Measures the memory-bandwidth floor of an exhaustive scan: the best time
// to read an array of a given size once, split over a number of threads.
//
//   bandwidth BYTES [THREADS [SECONDS]]
//
// prints one line of JSON: {"bytes":..,"threads":..,"best_s":..,"gbps":..}.
// No search over that many bytes can finish faster than one such read,
// which makes it the yardstick for search latency.
//
// The threads are started once and wait for each round by spinning, so that
// the best time counts reading memory and not waking threads: this is a
// floor to be measured on a quiet machine, not a model for a thread pool.

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Sums a 64-byte aligned slice as 32-bit integers with four independent
// accumulators: integer adds retire fast enough that only the loads limit.
std::uint32_t SumSlice(const __m128i* begin, const __m128i* end) {
  __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
  for (const __m128i* p = begin; p < end; p += 4) {
    a = _mm_add_epi32(a, _mm_load_si128(p));
    b = _mm_add_epi32(b, _mm_load_si128(p + 1));
    c = _mm_add_epi32(c, _mm_load_si128(p + 2));
    d = _mm_add_epi32(d, _mm_load_si128(p + 3));
  }
  __m128i s = _mm_add_epi32(_mm_add_epi32(a, b), _mm_add_epi32(c, d));
  alignas(16) std::uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), s);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Threads take the array in chunks as they go rather than in fixed slices,
// so that a thread the system pauses does not hold up a round: the floor
// stays a measure of memory even when the machine is not idle.
//
// Chunks are numbered by tickets that run on from round to round: round r
// owns tickets [r * chunks, (r + 1) * chunks). A thread only takes a ticket
// of the round it knows of, so one that wakes late cannot take part in a
// later round's count.
class SpinPool {
 public:
  static constexpr std::size_t kChunkBlocks = 4096;  // 256 KiB

  SpinPool(const __m128i* data, std::size_t blocks, int threads)
      : data_(data),
        blocks_(blocks),
        chunks_((blocks + kChunkBlocks - 1) / kChunkBlocks) {
    for (int t = 1; t < threads; ++t) workers_.emplace_back([this] { Work(); });
  }

  ~SpinPool() {
    stop_.store(true, std::memory_order_relaxed);
    round_.fetch_add(1, std::memory_order_release);
    for (auto& worker : workers_) worker.join();
  }

  // Reads the array once with every thread; returns the time it took.
  double Round() {
    const std::uint64_t round = round_.load(std::memory_order_relaxed);
    const std::uint64_t end = (round + 1) * chunks_;
    Clock::time_point start = Clock::now();
    round_.fetch_add(1, std::memory_order_release);
    SumChunks(round);
    while (finished_.load(std::memory_order_acquire) != end) _mm_pause();
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  std::uint32_t Checksum() const {
    return checksum_.load(std::memory_order_relaxed);
  }

 private:
  void SumChunks(std::uint64_t round) {
    const std::uint64_t first_ticket = round * chunks_;
    const std::uint64_t end = first_ticket + chunks_;
    std::uint64_t ticket = next_.load(std::memory_order_relaxed);
    for (;;) {
      if (ticket < first_ticket || ticket >= end) return;
      if (!next_.compare_exchange_weak(ticket, ticket + 1,
                                       std::memory_order_relaxed)) {
        continue;
      }
      std::size_t first = (ticket - first_ticket) * kChunkBlocks;
      std::size_t last = std::min(blocks_, first + kChunkBlocks);
      checksum_.fetch_add(SumSlice(data_ + first * 4, data_ + last * 4),
                          std::memory_order_relaxed);
      finished_.fetch_add(1, std::memory_order_release);
      ticket = next_.load(std::memory_order_relaxed);
    }
  }

  void Work() {
    std::uint64_t seen = 0;
    for (;;) {
      std::uint64_t round;
      while ((round = round_.load(std::memory_order_acquire)) == seen) {
        _mm_pause();
      }
      seen = round;
      if (stop_.load(std::memory_order_relaxed)) return;
      SumChunks(round - 1);
    }
  }

  const __m128i* data_;
  const std::size_t blocks_;
  const std::size_t chunks_;
  std::vector<std::thread> workers_;
  alignas(64) std::atomic<std::uint64_t> round_{0};
  alignas(64) std::atomic<std::uint64_t> next_{0};
  alignas(64) std::atomic<std::uint64_t> finished_{0};
  std::atomic<std::uint32_t> checksum_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s BYTES [THREADS [SECONDS]]\n", argv[0]);
    return 2;
  }
  std::size_t bytes = std::strtoull(argv[1], nullptr, 10);
  int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  double budget = argc > 3 ? std::atof(argv[3]) : 2.0;
  std::size_t blocks = std::max<std::size_t>(1, (bytes + 63) / 64);
  if (threads < 1) threads = 1;

  std::unique_ptr<void, decltype(&std::free)> memory(
      std::aligned_alloc(64, blocks * 64), &std::free);
  auto* data = static_cast<__m128i*>(memory.get());
  if (data == nullptr) {
    std::fprintf(stderr, "cannot allocate %zu bytes\n", blocks * 64);
    return 1;
  }
  for (std::size_t i = 0; i < blocks * 4; ++i) {
    data[i] = _mm_set1_epi32(static_cast<int>(i));
  }

  SpinPool pool(data, blocks, threads);
  double best = pool.Round();  // Warms caches and wakes every thread.
  int rounds = 1;
  Clock::time_point end_by =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(budget));
  while (rounds < 5 || (Clock::now() < end_by && rounds < 10000)) {
    best = std::min(best, pool.Round());
    ++rounds;
  }
  std::printf(
      "{\"bytes\":%zu,\"threads\":%d,\"rounds\":%d,\"best_s\":%.9f,"
      "\"gbps\":%.2f,\"checksum\":%u}\n",
      blocks * 64, threads, rounds, best, blocks * 64 / best / 1e9,
      pool.Checksum());
  return 0;
}
