/*
 * Helpers shared by the core tests: building JSON metadata from text and taking the ids out of
 * search hits.
 */
#ifndef TAMSORN_TESTS_CORE_TEST_VALUES_H_
#define TAMSORN_TESTS_CORE_TEST_VALUES_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/search.h"
#include "storage/codec/json.h"
#include "storage/codec/json_value.h"

namespace tamsorn {

// A parse failure is recorded together with the text, and an empty JsonValue is returned so the
// test can go on.
inline JsonValue json(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : JsonValue();
}

inline std::vector<std::string> ids(const std::vector<SearchResult>& hits) {
  std::vector<std::string> out;
  for (const SearchResult& hit : hits) out.push_back(hit.id);
  return out;
}

}  // namespace tamsorn

#endif  // TAMSORN_TESTS_CORE_TEST_VALUES_H_
