// Arbitrary bytes as a stored value, as the storage hands them to the record
// decoder when it loads a file that something else may have written.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fuzz_checks.h"
#include "storage/record.h"

namespace tamsorn::fuzz {
namespace {

bool all_finite(const Record& record) {
  for (float component : record.vector) {
    if (!std::isfinite(component)) return false;
  }
  return true;
}

}  // namespace
}  // namespace tamsorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace tamsorn;
  const std::string_view bytes = fuzz::as_text(data, size);
  const auto record = from_slice(bytes);
  if (!fuzz::parsed(record, bytes)) return 0;
  TAMSORN_FUZZ_CHECK(fuzz::is_utf8(record->id));
  TAMSORN_FUZZ_CHECK(!record->metadata || !record->metadata->is_null());
  // A decoded record is within the stored form's nesting limit, so the
  // encoder may refuse it only for a component that narrowed to infinity.
  const auto encoded = to_vec(*record);
  TAMSORN_FUZZ_CHECK(encoded.has_value() == fuzz::all_finite(*record));
  return 0;
}
