/*
 * Decodes one stored record from JSON text into a Record. RecordReader wraps a JsonReader and
 * accepts two forms: an object whose members are matched by name, or an array of exactly four
 * elements in the order id, vector, metadata, timestamp. Both forms hand each value to read_field.
 * Vector components go into the record itself, or are appended to a buffer the caller passes in.
 * from_slice trims that buffer back to its earlier size on failure, so a bad record leaves no
 * stray components in it.
 */
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

#include "storage/codec/json_reader.h"
#include "storage/record.h"

namespace tamsorn {
namespace {

// The values of Id through Timestamp (0 to 3) are used as indexes into kFieldNames and seen, and
// as array positions, so Other must stay last.
enum class Field { Id, Vector, Metadata, Timestamp, Other };

constexpr const char* kFieldNames[] = {"id", "vector", "metadata", "timestamp"};

Field field_named(std::string_view name) {
  // A linear scan over the four known names; any other name gives Other, and its value is then
  // skipped.
  for (int i = 0; i < 4; ++i) {
    if (name == kFieldNames[i]) return static_cast<Field>(i);
  }
  return Field::Other;
}

// Reads one stored record, member by member, into a Record.
class RecordReader {
 public:
  // With `components`, the vector's components are appended there and the
  // record's own vector stays empty.
  RecordReader(std::string_view bytes, std::pmr::vector<float>* components)
      : reader_(bytes), components_(components) {}

  bool read(Record* record);
  const JsonError& error() const { return reader_.error(); }

 private:
  bool read_members(Record* record);
  bool read_elements(Record* record);
  bool read_field(Field field, Record* record);
  bool read_id(std::string* id);
  bool read_vector(std::vector<float>* vector);
  bool read_metadata(std::optional<JsonValue>* metadata);
  bool read_timestamp(std::optional<std::uint64_t>* timestamp);

  JsonReader reader_;
  std::pmr::vector<float>* components_;
};

bool RecordReader::read(Record* record) {
  const int c = reader_.skip_whitespace();
  if (c == JsonReader::kEnd) {
    return reader_.fail_after_next("EOF while parsing a value");
  }
  if (c != '{' && c != '[') return reader_.refuse_type("struct Record");
  if (!reader_.enter_nesting()) return false;
  reader_.advance();
  // The opening bracket already read picks the form: '{' for named members, '[' for positional
  // elements.
  if (!(c == '{' ? read_members(record) : read_elements(record))) {
    return false;
  }
  return reader_.finish();
}

bool RecordReader::read_members(Record* record) {
  // Indexed by Field value. Only the four known names are tracked, so an unknown name may repeat
  // without failing.
  bool seen[4] = {};
  bool first = true;
  bool more;
  std::string name;
  for (;;) {
    if (!reader_.next_member_name(&first, &more, &name)) return false;
    if (!more) break;
    const Field field = field_named(name);
    if (field != Field::Other) {
      bool& was_seen = seen[static_cast<int>(field)];
      if (was_seen) {
        // Moves past any whitespace before the failure is reported, so the error points past the
        // name.
        reader_.skip_whitespace();
        return reader_.fail_here("duplicate field `" + name + "`");
      }
      was_seen = true;
    }
    if (!reader_.expect_colon() || !read_field(field, record)) return false;
  }
  reader_.advance();  // '}'
  reader_.leave_nesting();
  // Checked only after the closing brace. Metadata and timestamp may be absent, and then keep the
  // Record's defaults.
  for (Field required : {Field::Id, Field::Vector}) {
    if (!seen[static_cast<int>(required)]) {
      return reader_.fail_here(std::string("missing field `") +
                               kFieldNames[static_cast<int>(required)] + "`");
    }
  }
  return true;
}

bool RecordReader::read_elements(Record* record) {
  bool first = true;
  bool more;
  // Element number count is read as Field(count). An array closing early fails with its length,
  // for example "invalid length 2" for two elements.
  for (int count = 0; count < 4; ++count) {
    if (!reader_.next_element(&first, &more)) return false;
    if (!more) {
      reader_.advance();  // ']'
      return reader_.fail_here("invalid length " + std::to_string(count) +
                               ", expected struct Record with 4 elements");
    }
    if (!read_field(static_cast<Field>(count), record)) return false;
  }
  int c = reader_.skip_whitespace();
  if (c == ']') {
    reader_.advance();
    reader_.leave_nesting();
    return true;
  }
  if (c == JsonReader::kEnd) {
    return reader_.fail_after_next("EOF while parsing a list");
  }
  // A comma followed by ']' is reported as a trailing comma; a fifth element is reported as
  // trailing characters.
  if (c == ',') {
    reader_.advance();
    if (reader_.skip_whitespace() == ']') {
      return reader_.fail_after_next("trailing comma");
    }
  }
  return reader_.fail_after_next("trailing characters");
}

bool RecordReader::read_field(Field field, Record* record) {
  switch (field) {
    case Field::Id:
      return read_id(&record->id);
    case Field::Vector:
      return read_vector(&record->vector);
    case Field::Metadata:
      return read_metadata(&record->metadata);
    case Field::Timestamp:
      return read_timestamp(&record->timestamp);
    case Field::Other:
      break;
  }
  return reader_.skip_value();
}

bool RecordReader::read_id(std::string* id) {
  const int c = reader_.skip_whitespace();
  if (c == JsonReader::kEnd) {
    return reader_.fail_after_next("EOF while parsing a value");
  }
  if (c != '"') return reader_.refuse_type("a string");
  return reader_.read_string(id);
}

bool RecordReader::read_vector(std::vector<float>* vector) {
  const int c = reader_.skip_whitespace();
  if (c == JsonReader::kEnd) {
    return reader_.fail_after_next("EOF while parsing a value");
  }
  if (c != '[') return reader_.refuse_type("a sequence");
  if (!reader_.enter_nesting()) return false;
  reader_.advance();
  bool read;
  // With a shared buffer, the components are appended there and record->vector is left untouched.
  if (components_ != nullptr) {
    read = reader_.read_float_elements(components_);
  } else {
    // Read into room kept by the thread from record to record, then copied
    // into a vector of exactly its size (records stay in memory for as long
    // as the file is open): cheaper than counting the elements first.
    thread_local std::pmr::vector<float> scratch;
    scratch.clear();
    read = reader_.read_float_elements(&scratch);
    if (read) vector->assign(scratch.begin(), scratch.end());
    // The room of a rare huge vector, read or not, is not kept.
    constexpr std::size_t kKeptRoom = std::size_t{1} << 16;
    // Above 65536 floats, the scratch vector is replaced by an empty one so its memory is
    // released.
    if (scratch.capacity() > kKeptRoom) scratch = std::pmr::vector<float>();
  }
  if (!read) return false;
  reader_.advance();  // ']'
  reader_.leave_nesting();
  return true;
}

bool RecordReader::read_metadata(std::optional<JsonValue>* metadata) {
  JsonValue value;
  if (!reader_.read_value(&value)) return false;
  // Null is how absent metadata is written, so it reads back as absent.
  if (value.is_null()) {
    metadata->reset();
  } else {
    *metadata = std::move(value);
  }
  return true;
}

bool RecordReader::read_timestamp(std::optional<std::uint64_t>* timestamp) {
  const int c = reader_.skip_whitespace();
  if (c == JsonReader::kEnd) {
    return reader_.fail_after_next("EOF while parsing a value");
  }
  // 'n' can only begin null; read_value still checks the whole literal before the timestamp is
  // reset.
  if (c == 'n') {
    JsonValue null;
    if (!reader_.read_value(&null)) return false;
    timestamp->reset();
    return true;
  }
  if (c != '-' && (c < '0' || c > '9')) return reader_.refuse_type("u64");
  JsonNumber number;
  if (!reader_.read_number(&number)) return false;
  // Only a non-negative integer is accepted. A negative integer fails as an invalid value, and any
  // other number, such as 1.5, fails as an invalid type.
  switch (number.kind) {
    case JsonValue::Kind::Unsigned:
      *timestamp = number.unsigned_value;
      return true;
    case JsonValue::Kind::Negative:
      return reader_.fail_here("invalid value: " + number.describe() +
                               ", expected u64");
    default:
      return reader_.fail_here("invalid type: " + number.describe() +
                               ", expected u64");
  }
}

}  // namespace

std::expected<Record, JsonError> from_slice(
    std::string_view bytes, std::pmr::vector<float>* components) {
  Record record;
  RecordReader reader(bytes, components);
  // Remembers the buffer's size before reading. For example, with 300 components already present,
  // a record that appends 40 and then fails is cut back to 300.
  const std::size_t kept = components != nullptr ? components->size() : 0;
  if (!reader.read(&record)) {
    if (components != nullptr) components->resize(kept);
    return std::unexpected(reader.error());
  }
  return record;
}

std::expected<Record, JsonError> from_slice(std::string_view bytes) {
  return from_slice(bytes, nullptr);
}

}  // namespace tamsorn
