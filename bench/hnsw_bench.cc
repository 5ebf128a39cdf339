// The graph index next to hnswlib, a peer implementation of the same
// algorithm, on equal data and parameters: build time, single-thread
// queries per second and recall@10 against the exhaustive search.
//
// Both use the Euclidean metric (hnswlib its squared form, which ranks the
// same). Configuration: m = 16, m_max = 16, m_max0 = 32 (hnswlib's M = 16),
// ef_construction = 200, ml = 1/ln(16).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "hnswlib_peer.h"
#include "index/hnsw.h"
#include "metrics/metrics.h"

namespace tamsorn {
namespace {

constexpr std::size_t kK = 10;
constexpr std::size_t kM = 16;
constexpr std::size_t kEfConstruction = 200;

// Row-major vectors of one length.
struct Matrix {
  std::size_t dimensions = 0;
  std::vector<float> values;

  std::size_t rows() const { return values.size() / dimensions; }
  std::span<const float> row(std::size_t i) const {
    return {values.data() + i * dimensions, dimensions};
  }
};

// Gaussian vectors, or (with clusters) Gaussian ones around that many
// Gaussian centres, a quarter of their spread away.
Matrix Draw(std::size_t count, std::size_t dimensions, std::size_t clusters,
            std::mt19937& generator, const Matrix& centres) {
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<std::size_t> pick(0,
                                                  clusters ? clusters - 1 : 0);
  Matrix m{dimensions, std::vector<float>(count * dimensions)};
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t centre = clusters ? pick(generator) : 0;
    for (std::size_t d = 0; d < dimensions; ++d) {
      const float noise = normal(generator);
      m.values[i * dimensions + d] =
          clusters ? centres.values[centre * dimensions + d] + 0.25f * noise
                   : noise;
    }
  }
  return m;
}

struct Dataset {
  Matrix data;
  Matrix queries;
  std::vector<std::vector<std::size_t>> truth;  // exact top kK per query
};

Dataset MakeDataset(std::size_t count, std::size_t dimensions,
                    std::size_t clusters, std::size_t queries) {
  std::mt19937 generator(1234);
  const Matrix centres =
      clusters ? Draw(clusters, dimensions, 0, generator, {}) : Matrix{};
  Dataset set{Draw(count, dimensions, clusters, generator, centres),
              Draw(queries, dimensions, clusters, generator, centres),
              {}};
  std::vector<std::size_t> order(count);
  std::vector<float> distance(count);
  for (std::size_t q = 0; q < queries; ++q) {
    for (std::size_t i = 0; i < count; ++i) {
      order[i] = i;
      distance[i] =
          EuclideanMetric::distance(set.queries.row(q), set.data.row(i));
    }
    std::partial_sort(order.begin(), order.begin() + kK, order.end(),
                      [&](std::size_t a, std::size_t b) {
                        return distance[a] < distance[b];
                      });
    set.truth.emplace_back(order.begin(), order.begin() + kK);
  }
  return set;
}

// The index's view of the data: node number to row.
struct RowOf {
  const Matrix* matrix;
  std::span<const float> operator()(std::size_t node) const {
    return matrix->row(node);
  }
};

// The metric as the engine hands it to the index: a function object, whose
// call the index can make directly rather than through a pointer.
struct Euclidean {
  float operator()(std::span<const float> a, std::span<const float> b) const {
    return EuclideanMetric::distance(a, b);
  }
};

struct Ours {
  explicit Ours(const Matrix& data)
      : data(&data),
        index({.m = kM,
               .m_max = kM,
               .m_max0 = 2 * kM,
               .ef_construction = kEfConstruction,
               .ef_search = 0,
               .ml = 1.0f / std::log(float(kM))}) {
    // Levels drawn as the index draws them, from a seeded generator (as the
    // peer's are), so that every run measures the same graph.
    std::mt19937 levels(100);
    for (std::size_t i = 0; i < data.rows(); ++i) {
      const std::size_t level = level_from_uniform(
          uniform_from_bits(std::uint32_t(levels())), index.config().ml);
      index.insert_at_level(level, i, data.row(i), RowOf{&data}, Euclidean{},
                            Preference::kSmallerIsCloser);
    }
  }

  std::vector<std::size_t> search(std::span<const float> query,
                                  std::size_t ef) const {
    return nodes_of(index.search(query, kK, ef, RowOf{data}, Euclidean{},
                                 Preference::kSmallerIsCloser));
  }

  // Distance computations of all searches so far that counted them.
  long work() const { return measured; }

  // `search` counting its distance computations; timed runs use the plain
  // one.
  std::vector<std::size_t> counted_search(std::span<const float> query,
                                          std::size_t ef) {
    auto counting = [this](std::span<const float> a, std::span<const float> b) {
      ++measured;
      return Euclidean{}(a, b);
    };
    return nodes_of(index.search(query, kK, ef, RowOf{data}, counting,
                                 Preference::kSmallerIsCloser));
  }

  static std::vector<std::size_t> nodes_of(const std::vector<HnswHit>& hits) {
    std::vector<std::size_t> nodes;
    for (const HnswHit& hit : hits) nodes.push_back(hit.node);
    return nodes;
  }

  const Matrix* data;
  HnswIndex index;
  long measured = 0;
};

struct Peer {
  explicit Peer(const Matrix& data)
      : index(data.values.data(), data.rows(), data.dimensions, kM,
              kEfConstruction) {}

  std::vector<std::size_t> search(std::span<const float> query,
                                  std::size_t ef) {
    return index.search(query.data(), kK, ef);
  }

  // The peer counts the list entries it examines in every search.
  long work() const { return index.examined(); }
  std::vector<std::size_t> counted_search(std::span<const float> query,
                                          std::size_t ef) {
    return search(query, ef);
  }

  HnswlibPeer index;
};

// The data sets, built on first use and kept for every benchmark.
enum DataId { kGauss16, kGauss64, kClustered64, kClustered128 };

const Dataset& GetDataset(int id) {
  static std::map<int, std::unique_ptr<Dataset>> sets;
  auto& set = sets[id];
  if (!set) {
    switch (id) {
      case kGauss16:
        set.reset(new Dataset(MakeDataset(20000, 16, 0, 1000)));
        break;
      case kGauss64:
        set.reset(new Dataset(MakeDataset(20000, 64, 0, 1000)));
        break;
      case kClustered64:
        set.reset(new Dataset(MakeDataset(20000, 64, 100, 1000)));
        break;
      default:
        set.reset(new Dataset(MakeDataset(100000, 128, 100, 1000)));
        break;
    }
  }
  return *set;
}

template <class Index>
Index& GetIndex(int id) {
  static std::map<int, std::unique_ptr<Index>> built;
  auto& index = built[id];
  if (!index) index = std::make_unique<Index>(GetDataset(id).data);
  return *index;
}

// Recall@10 over every query, and the work per query that explains the
// time: distance computations for this index, neighbour-list entries
// examined (an upper bound on its distance computations) for the peer.
template <class Index>
void Measure(Index& index, const Dataset& set, std::size_t ef,
             benchmark::State& state) {
  const long work_before = index.work();
  std::size_t found = 0;
  for (std::size_t q = 0; q < set.queries.rows(); ++q) {
    for (std::size_t node : index.counted_search(set.queries.row(q), ef)) {
      found += std::count(set.truth[q].begin(), set.truth[q].end(), node);
    }
  }
  const double queries = double(set.queries.rows());
  state.counters["recall@10"] = double(found) / (queries * kK);
  state.counters["work/query"] = double(index.work() - work_before) / queries;
}

template <class Index>
void BM_Build(benchmark::State& state) {
  const Dataset& set = GetDataset(int(state.range(0)));
  for (auto _ : state) {
    Index index(set.data);
    benchmark::DoNotOptimize(&index);
  }
  state.SetItemsProcessed(state.iterations() * set.data.rows());
}

// Arguments: data set, ef. Items per second are queries per second.
template <class Index>
void BM_Query(benchmark::State& state) {
  const int id = int(state.range(0));
  const std::size_t ef = std::size_t(state.range(1));
  const Dataset& set = GetDataset(id);
  Index& index = GetIndex<Index>(id);
  std::size_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(index.search(set.queries.row(q), ef));
    q = (q + 1) % set.queries.rows();
  }
  state.SetItemsProcessed(state.iterations());
  Measure(index, set, ef, state);
}

BENCHMARK(BM_Build<Ours>)
    ->Arg(kClustered128)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(BM_Build<Peer>)
    ->Arg(kClustered128)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// Each data set and ef runs ours, then the peer's, so that the two times
// of a ratio are taken next to each other on a machine whose load drifts.
void RegisterQueries() {
  for (int id : {kClustered128, kGauss16, kGauss64, kClustered64}) {
    for (int ef : {10, 50, 100, 200}) {
      benchmark::RegisterBenchmark("BM_Query<Ours>", BM_Query<Ours>)
          ->Args({id, ef})
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark("BM_Query<Peer>", BM_Query<Peer>)
          ->Args({id, ef})
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

}  // namespace
}  // namespace tamsorn

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tamsorn::RegisterQueries();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
