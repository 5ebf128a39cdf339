// Encoding and decoding of one stored record shaped like a typical
// embedding: 384 components and a small metadata object. Encoding is also
// timed on components with few digits, such as 0.123, whose shortest text
// takes the most digits off the float's own.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "storage/codec/json.h"
#include "storage/record.h"

namespace tamsorn {
namespace {

Record typical_record(bool short_decimals = false, std::uint32_t seed = 42) {
  std::mt19937 random(seed);
  std::normal_distribution<float> component(0.0f, 0.05f);
  Record record;
  record.id = "document-000123";
  record.vector.resize(384);
  for (float& value : record.vector) {
    value = component(random);
    if (short_decimals) value = std::round(value * 20000.0f) / 1000.0f;
  }
  record.metadata =
      *parse_json(R"({"title":"A short title","source":"web","page":12,)"
                  R"("score":0.875,"tags":["news","science"]})");
  return record;
}

void BM_EncodeRecord(benchmark::State& state) {
  const Record record = typical_record(state.range(0) != 0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = to_vec(record);
    bytes += encoded->size();
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeRecord)->ArgName("short_decimals")->Arg(0)->Arg(1);

void BM_DecodeRecord(benchmark::State& state) {
  const std::string stored = *to_vec(typical_record());
  for (auto _ : state) {
    auto decoded = from_slice(stored);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * stored.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeRecord);

// As a file is opened: every record different. One record decoded again and
// again lets the branch predictor learn its digits, which flatters code
// that branches on them.
void BM_DecodeDistinctRecords(benchmark::State& state) {
  std::vector<std::string> stored;
  std::size_t total = 0;
  for (std::uint32_t seed = 0; seed < 256; ++seed) {
    stored.push_back(*to_vec(typical_record(false, seed)));
    total += stored.back().size();
  }
  for (auto _ : state) {
    for (const std::string& bytes : stored) {
      auto decoded = from_slice(bytes);
      benchmark::DoNotOptimize(decoded);
    }
  }
  state.SetBytesProcessed(state.iterations() * total);
  state.SetItemsProcessed(state.iterations() * stored.size());
}
BENCHMARK(BM_DecodeDistinctRecords);

}  // namespace
}  // namespace tamsorn

BENCHMARK_MAIN();
