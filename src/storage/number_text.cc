#include "storage/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace tamsorn {
namespace {

// Lays out the digits d1..dn of d1.d2...dn x 10^exponent: fixed notation for
// exponents from `min_fixed` to `max_fixed`, otherwise d1[.d2...dn]e(+|-)E.
char* lay_out_digits(const char* digits, int n, int exponent, int min_fixed,
                     int max_fixed, char* out) {
  if (exponent >= 0 && exponent <= max_fixed) {
    const int whole = exponent + 1;
    if (n <= whole) {
      std::memcpy(out, digits, n);
      out += n;
      std::memset(out, '0', whole - n);
      out += whole - n;
      *out++ = '.';
      *out++ = '0';
    } else {
      std::memcpy(out, digits, whole);
      out += whole;
      *out++ = '.';
      std::memcpy(out, digits + whole, n - whole);
      out += n - whole;
    }
    return out;
  }
  if (exponent < 0 && exponent >= min_fixed) {
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', -exponent - 1);
    out += -exponent - 1;
    std::memcpy(out, digits, n);
    return out + n;
  }
  *out++ = digits[0];
  if (n > 1) {
    *out++ = '.';
    std::memcpy(out, digits + 1, n - 1);
    out += n - 1;
  }
  *out++ = 'e';
  *out++ = exponent < 0 ? '-' : '+';
  return std::to_chars(out, out + 8, exponent < 0 ? -exponent : exponent).ptr;
}

// std::to_chars in scientific form without a precision gives the shortest
// digits that read back as `value` (the nearest such string on a tie); they
// are taken apart here and laid out again.
template <typename Float>
char* write_shortest(Float value, int min_fixed, int max_fixed, char* out) {
  char text[kMaxNumberText];
  const char* end =
      std::to_chars(text, text + sizeof text, value,
                    std::chars_format::scientific)
          .ptr;
  const char* p = text;
  if (*p == '-') *out++ = *p++;
  char digits[kMaxNumberText];
  int n = 0;
  digits[n++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p++ == '-';
  int exponent = 0;
  for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;
  return lay_out_digits(digits, n, exponent, min_fixed, max_fixed, out);
}

// Powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The parts of a JSON number's text that decide how it is read.
struct DecimalParts {
  bool negative = false;
  std::uint64_t significand = 0;  // exact when digits <= 19
  int digits = 0;                 // all digits, leading zeros included
  int fraction_digits = 0;
  std::int64_t exponent = 0;      // clamped far beyond any double's range
  // Decimal exponent of the first nonzero digit (exponent included); only
  // meaningful when the number is not zero.
  std::int64_t leading_magnitude = 0;
};

DecimalParts take_apart(std::string_view text) {
  constexpr std::int64_t kExponentClamp = 1'000'000'000;
  DecimalParts parts;
  const char* p = text.data();
  const char* end = p + text.size();
  if (p < end && *p == '-') {
    parts.negative = true;
    ++p;
  }
  bool seen_nonzero = false;
  std::int64_t position = 0;  // decimal exponent of the digit at p
  const char* integer_start = p;
  while (p < end && is_digit(*p)) ++p;
  position = p - integer_start - 1;
  for (const char* d = integer_start; d < p; ++d, --position) {
    if (parts.digits < 19) parts.significand = parts.significand * 10 + (*d - '0');
    ++parts.digits;
    if (!seen_nonzero && *d != '0') {
      seen_nonzero = true;
      parts.leading_magnitude = position;
    }
  }
  if (p < end && *p == '.') {
    for (++p; p < end && is_digit(*p); ++p, --position) {
      if (parts.digits < 19) parts.significand = parts.significand * 10 + (*p - '0');
      ++parts.digits;
      ++parts.fraction_digits;
      if (!seen_nonzero && *p != '0') {
        seen_nonzero = true;
        parts.leading_magnitude = position;
      }
    }
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative_exponent = false;
    if (p < end && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
    for (; p < end && is_digit(*p); ++p) {
      if (parts.exponent < kExponentClamp) {
        parts.exponent = parts.exponent * 10 + (*p - '0');
      }
    }
    if (negative_exponent) parts.exponent = -parts.exponent;
  }
  parts.leading_magnitude += parts.exponent;
  return parts;
}

}  // namespace

char* write_float32(float value, char* out) {
  return write_shortest(value, -6, 12, out);
}

char* write_float64(double value, char* out) {
  return write_shortest(value, -5, 15, out);
}

std::optional<double> read_double(std::string_view json_number) {
  const DecimalParts parts = take_apart(json_number);
  // Both the significand and the power of ten are exact doubles, so one
  // correctly rounded multiplication or division gives the nearest double.
  const std::int64_t scale = parts.exponent - parts.fraction_digits;
  if (parts.digits <= 19 && parts.significand <= (std::uint64_t{1} << 53) &&
      scale >= -22 && scale <= 22) {
    double value = static_cast<double>(parts.significand);
    value = scale < 0 ? value / kExactPowersOfTen[-scale]
                      : value * kExactPowersOfTen[scale];
    return parts.negative ? -value : value;
  }
  double value = 0;
  const auto [ptr, ec] = std::from_chars(
      json_number.data(), json_number.data() + json_number.size(), value);
  if (ec == std::errc()) return value;
  // Out of range either way: a leading digit at or above the units place
  // means the number overflowed; below it, it underflowed to zero.
  if (parts.leading_magnitude >= 0) return std::nullopt;
  return parts.negative ? -0.0 : 0.0;
}

float narrow_to_float(double value) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  if (!(std::fabs(value) > kLargest)) return static_cast<float>(value);
  // Halfway between the largest float and 2^128: below it the value rounds
  // down to the largest float, from it on (ties to even) to infinity.
  constexpr double kHalfway = kLargest + 0x1p103;
  const float magnitude = std::fabs(value) < kHalfway
                              ? std::numeric_limits<float>::max()
                              : std::numeric_limits<float>::infinity();
  return std::copysign(magnitude, static_cast<float>(std::signbit(value) ? -1 : 1));
}

}  // namespace tamsorn
