#ifndef TAMSORN_STORAGE_CODEC_JSON_VALUE_H_
#define TAMSORN_STORAGE_CODEC_JSON_VALUE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tamsorn {

// One JSON value: the metadata of a record and the value of a search filter.
//
// Numbers keep the kind they were written in (unsigned integer, negative
// integer, float), and equality compares the kind first, so 1 and 1.0 differ.
// Object members stand in ascending byte order of their keys, each key once;
// that order is what makes the compact text of a value canonical.
class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;

  enum class Kind : std::uint8_t {
    Null, Bool, Unsigned, Negative, Float, String, Array, Object,
  };

  JsonValue() = default;  // null
  static JsonValue boolean(bool value);
  static JsonValue unsigned_integer(std::uint64_t value);
  static JsonValue negative_integer(std::int64_t value);  // value < 0
  static JsonValue floating(double value);                // finite
  static JsonValue string(std::string value);
  static JsonValue array(Array elements);
  // Sorts the members by key bytes; a key given twice keeps its last value.
  static JsonValue object(Object members);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  bool as_bool() const { return std::get<bool>(value_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(value_); }
  std::int64_t as_negative() const { return std::get<std::int64_t>(value_); }
  double as_float() const { return std::get<double>(value_); }
  const std::string& as_string() const { return std::get<std::string>(value_); }
  const Array& as_array() const { return std::get<Array>(value_); }
  const Object& as_object() const { return std::get<Object>(value_); }

  // The value of the member `key` when this is an object holding it; null
  // pointer otherwise (other kinds have no members).
  const JsonValue* find(std::string_view key) const;

  friend bool operator==(const JsonValue& a, const JsonValue& b) = default;

 private:
  // Alternative order matches Kind.
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double,
               std::string, Array, Object>
      value_;
};

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_CODEC_JSON_VALUE_H_
