#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "storage/codec/json.h"
#include "storage/codec/json_writer.h"
#include "storage/codec/number_text.h"
#include "storage/record.h"
#include "storage/codec/utf8.h"

namespace tamsorn {
namespace {

// The decoder spends one level of its budget of 128 on the record's own
// brackets and fails on entering the 128th, so metadata can nest 126 levels.
constexpr int kMaxStoredMetadataDepth = 126;

// Why `value` could not be read back as the same metadata, or nullptr:
// nesting more than `levels` arrays and objects, text that is not UTF-8, or
// a number that is not finite. The recursion goes at most one level deeper
// than `levels`, however deep the value is.
const char* unstorable(const JsonValue& value, int levels) {
  constexpr const char* kTooDeep =
      "metadata nests more than 126 levels of arrays and objects";
  switch (value.kind()) {
    case JsonValue::Kind::Float:
      // The compact text would turn it into null.
      if (std::isfinite(value.as_float())) return nullptr;
      return "metadata holds a number that is not finite";
    case JsonValue::Kind::String:
      if (is_valid_utf8(value.as_string())) return nullptr;
      return "metadata holds text that is not valid UTF-8";
    case JsonValue::Kind::Array:
      if (levels == 0) return kTooDeep;
      for (const JsonValue& element : value.as_array()) {
        if (const char* why = unstorable(element, levels - 1)) return why;
      }
      return nullptr;
    case JsonValue::Kind::Object:
      if (levels == 0) return kTooDeep;
      for (const auto& [key, member] : value.as_object()) {
        if (!is_valid_utf8(key)) {
          return "metadata holds text that is not valid UTF-8";
        }
        if (const char* why = unstorable(member, levels - 1)) return why;
      }
      return nullptr;
    default:
      return nullptr;
  }
}

// Why `record` could not be read back, or nothing when it can be stored.
std::optional<std::string> refusal(const Record& record) {
  if (!is_valid_utf8(record.id)) return "id is not valid UTF-8";
  const auto& vector = record.vector;
  const auto not_finite = std::ranges::find_if(
      vector, [](float component) { return !std::isfinite(component); });
  if (not_finite != vector.end()) {
    return "vector component " + std::to_string(not_finite - vector.begin()) +
           " is not a finite number";
  }
  if (record.metadata) {
    if (const char* why =
            unstorable(*record.metadata, kMaxStoredMetadataDepth)) {
      return why;
    }
  }
  return std::nullopt;
}

}  // namespace

// A record that the decoder could not read back must never be written: a
// single such value would make every later open of the file fail. So the
// encoder refuses what JSON cannot carry (a number that is not finite, text
// that is not UTF-8) and metadata deeper than the decoder's budget.
std::expected<std::string, JsonError> to_vec(const Record& record) {
  if (auto why = refusal(record)) return std::unexpected(JsonError{*why});
  const auto& vector = record.vector;

  std::string out;
  // One allocation for all but the metadata's text: the components are
  // written into room for the longest text of each.
  out.reserve(128 + record.id.size() + vector.size() * (kMaxNumberText + 1));
  out += "{\"id\":";
  append_json_string(record.id, out);
  out += ",\"vector\":[";
  // Digits go straight into the buffer; each component with its comma
  // takes at most kMaxNumberText + 1 bytes.
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + vector.size() * (kMaxNumberText + 1),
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
    out.append(
        digits,
        std::to_chars(digits, digits + sizeof digits, *record.timestamp).ptr);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

}  // namespace tamsorn
