// Metadata text as a Python caller passes it to insert: any valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_checks.h"
#include "storage/codec/json.h"

namespace tamsorn::fuzz {
namespace {

// Compact text has whitespace only inside strings.
bool is_compact(const std::string& text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string && c == '\\') {
      ++i;  // the escaped character cannot end the string
    } else if (c == '"') {
      in_string = !in_string;
    } else if (!in_string &&
               (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace tamsorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace tamsorn;
  const std::string_view text = fuzz::as_text(data, size);
  if (!fuzz::is_utf8(text)) return -1;  // not something Python can pass
  const auto value = parse_json(text);
  if (!fuzz::parsed(value, text)) return 0;
  const std::string compact = to_json_text(*value);
  TAMSORN_FUZZ_CHECK(fuzz::is_utf8(compact));
  TAMSORN_FUZZ_CHECK(fuzz::is_compact(compact));
  return 0;
}
