#ifndef TAMSORN_STORAGE_CODEC_JSON_H_
#define TAMSORN_STORAGE_CODEC_JSON_H_

#include <expected>
#include <string>
#include <string_view>

#include "storage/codec/json_error.h"
#include "storage/codec/json_value.h"

namespace tamsorn {

// Parses text holding exactly one JSON value, with JSON whitespace around it,
// nesting at most 127 levels of arrays and objects.
std::expected<JsonValue, JsonError> parse_json(std::string_view text);

// Appends the compact text of `value` to `out`: no whitespace between tokens,
// members in key order, shortest round-trip digits for floats.
void append_json(const JsonValue& value, std::string& out);
std::string to_json_text(const JsonValue& value);

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_CODEC_JSON_H_
