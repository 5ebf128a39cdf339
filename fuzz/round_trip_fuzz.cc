// Whatever decodes must survive being written and read back unchanged: a
// stored record that the next open reads differently is silent corruption.
// The same bytes are also tried as metadata text.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_checks.h"
#include "storage/codec/json.h"
#include "storage/record.h"

namespace tamsorn::fuzz {
namespace {

// Components compare by their bits: -0.0 must not come back as 0.0.
bool same_record(const Record& a, const Record& b) {
  if (a.id != b.id || a.metadata != b.metadata || a.timestamp != b.timestamp ||
      a.vector.size() != b.vector.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.vector.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a.vector[i]) !=
        std::bit_cast<std::uint32_t>(b.vector[i])) {
      return false;
    }
  }
  return true;
}

void check_record_round_trip(std::string_view bytes) {
  const auto record = from_slice(bytes);
  if (!record) return;
  const auto encoded = to_vec(*record);
  if (!encoded) return;  // refused as a whole, which the decode target checks
  const auto again = from_slice(*encoded);
  TAMSORN_FUZZ_CHECK(again.has_value());
  TAMSORN_FUZZ_CHECK(same_record(*again, *record));
  const auto encoded_again = to_vec(*again);
  TAMSORN_FUZZ_CHECK(encoded_again.has_value() && *encoded_again == *encoded);
}

void check_metadata_round_trip(std::string_view text) {
  const auto value = parse_json(text);
  if (!value) return;
  const std::string compact = to_json_text(*value);
  const auto again = parse_json(compact);
  TAMSORN_FUZZ_CHECK(again.has_value());
  TAMSORN_FUZZ_CHECK(*again == *value);
  TAMSORN_FUZZ_CHECK(to_json_text(*again) == compact);
}

}  // namespace
}  // namespace tamsorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view bytes = tamsorn::fuzz::as_text(data, size);
  tamsorn::fuzz::check_record_round_trip(bytes);
  tamsorn::fuzz::check_metadata_round_trip(bytes);
  return 0;
}
