#include "core/tamsorn.h"

#include <utility>

#include "core/index_path.h"
#include "core/worker_pool.h"

namespace tamsorn {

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
  if (index_) add_to_index(*index_, storage_.record_list(), metric_);
  return {};
}

std::optional<SearchResult> Tamsorn::get(std::string_view id) const {
  const std::optional<std::size_t> position = storage_.newest(id);
  if (!position) return std::nullopt;
  return hit_at(storage_.record_list(), *position, 0.0f);
}

std::expected<void, TamsornError> Tamsorn::delete_(std::string_view id) {
  const auto removed = storage_.delete_(id);
  if (!removed) return std::unexpected(TamsornError(removed.error()));
  // The index has no removal, and node numbers are list positions, which
  // moved forward behind the removed records. The earlier index numbers
  // them as they were, so the rebuild takes its place at once: one cut
  // short (out of memory) leaves an index of the first records, which the
  // next insert completes, rather than one whose nodes name other records.
  if (*removed && index_) {
    const HnswConfig config = index_->config();
    index_.emplace(config);
    add_to_index(*index_, storage_.record_list(), metric_);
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
  index_ = build_index(config, storage_.record_list(), metric_);
}

}  // namespace tamsorn
