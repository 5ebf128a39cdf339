#include "storage/codec/number_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include "storage/codec/float_digits.h"

namespace tamsorn {
namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536"
    "37383940414243444546474849505152535455565758596061626364656667686970717273"
    "7475767778798081828384858687888990919293949596979899";

constexpr std::uint32_t kPowersOfTen[] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// How many decimal digits `value` (from 1 to below 10^9) has: estimated from
// its bit length (1233 / 4096 is just below log10(2)), then corrected.
int digit_count(std::uint32_t value) {
  const int estimate = std::bit_width(value) * 1233 >> 12;
  return estimate + (value >= kPowersOfTen[estimate]);
}

// Writes `value` as exactly `count` decimal digits, zeros in front.
void write_fixed_digits(std::uint32_t value, int count, char* out) {
  char* p = out + count;
  for (; p - out >= 2; value /= 100) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * (value % 100), 2);
  }
  if (p != out) *--p = static_cast<char>('0' + value);
}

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

// Floats, the bulk of every record, take a faster path (write_float32).
// std::to_chars in scientific form without a precision gives the shortest
// digits that read back as `value` (the nearest such string on a tie); they
// are taken apart here and laid out again.
char* write_shortest(double value, int min_fixed, int max_fixed, char* out) {
  char text[kMaxNumberText];
  const char* end = std::to_chars(text, text + sizeof text, value,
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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a number that std::from_chars found out of range is too large
// rather than too small: its first nonzero digit stands at or above the
// units place.
bool overflows(const DecimalNumber& number) {
  std::int64_t place = number.digit_count - number.fraction_digits - 1;
  for (char c : number.text) {
    if (c == 'e' || c == 'E') break;
    if (!is_digit(c)) continue;
    if (c != '0') return place + number.exponent >= 0;
    --place;
  }
  return false;
}

}  // namespace

char* write_float32(float value, char* out) {
  if (std::signbit(value)) *out++ = '-';
  if (value == 0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  const FloatDigits shortest = shortest_digits(std::fabs(value));
  const int n = digit_count(shortest.significand);
  const int exponent = shortest.exponent + n - 1;
  // The fixed notations, nearly every component of a stored vector, write
  // each digit straight to its place: no digit is copied once written.
  if (exponent >= 0 && exponent <= 12) {
    const int whole = exponent + 1;
    if (n <= whole) {
      std::memset(out, '0', whole);
      write_fixed_digits(shortest.significand, n, out);
      std::memcpy(out + whole, ".0", 2);
      return out + whole + 2;
    }
    const std::uint32_t scale = kPowersOfTen[n - whole];
    write_fixed_digits(shortest.significand / scale, whole, out);
    out[whole] = '.';
    write_fixed_digits(shortest.significand % scale, n - whole,
                       out + whole + 1);
    return out + n + 1;
  }
  if (exponent < 0 && exponent >= -6) {
    std::memcpy(out, "0.000000", 8);
    out += 1 - exponent;  // "0." and -exponent - 1 zeros
    write_fixed_digits(shortest.significand, n, out);
    return out + n;
  }
  char digits[kMaxNumberText];
  write_fixed_digits(shortest.significand, n, digits);
  return lay_out_digits(digits, n, exponent, -6, 12, out);
}

char* write_float64(double value, char* out) {
  return write_shortest(value, -5, 15, out);
}

std::optional<double> read_double(const DecimalNumber& number) {
  // Both the significand and the power of ten are exact doubles, so one
  // correctly rounded multiplication or division gives the nearest double.
  const std::int64_t scale = number.exponent - number.fraction_digits;
  if (number.digit_count <= 19 &&
      number.leading_digits <= (std::uint64_t{1} << 53) && scale >= -22 &&
      scale <= 22) {
    double value = static_cast<double>(number.leading_digits);
    value = scale < 0 ? value / kExactPowersOfTen[-scale]
                      : value * kExactPowersOfTen[scale];
    return number.negative ? -value : value;
  }
  double value = 0;
  const char* end = number.text.data() + number.text.size();
  const auto [ptr, ec] = std::from_chars(number.text.data(), end, value);
  if (ec == std::errc()) return value;
  if (overflows(number)) return std::nullopt;
  return number.negative ? -0.0 : 0.0;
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
  return std::copysign(magnitude,
                       static_cast<float>(std::signbit(value) ? -1 : 1));
}

}  // namespace tamsorn
