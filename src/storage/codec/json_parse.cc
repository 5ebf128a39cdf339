/*
 * Parses a whole text into one JsonValue; anything but whitespace after the value fails in finish.
 */
#include "storage/codec/json.h"
#include "storage/codec/json_reader.h"

namespace tamsorn {

std::expected<JsonValue, JsonError> parse_json(std::string_view text) {
  JsonReader reader(text);
  JsonValue value;
  if (!reader.read_value(&value) || !reader.finish()) {
    return std::unexpected(reader.error());
  }
  return value;
}

}  // namespace tamsorn
