#include "storage/record_loader.h"

#include <oneapi/tbb/concurrent_queue.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "storage/scheduler.h"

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

// A batch as read, then as decoded.
struct Batch {
  RawBatch raw;
  DecodedBatch decoded;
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

// Appends the current row of `scan` to `batch`. The key is read as text,
// with its length, since it may hold NUL bytes.
void CopyRow(sqlite3_stmt* scan, RawBatch& batch) {
  auto key = reinterpret_cast<const char*>(sqlite3_column_text(scan, 0));
  std::size_t key_size = sqlite3_column_bytes(scan, 0);
  auto value = static_cast<const char*>(sqlite3_column_blob(scan, 1));
  std::size_t value_size = sqlite3_column_bytes(scan, 1);
  std::size_t key_offset = batch.bytes.size();
  batch.bytes.append(key, key_size).append(value ? value : "", value_size);
  batch.rows.push_back(
      {key_offset, key_size, key_offset + key_size, value_size});
}

// The first eight bytes of `key`, zero-padded, as a number that orders as
// they do. Keys whose prefixes differ are ordered by them alone; the padding
// puts a key that ends early before any longer key that continues it with a
// byte other than NUL.
std::uint64_t KeyPrefix(const std::string& key) {
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    unsigned char byte = i < key.size() ? key[i] : 0;
    prefix = prefix << 8 | byte;
  }
  return prefix;
}

// Gives the records of all batches in ascending byte order of their keys,
// moving each record once, straight from its batch to its place. std::string
// compares as unsigned bytes, the shorter first on a common prefix: exactly
// the key order. Ties (the same bytes under two keys, possible only in a
// file written by another program) keep stored order.
std::vector<Record> OrderByKey(std::deque<Batch>& batches) {
  struct Entry {
    std::uint64_t prefix;
    std::size_t position;  // in stored order
    const std::string* key;
    Record* record;
  };
  std::vector<std::size_t> first_position(batches.size() + 1, 0);
  for (std::size_t b = 0; b < batches.size(); ++b) {
    first_position[b + 1] =
        first_position[b] + batches[b].decoded.records.size();
  }
  std::vector<Entry> order(first_position.back());
  for_each_range(batches.size(), [&](std::size_t first, std::size_t last) {
    for (std::size_t b = first; b != last; ++b) {
      DecodedBatch& batch = batches[b].decoded;
      for (std::size_t i = 0; i < batch.records.size(); ++i) {
        order[first_position[b] + i] = {KeyPrefix(batch.keys[i]),
                                        first_position[b] + i, &batch.keys[i],
                                        &batch.records[i]};
      }
    }
  });
  sort_range(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    int c = a.key->compare(*b.key);
    return c != 0 ? c < 0 : a.position < b.position;
  });
  std::vector<Record> records(order.size());
  for_each_range(order.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) {
      records[i] = std::move(*order[i].record);
    }
  });
  return records;
}

// The batches, freed together once their records have moved on, leave holes
// among the records' vectors in the workers' malloc arenas: for a million
// records over a hundred megabytes that the process would keep resident.
// glibc hands such pages back to the system on request, in milliseconds.
void HandBackFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

std::expected<std::vector<Record>, StorageError> load_records(
    SqliteConnection& db) {
  // Stored order rather than key order: an ordered scan of the key index
  // visits the table's pages at random, which costs far more on a cold cache
  // than ordering the keys in memory afterwards.
  auto scan = db.prepare("SELECT key, value FROM records");
  if (!scan) {
    return std::unexpected(StorageError(StorageError::Storage, scan.error()));
  }

  // The calling thread steps the scan and copies rows out in batches, each
  // handed to a worker to decode. The scan is the one part that cannot be
  // shared out, so it never waits for a free thread. A reader that gets too
  // far ahead decodes its batch itself: that bounds the rows held undecoded,
  // also in a pool without workers. Decoded batches hand their buffers back
  // for reuse: a fresh megabyte for every batch, given back to the system
  // and taken again, cost the reader page faults all along.
  // Without a usable scheduler the reader decodes every batch itself.
  const bool parallel = parallel_scheduler_usable();
  const int max_pending =
      parallel ? 2 * tbb::this_task_arena::max_concurrency() : 0;
  std::atomic<int> pending = 0;
  std::deque<Batch> batches;              // in stored order; never moved
  tbb::concurrent_queue<RawBatch> spare;  // buffers of decoded batches
  std::optional<tbb::task_group> decoders;
  if (parallel) decoders.emplace();
  std::optional<std::string> scan_error;
  for (bool scanned = false; !scanned;) {
    Batch& batch = batches.emplace_back();
    RawBatch& raw = batch.raw;
    if (spare.try_pop(raw)) {
      raw.bytes.clear();
      raw.rows.clear();
    } else {
      // Room for the batch and one more row of typical size, so that the
      // buffer is rarely moved while it fills.
      raw.bytes.reserve(kBatchBytes + kBatchBytes / 8);
    }
    while (!scanned && raw.bytes.size() < kBatchBytes) {
      int rc = sqlite3_step(scan->get());
      if (rc == SQLITE_ROW) {
        CopyRow(scan->get(), raw);
        continue;
      }
      if (rc != SQLITE_DONE) scan_error = db.error_message();
      scanned = true;
    }
    if (raw.rows.empty()) {
      batches.pop_back();
      break;
    }
    auto decode = [&batch, &spare] {
      batch.decoded = Decode(batch.raw);
      spare.push(std::move(batch.raw));
    };
    if (pending.load(std::memory_order_relaxed) >= max_pending) {
      decode();
      continue;
    }
    pending.fetch_add(1, std::memory_order_relaxed);
    decoders->run([decode, &pending] {
      decode();
      pending.fetch_sub(1, std::memory_order_relaxed);
    });
  }
  if (decoders) decoders->wait();
  scan->reset();  // ends the read transaction

  if (scan_error) {
    return std::unexpected(StorageError(StorageError::Storage, *scan_error));
  }
  std::optional<Failure> first_failure;
  for (const Batch& batch : batches) {
    if (const auto& failure = batch.decoded.first_failure) {
      KeepFirstFailure(first_failure, failure->key, failure->error);
    }
  }
  if (first_failure) {
    return std::unexpected(StorageError(StorageError::Serialization,
                                        first_failure->error.to_string()));
  }
  std::vector<Record> records = OrderByKey(batches);
  batches.clear();
  HandBackFreedMemory();
  return records;
}

}  // namespace tamsorn
