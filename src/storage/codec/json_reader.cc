#include "storage/codec/json_reader.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "storage/codec/digit_word.h"
#include "storage/codec/json_writer.h"
#include "storage/codec/number_text.h"
#include "storage/codec/short_component.h"
#include "storage/codec/utf8.h"

namespace tamsorn {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::uint32_t code_point, std::string* out) {
  if (code_point < 0x80) {
    out->push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// When the eight bytes at `p` are all digits, sets `*value` to their
// number.
bool read_eight_digits(const char* p, std::uint64_t* value) {
  const std::uint64_t word = load_digit_word(p);
  if (leading_digit_count(word) != 8) return false;
  *value = leading_digits_value(word, 8);
  return true;
}

// Reads the numbers of an array from `p`, which is at an element, for as
// long as they are short components separated by bare commas, the
// encoder's compact form. Returns where it stopped: at the first element
// when it read none, which `*at_element` tells, and otherwise after the last
// number read, before whatever follows it (a number that it could not read
// included), which next_element then takes on. Values are gathered in a
// local batch so that the vector's bookkeeping is paid once per batch.
const char* read_compact_run(const char* p, const char* end,
                             std::pmr::vector<float>* values,
                             bool* at_element) {
  constexpr int kBatch = 64;
  float batch[kBatch];
  int count = 0;
  const char* last_read = nullptr;
  for (;;) {
    const char* after = read_short_component(p, end, &batch[count]);
    if (after == nullptr) break;
    last_read = after;
    if (++count == kBatch) {
      values->insert(values->end(), batch, batch + count);
      count = 0;
    }
    if (after == end || *after != ',') break;
    p = after + 1;
  }
  values->insert(values->end(), batch, batch + count);
  *at_element = last_read == nullptr;
  return *at_element ? p : last_read;
}

}  // namespace

float JsonNumber::to_float() const {
  switch (kind) {
    case JsonValue::Kind::Unsigned:
      return static_cast<float>(unsigned_value);
    case JsonValue::Kind::Negative:
      return static_cast<float>(negative_value);
    default:
      return narrow_to_float(float_value);
  }
}

std::string JsonNumber::describe() const {
  switch (kind) {
    case JsonValue::Kind::Unsigned:
      return "integer `" + std::to_string(unsigned_value) + "`";
    case JsonValue::Kind::Negative:
      return "integer `" + std::to_string(negative_value) + "`";
    default: {
      char text[kMaxNumberText];
      char* end = write_float64(float_value, text);
      return "floating point `" + std::string(text, end) + "`";
    }
  }
}

JsonValue JsonNumber::to_value() const {
  switch (kind) {
    case JsonValue::Kind::Unsigned:
      return JsonValue::unsigned_integer(unsigned_value);
    case JsonValue::Kind::Negative:
      return JsonValue::negative_integer(negative_value);
    default:
      return JsonValue::floating(float_value);
  }
}

int JsonReader::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      return static_cast<unsigned char>(c);
    }
    ++pos_;
  }
  return kEnd;
}

bool JsonReader::fail_after_next(std::string message) {
  pos_ = std::min(pos_ + 1, text_.size());
  return fail_here(std::move(message));
}

bool JsonReader::fail_here(std::string message) {
  // Lines and columns are only needed on failure, so they are counted here
  // rather than tracked on every byte.
  const std::string_view before = text_.substr(0, pos_);
  const std::size_t last_newline = before.rfind('\n');
  error_.message = std::move(message);
  error_.line = 1 + std::count(before.begin(), before.end(), '\n');
  error_.column =
      last_newline == std::string_view::npos ? pos_ : pos_ - last_newline - 1;
  return false;
}

bool JsonReader::enter_nesting() {
  if (--remaining_depth_ == 0) {
    return fail_after_next("recursion limit exceeded");
  }
  return true;
}

bool JsonReader::next_element(bool* first, bool* more) {
  int c = skip_whitespace();
  *more = true;
  if (c == ']') {
    *more = false;
    return true;
  }
  if (c == ',' && !*first) {
    advance();
    c = skip_whitespace();
    if (c == ']') return fail_after_next("trailing comma");
    if (c == kEnd) return fail_after_next("EOF while parsing a value");
    return true;
  }
  if (c == kEnd) return fail_after_next("EOF while parsing a list");
  if (!*first) return fail_after_next("expected `,` or `]`");
  *first = false;
  return true;
}

bool JsonReader::next_member_name(bool* first, bool* more, std::string* name) {
  int c = skip_whitespace();
  *more = true;
  if (c == '}') {
    *more = false;
    return true;
  }
  if (c == ',' && !*first) {
    advance();
    c = skip_whitespace();
    if (c == '}') return fail_after_next("trailing comma");
    if (c == kEnd) return fail_after_next("EOF while parsing a value");
  } else if (c == kEnd) {
    return fail_after_next("EOF while parsing an object");
  } else if (!*first) {
    return fail_after_next("expected `,` or `}`");
  }
  *first = false;
  if (c != '"') return fail_after_next("key must be a string");
  return read_string(name);
}

bool JsonReader::expect_colon() {
  const int c = skip_whitespace();
  if (c == ':') {
    advance();
    return true;
  }
  if (c == kEnd) return fail_after_next("EOF while parsing an object");
  return fail_after_next("expected `:`");
}

bool JsonReader::read_literal(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ == text_.size()) return fail_here("EOF while parsing a value");
    if (text_[pos_++] != expected) return fail_here("expected ident");
  }
  return true;
}

bool JsonReader::read_hex_escape(std::uint32_t* unit) {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_here("EOF while parsing a string");
  }
  *unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit_value(text_[pos_++]);
    if (digit < 0) return fail_here("invalid escape");
    *unit = (*unit << 4) | digit;
  }
  return true;
}

bool JsonReader::read_escape(std::string* text) {
  if (pos_ == text_.size()) return fail_here("EOF while parsing a string");
  switch (text_[pos_++]) {
    case '"':
      text->push_back('"');
      return true;
    case '\\':
      text->push_back('\\');
      return true;
    case '/':
      text->push_back('/');
      return true;
    case 'b':
      text->push_back('\b');
      return true;
    case 'f':
      text->push_back('\f');
      return true;
    case 'n':
      text->push_back('\n');
      return true;
    case 'r':
      text->push_back('\r');
      return true;
    case 't':
      text->push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return fail_here("invalid escape");
  }
  std::uint32_t unit;
  if (!read_hex_escape(&unit)) return false;
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    return fail_here("lone leading surrogate in hex escape");
  }
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    // A leading surrogate must be followed by the escape of a trailing one.
    for (char expected : {'\\', 'u'}) {
      if (pos_ == text_.size()) return fail_here("EOF while parsing a string");
      if (text_[pos_++] != expected) {
        return fail_here("unexpected end of hex escape");
      }
    }
    std::uint32_t trailing;
    if (!read_hex_escape(&trailing)) return false;
    if (trailing < 0xDC00 || trailing > 0xDFFF) {
      return fail_here("lone leading surrogate in hex escape");
    }
    unit = 0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00);
  }
  append_utf8(unit, text);
  return true;
}

bool JsonReader::read_string(std::string* text) {
  advance();  // the opening quote
  text->clear();
  for (;;) {
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    text->append(text_.data() + start, pos_ - start);
    if (pos_ == text_.size()) return fail_here("EOF while parsing a string");
    const char c = text_[pos_++];
    if (c == '"') break;
    if (c != '\\') {
      return fail_here(
          "control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (!read_escape(text)) return false;
  }
  // Escapes always give valid UTF-8, so checking the result checks the raw
  // bytes; like the other string messages it is reported where the string
  // was read to, just after its closing quote.
  if (!is_valid_utf8(*text)) return fail_here("invalid unicode code point");
  return true;
}

bool JsonReader::read_number(JsonNumber* number) {
  // One pass checks the syntax and gathers what conversion needs.
  DecimalNumber decimal;
  const std::size_t start = pos_;
  decimal.negative = text_[pos_] == '-';
  if (decimal.negative) advance();
  auto peek = [this] {
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEnd;
  };
  // Takes a run of digits; the first 19 of the number are accumulated, the
  // rest only counted. Eight digits at a time where the text has them.
  auto take_digits = [&] {
    const char* const first = text_.data() + pos_;
    const char* const end = text_.data() + text_.size();
    const char* p = first;
    std::uint64_t accumulated = decimal.leading_digits;
    const char* const exact_end =
        p + std::min<std::int64_t>(
                end - p, 19 - std::min<std::int64_t>(decimal.digit_count, 19));
    std::uint64_t eight;
    while (exact_end - p >= 8 && read_eight_digits(p, &eight)) {
      accumulated = accumulated * 100'000'000 + eight;
      p += 8;
    }
    for (; p < exact_end; ++p) {
      const unsigned digit = static_cast<unsigned char>(*p) - '0';
      if (digit > 9) break;
      accumulated = accumulated * 10 + digit;
    }
    if (p == exact_end) {
      while (p < end && is_digit(static_cast<unsigned char>(*p))) ++p;
    }
    decimal.leading_digits = accumulated;
    const std::int64_t taken = p - first;
    decimal.digit_count += taken;
    pos_ += taken;
    return taken;
  };
  // Integer part: one zero, or digits without a leading zero.
  if (pos_ == text_.size()) return fail_here("EOF while parsing a value");
  const int lead = peek();
  if (lead == '0') {
    take_digits();
    if (decimal.digit_count > 1) {
      pos_ = start + decimal.negative + 1;
      return fail_after_next("invalid number");
    }
  } else if (is_digit(lead)) {
    take_digits();
  } else {
    advance();
    return fail_here("invalid number");
  }
  bool integer = true;
  if (peek() == '.') {
    integer = false;
    advance();
    decimal.fraction_digits = take_digits();
    if (decimal.fraction_digits == 0) {
      return fail_after_next(peek() == kEnd ? "EOF while parsing a value"
                                            : "invalid number");
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    integer = false;
    advance();
    bool negative_exponent = false;
    if (peek() == '+' || peek() == '-') {
      negative_exponent = peek() == '-';
      advance();
    }
    if (pos_ == text_.size()) return fail_here("EOF while parsing a value");
    if (!is_digit(peek())) {
      advance();
      return fail_here("invalid number");
    }
    for (int c = peek(); is_digit(c); c = peek()) {
      if (decimal.exponent < 1'000'000'000) {
        decimal.exponent = decimal.exponent * 10 + (c - '0');
      }
      advance();
    }
    if (negative_exponent) decimal.exponent = -decimal.exponent;
  }
  decimal.text = text_.substr(start, pos_ - start);

  if (integer) {
    // Integers are kept exactly while they fit one of the two integer kinds.
    std::uint64_t magnitude = decimal.leading_digits;
    bool fits = decimal.digit_count <= 19;
    if (decimal.digit_count == 20) {
      const unsigned last = decimal.text.back() - '0';
      fits = magnitude <= (UINT64_MAX - last) / 10;
      magnitude = magnitude * 10 + last;
    }
    if (fits && !decimal.negative) {
      number->kind = JsonValue::Kind::Unsigned;
      number->unsigned_value = magnitude;
      return true;
    }
    // -0 is a float (minus zero), as is anything below the signed range.
    if (fits && magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
      number->kind = JsonValue::Kind::Negative;
      number->negative_value = static_cast<std::int64_t>(0 - magnitude);
      return true;
    }
  }
  const std::optional<double> value = read_double(decimal);
  if (!value) return fail_here("number out of range");
  number->kind = JsonValue::Kind::Float;
  number->float_value = *value;
  return true;
}

bool JsonReader::read_float_elements(std::pmr::vector<float>* values) {
  const char* const begin = text_.data();
  bool first = true;
  bool more;
  for (;;) {
    if (!next_element(&first, &more)) return false;
    if (!more) return true;
    bool at_element;
    pos_ = read_compact_run(begin + pos_, begin + text_.size(), values,
                            &at_element) -
           begin;
    if (at_element) {
      // Whatever the fast path leaves, the general path reads or refuses.
      const char c = text_[pos_];
      if (c != '-' && !is_digit(c)) return refuse_type("f32");
      JsonNumber number;
      if (!read_number(&number)) return false;
      values->push_back(number.to_float());
    }
  }
}

bool JsonReader::refuse_type(std::string_view expected) {
  std::string what;
  switch (const int c = skip_whitespace()) {
    case 'n':
      advance();
      if (!read_literal("ull")) return false;
      what = "null";
      break;
    case 't':
    case 'f':
      advance();
      if (!read_literal(c == 't' ? "rue" : "alse")) return false;
      what = c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    case '"': {
      std::string text;
      if (!read_string(&text)) return false;
      what = "string " + quote_for_message(text);
      break;
    }
    case '[':
      what = "sequence";
      break;
    case '{':
      what = "map";
      break;
    default: {
      if (c != '-' && !is_digit(c)) return fail_after_next("expected value");
      JsonNumber number;
      if (!read_number(&number)) return false;
      what = number.describe();
    }
  }
  return fail_here("invalid type: " + what + ", expected " +
                   std::string(expected));
}

bool JsonReader::read_value(JsonValue* value) { return parse(value); }

bool JsonReader::skip_value() { return parse(nullptr); }

bool JsonReader::parse(JsonValue* out) {
  const bool keep = out != nullptr;
  // The open arrays and objects, innermost last: their kind ('[' or '{')
  // always, and what they hold so far only when the value is kept (then the
  // nesting budget bounds how many there are).
  struct Container {
    JsonValue::Array elements;
    JsonValue::Object members;
    std::string name;  // of the member whose value is being read
  };
  std::string kinds;
  std::vector<Container> containers;
  std::string skipped;  // strings and names read only to be checked
  JsonValue value;
  for (;;) {
    const int c = skip_whitespace();
    bool opened = false;
    switch (c) {
      case kEnd:
        return fail_after_next("EOF while parsing a value");
      case '[':
      case '{':
        if (keep && !enter_nesting()) return false;
        advance();
        kinds.push_back(static_cast<char>(c));
        if (keep) containers.emplace_back();
        opened = true;
        break;
      case 'n':
        advance();
        if (!read_literal("ull")) return false;
        value = JsonValue();
        break;
      case 't':
      case 'f':
        advance();
        if (!read_literal(c == 't' ? "rue" : "alse")) return false;
        value = JsonValue::boolean(c == 't');
        break;
      case '"': {
        if (!read_string(&skipped)) return false;
        if (keep) value = JsonValue::string(std::move(skipped));
        break;
      }
      default: {
        if (c != '-' && !is_digit(c)) return fail_after_next("expected value");
        JsonNumber number;
        if (!read_number(&number)) return false;
        if (keep) value = number.to_value();
      }
    }
    // Hand the value to the container around it, then close every container
    // that ends here, until one has more to read or none is left.
    for (;;) {
      if (kinds.empty()) {
        if (keep) *out = std::move(value);
        return true;
      }
      const bool object = kinds.back() == '{';
      Container* top = keep ? &containers.back() : nullptr;
      if (keep && !opened) {
        if (object) {
          top->members.emplace_back(std::move(top->name), std::move(value));
        } else {
          top->elements.push_back(std::move(value));
        }
      }
      bool first = opened;
      opened = false;
      bool more;
      if (object) {
        std::string* name = keep ? &top->name : &skipped;
        if (!next_member_name(&first, &more, name)) return false;
        if (more && !expect_colon()) return false;
      } else if (!next_element(&first, &more)) {
        return false;
      }
      if (more) break;
      advance();  // the closing bracket or brace
      kinds.pop_back();
      if (keep) {
        leave_nesting();
        value = object ? JsonValue::object(std::move(top->members))
                       : JsonValue::array(std::move(top->elements));
        containers.pop_back();
      }
    }
  }
}

bool JsonReader::finish() {
  if (skip_whitespace() != kEnd) return fail_after_next("trailing characters");
  return true;
}

}  // namespace tamsorn
