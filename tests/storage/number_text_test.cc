/*
 * Checks the float writer against the standard library. For each float tested, the digits and
 * decimal exponent of write_float32's text must equal those of std::to_chars in scientific form,
 * and its leading '-' must match signbit. The test compares digits and exponent rather than text,
 * so the two layouts may differ. Inputs are chosen edge bit patterns, every power of two with the
 * float just below it, the float nearest each power of ten, and two million random finite nonzero
 * bit patterns.
 */
#include "storage/codec/number_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace tamsorn {
namespace {

// The significant digits and decimal exponent of a number's text, whatever
// its layout: "0.00125" and "1.25e-3" both give {"125", -3}.
std::pair<std::string, int> digits_and_exponent(std::string_view text) {
  std::string digits;
  int exponent = 0;
  int point = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == 'e') {
      // std::from_chars for an integer rejects a leading '+', so a '+' after 'e' is stepped over;
      // a '-' is left for it to read.
      std::from_chars(text.data() + i + (text[i + 1] == '+' ? 2 : 1),
                      text.data() + text.size(), exponent);
      break;
    }
    // point counts the digits before the '.', leading zeros included, so "0.00125" gives point 1.
    if (c == '.') point = static_cast<int>(digits.size());
    if (c >= '0' && c <= '9') digits += c;
  }
  if (point < 0) point = static_cast<int>(digits.size());
  const std::size_t first = digits.find_first_not_of('0');
  // Any all-zero text, such as "0.0" or "-0.0", gives {"0", 0}; the sign is checked apart from
  // this.
  if (first == std::string::npos) return {"0", 0};
  // Example "0.00125": digits "000125", point 1, first 3, exponent 0 + 1 - 1 - 3 = -3; "1.25e-3":
  // digits "125", point 1, first 0, exponent -3 + 0 = -3.
  exponent += point - 1 - static_cast<int>(first);
  digits.erase(0, first);
  // Trailing zeros are dropped so that "1.0" and "1e+00" agree.
  digits.erase(digits.find_last_not_of('0') + 1);
  return {digits, exponent};
}

void expect_standard_digits(float value) {
  char ours[kMaxNumberText];
  char standard[kMaxNumberText];
  const char* ours_end = write_float32(value, ours);
  const char* standard_end = std::to_chars(standard, standard + sizeof standard,
                                           value, std::chars_format::scientific)
                                 .ptr;
  const std::string_view ours_text(ours, ours_end);
  ASSERT_EQ(digits_and_exponent(ours_text),
            digits_and_exponent(std::string_view(standard, standard_end)))
      << "bits " << std::hex << std::bit_cast<std::uint32_t>(value) << ": "
      << ours_text;
  // The sign is compared here because digits_and_exponent skips '-'.
  ASSERT_EQ(ours_text.front() == '-', std::signbit(value)) << ours_text;
}

// The float writer finds the shortest digits itself; the standard library
// is the reference for which digits those are (shortest, nearest on a tie).
TEST(FloatTextTest, WritesTheShortestNearestDigits) {
  for (std::uint32_t bits :
       {0x00000001u, 0x007fffffu, 0x00800000u, 0x7f7fffffu, 0x3f800000u,
        0x4b800000u, 0x4b800001u, 0x80000001u, 0x5368d4a5u}) {
    expect_standard_digits(std::bit_cast<float>(bits));
  }
  // Exponents -149 to 127 run from the smallest subnormal to the largest power of two; stepping
  // toward zero gives the float just below each one.
  for (int exponent = -149; exponent <= 127; ++exponent) {
    expect_standard_digits(std::ldexp(1.0f, exponent));
    expect_standard_digits(std::nextafter(std::ldexp(1.0f, exponent), 0.0f));
  }
  for (int power = -45; power <= 38; ++power) {
    expect_standard_digits(
        std::strtof(("1e" + std::to_string(power)).c_str(), nullptr));
  }
  std::mt19937 random(7);
  for (int i = 0; i < 2'000'000; ++i) {
    const float value =
        std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    // NaN, the infinities and both zeros are skipped.
    if (std::isfinite(value) && value != 0) expect_standard_digits(value);
  }
}

}  // namespace
}  // namespace tamsorn
