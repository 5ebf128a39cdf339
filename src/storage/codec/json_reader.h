#ifndef TAMSORN_STORAGE_CODEC_JSON_READER_H_
#define TAMSORN_STORAGE_CODEC_JSON_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "storage/codec/json_error.h"
#include "storage/codec/json_value.h"

namespace tamsorn {

// A JSON number as written: the kind decides how it is kept and reported.
struct JsonNumber {
  JsonValue::Kind kind = JsonValue::Kind::Unsigned;  // or Negative, Float
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;

  float to_float() const;
  JsonValue to_value() const;
  // As the messages about values name it: "integer `-1`", "floating point
  // `1.5`".
  std::string describe() const;
};

// A cursor over JSON text shared by the metadata parser and the record
// decoder, so that both give the same messages at the same positions.
//
// Every reading step returns false on failure, after recording the first
// failure, which error() then hands out; a caller stops at the first false.
// Bytes are never read past the end, and nesting is bounded by a budget of
// 128 levels (the 128th opening bracket fails), except where a value is
// skipped, which needs no stack.
class JsonReader {
 public:
  static constexpr int kEnd = -1;  // the byte "after" the last

  explicit JsonReader(std::string_view text) : text_(text) {}

  // Skips JSON whitespace; returns the next byte (not consumed) or kEnd.
  int skip_whitespace();
  void advance() { ++pos_; }

  // Fails with `message` positioned just after the next byte (its end when
  // there is none): the position of the syntax messages.
  bool fail_after_next(std::string message);
  // Fails with `message` positioned after what has been consumed: the
  // position of the messages about values.
  bool fail_here(std::string message);
  const JsonError& error() const { return error_; }

  // Spends a level of the nesting budget for the bracket at the cursor.
  bool enter_nesting();
  void leave_nesting() { ++remaining_depth_; }

  // Array elements: called with `first` true before the first element and
  // with the cursor after the opening bracket. Sets `*more` and leaves the
  // cursor at the element's first byte, or at the closing bracket (not
  // consumed) when the array ends.
  bool next_element(bool* first, bool* more);
  // Object members: reads the next member name into `*name` and stops before
  // the colon; at the closing brace (not consumed) sets `*more` to false.
  bool next_member_name(bool* first, bool* more, std::string* name);
  bool expect_colon();

  // Values. read_value and skip_value skip whitespace before the value
  // themselves; the others expect the cursor at the value's first byte.
  bool read_value(JsonValue* value);  // spends the nesting budget
  bool skip_value();                  // spends nothing
  bool read_string(std::string* text);
  bool read_number(JsonNumber* number);
  // The elements of an array of numbers, each read as the nearest float
  // (JsonNumber::to_float), with the cursor after the opening bracket; leaves
  // it at the closing bracket. Any other kind of element is refused as
  // refuse_type("f32") refuses it.
  bool read_float_elements(std::pmr::vector<float>* values);
  // Consumes the value at the cursor when it is a scalar and fails with
  // "invalid type: <what it is>, expected <expected>".
  bool refuse_type(std::string_view expected);

  // After the value: only whitespace may follow.
  bool finish();

 private:
  bool read_literal(std::string_view rest);
  bool read_escape(std::string* text);
  bool read_hex_escape(std::uint32_t* unit);
  // Reads or skips one value; `value` null means skip.
  bool parse(JsonValue* value);

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = 128;
  JsonError error_;
};

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_CODEC_JSON_READER_H_
