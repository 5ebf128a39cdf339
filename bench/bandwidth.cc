// Measures the memory-bandwidth floor of an exhaustive scan: the time to
// read an array as large as the vectors once, split over the machine's
// threads.
//
//   bandwidth BYTES [PASSES]
//
// prints one line of JSON: {"bytes":..,"threads":..,"median_s":..,...}.
// No search over that many bytes can finish faster than one such read,
// which makes it the yardstick for search latency. To be a fair one it
// reads the way the fastest scan could:
//   - the array lies on huge pages, so that no pass waits on page walks;
//   - each load is as wide as the CPU allows (512, 256 or 128 bits),
//     chosen at run time;
//   - threads take 1 MiB chunks as they go, so that a thread the system
//     pauses does not hold up a pass;
//   - the time is the median of PASSES passes (default 21), taken with as
//     many threads as CPUs and with one fewer, and the better of the two
//     reported: one fewer leaves a core for the machine's own work.
// The threads are started once and wait for each pass by spinning, so that
// the time counts reading memory and not waking threads: this is a floor to
// be measured on a quiet machine, not a model for a thread pool.

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "memory_floor.h"

namespace {

using tamsorn::bench::HugePageMemory;
using tamsorn::bench::Loads;
using tamsorn::bench::Reader;
using tamsorn::bench::WidestLoads;

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
constexpr int kWarmUpPasses = 3;

// Bytes of this process's anonymous memory on huge pages, to show that the
// array got them (the system may refuse when its memory is fragmented).
std::size_t HugePageBytes() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.rfind("AnonHugePages:", 0) == 0) {
      return std::strtoull(line.c_str() + 14, nullptr, 10) * 1024;
    }
  }
  return 0;
}

// Threads take the array in chunks as they go rather than in fixed slices.
// Chunks are numbered by tickets that run on from pass to pass: pass r owns
// tickets [r * chunks, (r + 1) * chunks). A thread only takes a ticket of
// the pass it knows of, so one that wakes late cannot take part in a later
// pass's count.
class SpinPool {
 public:
  SpinPool(const std::byte* data, std::size_t bytes, int threads, Reader read)
      : data_(data),
        bytes_(bytes),
        chunks_((bytes + kChunkBytes - 1) / kChunkBytes),
        read_(read) {
    for (int t = 1; t < threads; ++t) workers_.emplace_back([this] { Work(); });
  }

  ~SpinPool() {
    stop_.store(true, std::memory_order_relaxed);
    pass_.fetch_add(1, std::memory_order_release);
    for (auto& worker : workers_) worker.join();
  }

  // Reads the array once with every thread; returns the time it took.
  double Pass() {
    const std::uint64_t pass = pass_.load(std::memory_order_relaxed);
    const std::uint64_t end = (pass + 1) * chunks_;
    const Clock::time_point start = Clock::now();
    pass_.fetch_add(1, std::memory_order_release);
    ReadChunks(pass);
    while (finished_.load(std::memory_order_acquire) != end) _mm_pause();
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  std::uint32_t Checksum() const {
    return checksum_.load(std::memory_order_relaxed);
  }

 private:
  void ReadChunks(std::uint64_t pass) {
    const std::uint64_t first_ticket = pass * chunks_;
    const std::uint64_t end = first_ticket + chunks_;
    std::uint64_t ticket = next_.load(std::memory_order_relaxed);
    for (;;) {
      if (ticket < first_ticket || ticket >= end) return;
      if (!next_.compare_exchange_weak(ticket, ticket + 1,
                                       std::memory_order_relaxed)) {
        continue;
      }
      const std::size_t first = (ticket - first_ticket) * kChunkBytes;
      const std::size_t last = std::min(bytes_, first + kChunkBytes);
      checksum_.fetch_add(read_(data_ + first, data_ + last),
                          std::memory_order_relaxed);
      finished_.fetch_add(1, std::memory_order_release);
      ticket = next_.load(std::memory_order_relaxed);
    }
  }

  void Work() {
    std::uint64_t seen = 0;
    for (;;) {
      std::uint64_t pass;
      while ((pass = pass_.load(std::memory_order_acquire)) == seen) {
        _mm_pause();
      }
      seen = pass;
      if (stop_.load(std::memory_order_relaxed)) return;
      ReadChunks(pass - 1);
    }
  }

  const std::byte* data_;
  const std::size_t bytes_;
  const std::size_t chunks_;
  const Reader read_;
  std::vector<std::thread> workers_;
  alignas(64) std::atomic<std::uint64_t> pass_{0};
  alignas(64) std::atomic<std::uint64_t> next_{0};
  alignas(64) std::atomic<std::uint64_t> finished_{0};
  std::atomic<std::uint32_t> checksum_{0};
  std::atomic<bool> stop_{false};
};

double Median(std::vector<double> times) {
  std::ranges::sort(times);
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s BYTES [PASSES]\n", argv[0]);
    return 2;
  }
  // Whole 256-byte steps, so that every reader's loop ends on the chunk's
  // end; the few bytes more are no matter next to the array.
  const std::size_t bytes =
      (std::max<std::size_t>(1, std::strtoull(argv[1], nullptr, 10)) + 255) /
      256 * 256;
  const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());

  const HugePageMemory memory(bytes);
  std::byte* data = memory.data();
  for (std::size_t i = 0; i < bytes / sizeof(std::uint32_t); ++i) {
    reinterpret_cast<std::uint32_t*>(data)[i] = static_cast<std::uint32_t>(i);
  }

  const Loads loads = WidestLoads();
  std::string per_threads;
  int best_threads = 0;
  double best = 0;
  std::uint32_t checksum = 0;
  std::vector<int> thread_counts = {cpus};
  if (cpus > 1) thread_counts.insert(thread_counts.begin(), cpus - 1);
  for (int threads : thread_counts) {
    SpinPool pool(data, bytes, threads, loads.read);
    for (int i = 0; i < kWarmUpPasses; ++i) pool.Pass();
    std::vector<double> times;
    for (int i = 0; i < passes; ++i) times.push_back(pool.Pass());
    const double median = Median(times);
    char entry[64];
    std::snprintf(entry, sizeof entry, "%s\"%d\":%.9f",
                  per_threads.empty() ? "" : ",", threads, median);
    per_threads += entry;
    if (best_threads == 0 || median < best) {
      best = median;
      best_threads = threads;
    }
    checksum += pool.Checksum();
  }
  std::printf(
      "{\"bytes\":%zu,\"threads\":%d,\"passes\":%d,\"median_s\":%.9f,"
      "\"gbps\":%.2f,\"median_s_by_threads\":{%s},\"loads\":\"%s\","
      "\"huge_page_bytes\":%zu,\"checksum\":%u}\n",
      bytes, best_threads, passes, best, bytes / best / 1e9,
      per_threads.c_str(), loads.name, HugePageBytes(), checksum);
  return 0;
}
