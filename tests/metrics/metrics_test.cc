#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "metrics/metric_kernels.h"

namespace tamsorn {
namespace {

using Floats = std::vector<float>;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

static_assert(SimilarityMetric<DotMetric> && SimilarityMetric<CosineMetric> &&
              SimilarityMetric<EuclideanMetric> &&
              SimilarityMetric<ManhattanMetric>);

enum class Metric { kDot, kCosine, kEuclidean, kManhattan };

// The rules read plainly, one rounded float operation at a time: eight lane
// sums over the whole blocks, the two half-sums added last, then the tails
// paired from their starts.
template <class Term>
float ReferenceBlockedSum(std::span<const float> a, std::span<const float> b,
                          Term term) {
  const size_t blocks = std::min(a.size() / 8, b.size() / 8);
  float lane[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  for (size_t j = 0; j < blocks; ++j) {
    for (size_t i = 0; i < 8; ++i) {
      lane[i] = lane[i] + term(a[8 * j + i], b[8 * j + i]);
    }
  }
  float sum = (((lane[0] + lane[1]) + lane[2]) + lane[3]) +
              (((lane[4] + lane[5]) + lane[6]) + lane[7]);
  const size_t a_tail = a.size() / 8 * 8;
  const size_t b_tail = b.size() / 8 * 8;
  const size_t tail = std::min(a.size() % 8, b.size() % 8);
  for (size_t p = 0; p < tail; ++p) {
    sum = sum + term(a[a_tail + p], b[b_tail + p]);
  }
  return sum;
}

float Reference(Metric metric, std::span<const float> a,
                std::span<const float> b) {
  switch (metric) {
    case Metric::kDot:
      return ReferenceBlockedSum(a, b, [](float x, float y) { return x * y; });
    case Metric::kCosine: {
      const float d =
          ReferenceBlockedSum(a, b, [](float x, float y) { return x * y; });
      const float sa =
          ReferenceBlockedSum(a, b, [](float x, float) { return x * x; });
      const float sb =
          ReferenceBlockedSum(a, b, [](float, float y) { return y * y; });
      if (sa == 0.0f || sb == 0.0f) return 0.0f;
      const float root_a = std::sqrt(sa);
      const float root_b = std::sqrt(sb);
      const float norms = root_a * root_b;
      return d / norms;
    }
    case Metric::kEuclidean:
      return std::sqrt(ReferenceBlockedSum(a, b, [](float x, float y) {
        const float d = x - y;
        return d * d;
      }));
    case Metric::kManhattan: {
      float sum = 0.0f;
      for (size_t p = 0; p < std::min(a.size(), b.size()); ++p) {
        const float d = a[p] - b[p];
        sum = sum + std::fabs(d);
      }
      return sum;
    }
  }
  return kNaN;
}

// One way of computing the metrics: a kernel table, or (null) the public
// metric types, which run the table chosen for this CPU. Manhattan has a
// single implementation and is measured through its type on every path.
struct Path {
  const char* name;
  const MetricKernels* kernels;
};

void PrintTo(const Path& path, std::ostream* out) { *out << path.name; }

float Measure(const Path& path, Metric metric, std::span<const float> a,
              std::span<const float> b) {
  if (metric == Metric::kManhattan) return ManhattanMetric::distance(a, b);
  if (path.kernels == nullptr) {
    switch (metric) {
      case Metric::kDot:
        return DotMetric::distance(a, b);
      case Metric::kCosine:
        return CosineMetric::distance(a, b);
      default:
        return EuclideanMetric::distance(a, b);
    }
  }
  const BlockedMetricFn fn = metric == Metric::kDot ? path.kernels->dot
                             : metric == Metric::kCosine
                                 ? path.kernels->cosine
                                 : path.kernels->euclidean;
  return fn(a.data(), a.size(), b.data(), b.size());
}

constexpr Metric kAllMetrics[] = {Metric::kDot, Metric::kCosine,
                                  Metric::kEuclidean, Metric::kManhattan};

const char* MetricName(Metric metric) {
  switch (metric) {
    case Metric::kDot:
      return "dot";
    case Metric::kCosine:
      return "cosine";
    case Metric::kEuclidean:
      return "euclidean";
    case Metric::kManhattan:
      return "manhattan";
  }
  return "?";
}

// Equal bits, except that any two NaNs match: IEEE 754 fixes no payload, and
// the compiler may swap the operands of a commutative operation.
::testing::AssertionResult SameFloat(float got, float want) {
  if (std::isnan(got) && std::isnan(want)) return ::testing::AssertionSuccess();
  if (std::bit_cast<uint32_t>(got) == std::bit_cast<uint32_t>(want)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << std::hexfloat << got << " (bits " << std::hex
         << std::bit_cast<uint32_t>(got) << "), expected " << want << " (bits "
         << std::bit_cast<uint32_t>(want) << ")";
}

class MetricPathTest : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (GetParam().kernels == &kAvx2Kernels && !cpu_has_avx2()) {
      GTEST_SKIP() << "this CPU has no AVX2";
    }
  }
  float Run(Metric metric, std::span<const float> a, std::span<const float> b) {
    return Measure(GetParam(), metric, a, b);
  }
};

struct Example {
  const char* what;
  Metric metric;
  Floats a;
  Floats b;
  float want;
};

Floats LaneOrderVector() {
  Floats a(16, 0.0f);
  a[0] = 1e8f;
  a[4] = 1.0f;
  a[8] = -1e8f;
  a[12] = 1.0f;
  return a;
}

const std::vector<Example>& Examples() {
  static const std::vector<Example> examples = {
      {"empty dot", Metric::kDot, {}, {}, 0.0f},
      {"empty cosine", Metric::kCosine, {}, {}, 0.0f},
      {"empty euclidean", Metric::kEuclidean, {}, {}, 0.0f},
      {"empty manhattan", Metric::kManhattan, {}, {}, 0.0f},
      {"one side empty", Metric::kDot, {}, {1, 2, 3}, 0.0f},
      {"zero vector cosine", Metric::kCosine, {0, 0, 0}, {1, 2, 3}, 0.0f},
      {"zero vector cosine against NaN and infinity",
       Metric::kCosine,
       {0, 0, 0},
       {kNaN, kInf, 1},
       0.0f},
      {"negative zero vector cosine",
       Metric::kCosine,
       {-0.0f, -0.0f},
       {1, 1},
       0.0f},
      {"zero block cosine", Metric::kCosine, Floats(16, 0.0f), Floats(16, 2.0f),
       0.0f},
      {"dot", Metric::kDot, {1, 2, 3}, {4, 5, 6}, 32.0f},
      {"euclidean", Metric::kEuclidean, {0, 0}, {3, 4}, 5.0f},
      {"manhattan", Metric::kManhattan, {0, 0}, {3, -4}, 7.0f},
      // Lanes 0 and 4 each sum their two blocks first; left to right the
      // ones would be lost against 1e8 and the result would be 1.
      {"lane order", Metric::kDot, LaneOrderVector(), Floats(16, 1.0f), 2.0f},
      // Half-sums 1e8 and 6 are added last: 1e8 + 6 rounds to 1e8 + 8.
      {"reduction order",
       Metric::kDot,
       {1e8f, 0, 0, 0, 3, 3, 0, 0},
       Floats(8, 1.0f),
       100000008.0f},
      {"cosine is not clamped",
       Metric::kCosine,
       {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f},
       {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f},
       std::nextafter(1.0f, 2.0f)},
      {"squares underflow to zero",
       Metric::kCosine,
       {1e-30f, 1e-30f},
       {1, 1},
       0.0f},
      {"cosine overflow",
       Metric::kCosine,
       {1e20f, 1e20f},
       {1e20f, 1e20f},
       kNaN},
      {"dot overflow", Metric::kDot, {1e20f, 1e20f}, {1e20f, 1e20f}, kInf},
      {"NaN component", Metric::kCosine, {kNaN, 1}, {1, 1}, kNaN},
      {"NaN against zero vector", Metric::kCosine, {kNaN, 1}, {0, 0}, 0.0f},
      {"infinity minus infinity", Metric::kEuclidean, {kInf}, {kInf}, kNaN},
      {"zero times infinity", Metric::kDot, {0}, {kInf}, kNaN},
      {"unequal tails pair from their starts",
       Metric::kDot,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       {1, 2, 3},
       26.0f},
      {"manhattan pairs by position",
       Metric::kManhattan,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       {1, 2, 3},
       3.0f},
  };
  return examples;
}

TEST_P(MetricPathTest, GivesTheWorkedExamplesInBothArgumentOrders) {
  for (const Example& example : Examples()) {
    SCOPED_TRACE(example.what);
    EXPECT_TRUE(
        SameFloat(Run(example.metric, example.a, example.b), example.want));
    EXPECT_TRUE(
        SameFloat(Run(example.metric, example.b, example.a), example.want));
  }
}

// b has one whole block and a tail of one; a has two blocks and no tail, so
// only the first block pairs under the blocked metrics.
TEST_P(MetricPathTest, IgnoresComponentsInNoPair) {
  const Floats a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Floats b = {3, 1, 4, 1, 5, 9, 2, 6, 5};
  const std::span<const float> a_block(a.data(), 8);
  const std::span<const float> b_block(b.data(), 8);
  for (Metric metric : {Metric::kDot, Metric::kCosine, Metric::kEuclidean}) {
    SCOPED_TRACE(MetricName(metric));
    EXPECT_TRUE(SameFloat(Run(metric, a, b), Run(metric, a_block, b_block)));
  }
  EXPECT_TRUE(SameFloat(
      Run(Metric::kManhattan, a, b),
      Run(Metric::kManhattan, std::span<const float>(a.data(), 9), b)));
}

// Random components drawn from a mix of kinds; a kind listed several times
// is drawn that much more often.
enum class Kind { kNormal, kHuge, kTiny, kSubnormal, kZero, kInfinite, kNaN };

struct Flavour {
  const char* name;
  std::vector<Kind> mix;
};

const Flavour kFlavours[] = {
    {"ordinary", {Kind::kNormal}},
    // Products and sums beyond the float range, squares rounding to
    // subnormals or to zero.
    {"extreme",
     {Kind::kNormal, Kind::kNormal, Kind::kHuge, Kind::kTiny, Kind::kSubnormal,
      Kind::kZero}},
    // Sums of squares that underflow to zero exercise the cosine zero test.
    {"vanishing", {Kind::kTiny, Kind::kSubnormal, Kind::kZero}},
    {"non-finite",
     {Kind::kNormal,   Kind::kNormal, Kind::kNormal, Kind::kNormal,
      Kind::kNormal,   Kind::kNormal, Kind::kNormal, Kind::kNormal,
      Kind::kNormal,   Kind::kNormal, Kind::kNormal, Kind::kNormal,
      Kind::kNormal,   Kind::kNormal, Kind::kNormal, Kind::kNormal,
      Kind::kNormal,   Kind::kNormal, Kind::kNormal, Kind::kNormal,
      Kind::kNormal,   Kind::kNormal, Kind::kNormal, Kind::kNormal,
      Kind::kNormal,   Kind::kNormal, Kind::kNormal, Kind::kNormal,
      Kind::kInfinite, Kind::kNaN}},
};

float Draw(const Flavour& flavour, std::mt19937& rng) {
  const Kind kind = flavour.mix[std::uniform_int_distribution<size_t>(
      0, flavour.mix.size() - 1)(rng)];
  const float sign = std::bernoulli_distribution(0.5)(rng) ? 1.0f : -1.0f;
  auto magnitude = [&rng](float low, float high) {
    return std::uniform_real_distribution<float>(low, high)(rng);
  };
  switch (kind) {
    case Kind::kNormal:
      return std::normal_distribution<float>(0.0f, 1.0f)(rng);
    case Kind::kHuge:
      return sign * magnitude(1e19f, 3e19f);
    case Kind::kTiny:
      return sign * magnitude(1e-23f, 1e-19f);
    case Kind::kSubnormal:
      return sign * magnitude(1e-45f, 1e-38f);
    case Kind::kZero:
      return sign * 0.0f;
    case Kind::kInfinite:
      return sign * kInf;
    case Kind::kNaN:
      return kNaN;
  }
  return kNaN;
}

// Every pair of lengths from 0 to 100, so every split into blocks and tails
// meets every other; the vectors start at varying offsets so that no load
// can rely on alignment.
TEST_P(MetricPathTest, MatchesTheReferenceOnRandomData) {
  constexpr size_t kMaxLength = 100;
  std::mt19937 rng(20261212);
  for (const Flavour& flavour : kFlavours) {
    SCOPED_TRACE(flavour.name);
    for (size_t na = 0; na <= kMaxLength; ++na) {
      for (size_t nb = 0; nb <= kMaxLength; ++nb) {
        const size_t offset = (na + nb) % 8;
        Floats buffer(offset + na + nb);
        for (float& x : buffer) x = Draw(flavour, rng);
        const std::span<const float> a(buffer.data() + offset, na);
        const std::span<const float> b(buffer.data() + offset + na, nb);
        for (Metric metric : kAllMetrics) {
          const float want = Reference(metric, a, b);
          ASSERT_TRUE(SameFloat(Run(metric, a, b), want))
              << MetricName(metric) << " na=" << na << " nb=" << nb;
          ASSERT_TRUE(SameFloat(Run(metric, b, a), want))
              << MetricName(metric) << " swapped, na=" << na << " nb=" << nb;
        }
      }
    }
  }
}

float Norm(const Path& path, std::span<const float> v) {
  if (path.kernels == nullptr) return CosineMetric::norm(v);
  return path.kernels->norm(v.data(), v.size());
}

// The views a batch takes: each vector with its norm on the path.
std::vector<NormedVector> Normed(
    const Path& path, std::span<const std::span<const float>> vectors) {
  std::vector<NormedVector> normed;
  for (std::span<const float> v : vectors) {
    normed.push_back(
        {v.data(), static_cast<uint32_t>(v.size()), Norm(path, v)});
  }
  return normed;
}

// One query against many vectors in one call: the batched kernel of the
// path's table for cosine (the only metric with one), the public
// `distances` of each metric on the selected path.
std::vector<float> MeasureBatch(const Path& path, Metric metric,
                                std::span<const float> query,
                                std::span<const NormedVector> vectors) {
  std::vector<float> scores(vectors.size());
  if (path.kernels == nullptr) {
    const auto run = [&]<class M>(M) { M::distances(query, vectors, scores); };
    if (metric == Metric::kDot) run(DotMetric{});
    if (metric == Metric::kCosine) run(CosineMetric{});
    if (metric == Metric::kEuclidean) run(EuclideanMetric{});
    if (metric == Metric::kManhattan) run(ManhattanMetric{});
    return scores;
  }
  path.kernels->cosine_batch(query.data(), query.size(), vectors.data(),
                             vectors.size(), scores.data());
  return scores;
}

// Vectors of the given lengths, drawn from `flavour`, back to back in one
// buffer from an odd offset, so that no load can rely on alignment.
struct Batch {
  Batch(std::span<const size_t> lengths, const Flavour& flavour,
        std::mt19937& rng) {
    size_t total = 1;
    for (size_t n : lengths) total += n;
    buffer.resize(total);
    for (float& x : buffer) x = Draw(flavour, rng);
    size_t at = 1;
    for (size_t n : lengths) {
      vectors.emplace_back(buffer.data() + at, n);
      at += n;
    }
  }
  Floats buffer;
  std::vector<std::span<const float>> vectors;
};

::testing::AssertionResult BatchMatchesPairs(
    const Path& path, Metric metric, std::span<const float> query,
    std::span<const std::span<const float>> vectors) {
  const std::vector<float> scores =
      MeasureBatch(path, metric, query, Normed(path, vectors));
  for (size_t i = 0; i < vectors.size(); ++i) {
    ::testing::AssertionResult same =
        SameFloat(scores[i], Measure(path, metric, query, vectors[i]));
    if (!same) {
      return same << " for vector " << i << " of length " << vectors[i].size()
                  << ", query length " << query.size();
    }
  }
  return ::testing::AssertionSuccess();
}

std::vector<Metric> BatchedMetrics(const Path& path) {
  if (path.kernels == nullptr)
    return {std::begin(kAllMetrics), std::end(kAllMetrics)};
  return {Metric::kCosine};
}

// True when the pairing of a query of nq components with a vector of n
// covers every component of the vector, so that the cosine's sum of the
// vector's squares is the one its norm is the root of.
bool Covered(size_t nq, size_t n) { return n / 8 <= nq / 8 && n % 8 <= nq % 8; }

TEST_P(MetricPathTest, NormIsTheRootOfTheBlockedSumOfSquares) {
  std::mt19937 rng(20261214);
  for (const Flavour& flavour : kFlavours) {
    SCOPED_TRACE(flavour.name);
    for (size_t n = 0; n <= 100; ++n) {
      const Batch v(std::vector<size_t>{n}, flavour, rng);
      const std::span<const float> x = v.vectors[0];
      const float squares =
          ReferenceBlockedSum(x, x, [](float c, float) { return c * c; });
      ASSERT_TRUE(SameFloat(Norm(GetParam(), x), std::sqrt(squares)))
          << "length " << n;
    }
  }
}

// Queries of every length from 0 to 100, each against three batches in a
// shuffled order: one of every length from 0 to 100, then a run of the
// query's own length; one of only the lengths whose pairing covers the
// whole vector, whose norms the batch takes; one of only the others, whose
// squares it sums. Pairings change from one vector to the next, inside a
// group of vectors scored side by side too, and then stay put.
TEST_P(MetricPathTest, BatchMatchesPairByPairOverMixedLengths) {
  constexpr size_t kMaxLength = 100;
  std::mt19937 rng(20261213);
  for (const Flavour& flavour : kFlavours) {
    SCOPED_TRACE(flavour.name);
    for (size_t nq = 0; nq <= kMaxLength; ++nq) {
      std::vector<size_t> every, covered, uncovered;
      for (size_t n = 0; n <= kMaxLength; ++n) {
        every.push_back(n);
        (Covered(nq, n) ? covered : uncovered).push_back(n);
      }
      const Batch query(std::vector<size_t>{nq}, flavour, rng);
      for (std::vector<size_t>* lengths : {&every, &covered, &uncovered}) {
        std::shuffle(lengths->begin(), lengths->end(), rng);
      }
      every.insert(every.end(), 9, nq);
      for (const std::vector<size_t>* lengths :
           {&every, &covered, &uncovered}) {
        const Batch batch(*lengths, flavour, rng);
        for (Metric metric : BatchedMetrics(GetParam())) {
          ASSERT_TRUE(BatchMatchesPairs(GetParam(), metric, query.vectors[0],
                                        batch.vectors))
              << MetricName(metric);
        }
      }
    }
  }
}

// A NaN put in place of every norm: the cosine of a batch never takes the
// norm of a vector that the pairing leaves partly out, whose scores stay
// as they were; in a batch of only vectors the pairing covers it takes
// every one, whose scores all turn into NaN.
TEST_P(MetricPathTest, BatchTakesNormsOnlyWhereThePairingCoversTheVector) {
  std::mt19937 rng(11);
  constexpr size_t kQueryLength = 20;  // two blocks and four more
  const Batch query(std::vector<size_t>{kQueryLength}, kFlavours[0], rng);
  std::vector<size_t> mixed, covered;
  for (size_t n = 1; n <= 40; ++n) {
    mixed.insert(mixed.end(), 2, n);
    if (Covered(kQueryLength, n)) covered.insert(covered.end(), 2, n);
  }
  for (std::vector<size_t>* lengths : {&mixed, &covered}) {
    std::shuffle(lengths->begin(), lengths->end(), rng);
    const Batch batch(*lengths, kFlavours[0], rng);
    std::vector<NormedVector> normed = Normed(GetParam(), batch.vectors);
    for (NormedVector& v : normed) v.norm = kNaN;
    const std::vector<float> scores =
        MeasureBatch(GetParam(), Metric::kCosine, query.vectors[0], normed);
    for (size_t i = 0; i < lengths->size(); ++i) {
      const size_t n = (*lengths)[i];
      if (lengths == &covered) {
        EXPECT_TRUE(std::isnan(scores[i])) << "length " << n;
      } else if (!Covered(kQueryLength, n)) {
        EXPECT_TRUE(
            SameFloat(scores[i], Measure(GetParam(), Metric::kCosine,
                                         query.vectors[0], batch.vectors[i])))
            << "length " << n;
      }
    }
  }
}

// Batches of one length whose sizes leave every remainder after the
// vectors scored side by side, with and without vectors far enough ahead
// to be fetched while others are scored.
TEST_P(MetricPathTest, BatchMatchesPairByPairForEveryBatchSize) {
  std::mt19937 rng(7);
  const Flavour& ordinary = kFlavours[0];
  for (size_t length : {3, 8, 384}) {
    const Batch query(std::vector<size_t>{length}, ordinary, rng);
    for (size_t count : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 23, 24, 25, 600}) {
      const Batch batch(std::vector<size_t>(count, length), ordinary, rng);
      EXPECT_TRUE(BatchMatchesPairs(GetParam(), Metric::kCosine,
                                    query.vectors[0], batch.vectors))
          << count << " vectors of length " << length;
    }
  }
}

// Vectors whose sums overflow, vanish or are not numbers, side by side in
// one group with ordinary ones: each keeps its own result.
TEST_P(MetricPathTest, BatchKeepsExtremeVectorsApart) {
  const Floats vectors[] = {
      Floats(10, 0.0f),   Floats(10, 1e20f), Floats(10, 1e-30f),
      Floats(10, 1e-45f), Floats(10, kInf),  Floats(10, kNaN),
      Floats(10, -0.0f),  Floats(10, 2.0f),  {1, kNaN, 1, 1, 1, 1, 1, 1, 1, 1},
      Floats(10, -3.0f)};
  const std::vector<std::span<const float>> batch(std::begin(vectors),
                                                  std::end(vectors));
  for (const Floats& query : {Floats{1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                              Floats(10, 1e20f), Floats(10, 0.0f)}) {
    EXPECT_TRUE(BatchMatchesPairs(GetParam(), Metric::kCosine, query, batch))
        << "query starting " << query[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, MetricPathTest,
                         ::testing::Values(Path{"selected", nullptr},
                                           Path{"sse", &kSseKernels},
                                           Path{"avx2", &kAvx2Kernels}),
                         [](const ::testing::TestParamInfo<Path>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tamsorn
