#include "core/worker_pool.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "core/cpu_quota.h"
#include "storage/scheduler.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace tamsorn {
namespace {

// oneTBB orders a parallel loop inside its own library, which a build with
// ThreadSanitizer does not instrument: what the caller wrote before the loop
// happens before every block, and every block happens before the loop
// returns. These two calls state such an edge to ThreadSanitizer, so that it
// reports only races the loop does not order; elsewhere they are nothing.
void happens_before(void* edge) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(edge);
#else
  (void)edge;
#endif
}

void happens_after(void* edge) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(edge);
#else
  (void)edge;
#endif
}

// An unsigned count as Rust's integer parser reads it: an optional "+",
// then decimal digits only, within range.
std::optional<std::size_t> parse_count(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* begin = text;
  const char* end = text + std::strlen(text);
  if (begin != end && *begin == '+') ++begin;
  std::size_t value = 0;
  auto [stop, error] = std::from_chars(begin, end, value);
  if (begin == end || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// oneTBB counts threads in an int; no machine runs more than that anyway.
int arena_size(std::size_t threads) {
  return static_cast<int>(
      std::min<std::size_t>(threads, std::numeric_limits<int>::max()));
}

}  // namespace

std::size_t pool_thread_count(const char* num_threads, const char* rs_num_cpus,
                              std::size_t cpus) {
  if (const auto count = parse_count(num_threads)) {
    return *count > 0 ? *count : cpus;
  }
  const auto count = parse_count(rs_num_cpus);
  return count && *count > 0 ? *count : cpus;
}

struct WorkerPool::Impl {
  explicit Impl(std::size_t threads)
      : threads(threads), arena(arena_size(threads)) {
    // oneTBB caps its workers at the machine's concurrency unless told
    // otherwise; a count above it was asked for explicitly. (Asking whether
    // this process was forked comes first: it may not touch oneTBB then.)
    if (!forked() && arena_size(threads) > tbb::info::default_concurrency()) {
      limit.emplace(tbb::global_control::max_allowed_parallelism,
                    arena_size(threads));
    }
  }

  // True in a child forked after oneTBB was first used here.
  bool forked() const { return !parallel_scheduler_usable(); }

  const std::size_t threads;
  std::optional<tbb::global_control> limit;
  tbb::task_arena arena;
};

WorkerPool& WorkerPool::global() {
  static WorkerPool* const pool = new WorkerPool(
      pool_thread_count(std::getenv("RAYON_NUM_THREADS"),
                        std::getenv("RAYON_RS_NUM_CPUS"), available_cpus()));
  return *pool;
}

WorkerPool::WorkerPool(std::size_t threads)
    : impl_(std::make_unique<Impl>(threads)) {}

WorkerPool::~WorkerPool() = default;

std::size_t WorkerPool::threads() const { return impl_->threads; }

void WorkerPool::for_each_block(
    std::size_t n, std::size_t block,
    const std::function<void(std::size_t, std::size_t)>& body) {
  if (impl_->forked()) {
    for (std::size_t begin = 0; begin < n; begin += block) {
      body(begin, std::min(n, begin + block));
    }
    return;
  }
  // Separate edges into and out of the blocks, so that no block is ordered
  // after another by them.
  char into_blocks, out_of_blocks;
  happens_before(&into_blocks);
  impl_->arena.execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, block),
        [&](const tbb::blocked_range<std::size_t>& r) {
          happens_after(&into_blocks);
          body(r.begin(), r.end());
          happens_before(&out_of_blocks);
        },
        tbb::simple_partitioner());
  });
  happens_after(&out_of_blocks);
}

void WorkerPool::run(const std::function<void()>& work) {
  if (impl_->forked()) {
    // Even an arena of one slot takes the inherited scheduler's locks.
    work();
    return;
  }
  impl_->arena.execute(work);
}

}  // namespace tamsorn
