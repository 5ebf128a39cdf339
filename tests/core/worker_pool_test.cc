#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <vector>

#include "child_process.h"

namespace tamsorn {
namespace {

// How often for_each_block handed each index to the body, and whether a
// block was longer than asked.
struct Coverage {
  std::vector<int> visits;
  bool oversized = false;
};

Coverage cover(WorkerPool& pool, std::size_t n, std::size_t block) {
  std::vector<std::atomic<int>> visits(n);
  std::atomic<bool> oversized = false;
  pool.for_each_block(n, block, [&](std::size_t begin, std::size_t end) {
    if (end - begin > block) oversized = true;
    for (std::size_t i = begin; i < end; ++i) visits[i]++;
  });
  Coverage coverage{{}, oversized};
  for (const auto& v : visits) coverage.visits.push_back(v);
  return coverage;
}

TEST(WorkerPool, BlocksCoverEveryIndexOnce) {
  const std::pair<std::size_t, std::size_t> shapes[] = {
      {0, 4}, {1, 4}, {4, 4}, {5, 4}, {1000, 7}, {10000, 2048}};
  for (std::size_t threads : {1, 3, 8}) {
    WorkerPool pool(threads);
    for (auto [n, block] : shapes) {
      const Coverage coverage = cover(pool, n, block);
      EXPECT_EQ(coverage.visits, std::vector<int>(n, 1))
          << n << " in blocks of " << block << " on " << threads;
      EXPECT_FALSE(coverage.oversized);
    }
  }
}

TEST(WorkerPool, KeepsWorkingInAForkedChild) {
  WorkerPool pool(8);
  // Fork right after parallel work, while the workers may still be awake:
  // the moment at which an inherited scheduler can hang.
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(cover(pool, 100000, 64).visits, std::vector<int>(100000, 1));
    const std::string ended = run_in_child(
        [&] {
          const bool covered =
              cover(pool, 100000, 64).visits == std::vector<int>(100000, 1);
          bool ran = false;
          pool.run([&] { ran = true; });
          return covered && ran ? 0 : 1;
        },
        std::chrono::seconds(20));
    ASSERT_EQ(ended, "exit 0") << "round " << round;
  }
}

}  // namespace
}  // namespace tamsorn
