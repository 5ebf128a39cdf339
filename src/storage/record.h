#ifndef TAMSORN_STORAGE_RECORD_H_
#define TAMSORN_STORAGE_RECORD_H_

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/codec/json_error.h"
#include "storage/codec/json_value.h"

namespace tamsorn {

// One stored record. Fields are in the order of the members of its stored
// form.
struct Record {
  std::string id;  // UTF-8; the key under which the record is stored
  std::vector<float> vector;
  std::optional<JsonValue> metadata;       // a present null is stored as absent
  std::optional<std::uint64_t> timestamp;  // seconds

  friend bool operator==(const Record&, const Record&) = default;
};

// The stored form: compact JSON, members "id", "vector", "metadata",
// "timestamp" in that order. Refuses a record that could not be read back
// (a component that is not finite, metadata nested too deeply).
std::expected<std::string, JsonError> to_vec(const Record& record);

// Reads a stored form back; accepts members in any order, extra members,
// whitespace, and the four-element array form.
std::expected<Record, JsonError> from_slice(std::string_view bytes);

// As above, but the vector's components are appended to `components` and
// the record's vector stays empty: a load gathers many records' vectors in
// one place without a vector of its own for each. A failed read leaves
// `components` as it was.
std::expected<Record, JsonError> from_slice(
    std::string_view bytes, std::pmr::vector<float>* components);

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_RECORD_H_
