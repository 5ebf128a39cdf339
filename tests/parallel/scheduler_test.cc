#include "parallel/scheduler.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tamsorn {
namespace {

// Inputs that make a quicksort's splits go wrong: runs already in order or
// reversed, few distinct keys (many items equal to each pivot), one key.
struct SortCase {
  std::string name;
  std::size_t size;
  std::vector<std::uint32_t> (*make)(std::size_t size);
};

std::vector<std::uint32_t> Random(std::size_t size) {
  std::mt19937 random(5);
  std::vector<std::uint32_t> items(size);
  for (auto& item : items) item = random();
  return items;
}

std::vector<std::uint32_t> FewKeys(std::size_t size) {
  std::vector<std::uint32_t> items = Random(size);
  for (auto& item : items) item %= 3;
  return items;
}

std::vector<std::uint32_t> Ascending(std::size_t size) {
  std::vector<std::uint32_t> items(size);
  std::iota(items.begin(), items.end(), 0);
  return items;
}

std::vector<std::uint32_t> Descending(std::size_t size) {
  std::vector<std::uint32_t> items = Ascending(size);
  std::ranges::reverse(items);
  return items;
}

std::vector<std::uint32_t> OneKey(std::size_t size) {
  return std::vector<std::uint32_t>(size, 7);
}

class SortRangeTest : public testing::TestWithParam<SortCase> {};

// The order compares the high bits only: items it holds equal may differ,
// so the result must be a permutation that is sorted, whatever the split.
TEST_P(SortRangeTest, SortsAsStdSortDoes) {
  const SortCase& c = GetParam();
  std::vector<std::uint32_t> items = c.make(c.size);
  auto less = [](std::uint32_t a, std::uint32_t b) { return a >> 4 < b >> 4; };
  std::vector<std::uint32_t> expected = items;
  std::ranges::sort(expected, less);
  sort_range(items.begin(), items.end(), less);
  ASSERT_TRUE(std::ranges::is_sorted(items, less));
  std::ranges::sort(items);
  std::ranges::sort(expected);
  EXPECT_EQ(items, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, SortRangeTest,
    testing::Values(SortCase{"Empty", 0, Random}, SortCase{"One", 1, Random},
                    SortCase{"JustDivisible", 513, Random},
                    SortCase{"Random", 200000, Random},
                    SortCase{"FewKeys", 200000, FewKeys},
                    SortCase{"Ascending", 200000, Ascending},
                    SortCase{"Descending", 200000, Descending},
                    SortCase{"OneKey", 200000, OneKey}),
    [](const testing::TestParamInfo<SortCase>& info) {
      return info.param.name;
    });

}  // namespace
}  // namespace tamsorn
