#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "storage/json.h"
#include "storage/json_writer.h"
#include "storage/number_text.h"
#include "storage/record.h"

namespace tamsorn {
namespace {

// The decoder spends one level of its budget of 128 on the record's own
// brackets and fails on entering the 128th, so metadata can nest 126 levels.
constexpr int kMaxStoredMetadataDepth = 126;

// Whether `value` nests more than `levels` arrays and objects; the recursion
// goes at most one level deeper than `levels`, however deep the value is.
bool nests_deeper_than(const JsonValue& value, int levels) {
  switch (value.kind()) {
    case JsonValue::Kind::Array:
      if (levels == 0) return true;
      return std::ranges::any_of(value.as_array(), [&](const JsonValue& e) {
        return nests_deeper_than(e, levels - 1);
      });
    case JsonValue::Kind::Object:
      if (levels == 0) return true;
      return std::ranges::any_of(value.as_object(), [&](const auto& member) {
        return nests_deeper_than(member.second, levels - 1);
      });
    default:
      return false;
  }
}

}  // namespace

// A record that the decoder could not read back must never be written: a
// single such value would make every later open of the file fail. So the
// encoder refuses non-finite components (JSON has no text for them) and
// metadata deeper than the decoder's budget allows.
std::expected<std::string, JsonError> to_vec(const Record& record) {
  const auto& vector = record.vector;
  const auto not_finite = std::ranges::find_if(
      vector, [](float component) { return !std::isfinite(component); });
  if (not_finite != vector.end()) {
    return std::unexpected(JsonError{
        "vector component " + std::to_string(not_finite - vector.begin()) +
        " is not a finite number"});
  }
  if (record.metadata &&
      nests_deeper_than(*record.metadata, kMaxStoredMetadataDepth)) {
    return std::unexpected(JsonError{
        "metadata nests more than 126 levels of arrays and objects"});
  }

  std::string out;
  out.reserve(128 + record.id.size() + vector.size() * 12);
  out += "{\"id\":";
  append_json_string(record.id, out);
  out += ",\"vector\":[";
  // Digits go straight into the buffer; each component with its comma
  // takes at most kMaxNumberText + 1 bytes.
  const std::size_t start = out.size();
  out.resize_and_overwrite(
      start + vector.size() * (kMaxNumberText + 1),
      [&](char* buffer, std::size_t) {
        char* p = buffer + start;
        for (std::size_t i = 0; i < vector.size(); ++i) {
          if (i != 0) *p++ = ',';
          p = write_float32(vector[i], p);
        }
        return static_cast<std::size_t>(p - buffer);
      });
  out += "],\"metadata\":";
  if (record.metadata) {
    append_json(*record.metadata, out);
  } else {
    out += "null";
  }
  out += ",\"timestamp\":";
  if (record.timestamp) {
    char digits[kMaxNumberText];
    out.append(digits,
               std::to_chars(digits, digits + sizeof digits, *record.timestamp)
                   .ptr);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

}  // namespace tamsorn
