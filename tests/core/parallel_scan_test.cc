// Searches running side by side, each spreading its scan over the worker
// pool. Built under ThreadSanitizer by `make tsan`; in the ordinary build it
// checks that concurrent searches answer exactly as a search alone does.

#include <algorithm>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/tamsorn.h"
#include "common/temp_dir.h"

namespace tamsorn {
namespace {

// Enough records for the scan to split into several blocks of work.
constexpr int kRecords = 4500;
constexpr int kDuplicates = 20;  // ids inserted again after the open
constexpr int kDimensions = 20;  // two whole blocks of eight and a tail
constexpr int kThreads = 4;
constexpr int kRounds = 3;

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

// One engine for the suite, filled through the engine itself (a durable
// commit each, so this is the slow part): a file loaded at open would bring
// the loader's own parallel loops into a test meant for the scan's.
class ParallelScanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    auto engine = Tamsorn::open(dir_->path() / "db");
    ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
    engine_ = new Tamsorn(std::move(*engine));
    // The last ids repeat earlier ones, whose records stay listed, so
    // duplicates are scanned too.
    for (int n = 0; n < kRecords + kDuplicates; ++n) {
      const int id = n < kRecords ? n : (n - kRecords) * 7;
      ASSERT_TRUE(engine_
                      ->insert(id_for(id), vector_for(n),
                               JsonValue::unsigned_integer(n))
                      .has_value());
    }
  }

  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
    delete dir_;
  }

  void SetUp() override { ASSERT_NE(engine_, nullptr); }

  static TempDir* dir_;
  static Tamsorn* engine_;
};

TempDir* ParallelScanTest::dir_ = nullptr;
Tamsorn* ParallelScanTest::engine_ = nullptr;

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
  const std::size_t listed = kRecords + kDuplicates;
  const std::vector<std::size_t> ks = {0, 1, 10, listed, listed + 5};
  std::vector<std::vector<SearchResult>> alone;
  for (std::size_t q = 0; q < ks.size(); ++q) {
    auto hits = engine_->search(vector_for(1000 + static_cast<int>(q)), ks[q]);
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), std::min(ks[q], listed));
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
      const auto hit = engine_->get(id_for(n % kRecords));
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
