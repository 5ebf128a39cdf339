/*
 * Tests exhaustive_scan, which scores every record of a RecordList against a query, drops records
 * whose metadata fails the filters, applies time decay and keeps the best k hits. Small hand-built
 * cases fix ranking per metric, ties, NaN scores, the cut at k, metadata copying, filter matching
 * and the decay formula. Two randomized tests compare every hit and score, bit for bit, with
 * sorted_reference, a stable sort of pair-by-pair metric values, over mixed vector lengths,
 * filtered and unfiltered, and worker pools of several sizes.
 */
#include "core/exhaustive_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/record_lists.h"
#include "core/worker_pool.h"
#include "metrics/metrics.h"
#include "test_values.h"

namespace tamsorn {
namespace {

// Put in a vector, this makes every score that record takes NaN.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Seconds in a day; decay counts age in days, so a timestamp kDay before the reference time is one
// day old.
constexpr std::uint64_t kDay = 86400;

Record record(std::string id, std::vector<float> vector,
              std::optional<JsonValue> metadata = std::nullopt,
              std::optional<std::uint64_t> timestamp = std::nullopt) {
  return {std::move(id), std::move(vector), std::move(metadata), timestamp};
}

// No filters and neither decay field set, so a scan ranks by the raw metric; cosine unless told
// otherwise.
ScanRequest request(std::span<const float> query, std::size_t k,
                    MetricKind metric = MetricKind::Cosine) {
  return {query, {}, std::nullopt, std::nullopt, metric, k};
}

// Records are copied into a RecordList first, so the scan reads vectors as the list stores them,
// not from the Record objects.
std::vector<SearchResult> scan(const std::vector<Record>& records,
                               const ScanRequest& request,
                               WorkerPool& pool = WorkerPool::global()) {
  return exhaustive_scan(ListOf(records), request, pool);
}

// Scores in hit order, for exact float comparison.
std::vector<float> scores(const std::vector<SearchResult>& hits) {
  std::vector<float> out;
  for (const SearchResult& hit : hits) out.push_back(hit.score);
  return out;
}

// Against {1,0} by cosine: exact {2,0} scores 1, near {1,0.1} about 0.995, side 0, far -1, which
// fixes the expected order. k of 0 gives nothing, any k past the count gives all four, and k at
// the size_t maximum must not overflow whatever the scan sizes by k.
TEST(ExhaustiveScan, KeepsTheBestK) {
  const std::vector<Record> records = {
      record("far", {-1, 0}), record("near", {1, 0.1f}),
      record("exact", {2, 0}), record("side", {0, 1})};
  const float query[] = {1, 0};
  const std::pair<std::size_t, std::vector<std::string>> cases[] = {
      {0, {}},
      {1, {"exact"}},
      {3, {"exact", "near", "side"}},
      {4, {"exact", "near", "side", "far"}},
      {100, {"exact", "near", "side", "far"}},
      {std::numeric_limits<std::size_t>::max(),
       {"exact", "near", "side", "far"}},
  };
  for (const auto& [k, expected] : cases) {
    EXPECT_EQ(ids(scan(records, request(query, k))), expected) << "k " << k;
  }
  // An empty list yields no hits whatever k is.
  EXPECT_TRUE(scan({}, request(query, 5)).empty());
}

// Cosine ignores length: {2,0,0} scores exactly 1, {-3,0,0} exactly -1, {0,5,0} exactly 0.
TEST(ExhaustiveScan, CosineRanksSameThenRightAngleThenOpposite) {
  const std::vector<Record> records = {record("opposite", {-3, 0, 0}),
                                       record("right", {0, 5, 0}),
                                       record("same", {2, 0, 0})};
  const float query[] = {1, 0, 0};
  const auto hits = scan(records, request(query, 3));
  EXPECT_EQ(ids(hits), (std::vector<std::string>{"same", "right", "opposite"}));
  EXPECT_EQ(scores(hits), (std::vector<float>{1.0f, 0.0f, -1.0f}));
}

TEST(ExhaustiveScan, DistancesRankSmallerFirst) {
  const std::vector<Record> records = {
      record("three", {3, 4}), record("one", {0, 1}), record("two", {2, 0})};
  const float query[] = {0, 0};
  // Euclidean distances from the origin are 1, 2 and 5, so smaller comes first.
  EXPECT_EQ(ids(scan(records, request(query, 3, MetricKind::Euclidean))),
            (std::vector<std::string>{"one", "two", "three"}));
  // Manhattan distances are 1, 2 and 3+4=7, and the scores are those distances, not their
  // negatives.
  EXPECT_EQ(scores(scan(records, request(query, 3, MetricKind::Manhattan))),
            (std::vector<float>{1, 2, 7}));
}

TEST(ExhaustiveScan, TiesKeepListOrder) {
  // Equal vectors tie; a zero query scores everything +0.0 (and -0.0 is
  // equal to it), so the hits are the list's first records in order.
  const std::vector<Record> records = {
      record("a", {1, 1}), record("b", {-1, -1}), record("c", {1, 1}),
      record("best", {2, 0}), record("c", {1, 1})};
  // By dot product with {1,0.5}: best scores 2, a and both c score 1.5, b scores -1.5; the tied
  // three keep their list order between best and b.
  const float along[] = {1, 0.5f};
  EXPECT_EQ(ids(scan(records, request(along, 5, MetricKind::Dot))),
            (std::vector<std::string>{"best", "a", "c", "c", "b"}));
  const float zero[] = {0, 0};
  EXPECT_EQ(ids(scan(records, request(zero, 3))),
            (std::vector<std::string>{"a", "b", "c"}));
  // Every product with -0.0 is a signed zero, and all of them compare equal, so the first four
  // records come back in list order, best included.
  const float negative_zero[] = {-0.0f, 0};
  EXPECT_EQ(ids(scan(records, request(negative_zero, 4, MetricKind::Dot))),
            (std::vector<std::string>{"a", "b", "c", "best"}));
}

TEST(ExhaustiveScan, NanScoresComeAfterNumbersInListOrder) {
  const std::vector<Record> records = {
      record("nan1", {kNaN}), record("low", {1}), record("nan2", {kNaN}),
      record("high", {3}), record("nan3", {kNaN})};
  const float query[] = {1};
  // Dot scores low 1 and high 3; Euclidean gives distances 0 and 2. Either way the two numbers
  // lead and the three NaN records follow in list order.
  for (MetricKind metric : {MetricKind::Dot, MetricKind::Euclidean}) {
    const auto hits = scan(records, request(query, 5, metric));
    ASSERT_EQ(hits.size(), 5u);
    const std::vector<std::string> order = ids(hits);
    EXPECT_EQ(std::vector<std::string>(order.begin() + 2, order.end()),
              (std::vector<std::string>{"nan1", "nan2", "nan3"}));
    EXPECT_TRUE(std::isnan(hits[4].score));
  }
  const std::vector<Record> all_nan = {record("x", {kNaN}), record("y", {1}),
                                       record("z", {kNaN})};
  // A NaN query makes every score NaN, y's included, so the list order alone decides.
  const float nan_query[] = {kNaN};
  EXPECT_EQ(ids(scan(all_nan, request(nan_query, 3, MetricKind::Dot))),
            (std::vector<std::string>{"x", "y", "z"}));
  // The cut at k never drops a number for a NaN.
  EXPECT_EQ(ids(scan(records, request(query, 2, MetricKind::Dot))),
            (std::vector<std::string>{"high", "low"}));
}

// Metadata is copied whole: a nested object compares equal, an absent value stays absent, and an
// explicit JSON null stays distinct from absent.
TEST(ExhaustiveScan, CopiesIdAndMetadataOfHits) {
  const std::vector<Record> records = {
      record("m", {1}, json(R"({"b":[1,{"c":null}],"a":"x"})")),
      record("none", {1}), record("null", {1}, JsonValue())};
  const float query[] = {1};
  const auto hits = scan(records, request(query, 3, MetricKind::Dot));
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].metadata, records[0].metadata);
  EXPECT_EQ(hits[1].metadata, std::nullopt);
  EXPECT_EQ(hits[2].metadata, std::optional<JsonValue>(JsonValue()));
}

TEST(ExhaustiveScan, FiltersMatchTopLevelMembersByJsonEquality) {
  // One filter: top-level member n must equal the integer 1.
  const std::vector<MetadataFilter> filter = {{"n", json("1")}};
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {R"({"n":1})", true},
      {R"({"a":[],"n":1,"z":"x"})", true},
      {R"({"n":1.0})", false},  // a float is not an integer
      {R"({"n":-1})", false},
      {R"({"n":"1"})", false},
      {R"({"N":1})", false},
      {R"({"o":{"n":1}})", false},  // only top-level members count
      {R"([{"n":1}])", false},
      {R"("n")", false},
      {"1", false},
      {"null", false},
      {std::nullopt, false},
  };
  for (const auto& [metadata, passes] : cases) {
    const Record r = record(
        "r", {}, metadata ? std::optional(json(*metadata)) : std::nullopt);
    // Absent metadata is passed as a null pointer, and it fails any non-empty filter list.
    EXPECT_EQ(passes_filters(r.metadata ? &*r.metadata : nullptr, filter),
              passes)
        << metadata.value_or("absent");
  }
  // An empty filter list passes even with no metadata at all.
  EXPECT_TRUE(passes_filters(nullptr, {}));
}

TEST(ExhaustiveScan, EveryFilterMustMatchToAnyDepth) {
  const std::vector<MetadataFilter> filters = {
      {"kind", json(R"("doc")")}, {"tags", json(R"({"a":[1,2.5,null]})")}};
  // Equality holds to any depth: an array with a member fewer, or an object with a member more,
  // does not match.
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"kind":"doc","tags":{"a":[1,2.5,null]}})", true},
      {R"({"kind":"doc","tags":{"a":[1,2.5]}})", false},
      {R"({"kind":"doc","tags":{"a":[1,2.5,null],"b":0}})", false},
      {R"({"kind":"img","tags":{"a":[1,2.5,null]}})", false},
      {R"({"kind":"doc"})", false},
  };
  for (const auto& [metadata, passes] : cases) {
    const JsonValue value = json(metadata);
    EXPECT_EQ(passes_filters(&value, filters), passes) << metadata;
  }
  // In a scan, records that fail are left out; the rest keep their order.
  std::vector<Record> records;
  for (const auto& [metadata, passes] : cases) {
    // Each record is named by whether it should pass; all vectors are {1}, so every score ties and
    // only the filters decide what is left.
    records.push_back(record(passes ? "in" : "out", {1}, json(metadata)));
  }
  const float query[] = {1};
  ScanRequest filtered = request(query, 10, MetricKind::Dot);
  filtered.filters = filters;
  EXPECT_EQ(ids(scan(records, filtered)), std::vector<std::string>{"in"});
}

// Expected values follow score times factor to the power of age in days, where age is reference
// minus timestamp and only a positive age decays. With factor 0.5 and score 2: one day gives 1,
// two days 0.5, half a day 2 times 0.5^0.5. A missing factor, reference or timestamp leaves 2. The
// last case feeds the largest reference, so the age in days is computed in float from a 64-bit
// count.
TEST(ExhaustiveScan, DecayScalesByAgeInDays) {
  constexpr std::uint64_t kNow = 1'000'000;
  struct Case {
    std::optional<float> factor;
    std::optional<std::uint64_t> reference;
    std::optional<std::uint64_t> timestamp;
    float expected;
  };
  const Case cases[] = {
      {0.5f, kNow, kNow - kDay, 1.0f},
      {0.5f, kNow, kNow - 2 * kDay, 0.5f},
      {0.5f, kNow, kNow - kDay / 2, 2.0f * powf(0.5f, 0.5f)},
      {0.5f, kNow, kNow, 2.0f},  // not older than the reference time
      {0.5f, kNow, kNow + kDay, 2.0f},
      {0.5f, kNow, std::nullopt, 2.0f},
      {0.5f, std::nullopt, 0, 2.0f},
      {std::nullopt, kNow, 0, 2.0f},
      {2.0f, kNow, kNow - kDay, 4.0f},  // the factor is not checked
      {0.5f, std::numeric_limits<std::uint64_t>::max(), 0,
       2.0f * powf(0.5f, static_cast<float>(
                             std::numeric_limits<std::uint64_t>::max()) /
                             86400.0f)},
  };
  for (const Case& c : cases) {
    // Compared with exact equality, so decay must produce these same float values.
    EXPECT_EQ(decayed_score(2.0f, c.timestamp, c.factor, c.reference),
              c.expected)
        << c.factor.value_or(-1) << " " << c.reference.value_or(0) << " "
        << c.timestamp.value_or(0);
  }
}

// Query {0} by Euclidean distance: new scores 2, old scores 3, and old is two days old, so 3 times
// 0.5^2 is 0.75.
TEST(ExhaustiveScan, DecayAppliesBeforeRanking) {
  constexpr std::uint64_t kNow = 100 * kDay;
  const std::vector<Record> records = {
      record("new", {2}, std::nullopt, kNow),
      record("old", {3}, std::nullopt, kNow - 2 * kDay)};
  const float query[] = {0};
  ScanRequest decayed = request(query, 2, MetricKind::Euclidean);
  decayed.time_decay = 0.5f;
  decayed.reference_time = kNow;
  // An older record's distance shrinks, and moves it forward.
  const auto hits = scan(records, decayed);
  EXPECT_EQ(ids(hits), (std::vector<std::string>{"old", "new"}));
  EXPECT_EQ(scores(hits), (std::vector<float>{0.75f, 2.0f}));
  // Without a reference time nothing decays.
  decayed.reference_time = std::nullopt;
  // Without a reference time the raw distances 2 and 3 keep new ahead of old.
  EXPECT_EQ(ids(scan(records, decayed)),
            (std::vector<std::string>{"new", "old"}));
}

// The order of hits by the plain rule: score every record in list order,
// sort stably by score alone, keep the first k.
std::vector<SearchResult> sorted_reference(const std::vector<Record>& records,
                                           std::span<const float> query,
                                           MetricKind metric, std::size_t k) {
  // Calls each metric directly, one record at a time, as the baseline the scan must match exactly.
  const auto measure = [&](std::span<const float> v) {
    switch (metric) {
      case MetricKind::Cosine:
        return CosineMetric::distance(query, v);
      case MetricKind::Dot:
        return DotMetric::distance(query, v);
      case MetricKind::Euclidean:
        return EuclideanMetric::distance(query, v);
      case MetricKind::Manhattan:
        return ManhattanMetric::distance(query, v);
    }
    // Reached only for a value outside the four enumerators.
    return 0.0f;
  };
  std::vector<SearchResult> hits;
  for (const Record& r : records) {
    hits.push_back({r.id, r.metadata, measure(r.vector)});
  }
  // Cosine and dot rank larger first; the two distances rank smaller first.
  const bool larger = metric == MetricKind::Cosine || metric == MetricKind::Dot;
  std::ranges::stable_sort(hits, [&](const auto& a, const auto& b) {
    return larger ? a.score > b.score : a.score < b.score;
  });
  // The min keeps resize from growing the list when k exceeds the record count, including k at the
  // size_t maximum.
  hits.resize(std::min(k, hits.size()));
  return hits;
}

// Every hit and its score, bit for bit, against the plain rule: queries as
// long as the records, whose pairings cover every record so that the cosine
// takes the norms the list keeps, and queries of other lengths, whose
// pairings cover some records and leave parts of others out; all records,
// and those that a filter lets through.
TEST(ExhaustiveScan, ScoresAreThoseOfThePairByPairMetric) {
  // Fixed seed, so a failing case repeats exactly.
  std::mt19937 random(12);
  std::normal_distribution<float> normal;
  // 128 is listed four times to weight the mix; 0 adds empty vectors.
  const std::size_t lengths[] = {128, 128, 128, 128, 384, 100, 17, 9, 3, 0};
  std::vector<Record> records;
  std::vector<Record> odd;
  for (int i = 0; i < 5000; ++i) {
    // Long runs of one length, then lengths mixed record by record.
    const std::size_t length =
        i < 3000 ? (i < 2000 ? 128 : 384) : lengths[random() % 10];
    std::vector<float> vector(length);
    for (float& x : vector) x = normal(random);
    const bool is_odd = i % 2 == 1;
    records.push_back(record(std::to_string(i), std::move(vector),
                             json(is_odd ? R"({"odd":true})" : "{}")));
    // odd holds exactly the records the filter should keep, in list order, so sorted_reference
    // over it gives the filtered expectation.
    if (is_odd) odd.push_back(records.back());
  }
  const std::vector<MetadataFilter> filter = {{"odd", json("true")}};
  // 130 matches no record length, and 100, 17 and 3 match only some records, so many pairings
  // differ in length.
  for (std::size_t query_length : {128, 384, 100, 130, 17, 3}) {
    std::vector<float> query(query_length);
    for (float& x : query) x = normal(random);
    for (MetricKind metric : {MetricKind::Cosine, MetricKind::Dot,
                              MetricKind::Euclidean, MetricKind::Manhattan}) {
      for (bool filtered : {false, true}) {
        // k equal to the record count, so every scored record is compared, not only a top few.
        ScanRequest scanned = request(query, records.size(), metric);
        if (filtered) scanned.filters = filter;
        const auto hits = scan(records, scanned);
        const auto expected = sorted_reference(filtered ? odd : records, query,
                                               metric, records.size());
        ASSERT_EQ(hits.size(), expected.size());
        for (std::size_t i = 0; i < hits.size(); ++i) {
          ASSERT_EQ(hits[i].id, expected[i].id)
              << "query length " << query_length << ", metric "
              << static_cast<int>(metric) << ", filtered " << filtered
              << ", hit " << i;
          // Comparing bit patterns tells +0 from -0 and catches the smallest rounding difference
          // that == would hide.
          ASSERT_EQ(std::bit_cast<std::uint32_t>(hits[i].score),
                    std::bit_cast<std::uint32_t>(expected[i].score))
              << "query length " << query_length << ", hit " << i;
        }
      }
    }
  }
}

TEST(ExhaustiveScan, SameHitsOnAnyNumberOfThreads) {
  std::mt19937 random(7);
  // Components are multiples of 0.25 in [-1,1], so many scores tie exactly and the tie order is
  // tested under splitting across threads.
  std::uniform_int_distribution<int> level(-4, 4);  // coarse: many ties
  const auto draw = [&](std::size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = static_cast<float>(level(random)) / 4.0f;
    return v;
  };
  std::vector<Record> records;
  for (int i = 0; i < 9000; ++i) {
    // Some copies of earlier vectors, and lengths around a block of eight.
    const std::string number = std::to_string(i);
    std::string metadata = R"({"i":)";
    metadata += number;
    metadata += '}';
    records.push_back(
        record(number, i % 5 == 4 ? records[i / 2].vector : draw(9 + i % 3),
               json(metadata)));
  }
  // The query has length 10, so records of length 9 and 11 pair with a different length.
  const std::vector<float> query = draw(10);
  for (std::size_t threads : {1, 2, 3, 8}) {
    WorkerPool pool(threads);
    for (MetricKind metric : {MetricKind::Cosine, MetricKind::Dot,
                              MetricKind::Euclidean, MetricKind::Manhattan}) {
      // k runs from 1 past the 9000 records, covering a cut at every scale.
      for (std::size_t k : {1, 10, 2500, 9000, 10000}) {
        const auto expected = sorted_reference(records, query, metric, k);
        const auto hits = scan(records, request(query, k, metric), pool);
        ASSERT_EQ(hits.size(), expected.size());
        for (std::size_t i = 0; i < hits.size(); ++i) {
          ASSERT_EQ(hits[i].id, expected[i].id)
              << threads << " threads, metric " << static_cast<int>(metric)
              << ", k " << k << ", hit " << i;
          ASSERT_EQ(std::bit_cast<std::uint32_t>(hits[i].score),
                    std::bit_cast<std::uint32_t>(expected[i].score));
          // Ids are unique here, so equal metadata confirms each hit carries its own record's
          // metadata.
          ASSERT_EQ(hits[i].metadata, expected[i].metadata);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tamsorn
