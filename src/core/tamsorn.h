#ifndef TAMSORN_CORE_TAMSORN_H_
#define TAMSORN_CORE_TAMSORN_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/search.h"
#include "core/tamsorn_error.h"
#include "index/hnsw.h"
#include "storage/codec/json_value.h"
#include "storage/storage.h"

namespace tamsorn {

// The database engine over one file: its Storage, the metric, and (once
// enabled) a graph index. Callers provide the exclusion: `insert`,
// `insert_with_time` and `delete_` need the engine alone; `get` and `search`
// may run beside each other.
class Tamsorn {
 public:
  static std::expected<Tamsorn, TamsornError> open(const std::string& path);

  std::expected<void, TamsornError> insert(std::string_view id,
                                           std::vector<float> vector,
                                           std::optional<JsonValue> metadata);
  std::expected<void, TamsornError> insert_with_time(
      std::string_view id, std::vector<float> vector,
      std::optional<JsonValue> metadata,
      std::optional<std::uint64_t> timestamp);

  // The newest record with `id`, as a hit with score 0.
  std::optional<SearchResult> get(std::string_view id) const;

  // Removes every record with `id`; an id that is not stored is no error.
  std::expected<void, TamsornError> delete_(std::string_view id);

  std::expected<std::vector<SearchResult>, TamsornError> search(
      std::span<const float> query, std::size_t k) const;

  // Builds a graph index over every record and puts it in place of any
  // earlier one once complete. From then on each insert adds its record,
  // each delete that removes records rebuilds it, and searches without
  // filters or decay go through it.
  void enable_hnsw(HnswConfig config);

  const Storage& storage() const { return storage_; }
  MetricKind metric() const { return metric_; }
  const std::optional<HnswIndex>& index() const { return index_; }

 private:
  friend struct SearchBuilder;

  explicit Tamsorn(Storage storage) : storage_(std::move(storage)) {}

  Storage storage_;
  MetricKind metric_ = MetricKind::Cosine;
  // Node i stands for record i.
  std::optional<HnswIndex> index_;
};

}  // namespace tamsorn

#endif  // TAMSORN_CORE_TAMSORN_H_
