#ifndef TAMSORN_STORAGE_SHORT_COMPONENT_H_
#define TAMSORN_STORAGE_SHORT_COMPONENT_H_

#include <bit>
#include <cstdint>
#include <cstring>

#include "storage/digit_word.h"

namespace tamsorn {

// The fast path of reading a vector: inline, since it runs for every
// component of every record when a file is opened, and free of branches
// that depend on the digits, since the lengths of the numbers vary at
// random.

// Powers of ten that a double holds exactly.
inline constexpr double kExactPowersOfTen[] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Sets `*value` to the nearest double to significand x 10^scale when both
// factors are exact doubles: then one correctly rounded multiplication or
// division gives it. Most numbers as written qualify.
inline bool read_exactly(std::uint64_t significand, std::int64_t scale,
                         double* value) {
  if (significand > (std::uint64_t{1} << 53) || scale < -22 || scale > 22) {
    return false;
  }
  const double exact = static_cast<double>(significand);
  *value = scale < 0 ? exact / kExactPowersOfTen[-scale]
                     : exact * kExactPowersOfTen[scale];
  return true;
}

// A run of up to 15 digits and its number; a count of 16 means that the
// run may go on.
struct DigitRun {
  int count;
  std::uint64_t value;
};

inline constexpr std::uint64_t kIntegerPowersOfTen[] = {1,
                                                        10,
                                                        100,
                                                        1000,
                                                        10000,
                                                        100000,
                                                        1000000,
                                                        10000000,
                                                        100000000,
                                                        1000000000,
                                                        10000000000,
                                                        100000000000,
                                                        1000000000000,
                                                        10000000000000,
                                                        100000000000000,
                                                        1000000000000000};

// The run of digits at the start of [p, last), from two words of eight
// bytes; near the end of the text the bytes are copied into zeros first.
inline DigitRun read_digit_run(const char* p, const char* last) {
  std::uint64_t words[2];
  if (last - p >= 16) {
    std::memcpy(words, p, 16);
  } else {
    char padded[16] = {};
    std::memcpy(padded, p, last - p);
    std::memcpy(words, padded, 16);
  }
  const int first = leading_digit_count(words[0]);
  const int count = first == 8 ? 8 + leading_digit_count(words[1]) : first;
  const int second = count - first;
  return {count,
          leading_digits_value(words[0], first) * kIntegerPowersOfTen[second] +
              leading_digits_value(words[1], second)};
}

// A number as written, taken apart: significand x 10^(exponent -
// fraction_digits). An integer has neither a fraction nor an exponent.
struct ShortDecimal {
  std::uint64_t significand = 0;
  int fraction_digits = 0;
  std::int64_t exponent = 0;
  bool integer = true;
};

// The forms "ddd" and "ddd.ddd", up to six digits before the point, when
// the number and the byte after it lie within one word, or within two when
// the fraction goes on into the next: one load and one conversion of the
// digits per word. Returns the end of the number, or nullptr for anything
// else.
inline const char* read_decimal_in_words(const char* p, const char* last,
                                         ShortDecimal* decimal) {
  if (last - p < 16) return nullptr;
  const std::uint64_t word = load_digit_word(p);
  const std::uint64_t non_digits = non_digit_bytes(word);
  const int whole = first_flagged_byte(non_digits);
  // A leading zero stands alone ("01" is malformed). Tested without
  // branches, as digits come at random.
  const bool leading_zero = (word & 0xFF) == '0';
  if ((static_cast<unsigned>(whole - 1) > 5) | (leading_zero & (whole > 1))) {
    return nullptr;
  }
  int length = whole;
  int fraction = 0;
  std::uint64_t digits = word;
  if (((word >> (8 * whole)) & 0xFF) == '.') {
    // The fraction runs to the first non-digit after the point.
    length = first_flagged_byte(non_digits & (non_digits - 1));
    fraction = length - whole - 1;
    if (fraction == 0) return nullptr;
    // The fraction's digits moved down over the point.
    const std::uint64_t whole_bytes = (std::uint64_t{1} << (8 * whole)) - 1;
    digits = (word & whole_bytes) | ((word >> 8) & ~whole_bytes);
  }
  std::uint64_t significand = leading_digits_value(digits, whole + fraction);
  int next;
  if (length < 8) {
    next = (word >> (8 * length)) & 0xFF;
  } else {
    // Only a fraction reaches the end of the word; it goes on in the next.
    const std::uint64_t rest = load_digit_word(p + 8);
    const int more = leading_digit_count(rest);
    if (more == 8) return nullptr;
    significand = significand * kIntegerPowersOfTen[more] +
                  leading_digits_value(rest, more);
    fraction += more;
    length += more;
    next = (rest >> (8 * more)) & 0xFF;
  }
  if ((next | 0x20) == 'e' || next == '.') return nullptr;
  decimal->significand = significand;
  decimal->fraction_digits = fraction;
  decimal->integer = fraction == 0;
  return p + length;
}

// Every other short form: up to 15 digits before the point and 19 in all,
// with or without an exponent. Returns the end of the number, or nullptr.
inline const char* read_decimal_in_runs(const char* p, const char* last,
                                        ShortDecimal* decimal) {
  constexpr int kMaxDigits = 19;  // any such significand fits 64 bits
  const DigitRun whole = read_digit_run(p, last);
  if (whole.count == 0 || whole.count == 16 || (*p == '0' && whole.count > 1)) {
    return nullptr;
  }
  p += whole.count;
  decimal->significand = whole.value;
  if (p < last && *p == '.') {
    const DigitRun fraction = read_digit_run(++p, last);
    if (fraction.count == 0 || fraction.count == 16 ||
        whole.count + fraction.count > kMaxDigits) {
      return nullptr;
    }
    p += fraction.count;
    decimal->fraction_digits = fraction.count;
    decimal->significand =
        decimal->significand * kIntegerPowersOfTen[fraction.count] +
        fraction.value;
    decimal->integer = false;
  }
  if (p < last && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negative_exponent = p < last && *p == '-';
    if (p < last && (*p == '-' || *p == '+')) ++p;
    if (p == last || !is_decimal_digit(*p)) return nullptr;
    // Beyond four digits the scale is out of reach anyway.
    std::int64_t exponent = 0;
    for (; p < last && is_decimal_digit(*p); ++p) {
      if (exponent < 10000) exponent = exponent * 10 + (*p - '0');
    }
    decimal->exponent = negative_exponent ? -exponent : exponent;
    decimal->integer = false;
  }
  return p;
}

// Reads the number at the start of [first, last) as a vector component is
// read (an integer converted directly, any other number through the nearest
// double), with the same result bit for bit, but in a single pass: the
// short forms that vectors are stored in hold at most 19 significant digits
// and are exact after one multiplication or division. Returns the end of
// the number, or nullptr, having read nothing, for every other text,
// malformed text included; the caller then reads it by the general path.
inline const char* read_short_component(const char* first, const char* last,
                                        float* value) {
  const bool negative = first < last && *first == '-';
  const char* p = first + negative;
  ShortDecimal decimal;
  const char* end = read_decimal_in_words(p, last, &decimal);
  if (end == nullptr) {
    decimal = ShortDecimal();
    end = read_decimal_in_runs(p, last, &decimal);
    if (end == nullptr) return nullptr;
  }
  float magnitude;
  if (decimal.integer) {
    // Converted straight to float, as its integer kind is. A negative
    // integer beyond the signed range would be read as a double first.
    if (negative && decimal.significand > (std::uint64_t{1} << 63)) {
      return nullptr;
    }
    magnitude = static_cast<float>(decimal.significand);
  } else {
    double exact;
    if (!read_exactly(decimal.significand,
                      decimal.exponent - decimal.fraction_digits, &exact)) {
      return nullptr;
    }
    // Below 2^53 x 10^22, so below the largest float: no overflow here.
    magnitude = static_cast<float>(exact);
  }
  // Rounding to nearest is symmetric, so the sign can come last; "-0" and
  // "-0.0" give minus zero.
  *value = std::bit_cast<float>(std::bit_cast<std::uint32_t>(magnitude) |
                                std::uint32_t{negative} << 31);
  return end;
}

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_SHORT_COMPONENT_H_
