#include "storage/codec/float_digits.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace tamsorn {
namespace {

// The standard library's shortest digits of `value`, as significand and
// exponent with no trailing zeros.
FloatDigits standard_digits(float value) {
  char text[32];
  const char* end = std::to_chars(text, text + sizeof text, value,
                                  std::chars_format::scientific)
                        .ptr;
  const std::string_view written(text, end);
  const std::size_t e = written.find('e');
  FloatDigits digits{0, 0};
  int places = 0;
  for (char c : written.substr(0, e)) {
    if (c == '.') continue;
    digits.significand = digits.significand * 10 + (c - '0');
    ++places;
  }
  std::from_chars(written.data() + e + (written[e + 1] == '+' ? 2 : 1), end,
                  digits.exponent);
  digits.exponent -= places - 1;
  for (; digits.significand % 10 == 0; digits.significand /= 10) {
    ++digits.exponent;
  }
  return digits;
}

void expect_standard_digits(float value) {
  const FloatDigits ours = shortest_digits(value);
  const FloatDigits standard = standard_digits(value);
  ASSERT_EQ(ours.significand, standard.significand)
      << "bits " << std::hex << std::bit_cast<std::uint32_t>(value);
  ASSERT_EQ(ours.exponent, standard.exponent)
      << "bits " << std::hex << std::bit_cast<std::uint32_t>(value);
}

// Random bits almost always give nine digits (the number text test tries
// those). Floats read from short decimals, the usual stored components, and
// whole numbers come out of the search with trailing zeros to take off.
TEST(FloatDigitsTest, ShortDecimalsComeWithoutTrailingZeros) {
  for (int places = -45; places <= 38; ++places) {
    const double scale = std::pow(10.0, places);
    for (int numerator = 1; numerator <= 2000; ++numerator) {
      const float value = static_cast<float>(numerator * scale);
      if (value == 0 || std::isinf(value)) continue;
      expect_standard_digits(value);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace tamsorn
