// Searches running side by side, each spreading its scan over the worker
// pool. Built under ThreadSanitizer by `make tsan`; in the ordinary build it
// checks that concurrent searches answer exactly as a search alone does.

#include <cstddef>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/tamsorn.h"

namespace tamsorn {
namespace {

constexpr int kRecords = 400;
constexpr int kDimensions = 20;  // two whole blocks and a tail
constexpr int kThreads = 4;
constexpr int kRounds = 10;

std::vector<float> vector_for(int seed) {
  std::vector<float> vector(kDimensions);
  for (int i = 0; i < kDimensions; ++i) {
    vector[i] = static_cast<float>((seed * 31 + i * 17) % 23) - 11.0f;
  }
  return vector;
}

std::string id_for(int n) {
  std::string id = "r";
  id += std::to_string(n);
  return id;
}

class ParallelScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::string(TAMSORN_TEST_BINARY_DIR) + "/parallel_scan_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() +
            ".db";
    std::filesystem::remove(path_);
    auto engine = Tamsorn::open(path_);
    ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
    engine_.emplace(std::move(*engine));
    for (int n = 0; n < kRecords; ++n) {
      // Every seventh record repeats an id (r0 to r56 each twice), so
      // duplicates are scanned too.
      ASSERT_TRUE(engine_
                      ->insert(id_for(n % 7 == 0 ? n / 7 : n), vector_for(n),
                               JsonValue::unsigned_integer(n))
                      .has_value());
    }
  }

  void TearDown() override {
    engine_.reset();
    std::filesystem::remove(path_);
  }

  std::string path_;
  std::optional<Tamsorn> engine_;
};

bool same_hits(const std::vector<SearchResult>& a,
               const std::vector<SearchResult>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].metadata != b[i].metadata ||
        a[i].score != b[i].score) {
      return false;
    }
  }
  return true;
}

TEST_F(ParallelScanTest, SearchesSideBySideAnswerAsASearchAlone) {
  const std::vector<std::size_t> ks = {0, 1, 10, kRecords, kRecords + 5};
  std::vector<std::vector<SearchResult>> alone;
  for (std::size_t q = 0; q < ks.size(); ++q) {
    auto hits = engine_->search(vector_for(1000 + static_cast<int>(q)), ks[q]);
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), std::min<std::size_t>(ks[q], kRecords));
    alone.push_back(std::move(*hits));
  }

  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t q = 0; q < ks.size(); ++q) {
          auto hits =
              engine_->search(vector_for(1000 + static_cast<int>(q)), ks[q]);
          if (!hits || !same_hits(*hits, alone[q])) ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

TEST_F(ParallelScanTest, SearchAndGetSideBySide) {
  const auto alone = engine_->search(vector_for(7), 5);
  ASSERT_TRUE(alone.has_value());
  std::thread getter([&] {
    for (int n = 0; n < 2000; ++n) {
      const auto hit = engine_->get(id_for(n % 50));
      ASSERT_TRUE(hit.has_value());
      EXPECT_EQ(hit->score, 0.0f);
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    const auto hits = engine_->search(vector_for(7), 5);
    ASSERT_TRUE(hits.has_value());
    EXPECT_TRUE(same_hits(*hits, *alone));
  }
  getter.join();
}

}  // namespace
}  // namespace tamsorn
