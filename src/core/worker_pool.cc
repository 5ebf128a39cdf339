#include "core/worker_pool.h"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "core/cpu_quota.h"
#include "parallel/scheduler.h"
#include "parallel/thread_order.h"

namespace tamsorn {
namespace {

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

  // Runs `work` in the arena: on the calling thread, or, when the arena has
  // no free slot for it, on one of the arena's threads while the caller
  // waits. oneTBB hands it over inside its library, hence the edges.
  template <class Work>
  void execute(const Work& work) {
    char out_of_arena;
    arena.execute(HandedOver([&] {
      work();
      happens_before(&out_of_arena);
    }));
    happens_after(&out_of_arena);
  }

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
  impl_->execute([&] { parallel_blocks(n, block, body); });
}

void WorkerPool::run(const std::function<void()>& work) {
  if (impl_->forked()) {
    // Even an arena of one slot takes the inherited scheduler's locks.
    work();
    return;
  }
  impl_->execute(work);
}

}  // namespace tamsorn
