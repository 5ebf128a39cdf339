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

class SpinPool {
 public:
  SpinPool(const __m128i* data, std::size_t blocks, int threads)
      : data_(data), blocks_(blocks), threads_(threads), sums_(threads) {
    for (int t = 1; t < threads_; ++t) {
      workers_.emplace_back([this, t] { Work(t); });
    }
  }

  ~SpinPool() {
    stop_.store(true, std::memory_order_relaxed);
    round_.fetch_add(1, std::memory_order_release);
    for (auto& worker : workers_) worker.join();
  }

  // Runs one round (every thread reads its slice once); returns its time.
  double Round() {
    done_.store(0, std::memory_order_relaxed);
    Clock::time_point start = Clock::now();
    round_.fetch_add(1, std::memory_order_release);
    sums_[0] = SumOf(0);
    while (done_.load(std::memory_order_acquire) != threads_ - 1) {
      _mm_pause();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  std::uint32_t Checksum() const {
    std::uint32_t total = 0;
    for (std::uint32_t s : sums_) total += s;
    return total;
  }

 private:
  // Slices are whole 64-byte blocks, so that no two threads share a line.
  std::uint32_t SumOf(int t) const {
    std::size_t first = blocks_ * t / threads_;
    std::size_t last = blocks_ * (t + 1) / threads_;
    return SumSlice(data_ + first * 4, data_ + last * 4);
  }

  void Work(int t) {
    std::uint64_t seen = 0;
    for (;;) {
      std::uint64_t round;
      while ((round = round_.load(std::memory_order_acquire)) == seen) {
        _mm_pause();
      }
      seen = round;
      if (stop_.load(std::memory_order_relaxed)) return;
      sums_[t] = SumOf(t);
      done_.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  const __m128i* data_;
  std::size_t blocks_;
  int threads_;
  std::vector<std::uint32_t> sums_;
  std::vector<std::thread> workers_;
  alignas(64) std::atomic<std::uint64_t> round_{0};
  alignas(64) std::atomic<int> done_{0};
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
