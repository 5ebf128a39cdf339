#include "core/tamsorn.h"

#include <type_traits>
#include <utility>

#include "core/index_path.h"
#include "core/worker_pool.h"

namespace tamsorn {

// `vectors_` points into the records' vectors. Those buffers stay put while
// the record list grows only if the list moves its records when it
// reallocates, rather than copying them.
static_assert(std::is_nothrow_move_constructible_v<Record>);

Tamsorn::Tamsorn(Storage storage) : storage_(std::move(storage)) {
  view_vectors();
}

std::expected<Tamsorn, TamsornError> Tamsorn::open(const std::string& path) {
  // The load decodes in parallel; inside the pool it uses the pool's
  // threads rather than a scheduler of its own.
  std::optional<std::expected<Storage, StorageError>> opened;
  WorkerPool::global().run([&] { opened.emplace(Storage::open(path)); });
  if (!*opened) {
    return std::unexpected(TamsornError(std::move(opened->error())));
  }
  return Tamsorn(std::move(**opened));
}

std::expected<void, TamsornError> Tamsorn::insert(
    std::string_view id, std::vector<float> vector,
    std::optional<JsonValue> metadata) {
  return insert_with_time(id, std::move(vector), std::move(metadata),
                          std::nullopt);
}

std::expected<void, TamsornError> Tamsorn::insert_with_time(
    std::string_view id, std::vector<float> vector,
    std::optional<JsonValue> metadata, std::optional<std::uint64_t> timestamp) {
  Record record{std::string(id), std::move(vector), std::move(metadata),
                timestamp};
  if (auto appended = storage_.append(std::move(record)); !appended) {
    return std::unexpected(TamsornError(std::move(appended.error())));
  }
  vectors_.emplace_back(storage_.record_list().back().vector);
  if (index_) add_to_index(*index_, vectors_, metric_, vectors_.size() - 1);
  return {};
}

std::optional<SearchResult> Tamsorn::get(std::string_view id) const {
  const Record* record = storage_.newest(id);
  if (record == nullptr) return std::nullopt;
  return SearchResult{record->id, record->metadata, 0.0f};
}

std::expected<void, TamsornError> Tamsorn::delete_(std::string_view id) {
  const auto removed = storage_.delete_(id);
  if (!removed) return std::unexpected(TamsornError(removed.error()));
  // The records behind the removed ones moved forward.
  if (*removed) {
    view_vectors();
    // The index has no removal, and node numbers are list positions.
    if (index_) enable_hnsw(index_->config());
  }
  return {};
}

std::expected<std::vector<SearchResult>, TamsornError> Tamsorn::search(
    std::span<const float> query, std::size_t k) const {
  SearchBuilder request{
      .reference_time = std::nullopt,
      .query = std::vector<float>(query.begin(), query.end()),
      .filters = {},
      .time_decay = std::nullopt,
      .engine = *this,
      .k = k,
  };
  return std::move(request).execute();
}

void Tamsorn::enable_hnsw(HnswConfig config) {
  index_ = build_index(config, vectors_, metric_);
}

void Tamsorn::view_vectors() {
  const std::vector<Record>& records = storage_.record_list();
  vectors_.clear();
  vectors_.reserve(records.size());
  for (const Record& record : records) vectors_.emplace_back(record.vector);
}

}  // namespace tamsorn
