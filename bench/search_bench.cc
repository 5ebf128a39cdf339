// One query, k = 10, cosine, over records held in memory, next to the time
// it takes just to read the same amount of memory once on the same pool:
// a scan cannot beat that floor, so the ratio of the two shows how much the
// scan spends beyond its memory traffic. The floor reads as fast as the
// machine allows (see bench/bandwidth.cc): memory on huge pages, in 1 MiB
// chunks with the widest loads the CPU has.
//
// The "loaded" variants run one CPU-bound process beside the search. The
// "file" variants search the same records loaded from a file that stores
// them in key order and from one that stores them shuffled, as a file of
// ids not made in order does: the two must search alike. The files are kept
// in /tmp for later runs.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/exhaustive_scan.h"
#include "core/worker_pool.h"
#include "memory_floor.h"
#include "record_file.h"
#include "storage/record_list.h"
#include "storage/storage.h"

namespace tamsorn {
namespace {

constexpr std::size_t kHits = 10;

constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

// Where the records searched come from: appended to a list one by one, or
// loaded from a file that stores them in key order or out of it.
enum Source : std::int64_t { kAppended, kFileInKeyOrder, kFileShuffled };

struct Dataset {
  RecordList records;
  // As many bytes as the vectors, a whole number of the readers' steps.
  std::size_t bytes = 0;
  std::unique_ptr<bench::HugePageMemory> flat;
  std::vector<float> query;
  // The records loaded from files, by Source; each made when first asked.
  std::map<Source, Storage> loaded;

  const RecordList& from(Source source);
};

// Writes the records of `data` to a file in the order of `source`, unless
// an earlier run did, and loads them from it.
Storage LoadFromFile(const Dataset& data, Source source) {
  const RecordList& records = data.records;
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), 0);
  if (source == kFileInKeyOrder) {
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
      return records.id(a) < records.id(b);
    });
  } else {
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
  }
  const std::string path =
      "/tmp/tamsorn-bench-search-" + std::to_string(records.size()) + "-" +
      std::to_string(data.query.size()) +
      (source == kFileInKeyOrder ? "-key-order.db" : "-shuffled.db");
  bench::MakeRecordFile(path, order.size(), [&](std::size_t row) {
    const std::span<const float> vector = records.vector(order[row]);
    return Record{std::string(records.id(order[row])),
                  std::vector<float>(vector.begin(), vector.end()),
                  std::nullopt, std::nullopt};
  });
  return Storage::open(path).value();
}

const RecordList& Dataset::from(Source source) {
  if (source == kAppended) return records;
  auto file = loaded.find(source);
  if (file == loaded.end()) {
    file = loaded.emplace(source, LoadFromFile(*this, source)).first;
  }
  return file->second.record_list();
}

// Building a dataset takes seconds, so the last one is kept.
Dataset& dataset(std::size_t count, std::size_t dimension) {
  static std::pair<std::size_t, std::size_t> key;
  static std::unique_ptr<Dataset> cached;
  if (cached && key == std::pair(count, dimension)) return *cached;
  cached.reset();  // free the old one first: they are large
  auto data = std::make_unique<Dataset>();
  std::mt19937 random(42);
  std::uniform_real_distribution<float> component(-1.0f, 1.0f);
  const auto draw = [&](std::size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = component(random);
    return v;
  };
  for (std::size_t i = 0; i < count; ++i) {
    data->records.push_back({"record-" + std::to_string(i), draw(dimension),
                             std::nullopt, std::nullopt});
  }
  data->bytes = (count * dimension * sizeof(float) + 255) / 256 * 256;
  data->flat = std::make_unique<bench::HugePageMemory>(data->bytes);
  std::memset(data->flat->data(), 1, data->bytes);
  data->query = draw(dimension);
  key = {count, dimension};
  cached = std::move(data);
  return *cached;
}

// One CPU-bound process for as long as it lives.
class BusyProcess {
 public:
  BusyProcess() : pid_(fork()) {
    if (pid_ == 0) {
      volatile unsigned long spin = 0;
      while (true) spin = spin + 1;
    }
  }
  ~BusyProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

void search_once(const Dataset& data, const RecordList& records) {
  const ScanRequest request{.query = data.query,
                            .filters = {},
                            .time_decay = std::nullopt,
                            .reference_time = std::nullopt,
                            .metric = MetricKind::Cosine,
                            .k = kHits};
  auto hits = exhaustive_scan(records, request, WorkerPool::global());
  benchmark::DoNotOptimize(hits);
}

// The floor: a parallel read of as many bytes as the scan's vectors.
void read_once(const Dataset& data, const RecordList&) {
  static const bench::Loads loads = bench::WidestLoads();
  const std::byte* flat = data.flat->data();
  std::atomic<std::uint32_t> total = 0;
  WorkerPool::global().for_each_block(
      (data.bytes + kChunkBytes - 1) / kChunkBytes, 1,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t chunk = begin; chunk < end; ++chunk) {
          const std::size_t first = chunk * kChunkBytes;
          const std::size_t last = std::min(data.bytes, first + kChunkBytes);
          total.fetch_add(loads.read(flat + first, flat + last),
                          std::memory_order_relaxed);
        }
      });
  benchmark::DoNotOptimize(total.load());
}

// Arguments: records, dimension, and 1 to run beside a busy process.
void measure(benchmark::State& state,
             void (*once)(const Dataset&, const RecordList&), Source source) {
  Dataset& data = dataset(state.range(0), state.range(1));
  const RecordList& records = data.from(source);
  std::unique_ptr<BusyProcess> busy;
  if (state.range(2) != 0) busy = std::make_unique<BusyProcess>();
  // The first runs after a dataset is built are slower (the pool starts
  // its threads, the memory settles); they are not what is measured.
  for (int warm_up = 0; warm_up < 3; ++warm_up) once(data, records);
  for (auto _ : state) once(data, records);
  state.SetBytesProcessed(state.iterations() * data.bytes);
}

}  // namespace
}  // namespace tamsorn

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Grouped by size, so that each dataset is built once.
  for (auto [count, dimension] :
       {std::pair<std::int64_t, std::int64_t>{100'000, 384},
        {1'000'000, 128},
        {1'000'000, 384}}) {
    using enum tamsorn::Source;
    std::vector variants = {
        std::tuple{"search", &tamsorn::search_once, 0, kAppended},
        std::tuple{"read_floor", &tamsorn::read_once, 0, kAppended},
        std::tuple{"search_loaded", &tamsorn::search_once, 1, kAppended},
        std::tuple{"read_floor_loaded", &tamsorn::read_once, 1, kAppended}};
    // Two gigabytes of file each: at the one size only.
    if (count == 1'000'000 && dimension == 128) {
      variants.emplace_back("search_file_in_key_order", &tamsorn::search_once,
                            0, kFileInKeyOrder);
      variants.emplace_back("search_file_shuffled", &tamsorn::search_once, 0,
                            kFileShuffled);
    }
    for (auto [name, run, loaded, source] : variants) {
      benchmark::RegisterBenchmark(name, &tamsorn::measure, run, source)
          ->ArgNames({"records", "dim", "loaded"})
          ->Args({count, dimension, loaded})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(1.0);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
