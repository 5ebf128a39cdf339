// The vector's fast path against the general number reader: the same float
// bit for bit for every number it takes, and the same message at the same
// position for every text that fails.

#include "storage/codec/short_component.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "storage/codec/json_reader.h"
#include "storage/codec/number_text.h"
#include "storage/record.h"

namespace tamsorn {
namespace {

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

std::string outcome(std::string_view bytes) {
  auto record = from_slice(bytes);
  return record ? "decoded" : record.error().to_string();
}

// The general path: the number read by the JSON reader, then taken as a
// vector component takes it.
std::optional<float> general_component(std::string_view text) {
  JsonReader reader(text);
  JsonNumber number;
  if (!reader.read_number(&number) || !reader.finish()) return std::nullopt;
  return number.to_float();
}

// A reference that shares no code with either: the standard library's
// correctly rounded reading, as an integer of its kind or as a double, then
// narrowed. Nothing for numbers beyond the double range either way.
std::optional<float> reference_component(std::string_view text) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos && text != "-0") {
    std::uint64_t magnitude;
    const bool negative = text.front() == '-';
    if (std::from_chars(first + negative, last, magnitude).ec == std::errc() &&
        (!negative || magnitude <= std::uint64_t{1} << 63)) {
      return negative
                 ? static_cast<float>(static_cast<std::int64_t>(0 - magnitude))
                 : static_cast<float>(magnitude);
    }
  }
  double value = 0;
  if (std::from_chars(first, last, value).ec != std::errc()) {
    return std::nullopt;
  }
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  // Beyond the float range a cast is undefined; the general path's own
  // narrowing is tested on its own.
  if (std::fabs(value) > kFloatMax) return std::nullopt;
  return static_cast<float>(value);
}

// The fast path over `text` as it stands in a stored vector, followed by a
// comma and more bytes, which it needs to read a word at a time. The end of
// the number is returned as an offset, or nullopt when declined.
std::optional<std::size_t> fast_component(const std::string& text,
                                          float* value) {
  const std::string stored = text + ",0]," + std::string(16, ' ');
  const char* end =
      read_short_component(stored.data(), stored.data() + stored.size(), value);
  if (end == nullptr) return std::nullopt;
  return end - stored.data();
}

// Checks one number text: the fast path either declines it or gives the
// general path's float and reads all of it; through a whole record, in the
// compact form and between spaces, the decoder gives that float too.
void expect_same_component(const std::string& text) {
  SCOPED_TRACE("text: " + text);
  const std::optional<float> general = general_component(text);
  float fast;
  if (const std::optional<std::size_t> end = fast_component(text, &fast)) {
    ASSERT_TRUE(general.has_value());
    EXPECT_EQ(*end, text.size());
    EXPECT_EQ(bits(fast), bits(*general));
  }
  if (!general) return;
  if (const std::optional<float> reference = reference_component(text)) {
    EXPECT_EQ(bits(*general), bits(*reference));
  }
  // The members after the vector give the last element room to be read
  // by words too.
  for (const std::string& vector :
       {"[" + text + "," + text + "]", "[ " + text + " , " + text + " ]"}) {
    auto record = from_slice(R"({"id":"","vector":)" + vector +
                             R"(,"metadata":null,"timestamp":null})");
    ASSERT_TRUE(record) << record.error().to_string();
    ASSERT_EQ(record->vector.size(), 2u);
    EXPECT_EQ(bits(record->vector[0]), bits(*general)) << vector;
    EXPECT_EQ(bits(record->vector[1]), bits(*general)) << vector;
  }
}

// The exact decimal digits of `value` (finite, positive), and the decimal
// exponent of the first: printf writes exact expansions on request.
std::pair<std::string, int> exact_digits(double value) {
  char text[1100];
  std::snprintf(text, sizeof text, "%.1000e", value);
  std::string_view all(text);
  const std::size_t e = all.find('e');
  std::string digits;
  for (char c : all.substr(0, e)) {
    if (c != '.') digits += c;
  }
  digits.erase(digits.find_last_not_of('0') + 1);
  int exponent = 0;
  std::from_chars(text + e + (text[e + 1] == '+' ? 2 : 1), text + all.size(),
                  exponent);
  return {digits, exponent};
}

// `digits` (d1 d2 ... dn, decimal exponent `exponent` for d1) laid out in
// one of several ways that a writer might choose.
std::string lay_out(const std::string& digits, int exponent, int layout) {
  switch (layout) {
    case 0:  // d1.d2...dn e E
      return digits.substr(0, 1) + "." +
             (digits.size() > 1 ? digits.substr(1) : "0") + "e" +
             std::to_string(exponent);
    case 1:  // all digits as an integer, then the exponent
      return digits + "e" +
             std::to_string(exponent - static_cast<int>(digits.size()) + 1);
    default: {  // fixed notation
      if (exponent < 0) {
        return "0." + std::string(-exponent - 1, '0') + digits;
      }
      std::string whole =
          digits.substr(0, std::min<std::size_t>(digits.size(), exponent + 1));
      whole += std::string(exponent + 1 - whole.size(), '0');
      const std::string rest =
          digits.size() > whole.size() ? digits.substr(whole.size()) : "0";
      return whole + "." + rest;
    }
  }
}

// Adds one unit in the last place to a string of decimal digits.
std::string increment(std::string digits) {
  int i = static_cast<int>(digits.size()) - 1;
  for (; i >= 0 && digits[i] == '9'; --i) digits[i] = '0';
  if (i < 0) return "1" + digits;
  ++digits[i];
  return digits;
}

// What the fast path takes: the shapes of stored components; everything
// else is left to the general path.
TEST(ShortComponentTest, TakesTheStoredShapesAndLeavesTheRest) {
  struct Case {
    const char* text;
    bool taken;
  };
  for (const Case& c : {Case{"0", true},
                        Case{"-0", true},
                        Case{"7", true},
                        Case{"123456", true},
                        Case{"-0.0", true},
                        Case{"0.336", true},
                        Case{"-2.243", true},
                        Case{"123456.7", true},
                        Case{"-0.0123456789", true},
                        Case{"1.2345678901234", true},
                        Case{"0.0000012345678", true},
                        Case{"1234567", false},
                        Case{"1234567.5", false},
                        Case{"0.00000012345678", false},
                        Case{"1e5", false},
                        Case{"1.5e-7", false},
                        Case{"1.5E3", false},
                        Case{"01", false},
                        Case{"1.", false},
                        Case{"-", false},
                        Case{".5", false},
                        Case{"1.5.", false},
                        Case{"--1", false}}) {
    float value;
    EXPECT_EQ(fast_component(c.text, &value).has_value(), c.taken) << c.text;
  }
}

TEST(ShortComponentTest, ReadsEdgeCasesAsTheGeneralPathDoes) {
  for (const char* text :
       {// Signs and zeros.
        "0", "-0", "0.0", "-0.0", "0e0", "-0e-5", "0.000", "-0.000000",
        // The shapes of the word path and just beyond: a point at each
        // place, seven and eight bytes, a number that ends the text.
        "1", "12", "123456", "1234567", "12345678", "1.5", "-1.5", "0.336",
        "-2.243", "123456.7", "1234567.8", "0.1234567", "12.34567", "-0.01",
        "9.9",
        // 17 to 19 significant digits and the largest exact significand.
        "0.12345678901234567", "1234567890.123456789", "9007199254740992e-22",
        "9007199254740993e-22", "9007199254740992", "9007199254740993",
        "0.9007199254740993",
        // Scales at the bounds of exactness.
        "1e22", "1e23", "1e-22", "1e-23", "5.5e21", "5.5e22", "1.5e-21",
        "123e20", "123e-25", "1E5", "1e+05", "1e-05", "1e-0000005",
        // Integers at the bounds of their kinds.
        "16777217", "-16777217", "16777219", "9223372036854775807",
        "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
        "18446744073709551615", "18446744073709551616", "9999999999999999999",
        "-9999999999999999999", "99999999999999999999",
        // Float ties: halfway between two floats, and beside halfway.
        "16777217.0", "1.6777217e7", "8388608.5", "8388609.5",
        "0.500000029802322387695312", "0.50000002980232238769531",
        "0.50000002980232238769532",
        // Subnormal, underflowing and overflowing floats.
        "1e-45", "7e-46", "1.4e-45", "1e-38", "1.1754942e-38", "1e-50",
        "-1e-400", "3.4028235e38", "3.4028236e38", "3.40282357e38", "1e39",
        "-1e300"}) {
    expect_same_component(text);
  }
}

// Random floats written as stored files hold them, and in other layouts,
// with fewer digits and with more.
TEST(ShortComponentTest, RandomNumbersMatchTheGeneralPath) {
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::uint32_t> any_bits;
  std::normal_distribution<float> component(0.0f, 1.0f);
  for (int i = 0; i < 20000; ++i) {
    float value =
        i % 2 == 0 ? std::bit_cast<float>(any_bits(random)) : component(random);
    if (!std::isfinite(value)) continue;
    Record record{"", {value}, std::nullopt, std::nullopt};
    const std::string stored = *to_vec(record);
    const std::size_t open = stored.find('[');
    expect_same_component(stored.substr(open + 1, stored.find(']') - open - 1));
    if (value == 0) continue;
    auto [digits, exponent] = exact_digits(std::fabs(value));
    const std::string sign = value < 0 ? "-" : "";
    for (std::size_t n : {1, 3, 6, 9, 12, 17, 19, 20}) {
      const std::string cut = digits.substr(0, std::min(n, digits.size()));
      expect_same_component(sign + lay_out(cut, exponent, i % 3));
    }
  }
}

// Halfway between two neighbouring floats, a reading through the double
// must round twice exactly as the general path does: the exact halfway
// text, and texts a unit in their last place below and above it.
TEST(ShortComponentTest, NearFloatTiesMatchTheGeneralPath) {
  std::mt19937_64 random(11);
  std::uniform_int_distribution<std::uint32_t> exponent_bits(90, 170);
  std::uniform_int_distribution<std::uint32_t> mantissa_bits(0, (1u << 23) - 1);
  for (int i = 0; i < 5000; ++i) {
    const float low = std::bit_cast<float>(exponent_bits(random) << 23 |
                                           mantissa_bits(random));
    const float high = std::nextafter(low, 2 * low);
    const double halfway = (static_cast<double>(low) + high) / 2;
    auto [digits, exponent] = exact_digits(halfway);
    for (std::size_t n : {9, 12, 15, 16, 17, 18, 19}) {
      if (n > digits.size()) n = digits.size();
      const std::string below = digits.substr(0, n);
      for (const std::string& near : {below, increment(below)}) {
        expect_same_component(lay_out(near, exponent, i % 3));
      }
    }
  }
}

// Texts over the characters of numbers and lists: wherever a vector fails,
// an extra member holding the same text (which the general path skips)
// fails with the same message at the same position.
TEST(ShortComponentTest, MalformedVectorsFailAsTheGeneralPathFails) {
  std::mt19937 random(3);
  constexpr std::string_view kAlphabet = "0123456789.eE+-,] ";
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::uniform_int_distribution<int> length(1, 24);
  for (int i = 0; i < 100000; ++i) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += kAlphabet[pick(random)];
    // Both prefixes are 20 bytes long, so positions compare directly.
    const std::string in_vector = outcome(R"({"id":"a","vector":[)" + text);
    const std::string skipped = outcome(R"({"id":"a","xxxxxx":[)" + text);
    if (in_vector == "decoded") {
      EXPECT_EQ(skipped, "missing field `vector` at line 1 column " +
                             std::to_string(20 + text.size()))
          << text;
    } else {
      ASSERT_EQ(in_vector, skipped) << text;
    }
  }
}

}  // namespace
}  // namespace tamsorn
