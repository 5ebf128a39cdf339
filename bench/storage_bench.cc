// Durable inserts, open time and newest-record lookup of the Storage, each
// against SQLite driven bare with the same settings where there is one.
//
// The million-record file is built once in /tmp and reused by later runs.
// The machine's load and its disk vary from one moment to the next; compare
// with interleaved repetitions: storage_bench
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=5

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "record_file.h"
#include "storage/record.h"
#include "storage/storage.h"

namespace tamsorn {
namespace {

constexpr int kMillion = 1'000'000;
constexpr int kDimensions = 128;
constexpr char kMillionFile[] = "/tmp/tamsorn-bench-storage-1m-128.db";

using bench::OpenBare;
using bench::Prepare;

std::string Id(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "id%07d", i);
  return id;
}

Record EmbeddingRecord(std::string id, std::mt19937& random) {
  std::normal_distribution<float> component(0.0f, 0.05f);
  Record record{std::move(id), std::vector<float>(kDimensions), std::nullopt,
                std::nullopt};
  for (float& value : record.vector) value = component(random);
  return record;
}

// The million-record file: ids in shuffled order, so that stored order is
// not key order.
const char* MillionFile() {
  static const char* path = [] {
    std::vector<int> order(kMillion);
    for (int i = 0; i < kMillion; ++i) order[i] = i;
    std::mt19937 random(1);
    std::shuffle(order.begin(), order.end(), random);
    bench::MakeRecordFile(kMillionFile, kMillion, [&](std::size_t row) {
      return EmbeddingRecord(Id(order[row]), random);
    });
    return kMillionFile;
  }();
  return path;
}

// The lookup benchmark keeps the million-record file open between its runs;
// the benchmarks that open the file themselves close it first.
std::optional<Storage> lookup_storage;

// CPU seconds used so far by every thread of this process.
double ProcessCpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A fresh file in a fresh directory, removed afterwards.
class ScratchFile {
 public:
  ScratchFile() {
    char name[] = "/tmp/tamsorn-bench-XXXXXX";
    directory_ = ::mkdtemp(name);
  }
  ~ScratchFile() { std::filesystem::remove_all(directory_); }
  std::string path() const { return directory_ / "db"; }

 private:
  std::filesystem::path directory_;
};

void BM_StorageAppendDurable(benchmark::State& state) {
  ScratchFile file;
  Storage storage = Storage::open(file.path()).value();
  std::mt19937 random(2);
  int i = 0;
  for (auto _ : state) {
    if (!storage.append(EmbeddingRecord(Id(i++), random))) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StorageAppendDurable)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The same commits through SQLite alone: one write transaction per insert,
// the value already encoded.
void BM_BareSqliteInsertDurable(benchmark::State& state) {
  ScratchFile file;
  { (void)Storage::open(file.path()).value(); }  // creates the table
  sqlite3* db = OpenBare(file.path());
  sqlite3_stmt* begin = Prepare(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* insert =
      Prepare(db,
              "INSERT INTO records(key, value) VALUES(?1, ?2)"
              " ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  sqlite3_stmt* commit = Prepare(db, "COMMIT");
  std::mt19937 random(2);
  const std::string value = to_vec(EmbeddingRecord("x", random)).value();
  int i = 0;
  for (auto _ : state) {
    std::string id = Id(i++);
    sqlite3_step(begin);
    sqlite3_reset(begin);
    sqlite3_bind_text(insert, 1, id.data(), id.size(), SQLITE_STATIC);
    sqlite3_bind_blob(insert, 2, value.data(), value.size(), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
    if (sqlite3_step(commit) != SQLITE_DONE) std::abort();
    sqlite3_reset(commit);
  }
  state.SetItemsProcessed(state.iterations());
  for (sqlite3_stmt* statement : {begin, insert, commit}) {
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_BareSqliteInsertDurable)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Opening the million-record file: the lock, the settings, the table's
// write transaction, the scan, decoding, ordering and, since the file is
// not in key order, laying the vectors out in key order.
void BM_StorageOpenMillion(benchmark::State& state) {
  const char* path = MillionFile();
  lookup_storage.reset();
  double cpu_seconds = 0;
  for (auto _ : state) {
    double cpu_before = ProcessCpuSeconds();
    auto storage = Storage::open(path);
    cpu_seconds += ProcessCpuSeconds() - cpu_before;
    if (!storage || storage->record_list().size() != kMillion) std::abort();
    state.PauseTiming();  // closing is not opening
    storage = std::unexpected(StorageError(StorageError::Io, ""));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMillion);
  // All threads together: what the open costs on a machine of its own.
  state.counters["process_cpu_s"] = cpu_seconds / state.iterations();
}
BENCHMARK(BM_StorageOpenMillion)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The floor for that: one bare scan of every key and value.
void BM_BareSqliteScanMillion(benchmark::State& state) {
  const char* path = MillionFile();
  lookup_storage.reset();
  for (auto _ : state) {
    sqlite3* db = OpenBare(path);
    sqlite3_stmt* scan = Prepare(db, "SELECT key, value FROM records");
    std::size_t bytes = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(scan, 0));
      benchmark::DoNotOptimize(sqlite3_column_blob(scan, 1));
      bytes += sqlite3_column_bytes(scan, 0) + sqlite3_column_bytes(scan, 1);
    }
    sqlite3_finalize(scan);
    sqlite3_close(db);
    if (bytes == 0) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kMillion);
}
BENCHMARK(BM_BareSqliteScanMillion)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The newest record with an id among a million, ids drawn at random.
void BM_NewestAmongMillion(benchmark::State& state) {
  if (!lookup_storage) lookup_storage = Storage::open(MillionFile()).value();
  const Storage& storage = *lookup_storage;
  std::vector<std::string> ids;
  std::mt19937 random(3);
  for (int i = 0; i < 65536; ++i) ids.push_back(Id(random() % kMillion));
  std::size_t next = 0;
  for (auto _ : state) {
    std::optional<std::size_t> position = storage.newest(ids[next++ & 65535]);
    benchmark::DoNotOptimize(position);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewestAmongMillion);

}  // namespace
}  // namespace tamsorn

BENCHMARK_MAIN();
