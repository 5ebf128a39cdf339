#include "storage/record_loader.h"

#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_arena.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tamsorn {

namespace {

// Rows travel through the pipeline in batches of about this many bytes: big
// enough to amortise a task, small enough to keep the workers fed.
constexpr std::size_t kBatchBytes = 1 << 20;

// A run of rows in stored order, copied out of SQLite into one buffer.
struct RawBatch {
  struct Row {
    std::size_t key_offset, key_size, value_offset, value_size;
  };
  std::string bytes;
  std::vector<Row> rows;
};

struct Failure {
  std::string key;
  JsonError error;
};

// The rows of a batch, decoded. A failed row leaves an empty record behind.
struct DecodedBatch {
  std::vector<std::string> keys;
  std::vector<Record> records;
  std::optional<Failure> first_failure;  // the smallest key that failed
};

void KeepFirstFailure(std::optional<Failure>& first, std::string_view key,
                      const JsonError& error) {
  if (!first || key < first->key) first = Failure{std::string(key), error};
}

DecodedBatch Decode(const RawBatch& batch) {
  DecodedBatch decoded;
  decoded.keys.reserve(batch.rows.size());
  decoded.records.resize(batch.rows.size());
  for (std::size_t i = 0; i < batch.rows.size(); ++i) {
    const RawBatch::Row& row = batch.rows[i];
    std::string_view key(batch.bytes.data() + row.key_offset, row.key_size);
    decoded.keys.emplace_back(key);
    auto record = from_slice(std::string_view(
        batch.bytes.data() + row.value_offset, row.value_size));
    if (record) {
      decoded.records[i] = std::move(*record);
    } else {
      KeepFirstFailure(decoded.first_failure, key, record.error());
    }
  }
  return decoded;
}

// Appends the current row of `scan` to `batch`.
void CopyRow(sqlite3_stmt* scan, RawBatch& batch) {
  auto append = [&](int column) {
    // Keys are read as text, so a key holding NUL bytes keeps its length.
    const void* data = column == 0 ? static_cast<const void*>(
                                         sqlite3_column_text(scan, column))
                                   : sqlite3_column_blob(scan, column);
    std::size_t size = sqlite3_column_bytes(scan, column);
    std::size_t offset = batch.bytes.size();
    batch.bytes.append(static_cast<const char*>(data), size);
    return std::pair(offset, size);
  };
  auto [key_offset, key_size] = append(0);
  auto [value_offset, value_size] = append(1);
  batch.rows.push_back({key_offset, key_size, value_offset, value_size});
}

}  // namespace

std::expected<std::vector<Record>, StorageError> load_records(
    SqliteConnection& db) {
  // Stored order rather than key order: an ordered scan of the key index
  // visits the table's pages at random, which costs far more on a cold cache
  // than ordering the keys in memory afterwards.
  auto scan = db.prepare("SELECT key, value FROM records");
  if (!scan) return std::unexpected(StorageError(StorageError::Storage, scan.error()));

  std::optional<std::string> scan_error;
  std::optional<Failure> first_failure;
  std::vector<std::string> keys;
  std::vector<Record> stored;
  bool done = false;

  // One thread steps the scan and copies rows out in batches; the workers
  // decode the batches meanwhile; batches are gathered in stored order.
  std::size_t tokens = 2 * tbb::this_task_arena::max_concurrency();
  tbb::parallel_pipeline(
      tokens,
      tbb::make_filter<void, RawBatch>(
          tbb::filter_mode::serial_in_order,
          [&](tbb::flow_control& control) {
            RawBatch batch;
            while (!done && batch.bytes.size() < kBatchBytes) {
              int rc = sqlite3_step(scan->get());
              if (rc == SQLITE_ROW) {
                CopyRow(scan->get(), batch);
                continue;
              }
              if (rc != SQLITE_DONE) scan_error = db.error_message();
              done = true;
            }
            if (batch.rows.empty()) control.stop();
            return batch;
          }) &
          tbb::make_filter<RawBatch, DecodedBatch>(
              tbb::filter_mode::parallel,
              [](const RawBatch& batch) { return Decode(batch); }) &
          tbb::make_filter<DecodedBatch, void>(
              tbb::filter_mode::serial_in_order, [&](DecodedBatch batch) {
                if (batch.first_failure) {
                  KeepFirstFailure(first_failure, batch.first_failure->key,
                                   batch.first_failure->error);
                }
                for (std::size_t i = 0; i < batch.records.size(); ++i) {
                  keys.push_back(std::move(batch.keys[i]));
                  stored.push_back(std::move(batch.records[i]));
                }
              }));
  scan.value().reset();

  if (scan_error) {
    return std::unexpected(StorageError(StorageError::Storage, *scan_error));
  }
  if (first_failure) {
    return std::unexpected(StorageError(StorageError::Serialization,
                                        first_failure->error.to_string()));
  }

  // std::string compares as unsigned bytes, the shorter first on a common
  // prefix: exactly the key order. Ties (keys the same bytes, possible only
  // in a file written by another program) keep stored order.
  std::vector<std::size_t> order(stored.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  tbb::parallel_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) {
                       int c = keys[a].compare(keys[b]);
                       return c != 0 ? c < 0 : a < b;
                     });
  std::vector<Record> records;
  records.reserve(stored.size());
  for (std::size_t i : order) records.push_back(std::move(stored[i]));
  return records;
}

}  // namespace tamsorn
