#include "storage/record_loader.h"

#include <oneapi/tbb/concurrent_queue.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/normed_vector.h"
#include "parallel/scheduler.h"
#include "parallel/thread_order.h"
#include "storage/mapped_memory.h"
#include "storage/vector_arena.h"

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

// What the decoding threads share: memory for what lives only while the
// load runs, and the arena that receives the vectors.
struct LoadState {
  LoadMemory memory;
  std::mutex arena_mutex;
  VectorArena arena;
  // Each thread decodes a batch's vectors here first, then places them in
  // the arena at once: one lock per batch, and the batch's vectors back to
  // back.
  tbb::enumerable_thread_specific<std::pmr::vector<float>> scratch{
      [this] { return std::pmr::vector<float>(&memory); }};
};

// One decoded row: its key, its record without its vector, and where that
// vector's components lie in the arena, with their norm, taken while the
// decode has them at hand.
struct DecodedRow {
  std::string_view key;
  Record record;
  NormedVector vector{};
};

// The rows of a batch, decoded, in the load's memory.
struct DecodedBatch {
  std::optional<std::pmr::vector<DecodedRow>> rows;
  std::optional<Failure> first_failure;  // the smallest key that failed
  std::vector<std::string> keys_of_other_ids;
};

// A batch as read, then as decoded.
struct Batch {
  RawBatch raw;
  DecodedBatch decoded;
};

void keep_first_failure(std::optional<Failure>& first, std::string_view key,
                        const JsonError& error) {
  if (!first || key < first->key) first = Failure{std::string(key), error};
}

void decode_batch(const RawBatch& batch, DecodedBatch& decoded,
                  LoadState& load) {
  std::size_t key_bytes = 0;
  std::size_t value_bytes = 0;
  for (const RawBatch::Row& row : batch.rows) {
    key_bytes += row.key_size;
    value_bytes += row.value_size;
  }
  auto& rows = decoded.rows.emplace(&load.memory);
  rows.reserve(batch.rows.size());
  auto* keys = static_cast<char*>(load.memory.allocate(key_bytes + 1, 1));
  // Each component takes at least two bytes of its record's text (a digit,
  // then a comma or the closing bracket): half the bytes bound the count,
  // so the scratch never moves while the batch decodes.
  std::pmr::vector<float>& scratch = load.scratch.local();
  scratch.clear();
  scratch.reserve(value_bytes / 2);
  for (const RawBatch::Row& row : batch.rows) {
    std::copy_n(batch.bytes.data() + row.key_offset, row.key_size, keys);
    DecodedRow& out = rows.emplace_back();
    out.key = std::string_view(keys, row.key_size);
    keys += row.key_size;
    const std::size_t offset = scratch.size();
    auto record = from_slice(
        std::string_view(batch.bytes.data() + row.value_offset, row.value_size),
        &scratch);
    if (!record) {
      keep_first_failure(decoded.first_failure, out.key, record.error());
      continue;
    }
    if (record->id != out.key) decoded.keys_of_other_ids.emplace_back(out.key);
    out.vector = RecordList::view_of(std::span<const float>(
        scratch.data() + offset, scratch.size() - offset));
    out.record = *std::move(record);
  }

  std::span<float> place;
  {
    std::lock_guard lock(load.arena_mutex);
    place = load.arena.place(scratch.size());
  }
  std::ranges::copy(scratch, place.begin());
  for (DecodedRow& row : rows) {
    // An empty vector, or none (a row that failed), points nowhere rather
    // than into the scratch, which the next batch overwrites.
    row.vector.data = row.vector.size == 0
                          ? nullptr
                          : place.data() + (row.vector.data - scratch.data());
  }
}

// Appends the current row of `scan` to `batch`. The key is read as text,
// with its length, since it may hold NUL bytes.
void copy_row(sqlite3_stmt* scan, RawBatch& batch) {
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
std::uint64_t key_prefix(std::string_view key) {
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    unsigned char byte = i < key.size() ? key[i] : 0;
    prefix = prefix << 8 | byte;
  }
  return prefix;
}

// Lists the records of all batches in ascending byte order of their keys.
// std::string_view compares as unsigned bytes, the shorter first on a common
// prefix: exactly the key order. Ties (the same bytes under two keys,
// possible only in a file written by another program) keep stored order.
RecordList order_by_key(std::deque<Batch>& batches, VectorArena arena) {
  struct Entry {
    std::uint64_t prefix;
    std::size_t position;  // in stored order
    DecodedRow* row;
  };
  std::vector<std::size_t> first_position(batches.size() + 1, 0);
  for (std::size_t b = 0; b < batches.size(); ++b) {
    first_position[b + 1] = first_position[b] + batches[b].decoded.rows->size();
  }
  std::vector<Entry> order(first_position.back());
  for_each_range(batches.size(), [&](std::size_t first, std::size_t last) {
    for (std::size_t b = first; b != last; ++b) {
      std::pmr::vector<DecodedRow>& rows = *batches[b].decoded.rows;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        order[first_position[b] + i] = {key_prefix(rows[i].key),
                                        first_position[b] + i, &rows[i]};
      }
    }
  });
  sort_range(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    int c = a.row->key.compare(b.row->key);
    return c != 0 ? c < 0 : a.position < b.position;
  });
  std::vector<Record*> records(order.size());
  std::vector<NormedVector> vectors(order.size());
  for_each_range(order.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) {
      records[i] = &order[i].row->record;
      vectors[i] = order[i].row->vector;
    }
  });
  return RecordList(std::move(arena), records, vectors);
}

// The records, their vectors placed as their batches were decoded.
std::expected<LoadedRecords, StorageError> load_in_key_order(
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
  LoadState load;
  std::deque<Batch> batches;              // in stored order; never moved
  tbb::concurrent_queue<RawBatch> spare;  // buffers of decoded batches
  std::optional<tbb::task_group> decoders;
  if (parallel) decoders.emplace();
  char out_of_decoders;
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
        copy_row(scan->get(), raw);
        continue;
      }
      if (rc != SQLITE_DONE) scan_error = db.error_message();
      scanned = true;
    }
    if (raw.rows.empty()) {
      batches.pop_back();
      break;
    }
    auto decode = [&batch, &spare, &load] {
      decode_batch(batch.raw, batch.decoded, load);
      spare.push(std::move(batch.raw));
    };
    if (pending.load(std::memory_order_relaxed) >= max_pending) {
      decode();
      continue;
    }
    pending.fetch_add(1, std::memory_order_relaxed);
    decoders->run(HandedOver([decode, &pending, &out_of_decoders] {
      decode();
      happens_before(&out_of_decoders);
      pending.fetch_sub(1, std::memory_order_relaxed);
    }));
  }
  if (decoders) decoders->wait();
  happens_after(&out_of_decoders);
  scan->reset();  // ends the read transaction

  if (scan_error) {
    return std::unexpected(StorageError(StorageError::Storage, *scan_error));
  }
  std::optional<Failure> first_failure;
  for (const Batch& batch : batches) {
    if (const auto& failure = batch.decoded.first_failure) {
      keep_first_failure(first_failure, failure->key, failure->error);
    }
  }
  if (first_failure) {
    return std::unexpected(StorageError(StorageError::Serialization,
                                        first_failure->error.to_string()));
  }
  LoadedRecords loaded{order_by_key(batches, std::move(load.arena)), {}};
  for (Batch& batch : batches) {
    for (std::string& key : batch.decoded.keys_of_other_ids) {
      loaded.keys_of_other_ids.push_back(std::move(key));
    }
  }
  return loaded;
}

}  // namespace

std::expected<LoadedRecords, StorageError> load_records(SqliteConnection& db) {
  auto loaded = load_in_key_order(db);
  // Only once the load's own memory is given back, so that the copy, if
  // the vectors need one, adds as little as it can to the peak.
  if (loaded) loaded->records.lay_out_in_list_order();
  return loaded;
}

}  // namespace tamsorn
