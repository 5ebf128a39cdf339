/*
 * Turns a JsonValue into compact JSON text, and quotes strings for the decoder's messages.
 * append_value recurses through arrays and objects with no whitespace, writing object members in
 * the order JsonValue keeps them (ascending keys), so the text depends only on the value. Strings
 * are escaped through the kEscapes table, integers go through std::to_chars and floats through
 * write_float64. quote_for_message has its own escaping, meant only for display.
 */
#include "storage/codec/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "storage/codec/json.h"
#include "storage/codec/number_text.h"

namespace tamsorn {
namespace {

// For each byte, the letter of its two-character escape, 'u' for the
// \u00XX form, or 0 when the byte is written as it is.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

template <typename Integer>
void append_integer(Integer value, std::string& out) {
  char text[kMaxNumberText];
  // The ptr from to_chars marks the end of the digits written, so only those are appended.
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void append_value(const JsonValue& value, std::string& out) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      out += "null";
      return;
    case JsonValue::Kind::Bool:
      out += value.as_bool() ? "true" : "false";
      return;
    case JsonValue::Kind::Unsigned:
      append_integer(value.as_unsigned(), out);
      return;
    case JsonValue::Kind::Negative:
      append_integer(value.as_negative(), out);
      return;
    case JsonValue::Kind::Float: {
      // Parsed values are always finite; one built otherwise has no JSON
      // number, and null keeps the text well formed.
      const double number = value.as_float();
      if (!std::isfinite(number)) {
        out += "null";
      } else {
        char text[kMaxNumberText];
        out.append(text, write_float64(number, text));
      }
      return;
    }
    case JsonValue::Kind::String:
      append_json_string(value.as_string(), out);
      return;
    case JsonValue::Kind::Array: {
      out += '[';
      bool first = true;
      for (const JsonValue& element : value.as_array()) {
        // A comma goes before every element but the first, so there is no trailing comma, and an
        // empty array gives "[]".
        if (!first) out += ',';
        first = false;
        append_value(element, out);
      }
      out += ']';
      return;
    }
    case JsonValue::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out += ',';
        first = false;
        append_json_string(key, out);
        out += ':';
        append_value(member, out);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void append_json_string(std::string_view text, std::string& out) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const char escape = kEscapes[byte];
    if (escape == 0) continue;
    // Bytes needing no escape are appended in runs; each escape first flushes the run before it.
    // For "a\nb": "a", then \n, then "b" after the loop.
    out.append(text.data() + run, i - run);
    run = i + 1;
    out += '\\';
    out += escape;
    if (escape == 'u') {
      out += "00";
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xF];
    }
  }
  // The tail after the last escape; with no escapes the whole text goes in this one append.
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // 0x100 lies outside any byte, so it marks that no control character was found.
    std::uint32_t control = 0x100;  // none
    switch (byte) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        if (byte < 0x20 || byte == 0x7F) control = byte;
        // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
        if (byte == 0xC2 && i + 1 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          control = static_cast<unsigned char>(text[++i]);
        }
    }
    if (control == 0x100) {
      out += static_cast<char>(byte);
      continue;
    }
    out += "\\u{";
    if (control >= 0x10) out += kHexDigits[control >> 4];
    out += kHexDigits[control & 0xF];
    out += '}';
  }
  out += '"';
  return out;
}

void append_json(const JsonValue& value, std::string& out) {
  append_value(value, out);
}

std::string to_json_text(const JsonValue& value) {
  std::string out;
  append_json(value, out);
  return out;
}

}  // namespace tamsorn
